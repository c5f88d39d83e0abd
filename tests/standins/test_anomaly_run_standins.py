"""Stand-ins the runner calls: run types, argument actions, column look-up,
lookback choice, stationarizer, anomaly pipelines, pipeline collections and
the forecasting-pipeline search."""
import argparse
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone

from velmar_ts_libs.deps.zorvik.preprocessing.transformer import DataStationarizer
from velmar_ts_libs.deps.zorvik.time_series import pipeline as ad
from velmar_ts_libs.deps.zorvik.time_series.utils import types
from velmar_ts_libs.deps.zorvik.time_series.utils.lookback import intelligent_lookback_window
from velmar_ts_libs.deps.zorvik.time_series.utils.relationshipad_pipeline_collection import (
    get_relationshipad_anomaly_estimator)
from velmar_ts_libs.deps.zorvik.time_series.utils.tsp_pipeline_collection import generate_tsp_models
from velmar_ts_libs.deps.zorvik.time_series.utils.windowad_pipeline_collection import get_windowad_anomaly_estimator
from velmar_ts_libs.deps.zorvik.utils.data_utils import is_present


def test_enumerations_carry_the_values_the_pipelines_read():
    assert [m.value for m in types.AnomalyExecutionModeType] == ["Stream", "Batch"]
    assert [m.value for m in types.AnomalyScoringAlgorithmType] == [
        "Chi-Square", "iid", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window", "Contextual-Anomaly"]
    assert [m.value for m in types.AnomalyScoringPredictionType] == ["training", "recent", "batch", "sliding"]
    assert [m.name for m in types.AnomalyAlgorithmType] == ["DEEPAD", "PREDAD", "WINDOWAD", "RELATIONSHIPAD",
                                                            "ECHODETECTOR"]
    member = types.TSPDAGType.STATS
    assert pickle.loads(pickle.dumps(member)) is member and copy.deepcopy(member) is member


def test_actions_store_members_and_lookback_type():
    parser = argparse.ArgumentParser()
    parser.add_argument("-pt", action=types.PredTypeAction, choices=["TRAINING", "RECENT", "BATCH", "SLIDING"],
                        default=types.AnomalyScoringPredictionType.RECENT)
    parser.add_argument("-lb", type=types.lookback_win_type, default="auto")
    assert vars(parser.parse_args([])) == {"pt": types.AnomalyScoringPredictionType.RECENT, "lb": "auto"}
    assert vars(parser.parse_args(["-pt", "BATCH", "-lb", " 12 "])) == {
        "pt": types.AnomalyScoringPredictionType.BATCH, "lb": 12}
    with pytest.raises(argparse.ArgumentTypeError):
        types.lookback_win_type("12.5")


@pytest.mark.parametrize("names, expected", [
    ("a", True), (["a", "b"], True), (["a", "x"], False), ([], False), (None, False), ("x", False)])
def test_is_present(names, expected):
    assert is_present(["a", "b", "c"], names) is expected


def ar_series(coefs, n=3000, seed=0):
    rng = np.random.default_rng(seed)
    y = np.zeros(n)
    for t in range(len(coefs), n):
        y[t] = sum(c * y[t - k - 1] for k, c in enumerate(coefs)) + rng.normal()
    return y


def test_lookback_approaches_find_the_order_of_an_autoregression():
    X = np.column_stack([np.arange(3000.0), ar_series([0.5, 0.0, 0.3])])
    found = {a: intelligent_lookback_window(X, feature_columns=[1], target_columns=[1], approach=a, max_lookback=20)
             for a in ["aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"]}
    assert found["bic"] == 3.0 and 3 <= found["aic"] <= 6
    assert all(isinstance(v, float) and 1 <= v <= 20 for v in found.values())
    # white noise, constant and too short columns give no window
    assert np.isnan(intelligent_lookback_window(np.ones((200, 1)), [0], [0], "aic", 10))
    assert np.isnan(intelligent_lookback_window(np.arange(15.0).reshape(-1, 1), [0], [0], "bic", 10))
    with pytest.raises(ValueError, match="unknown lookback approach"):
        intelligent_lookback_window(X, [1], [1], "magic", 10)


def test_stationarizer_differences_only_unit_root_columns():
    rng = np.random.default_rng(1)
    walk, noise = np.cumsum(rng.normal(size=300)), rng.normal(size=300)
    X = np.column_stack([walk, noise])
    s = DataStationarizer(feature_columns=[0, 1], target_columns=[0])
    out = s.fit_transform(X)
    assert s.diff_columns_ == [0] and out.shape == (299, 2)
    np.testing.assert_allclose(out[:, 0], np.diff(walk))
    np.testing.assert_allclose(out[:, 1], noise[1:])
    flat = DataStationarizer(feature_columns=[1]).fit(X)
    np.testing.assert_array_equal(flat.transform(X), X)


def sensors(n=300, seed=3):
    rng = np.random.default_rng(seed)
    h = np.arange(n)
    s1 = 5 * np.sin(2 * np.pi * h / 24) + rng.normal(0, 0.3, n)
    return np.column_stack([s1, 0.8 * s1 + rng.normal(0, 0.2, n)])


@pytest.mark.parametrize("estimator", [m.value for m in types.WindowADAlgorithmType])
def test_window_pipelines_flag_a_planted_spike(estimator):
    both = sensors(348)
    X, test = both[:300], both[300:].copy()
    test[30, 0] += 15
    p = get_windowad_anomaly_estimator(anomaly_estimator=estimator, lookback_win=3, target_columns=[0],
                                       time_column=0, scoring_method="iid", observation_window=5,
                                       scoring_threshold=10)
    p.lookback_win = 3
    p.fit(X)
    scores = p.anomaly_score(test, prediction_type="sliding")
    assert scores.shape == (48, 1)
    assert int(np.nanargmax(scores)) in range(30, 34)  # the windows that hold the spike
    batch = p.anomaly_score(None, prediction_type="batch")
    assert batch.shape == (300, 1) and np.isnan(batch[:3]).all()
    recent, threshold = p.anomaly_score(test, return_threshold=True, prediction_type="recent")
    assert recent.shape == (1, 1) and threshold.tolist() == [[10.0]]
    p.set_anomaly_scoring_params(scoring_method="iid", scoring_threshold=float(np.nanmax(scores)) - 1e-9)
    labels = p.predict(test, prediction_type="sliding")
    assert set(np.unique(labels)) <= {-1.0, 1.0} and labels[int(np.nanargmax(scores))] == -1.0


def test_relationship_pipeline_flags_a_broken_relationship():
    both = sensors(340)
    X, test = both[:300], both[300:].copy()
    test[20, 1] -= 4  # in range, but off the line the two sensors follow
    p = get_relationshipad_anomaly_estimator(feature_columns=["s1", "s2"], anomaly_estimator="GMM_L1",
                                             lookback_win=6, target_columns=[0], time_column=0)
    p.lookback_win, p.feature_columns = 6, [0, 1]
    p.steps[0][1].feature_columns = [0, 1]
    p.fit(X)
    scores = p.anomaly_score(test, prediction_type="sliding")
    assert scores.shape == (40, 1) and int(np.argmax(scores)) == 20
    with pytest.raises(ValueError, match="unknown anomaly estimator"):
        get_relationshipad_anomaly_estimator(anomaly_estimator="GMM_L2")


def test_anomaly_pipelines_are_estimators():
    p = get_windowad_anomaly_estimator(lookback_win=2)
    q = clone(p)
    assert q.get_params()["lookback_win"] == 2 and q is not p
    p.fit(sensors(80))
    r = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(r.anomaly_score(None, prediction_type="batch"),
                                  p.anomaly_score(None, prediction_type="batch"))
    with pytest.raises(Exception, match="Wrong option for scoring method"):
        p.set_anomaly_scoring_params("nope", 1) or p.anomaly_score(None)


def test_search_and_prediction_pipelines():
    both = np.column_stack([np.arange(240.0), sensors(240)])
    X, test = both[:200], both[200:].copy()
    best, explored = generate_tsp_models(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=6, pred_win=1,
                                         dag_type=types.TSPDAGType.STATS, total_execution_time=30,
                                         execution_type="single_node_random_search", store_lookback_history=True,
                                         num_estimators=2, n_jobs=2)
    scores = [s for _, s in explored]
    assert 1 <= len(best) <= 2 and len(explored) >= len(best)
    assert [s for _, s in best] == sorted([s for s in scores if not np.isnan(s)], reverse=True)[:len(best)]
    members = [ad.PredAD(steps=m.steps, lookback_win=6, feature_columns=[1, 2], target_columns=[1]) for m, _ in best]
    test[25, 1] += 12
    for p in members + [ad.DeepAD(steps=members)]:
        p.fit(X)
        assert np.isnan(p.training_error_[:6]).all() and not np.isnan(p.training_error_[6:]).any()
        errors = p.anomaly_score(test, prediction_type="sliding")[:, 0]
        assert errors.shape == (40,) and errors[25] > 6 and np.median(np.abs(errors)) < 1
    with pytest.raises(ValueError, match="execution_type"):
        generate_tsp_models(X=X, feature_columns=[1], target_columns=[1], lookback_win=3,
                            dag_type=types.TSPDAGType.STATS, execution_type="grid")


@pytest.mark.parametrize("estimator", ["DNN_AE", "CNN"])
def test_reconstruction_pipelines(estimator):
    from velmar_ts_libs.deps.zorvik.time_series.utils.echodetector_pipeline_collection import (
        get_echodetector_anomaly_estimator)
    both = sensors(260)
    X, test = both[:200], both[200:]
    p = get_echodetector_anomaly_estimator(feature_columns=[0, 1], anomaly_estimator=estimator, lookback_win=3,
                                           target_columns=[0], time_column=0, scoring_method="iid",
                                           store_lookback_history=True)
    p.fit(X)
    assert p.training_error_.shape == (200, 1) and np.isnan(p.training_error_[:3]).all()
    scores, thresholds = p.anomaly_score(test, return_threshold=True, prediction_type="sliding")
    assert scores.shape == (60, 1) and np.isfinite(scores).all()
    with pytest.raises(ValueError, match="unknown reconstruction estimator"):
        get_echodetector_anomaly_estimator(feature_columns=[0], anomaly_estimator="LSTM")


def test_deep_regressor_takes_validation_data():
    from velmar_ts_libs.deps.zorvik.deep_learning.regressor import DNNRegressor
    X = sensors(64)
    net = DNNRegressor(input_dimension=(2,), output_dimension=2, random_state=0, epochs=1)
    net.fit(X, X, val_data=X[:16])
    assert "val_loss" in net.history_
    net.fit(X, X, val_data=None)
    assert "val_loss" not in net.history_ and net.predict(X).shape == (64, 2)


class Sleeper(RegressorMixin, BaseEstimator):
    """A regressor whose fit takes `seconds` (in short sleeps, so that it can
    be stopped between them) and that predicts the mean."""

    def __init__(self, seconds=0.0):
        self.seconds = seconds

    def fit(self, X, y):
        import time
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            time.sleep(0.02)
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1)).reshape(len(X), -1)


def test_search_keeps_to_its_time_budget_and_reports_each_candidate(monkeypatch, capsys):
    import threading
    import time
    from velmar_ts_libs.deps.zorvik.utils import forecast_graph
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    graph = [[flatten], [("quick", Sleeper(0.0)), ("slow1", Sleeper(60)), ("slow2", Sleeper(60)),
                         ("slow3", Sleeper(60))]]
    monkeypatch.setattr(forecast_graph, "get_stats_forcaster_dag", lambda: graph)
    X = np.column_stack([np.arange(120.0), sensors(120)])
    started = time.monotonic()
    best, explored = generate_tsp_models(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=3,
                                         dag_type=types.TSPDAGType.STATS, total_execution_time=2, num_estimators=2,
                                         n_jobs=4)
    took = time.monotonic() - started
    assert 2 <= took < 4
    assert [m.steps[-1][0] for m, _ in explored] == ["quick"] and len(best) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("pipeline search: 1 of 4 candidates tried, ")
    assert err[0].endswith(" s of 2.0 s, best score %s" % format(explored[0][1], ".6g"))
    assert err[1] == "pipeline search: time budget of 2.0 s spent; 3 candidates still running were stopped"
    # The stopped candidates end soon after.
    deadline = time.monotonic() + 5
    while any(t.name.startswith("pipeline-search-") for t in threading.enumerate()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(t.name.startswith("pipeline-search-") for t in threading.enumerate())


def test_search_waits_past_its_budget_for_a_first_score(monkeypatch, capsys):
    from velmar_ts_libs.deps.zorvik.utils import forecast_graph
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    monkeypatch.setattr(forecast_graph, "get_stats_forcaster_dag", lambda: [[flatten], [("s", Sleeper(0.5))]])
    X = np.column_stack([np.arange(120.0), sensors(120)])
    best, explored = generate_tsp_models(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=3,
                                         dag_type=types.TSPDAGType.STATS, total_execution_time=0.1, n_jobs=2)
    assert len(best) == len(explored) == 1 and not np.isnan(explored[0][1])
    assert capsys.readouterr().err.startswith("pipeline search: 1 of 1 candidates tried, ")
