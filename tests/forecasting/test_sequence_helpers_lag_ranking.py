"""Lag-importance scores of one window and the ranking of candidate windows."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.feature_selection import f_regression, mutual_info_regression
from sklearn.model_selection import cross_val_score

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


def plain_importance(ts, lookback=1, step_ahead=1):
    """The scores written with one pandas shift per lag."""
    df = pd.DataFrame({"signal": ts})
    cols = ["signal"]
    for i in range(1, lookback):
        cols.append("signal_" + str(i))
        df["signal_" + str(i)] = df["signal"].shift(i)
    df["y"] = df["signal"].shift(-1 * step_ahead)
    df = df.dropna()
    if len(df) > 3000:
        df = df.sample(n=3000, random_state=1)
    y = df["y"]
    X = df[cols].values
    try:
        f_test = np.max(f_regression(X, y)[0])
    except Exception:
        f_test = np.nan
    try:
        mi = np.max(mutual_info_regression(X, y, random_state=0))
    except Exception:
        mi = np.nan
    rf = RandomForestRegressor(n_estimators=20, max_depth=4, random_state=0)
    score = np.mean(cross_val_score(rf, X, y, cv=5, scoring="neg_mean_absolute_error"))
    return [f_test, mi, score, step_ahead, lookback]


@pytest.fixture
def captured(monkeypatch):
    """Records the feature matrix and target handed to the F-test."""
    seen = {}
    real = sh.f_regression

    def spy(X, y):
        seen["X"], seen["y"] = np.array(X), np.array(y)
        return real(X, y)
    monkeypatch.setattr(sh, "f_regression", spy)
    return seen


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.sin(2 * np.pi * t / 12) + 0.3 * rng.normal(size=n)


@pytest.mark.parametrize("n, lookback, step_ahead, seed", [(200, 5, 1, 0), (150, 1, 3, 1), (3500, 3, 2, 2),
                                                            (120, 12, 1, 3)])
def test_scores_equal_the_pandas_transcription(n, lookback, step_ahead, seed):
    x = series(n, seed)
    got = sh.lookback_feature_importance(x, lookback, step_ahead)
    want = plain_importance(x, lookback, step_ahead)
    assert got[3:] == [step_ahead, lookback]
    np.testing.assert_allclose(got[:3], want[:3], rtol=1e-12)


def test_lag_table_layout(captured):
    x = np.arange(100.0) ** 1.5
    sh.lookback_feature_importance(x, lookback=10, step_ahead=1)
    X, y = captured["X"], captured["y"]
    assert X.shape == (90, 10)
    t = np.arange(9, 99)
    for j in range(10):
        np.testing.assert_array_equal(X[:, j], x[t - j])
    np.testing.assert_array_equal(y, x[t + 1])


@pytest.mark.parametrize("lookback", [1, 0, -4])
def test_short_lookback_gives_the_signal_column_alone(captured, lookback):
    x = np.arange(30.0) ** 2
    row = sh.lookback_feature_importance(x, lookback)
    assert captured["X"].shape == (29, 1) and row[4] == lookback


def test_rows_with_nan_are_dropped(captured):
    x = np.arange(40.0) ** 2
    x[10] = np.nan
    sh.lookback_feature_importance(x.reshape(-1, 1), lookback=3, step_ahead=1)
    X, y = captured["X"], captured["y"]
    assert not np.isnan(X).any() and not np.isnan(y).any()
    # 37 complete rows without the NaN; rows 9 (target) and 10..12 (lags) lose theirs.
    assert X.shape == (33, 3)


@pytest.mark.parametrize("complete, sampled", [(3000, False), (3010, True)])
def test_sample_of_3000_rows(captured, complete, sampled):
    x = series(complete + 1)
    sh.lookback_feature_importance(x, lookback=1)
    X = captured["X"]
    assert X.shape == (3000, 1)
    in_time_order = np.array_equal(X[:, 0], x[:3000])
    assert in_time_order is (not sampled)
    if sampled:
        df = pd.DataFrame({"signal": x, "y": pd.Series(x).shift(-1)}).dropna()
        np.testing.assert_array_equal(X[:, 0], df.sample(n=3000, random_state=1)["signal"].values)


def test_failed_f_test_gives_nan_and_the_rest_is_computed(monkeypatch):
    def broken(X, y):
        raise RuntimeError("no")
    monkeypatch.setattr(sh, "f_regression", broken)
    row = sh.lookback_feature_importance(series(80), 4)
    assert math.isnan(row[0]) and row[1] > 0 and row[2] <= 0 and row[3:] == [1, 4]


def test_too_few_rows_for_five_folds_gives_no_model_score():
    row = sh.lookback_feature_importance(series(8), lookback=4)  # 4 complete rows
    assert math.isnan(row[2]) and row[3:] == [1, 4]
    row = sh.lookback_feature_importance(series(3), lookback=5)  # none at all
    assert all(math.isnan(v) for v in row[:3])
    assert not math.isnan(sh.lookback_feature_importance(series(9), lookback=4)[2])  # 5 rows


def test_bad_series_shape():
    with pytest.raises(ValueError):
        sh.lookback_feature_importance(np.ones((10, 2)), 2)


# ------------------------------------------------------------- ranking --

@pytest.fixture
def fake_scores(monkeypatch):
    """Replaces the scoring with a table of score rows by window length."""
    def install(table):
        calls = []

        def fake(ts, lookback=1, step_ahead=1):
            calls.append(lookback)
            return list(table[lookback]) + [step_ahead, lookback]
        monkeypatch.setattr(sh, "lookback_feature_importance", fake)
        return calls
    return install


X = np.column_stack([np.arange(50.0), series(50)])


def test_candidates_above_800_are_not_scored(fake_scores):
    calls = fake_scores({5: (1, 1, -1), 12: (2, 2, -0.5)})
    assert sh.order_lookback(X, 1, [5, 900, 12], n_jobs=1) == [12, 5]
    assert calls == [5, 12]
    calls = fake_scores({})
    assert sh.order_lookback(X, 1, [900, 1000], n_jobs=1) == [] and calls == []


@pytest.mark.parametrize("table, candidates, expected", [
    # better on all three measures comes first
    ({3: (1, 0.1, -2), 7: (5, 0.5, -1), 9: (3, 0.3, -1.5)}, [3, 7, 9], [7, 9, 3]),
    # a NaN or infinite score leaves the candidate out
    ({3: (1, 0.1, -2), 7: (np.nan, 0.5, -1), 9: (np.inf, 0.3, -1.5)}, [3, 7, 9], [3]),
    # nothing rankable: the kept candidates in their own order
    ({3: (np.nan, 0.1, -2), 7: (1, np.nan, -1), 9: (1, 2, -np.inf)}, [9, 3, 7, 1200], [9, 3, 7]),
    # a duplicate is scored and listed twice
    ({3: (1, 0.1, -2), 7: (5, 0.5, -1)}, [7, 3, 7], [7, 7, 3]),
    # ties share average ranks: 4 wins two measures, 6 one
    ({4: (2, 0.9, -1), 6: (2, 0.1, -0.5), 8: (1, 0.5, -3)}, [4, 6, 8], [4, 6, 8]),
])
def test_ranking(fake_scores, table, candidates, expected):
    fake_scores(table)
    assert sh.order_lookback(X, 1, candidates, n_jobs=1) == expected


@pytest.mark.parametrize("n_jobs, cpus, workers", [(-1, 8, 7), (-1, 1, 1), (-1.0, 4, 3), (0, 8, 1), (-2, 8, 1),
                                                   (3, 8, 3)])
def test_worker_count(monkeypatch, fake_scores, n_jobs, cpus, workers):
    fake_scores({5: (1, 1, -1)})
    seen = []

    class RecordingParallel:
        def __init__(self, n_jobs):
            seen.append(n_jobs)

        def __call__(self, jobs):
            return [f(*a, **kw) for f, a, kw in jobs]
    monkeypatch.setattr(sh, "Parallel", RecordingParallel)
    monkeypatch.setattr(sh, "cpu_count", lambda: cpus)
    assert sh.order_lookback(X, 1, [5], n_jobs=n_jobs) == [5]
    assert seen == [workers]


def test_process_workers_give_the_in_process_ranking():
    data = np.column_stack([np.zeros(400), series(400, seed=5)])
    one = sh.order_lookback(data, 1, [2, 6, 12], n_jobs=1)
    many = sh.order_lookback(data, 1, [2, 6, 12], n_jobs=2)
    assert sorted(one) == [2, 6, 12] and many == one


def test_object_typed_table_is_scored_as_numbers():
    # A data frame holding a time column turns into an object array; its value
    # column still gets every score, so the ranking does rank.
    frame = pd.DataFrame({"time": pd.date_range("2024-01-01", periods=120, freq="H"), "v": series(120)})
    objects = frame.values[:, 1]
    assert objects.dtype == object
    got = sh.lookback_feature_importance(objects, 6)
    assert got == sh.lookback_feature_importance(objects.astype(float), 6)
    assert not any(math.isnan(v) for v in got[:3])
