"""Stand-ins the runner calls: run types, argument actions, column look-up,
lookback choice, stationarizer, anomaly pipelines, pipeline collections and
the forecasting-pipeline search."""
import argparse
import copy
import pickle
import threading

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


class Failing(RegressorMixin, BaseEstimator):
    """A regressor whose fit raises ValueError after `seconds`."""

    def __init__(self, seconds=0.0):
        self.seconds = seconds

    def fit(self, X, y):
        import time
        time.sleep(self.seconds)
        raise ValueError("bad candidate")

    def predict(self, X):
        raise AssertionError("never fitted")


SWALLOWED = []


class Swallower(Sleeper):
    """Sleeps for `seconds` inside `except Exception`, as library fits do:
    what is raised there is noted and the fit carries on a little."""

    def fit(self, X, y):
        import time
        try:
            super().fit(X, y)
        except Exception as e:
            SWALLOWED.append(type(e))
            time.sleep(0.3)
            self.mean_ = np.mean(y, axis=0)
        return self


def search_over(monkeypatch, last_stage, **kw):
    """generate_tsp_models over a graph whose last stage is `last_stage` (in
    search order for up to three candidates)."""
    from velmar_ts_libs.deps.zorvik.utils import forecast_graph
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    monkeypatch.setattr(forecast_graph, "get_stats_forcaster_dag", lambda: [[flatten], last_stage])
    X = np.column_stack([np.arange(120.0), sensors(120)])
    return generate_tsp_models(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=3,
                               dag_type=types.TSPDAGType.STATS, **kw)


def search_threads():
    import threading
    return [t for t in threading.enumerate() if t.name.startswith("pipeline-search-")]


def assert_search_threads_end(timeout=30):
    for t in search_threads():
        t.join(timeout)
    assert search_threads() == []


@pytest.fixture
def thread_errors(monkeypatch):
    """What candidate threads raise into the threading and unraisable hooks."""
    import sys
    import threading
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    monkeypatch.setattr(sys, "unraisablehook", lambda args: seen.append(args.exc_type))
    return seen


class BlockingStderr:
    """Stands in for standard error; its first write calls `first`."""

    def __init__(self, first):
        self.lines, self.first = [], first

    def write(self, text):
        first, self.first = self.first, None
        if first:
            first()
        self.lines.extend(text.splitlines())

    def flush(self):
        pass


def test_search_stops_at_its_budget_and_reports_each_candidate(monkeypatch, capsys, thread_errors):
    import time
    started = time.monotonic()
    best, explored = search_over(monkeypatch, [("quick", Sleeper(0.0)), ("slow1", Sleeper(60)),
                                               ("slow2", Sleeper(60)), ("slow3", Sleeper(60))],
                                 total_execution_time=3, num_estimators=2, n_jobs=4)
    assert time.monotonic() - started >= 3
    assert [m.steps[-1][0] for m, _ in explored] == ["quick"] and len(best) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("pipeline search: 1 of 4 candidates tried, ")
    assert err[0].endswith(" s of 3.0 s, best score %s" % format(explored[0][1], ".6g"))
    assert err[1] == "pipeline search: time budget of 3.0 s spent; 3 candidates still running were stopped"
    # The stopped candidates end well before their fits would, quietly.
    assert_search_threads_end()
    assert thread_errors == [] and "Traceback" not in capsys.readouterr().err


def test_search_takes_the_results_handed_in_before_it_stops(monkeypatch, thread_errors):
    import sys
    import threading
    import time
    started, budget = time.monotonic(), 2

    def hold_until_second_is_in():
        # The search is held (printing the first result) until the second
        # candidate has handed its result in and the budget is spent.
        second = [t for t in threading.enumerate() if t.name == "pipeline-search-1"]
        for t in second:
            t.join(30)
        while time.monotonic() - started <= budget + 0.1:
            time.sleep(0.05)
    stderr = BlockingStderr(hold_until_second_is_in)
    monkeypatch.setattr(sys, "stderr", stderr)
    best, explored = search_over(monkeypatch, [("quick", Sleeper(0.0)), ("second", Sleeper(0.3)),
                                               ("slow", Sleeper(60))],
                                 total_execution_time=budget, num_estimators=3, n_jobs=3)
    assert [m.steps[-1][0] for m, _ in explored] == ["quick", "second"] and len(best) == 2
    assert [line.split(",")[0] for line in stderr.lines] == [
        "pipeline search: 1 of 3 candidates tried", "pipeline search: 2 of 3 candidates tried",
        "pipeline search: time budget of 2.0 s spent; 1 candidates still running were stopped"]
    assert_search_threads_end()
    assert thread_errors == []


def test_search_left_by_an_exception_stops_its_candidates(monkeypatch, thread_errors):
    import sys
    import warnings

    def interrupt():
        raise KeyboardInterrupt
    filters = list(warnings.filters)
    monkeypatch.setattr(sys, "stderr", BlockingStderr(interrupt))
    with pytest.raises(KeyboardInterrupt):
        search_over(monkeypatch, [("quick", Sleeper(0.0)), ("slow1", Sleeper(60)), ("slow2", Sleeper(60))],
                    total_execution_time=60, n_jobs=3)
    assert warnings.filters == filters
    assert_search_threads_end()
    assert thread_errors == []


def test_a_stopped_candidate_that_swallows_the_stop_is_not_used(monkeypatch, capsys, thread_errors):
    SWALLOWED.clear()
    # In search order: the swallower, then the quick candidate.
    best, explored = search_over(monkeypatch, [("quick", Sleeper(0.0)), ("swallower", Swallower(60))],
                                 total_execution_time=2, n_jobs=2)
    assert [m.steps[-1][0] for m, _ in explored] == ["quick"] and [m for m, _ in best] == [explored[0][0]]
    assert capsys.readouterr().err.splitlines()[-1] == (
        "pipeline search: time budget of 2.0 s spent; 1 candidates still running were stopped")
    assert_search_threads_end()
    assert SWALLOWED == [TimeoutError] and thread_errors == []
    assert "Traceback" not in capsys.readouterr().err


def test_search_goes_on_past_its_budget_until_a_candidate_scores(monkeypatch, capsys):
    # One at a time: the first two candidates fail after the budget is spent.
    best, explored = search_over(monkeypatch, [("bad1", Failing(0.3)), ("bad2", Failing(0)), ("good", Sleeper(0))],
                                 total_execution_time=0.1, n_jobs=1)
    assert [m.steps[-1][0] for m, _ in explored] == ["bad1", "bad2", "good"]
    assert np.isnan([s for _, s in explored[:2]]).all() and [m for m, _ in best] == [explored[2][0]]
    err = capsys.readouterr().err.splitlines()
    assert [line.rsplit(", ", 1)[1] for line in err] == ["best score none yet"] * 2 + [
        "best score %s" % format(explored[2][1], ".6g")]


def test_search_where_every_candidate_fails_says_so(monkeypatch, capsys):
    with pytest.raises(RuntimeError, match=r"^no candidate pipeline could be fitted: all 2 candidates failed "
                                           r"\(the first: ValueError: bad candidate\)$"):
        search_over(monkeypatch, [("bad1", Failing(0.2)), ("bad2", Failing(0))], total_execution_time=0.1, n_jobs=1)
    assert len(capsys.readouterr().err.splitlines()) == 2
    with pytest.raises(RuntimeError, match="^no candidate pipeline could be fitted: the graph of dag_type stats "
                                           "gives no candidate$"):
        search_over(monkeypatch, [])


def test_search_waits_past_its_budget_for_a_first_score(monkeypatch, capsys):
    from velmar_ts_libs.deps.zorvik.utils import forecast_graph
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    monkeypatch.setattr(forecast_graph, "get_stats_forcaster_dag", lambda: [[flatten], [("s", Sleeper(0.5))]])
    X = np.column_stack([np.arange(120.0), sensors(120)])
    best, explored = generate_tsp_models(X=X, feature_columns=[1, 2], target_columns=[1], lookback_win=3,
                                         dag_type=types.TSPDAGType.STATS, total_execution_time=0.1, n_jobs=2)
    assert len(best) == len(explored) == 1 and not np.isnan(explored[0][1])
    assert capsys.readouterr().err.startswith("pipeline search: 1 of 1 candidates tried, ")


class Held(Sleeper):
    """Fits in one long call (a single sleep): a stop waits for its end.
    HELD is set once a fit is inside that call."""

    def fit(self, X, y):
        import time
        HELD.set()
        time.sleep(self.seconds)
        self.mean_ = np.mean(y, axis=0)
        return self


HELD = threading.Event()


def interrupted_search(monkeypatch, last_stage, **kw):
    """A search interrupted at its first progress line, once a Held candidate
    (if any) is inside its long call; what it wrote to standard error."""
    import sys

    def interrupt():
        if any(isinstance(step, Held) for _, step in last_stage):
            assert HELD.wait(30)
        raise KeyboardInterrupt
    stderr = BlockingStderr(interrupt)
    monkeypatch.setattr(sys, "stderr", stderr)
    with pytest.raises(KeyboardInterrupt):
        search_over(monkeypatch, last_stage, **kw)
    monkeypatch.undo()
    return stderr.lines


@pytest.mark.parametrize("how", ["budget spent", "interrupted", "stop swallowed"])
def test_no_candidate_thread_outlives_the_search(monkeypatch, how):
    # Stopped candidates take the stop at their next Python step; the search
    # returns (or raises) only once they have.
    SWALLOWED.clear()
    if how == "budget spent":
        search_over(monkeypatch, [("quick", Sleeper(0.0)), ("slow1", Sleeper(60)), ("slow2", Sleeper(60))],
                    total_execution_time=1, n_jobs=3)
    elif how == "interrupted":
        interrupted_search(monkeypatch, [("quick", Sleeper(0.0)), ("slow1", Sleeper(60)), ("slow2", Sleeper(60))],
                           total_execution_time=60, n_jobs=3)
    else:
        search_over(monkeypatch, [("quick", Sleeper(0.0)), ("swallower", Swallower(60))],
                    total_execution_time=1, n_jobs=2)
    assert search_threads() == []


@pytest.mark.parametrize("how", ["budget spent", "interrupted"])
def test_a_candidate_that_outlasts_the_wait_is_named(monkeypatch, how):
    # Named in a RuntimeWarning when the search returns, on standard error
    # when an interrupt ends it.
    from velmar_ts_libs.deps.zorvik.time_series.utils import tsp_pipeline_collection
    import time
    HELD.clear()
    monkeypatch.setattr(tsp_pipeline_collection, "STOP_WAIT_SECONDS", 0.3)
    stages = [("quick", Sleeper(0.0)), ("held", Held(8))]
    started = time.monotonic()
    if how == "budget spent":
        with pytest.warns(RuntimeWarning) as caught:
            best, explored = search_over(monkeypatch, stages, total_execution_time=2, n_jobs=2)
        assert [m.steps[-1][0] for m, _ in explored] == ["quick"]
        said = [str(w.message) for w in caught]
    else:
        said = interrupted_search(monkeypatch, stages, total_execution_time=60, n_jobs=2)[-1:]
    assert time.monotonic() - started < 6
    [left] = search_threads()
    assert said == [
        "pipeline search: 1 stopped candidate is still running after a wait of 0.3 s, inside a long compiled call "
        "or ignoring the stop: %s (Flatten, held); its result is not used" % left.name]
    left.join(30)
    assert not left.is_alive()
