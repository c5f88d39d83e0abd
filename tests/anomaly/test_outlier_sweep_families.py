"""Family runs: calls of the collections and pipelines, time stamps, summaries of the step lists."""
import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.TranslationOutlier import TranslationOutlier
from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner
from velmar_ts_libs.deps.zorvik.time_series.utils import types

from conftest import hourly_frame

PT = types.AnomalyScoringPredictionType
SM = types.AnomalyScoringAlgorithmType


class Step:
    def __init__(self, text="Step()"):
        self.text = text
        self.feature_columns = "unset"

    def __str__(self):
        return self.text

    __repr__ = __str__


class FakePipeline:
    """Records what a family run does to it; scores one value per new row
    (or per training row), n_scores of them when given."""

    def __init__(self, steps=None, n_scores=None, fail_fit=None):
        self.steps = steps or [("first", Step("First(a=1)")), ("last", Step("Last()"))]
        self.calls = []
        self.n_scores = n_scores
        self.fail_fit = fail_fit
        self.feature_columns = "unset"

    def fit(self, X):
        self.calls.append(("fit", X.copy()))
        if self.fail_fit:
            raise self.fail_fit
        self.train_rows = len(X)

    def _n(self, X):
        return self.n_scores or (self.train_rows if X is None else len(X))

    def predict(self, X, prediction_type):
        self.calls.append(("predict", X, prediction_type))
        return np.ones(self._n(X))

    def set_anomaly_scoring_params(self, scoring_method, scoring_threshold):
        self.calls.append(("params", scoring_method, scoring_threshold))

    def anomaly_score(self, X, return_threshold=False, prediction_type="recent"):
        self.calls.append(("score", X, return_threshold, prediction_type))
        s = np.arange(self._n(X), dtype=float)
        return (s, s + 1) if return_threshold else s


def frames(mode="stream", rows=60):
    f = hourly_frame(rows)
    f["Time"] = pd.to_datetime(f["Time"])
    if mode == "batch":
        return f.copy(), f.copy()
    return f.iloc[:-5].copy(), f.iloc[-5:].copy()


def family(monkeypatch, collection, pipeline):
    seen = {}

    def build(**kw):
        seen.update(kw)
        return pipeline
    monkeypatch.setattr(runner, collection, build)
    return seen


FEATS = ["sensor_3", "sensor_1", "sensor_2"]


def call(run, train, test, **kw):
    settings = dict(train_data=train, test_data=test, time_column="Time", feature_columns=FEATS,
                    target_columns=["sensor_2", "sensor_1"], lookback_win=4, observation_window=3,
                    scoring_method=SM.CHISQUARE, scoring_threshold=7, prediction_type=PT.RECENT,
                    return_threshold=True)
    settings.update(kw)
    return run(**settings)


def test_window_run_calls_and_results(monkeypatch):
    p = FakePipeline(n_scores=2)
    seen = family(monkeypatch, "get_windowad_anomaly_estimator", p)
    train, test = frames()
    out = call(runner.run_timeseries_windowad, train, test, anomaly_estimator=types.WindowADAlgorithmType.MIN_COV_DET)
    assert seen == {"anomaly_estimator": "MinCovDet", "lookback_win": 4, "target_columns": [2, 1], "time_column": 0,
                    "scoring_method": "Chi-Square", "observation_window": 3, "scoring_threshold": 7}
    assert p.lookback_win == 4 and p.feature_columns == "unset"
    np.testing.assert_array_equal(p.calls[0][1], train[FEATS].values)
    assert [c[0] for c in p.calls] == ["fit", "predict", "params", "score"]
    assert p.calls[2] == ("params", "Chi-Square", 7) and p.calls[3][2:] == (True, "recent")
    assert list(out) == ["run_time", "anomaly_score", "anomaly_threshold", "predictions", "lookback_win",
                         "timestamps", "model_summary", "num_pipelines_explored", "num_pipelines_finished"]
    assert out["timestamps"] == list(test["Time"].astype(str))[-2:]
    assert out["model_summary"] == "[('first',First(a=1)),('last',Last()),]"
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (1, 1)
    pd.testing.assert_frame_equal(train, frames()[0])  # the frames are not changed


def test_window_run_stationarizes_for_the_batch_prediction_type(monkeypatch):
    p = FakePipeline()
    family(monkeypatch, "get_windowad_anomaly_estimator", p)
    made = []

    class Dropper:
        def __init__(self, feature_columns, target_columns):
            made.append((feature_columns, target_columns))

        def fit_transform(self, X, y=None):
            return X[1:] * 10

        def transform(self, X):
            return X[1:]
    monkeypatch.setattr(runner, "DataStationarizer", Dropper)
    train, test = frames()
    out = call(runner.run_timeseries_windowad, train, test, prediction_type=PT.BATCH)
    fitted = p.calls[0][1]
    assert made == [([0, 1, 2], [2, 1])]
    assert len(fitted) == len(train) and (fitted[0] == fitted[1]).all()
    assert p.calls[1] == ("predict", None, "batch")
    assert out["timestamps"] == list(train["Time"].astype(str))
    # other prediction types never stationarize
    made.clear()
    call(runner.run_timeseries_windowad, train, test, prediction_type=PT.SLIDING)
    assert made == []


def test_relationship_run_sets_feature_positions(monkeypatch):
    p = FakePipeline()
    seen = family(monkeypatch, "get_relationshipad_anomaly_estimator", p)
    train, test = frames()
    call(runner.run_timeseries_relationshipAD, train, test, scoring_method=SM.IID,
         anomaly_estimator=types.RelationshipADAlgorithmType.GMM_L1)
    assert seen["feature_columns"] == FEATS and seen["anomaly_estimator"] == "GMM_L1"
    assert p.feature_columns == [0, 1, 2] and p.steps[0][1].feature_columns == [0, 1, 2]
    called = []
    monkeypatch.setattr(runner, "get_relationshipad_anomaly_estimator", lambda **kw: called.append(kw))
    assert call(runner.run_timeseries_relationshipAD, train, test) == {
        "error": "RelationshipAD requires Anomaly Scoring Method to be IID"}
    assert called == []


@pytest.mark.parametrize("last, is_translation", [(TranslationOutlier(target_columns=[0]), True),
                                                  (Step("Other()"), False)])
def test_reconstruction_run(monkeypatch, last, is_translation):
    p = FakePipeline(steps=[("rows", Step("Rows()")), ("middle", Step("Mid(\n  k=1)")), ("model", last)])
    seen = family(monkeypatch, "get_echodetector_anomaly_estimator", p)
    train, test = frames()
    out = call(runner.run_timeseries_echoDetector, train, test,
               anomaly_estimator=types.EchoDetectorAlgorithmType.DNN_AE)
    assert seen["feature_columns"] == [0, 1, 2] and seen["store_lookback_history"] is True
    assert (p.feature_columns == [0, 1, 2]) is is_translation
    assert (p.steps[0][1].feature_columns == [0, 1, 2]) is is_translation
    assert p.steps[1] == ("middle", "Mid(\n  k=1)")
    # the step is now a quoted text, whose newline prints escaped and stays
    assert "('middle','Mid(\\nk=1)')" in out["model_summary"]


def test_reconstruction_cnn_fit_failure(monkeypatch):
    cause = ValueError("shapes differ")
    family(monkeypatch, "get_echodetector_anomaly_estimator", FakePipeline(fail_fit=cause))
    train, test = frames()
    with pytest.raises(Exception, match="^Lookback window not compatible with input dim of CNN$") as info:
        call(runner.run_timeseries_echoDetector, train, test, anomaly_estimator=types.EchoDetectorAlgorithmType.CNN)
    assert type(info.value) is Exception and info.value.__context__ is cause
    family(monkeypatch, "get_echodetector_anomaly_estimator", FakePipeline(fail_fit=cause))
    with pytest.raises(ValueError, match="shapes differ"):
        call(runner.run_timeseries_echoDetector, train, test)


@pytest.mark.parametrize("mode, ptype, method, n, expected", [
    ("batch", PT.RECENT, SM.CHISQUARE, 1, lambda tr, te: te[-1:]),
    ("stream", PT.SLIDING, SM.QSCORE, 3, lambda tr, te: te[-3:]),
    ("stream", PT.SLIDING, SM.QSCORE, 9, lambda tr, te: te),
    ("stream", PT.RECENT, SM.CONTEXTUAL_ANOMALY, 8, lambda tr, te: (tr + te)[-8:]),
    ("batch", PT.SLIDING, SM.CONTEXTUAL_ANOMALY, 70, lambda tr, te: (tr + te)[-70:]),
])
def test_time_stamps_of_scored_rows(monkeypatch, mode, ptype, method, n, expected):
    family(monkeypatch, "get_windowad_anomaly_estimator", FakePipeline(n_scores=n))
    train, test = frames(mode)
    out = call(runner.run_timeseries_windowad, train, test, prediction_type=ptype, scoring_method=method)
    assert out["timestamps"] == expected(list(train["Time"].astype(str)), list(test["Time"].astype(str)))


def test_scores_without_thresholds(monkeypatch):
    family(monkeypatch, "get_windowad_anomaly_estimator", FakePipeline())
    train, test = frames()
    out = call(runner.run_timeseries_windowad, train, test, return_threshold=False)
    assert "anomaly_threshold" not in out and len(out["anomaly_score"]) == 5


def test_target_must_be_a_feature(monkeypatch):
    family(monkeypatch, "get_windowad_anomaly_estimator", FakePipeline())
    train, test = frames()
    with pytest.raises(ValueError):
        call(runner.run_timeseries_windowad, train, test, target_columns=["Time"])


def test_sklearn_text_of_step_lists():
    class P:
        steps = []
    assert runner.get_sklearn_str_repr(P) == "[]"
    P.steps = [("my scaler", Step("Scaler()")), ("model", Step("Model(k=2,\n\tdepth=3)")),
               ("text", "a\\nb")]
    assert runner.get_sklearn_str_repr(P) == "[('myscaler',Scaler()),('model',Model(k=2,depth=3)),('text','a\\\\nb'),]"


# ---------------------------------------------------------------- prediction family

class FakeModel:
    def __init__(self, k):
        self.steps = [("model", Step(f"M{k}()"))]


def test_prediction_family(monkeypatch):
    searched = {}
    best = [(FakeModel(k), 1.0) for k in range(3)]
    explored = [(FakeModel(k), np.nan if k % 5 < 2 else float(k)) for k in range(20)]

    def search(**kw):
        searched.update(kw)
        return best, explored
    built = []

    class PredAD(FakePipeline):
        def __init__(self, **kw):
            super().__init__(steps=kw["steps"], n_scores=2)
            self.kw = kw
            built.append(self)

    class DeepAD(FakePipeline):
        def __init__(self, **kw):
            super().__init__(steps=kw["steps"], n_scores=2)
            self.kw = kw
    monkeypatch.setattr(runner, "generate_tsp_models", search)
    monkeypatch.setattr(runner, "PredAD", PredAD)
    monkeypatch.setattr(runner, "DeepAD", DeepAD)
    train, test = frames()
    texts = list(test["Time"].astype(str))
    out = runner.run_timeseries_deepad(train, test, ["sensor_1", "sensor_2"], ["sensor_2"], "Time", lookback_win=4,
                                       num_estimators=5, scoring_method=SM.QSCORE, scoring_threshold=3,
                                       anomaly_prediction_type=PT.SLIDING, n_jobs=2)
    assert [k for k in searched] == ["X", "feature_columns", "target_columns", "lookback_win", "pred_win", "dag_type",
                                     "total_execution_time", "execution_type", "store_lookback_history",
                                     "num_estimators", "n_jobs"]
    assert searched["feature_columns"] == [1, 2] and searched["target_columns"] == [2]
    assert searched["X"][0, 0] == float(pd.Timestamp("2024-01-01").value)
    assert [p.steps for p in built] == [m.steps for m, _ in best]
    assert built[0].kw["scoring_method"] == "Q-Score" and built[0].kw["time_column"] is None
    assert out["timestamps"] == texts[-2:]
    assert out["model_summary"] == "[('model',M0()),]"
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (20, 12)
    assert train["Time"].dtype == float  # the run makes the frames' time column numeric
    built.clear()
    out = runner.run_timeseries_deepad(frames()[0], frames()[1], ["sensor_1"], ["sensor_1"], "Time",
                                       num_estimators=1, anomaly_prediction_type=PT.BATCH)
    assert len(built) == 1 and built[0].calls[1] == ("predict", None, "batch")
    assert out["timestamps"] == list(frames()[0]["Time"].astype(str))[-2:]
