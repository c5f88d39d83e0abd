"""Sampling check, split, lookback choice, dispatch and summary of outlier_sweep_wrapper."""
import enum
import math

import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner
from velmar_ts_libs.deps.zorvik.time_series.utils import types

from conftest import FamilyRecorder, hourly_frame, run

IRREGULAR = ("The initial check on data suggest that the time series is not regularly sampled. Correct the time "
             "sampling and try again.")
BATCH = types.AnomalyExecutionModeType.BATCH


def with_times(times, rows=None):
    times = pd.DatetimeIndex(times)
    f = hourly_frame(len(times))
    f["Time"] = times.strftime("%Y-%m-%d %H:%M:%S")
    return f


def minutes_with_gaps(gaps, rows=100):
    """Minute steps; gaps maps a step position to its length in minutes."""
    steps = [gaps.get(i, 1) for i in range(rows - 1)]
    return pd.Timestamp("2024-03-01") + pd.to_timedelta(np.concatenate([[0], np.cumsum(steps)]), unit="min")


def test_one_longer_gap_is_regular_and_not_resampled(windowad):
    run(with_times(minutes_with_gaps({40: 7})), execution_mode=BATCH)
    assert len(windowad.kw["train_data"]) == 100


def test_nearly_regular_series_is_resampled_with_the_top_step(windowad):
    f = with_times(minutes_with_gaps({30: 3, 60: 4}))
    run(f.iloc[::-1], execution_mode=BATCH)
    train = windowad.kw["train_data"]
    assert list(train.columns)[0] == "Time"
    assert list(train.index) == list(range(105))
    assert (train["Time"].diff().dropna() == pd.Timedelta("60s")).all()
    assert not train.isna().any().any()
    # the same series with integer time stamps cannot be resampled
    g = f.assign(Time=(pd.to_datetime(f["Time"]).astype("int64") // 10**9).astype(np.int64))
    assert run(g, time_format=None) == {"error": IRREGULAR}


def test_steps_are_measured_in_full_days_included(windowad):
    # Daily data: regular.  Hourly data with one step of a day and an hour among
    # uneven steps is not mistaken for hourly data.
    run(with_times(pd.date_range("2024-01-01", periods=120, freq="D")), execution_mode=BATCH)
    assert len(windowad.kw["train_data"]) == 120
    times = list(pd.date_range("2024-01-01", periods=60, freq="h"))
    times += list(pd.date_range(times[-1] + pd.Timedelta("25h"), periods=60, freq="h"))
    times[10] += pd.Timedelta("20min")
    times[20] += pd.Timedelta("20min")
    assert run(with_times(times), time_format=None) == {"error": IRREGULAR}


def test_only_the_first_2000_rows_are_examined(windowad):
    times = list(pd.date_range("2024-01-01", periods=2500, freq="min"))
    times[2100:] = [t + pd.Timedelta(seconds=7 * (i % 5)) for i, t in enumerate(times[2100:])]
    f = with_times(times)
    run(f, execution_mode=BATCH, lookback_win=5)
    assert len(windowad.kw["train_data"]) == 2500


def test_resampling_that_would_grow_past_the_limit_is_refused(windowad):
    times = list(minutes_with_gaps({i: 2 for i in range(0, 99, 20)}))
    times[-1] = times[-2] + pd.Timedelta(days=60)  # 86400 empty one-minute bins
    out = run(with_times(times))
    assert out["error"].startswith("Resampling the time series to its most common time step of 0 days 00:01:00")
    assert windowad.calls == []


def test_resampled_frame_with_mostly_empty_bins_is_refused(windowad):
    # 91 % one-minute steps, the rest a long gap: more than a tenth of the resampled cells are empty.
    f = with_times(minutes_with_gaps({i: 30 for i in range(0, 99, 11)}))
    assert run(f)["error"].startswith("Data has too many missing values.")


def test_stream_and_batch_split(windowad):
    f = hourly_frame()
    run(f)
    assert len(windowad.kw["train_data"]) == 119 and len(windowad.kw["test_data"]) == 1
    assert windowad.kw["test_data"]["Time"].iloc[0] == pd.Timestamp(f["Time"].iloc[-1])
    run(f, train_test_split_ratio=0.25)
    assert len(windowad.kw["test_data"]) == 30
    run(f, execution_mode=BATCH)
    train, test = windowad.kw["train_data"], windowad.kw["test_data"]
    pd.testing.assert_frame_equal(train, test)
    assert train is not test
    Other = enum.Enum("Other", [("LIVE", "Live")])
    assert run(f, execution_mode=Other.LIVE) == {
        "error": "Provided execution mode Live is not accepted. Accepted values are 'Batch' or 'Stream'"}


@pytest.mark.parametrize("lookback", [None, "auto"])
def test_automatic_lookback_is_a_whole_number(windowad, lookback):
    run(hourly_frame(), lookback_win=lookback)
    chosen = windowad.kw["lookback_win"]
    assert type(chosen) is int and 1 <= chosen <= 50


def test_automatic_lookback_when_no_approach_yields_one(monkeypatch, windowad):
    seen = []

    def nothing(X, feature_columns, target_columns, approach, max_lookback):
        seen.append((approach, feature_columns, target_columns, max_lookback))
        return float("nan")
    monkeypatch.setattr(runner, "intelligent_lookback_window", nothing)
    run(hourly_frame(), lookback_win="auto", target_columns=["sensor_2"])
    assert windowad.kw["lookback_win"] == 1
    assert seen == [(a, [1, 2, 3], [2], 50) for a in ["aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"]]


def test_automatic_lookback_takes_the_largest(monkeypatch, windowad):
    answers = iter([3.0, float("nan"), 7.0, 2.0, float("nan"), 5.0])
    monkeypatch.setattr(runner, "intelligent_lookback_window", lambda *a, **k: next(answers))
    run(hourly_frame(), lookback_win=None)
    assert windowad.kw["lookback_win"] == 7


LOOKBACK_REFUSED = ("Provided lookback window {} is not accepted. Set lookback window to any positive integer lower "
                    "than size of input data and try again.")
TOO_LONG = ("Lookback window value should be lower than size of data to be used for training. Set lookback window "
            "to any positive integer lower than size of input data and try again.")


@pytest.mark.parametrize("lookback, error", [
    (0, None), (119, None), (np.int64(12), None), (12.0, None),
    (120, TOO_LONG), (-1, LOOKBACK_REFUSED.format(-1)), (2.5, LOOKBACK_REFUSED.format(2.5)),
    (float("nan"), LOOKBACK_REFUSED.format(float("nan"))), ("12", LOOKBACK_REFUSED.format("12")),
    (True, LOOKBACK_REFUSED.format(True)),
])
def test_lookback_range(windowad, lookback, error):
    out = run(hourly_frame(), lookback_win=lookback)
    if error is None:
        assert "result" in out and type(windowad.kw["lookback_win"]) is int
    else:
        assert out == {"error": error}


@pytest.mark.parametrize("algorithm, count", [("DEEPAD", 5), ("PREDAD", 1)])
def test_prediction_family_estimator_count(monkeypatch, algorithm, count):
    rec = FamilyRecorder()
    monkeypatch.setattr(runner, "run_timeseries_deepad", rec)
    run(hourly_frame(), algorithm_type=types.AnomalyAlgorithmType[algorithm], num_estimators=3)
    assert rec.kw["num_estimators"] == count
    assert rec.kw["anomaly_prediction_type"] is types.AnomalyScoringPredictionType.RECENT
    assert rec.kw["dag_type"] is types.TSPDAGType.BENCHMARK_ML
    assert set(rec.kw) == {"train_data", "test_data", "feature_columns", "target_columns", "time_column",
                           "lookback_win", "total_execution_time", "execution_time_per_pipeline", "execution_type",
                           "dag_type", "num_estimators", "observation_window", "scoring_method",
                           "scoring_threshold", "anomaly_prediction_type", "n_jobs"}


@pytest.mark.parametrize("algorithm, family", [("WINDOWAD", "run_timeseries_windowad"),
                                               ("RELATIONSHIPAD", "run_timeseries_relationshipAD"),
                                               ("ECHODETECTOR", "run_timeseries_echoDetector")])
def test_dispatch(monkeypatch, algorithm, family):
    rec = FamilyRecorder()
    monkeypatch.setattr(runner, family, rec)
    run(hourly_frame(), algorithm_type=types.AnomalyAlgorithmType[algorithm],
        anomaly_estimator=types.WindowADAlgorithmType.NEAREST_NEIGHBOR)
    assert rec.kw["return_threshold"] is True
    assert rec.kw["anomaly_estimator"] is types.WindowADAlgorithmType.NEAREST_NEIGHBOR
    assert rec.kw["prediction_type"] is types.AnomalyScoringPredictionType.RECENT


def test_unknown_algorithm_type_is_refused(windowad):
    Other = enum.Enum("Other", [("MAGIC", "Magic")])
    assert run(hourly_frame(), algorithm_type=Other.MAGIC)["error"].startswith(
        "Provided algorithm type Other.MAGIC is not accepted.")


def test_relationship_family_needs_iid_scoring():
    out = run(hourly_frame(), algorithm_type=types.AnomalyAlgorithmType.RELATIONSHIPAD)
    assert out == {"run_time": "na", "lookback_window": "na", "model_summary": "na", "num_pipelines_explored": "na",
                   "num_pipelines_finished": "na", "result": "na",
                   "error": "RelationshipAD requires Anomaly Scoring Method to be IID"}


@pytest.mark.parametrize("threshold, shown", [
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (np.float32("nan"), "nan"),
    (np.array([1.0, np.inf]), "[ 1. inf]"),
    (-3, None), (np.float32(0.5), None), (1e300, None),  # finite: handed on as given
])
def test_scoring_thresholds_must_be_finite(windowad, threshold, shown):
    out = run(hourly_frame(), scoring_threshold=threshold)
    if shown is None:
        assert "result" in out and windowad.kw["scoring_threshold"] is threshold
        return
    assert out == {"error": f"Provided scoring threshold {shown} is not accepted. Set the scoring threshold to a "
                            "finite number and try again."}
    assert windowad.calls == []


@pytest.mark.parametrize("threshold", [math.nan, math.inf])
def test_iid_scoring_takes_any_threshold(windowad, threshold):
    # The summary of IID scoring holds the scores alone: the threshold cannot
    # make it wrong, so it is handed on as given.
    out = run(hourly_frame(), scoring_method=types.AnomalyScoringAlgorithmType.IID, scoring_threshold=threshold)
    assert "result" in out and windowad.kw["scoring_threshold"] is threshold


SEARCH = ("DEEPAD", "PREDAD")


@pytest.mark.parametrize("algorithm, budget, refused", [
    *[(a, b, True) for a in SEARCH for b in (0, -5, 0.0, -0.5, math.nan, math.inf, "soon", None)],
    ("DEEPAD", 0.01, False), ("PREDAD", "30", False), ("DEEPAD", np.int64(240), False),
    # The window family has no search and does not read the budget.
    ("WINDOWAD", -5, False), ("WINDOWAD", math.nan, False),
])
def test_search_budgets_must_be_positive_finite_seconds(monkeypatch, algorithm, budget, refused):
    family = "run_timeseries_deepad" if algorithm in SEARCH else "run_timeseries_windowad"
    rec = FamilyRecorder()
    monkeypatch.setattr(runner, family, rec)
    out = run(hourly_frame(), algorithm_type=types.AnomalyAlgorithmType[algorithm], total_execution_time=budget)
    if not refused:
        assert "result" in out
        assert algorithm not in SEARCH or rec.kw["total_execution_time"] is budget
        return
    assert out == {"error": f"Provided total execution time {budget} is not accepted. Set the total execution time to "
                            "a positive number of seconds and try again."}
    assert rec.calls == []


def test_failure_inside_a_family_run(monkeypatch, capsys):
    def boom(**kw):
        raise ValueError("boom")
    monkeypatch.setattr(runner, "run_timeseries_windowad", boom)
    assert run(hourly_frame()) == {"error": "Error during training: boom."}
    assert "ValueError: boom" in capsys.readouterr().out


def test_prediction_run_where_no_candidate_can_be_fitted(monkeypatch, capsys):
    from sklearn.base import BaseEstimator, RegressorMixin

    from velmar_ts_libs.deps.zorvik.utils import forecast_graph

    class Failing(RegressorMixin, BaseEstimator):
        def fit(self, X, y):
            raise ValueError("bad candidate")
    flatten = forecast_graph.get_extended_ML_forcaster_dag()[1][0]
    monkeypatch.setattr(forecast_graph, "get_stats_forcaster_dag",
                        lambda: [[flatten], [("bad1", Failing()), ("bad2", Failing())]])
    out = run(hourly_frame(), algorithm_type=types.AnomalyAlgorithmType.DEEPAD, dag_type=types.TSPDAGType.STATS,
              total_execution_time=0.1, n_jobs=2)
    assert out == {"error": "Error during training: no candidate pipeline could be fitted: all 2 candidates failed "
                            "(the first: ValueError: bad candidate)."}


def test_summary_records(windowad):
    out = run(hourly_frame(), train_test_split_ratio=10)
    assert list(out) == ["run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                         "num_pipelines_finished", "result"]
    assert float(out["run_time"]) >= 0 and out["lookback_window"] == "3"
    assert len(out["result"]) == 10
    assert out["result"][7] == {"timestamp": "2024-01-05 21:00:00",
                                "value": {"anomaly_score": [7.0], "anomaly_label": [-1.0],
                                          "anomaly_threshold": [5.0]}}
    iid = run(hourly_frame(), scoring_method=types.AnomalyScoringAlgorithmType.IID, from_service=True)
    assert iid["result"][0]["value"] == {"anomaly_score": [0.0]}
    service = run(hourly_frame(), from_service=True)
    assert service["result"][0]["value"] == {"anomaly_score": [0.0], "anomaly_label": [1.0]}


@pytest.mark.parametrize("entry, expected", [
    (np.float64(1.5), [1.5]), (np.float32(0.5), [0.5]), (np.int64(3), [3]), (2, [2]),
    (np.array([1.0, 2.0]), [1.0, 2.0]), (np.float64("nan"), [None]), (np.array([np.inf, 1.0]), [None, 1.0]),
])
def test_summary_values_are_plain_json_numbers(monkeypatch, entry, expected):
    rec = FamilyRecorder()
    rec.results = {"run_time": 0.0, "anomaly_score": [entry], "anomaly_threshold": [entry], "predictions": [entry],
                   "lookback_win": 3, "timestamps": ["t0"], "model_summary": "m", "num_pipelines_explored": 1,
                   "num_pipelines_finished": 1}
    monkeypatch.setattr(runner, "run_timeseries_windowad", rec)
    value = run(hourly_frame())["result"][0]["value"]
    assert value == {"anomaly_score": expected, "anomaly_label": expected, "anomaly_threshold": expected}
    assert all(type(v) in (float, int, type(None)) for v in value["anomaly_score"])
