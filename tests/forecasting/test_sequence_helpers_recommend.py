"""Lookback recommendation for one value column and for several."""
import warnings

import numpy as np
import pandas as pd
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


@pytest.fixture
def estimates(monkeypatch):
    """Fixes the period estimates: a zero-crossing value and one spectral
    value per period (by period), and records what the ranking receives."""
    record = {}

    def install(zero=np.nan, spectral=None, ranking=None):
        spectral = spectral or {}
        monkeypatch.setattr(sh, "freq_zero_crossing", lambda sig: np.float64(zero))
        monkeypatch.setattr(sh, "frequency_spectrum",
                            lambda sig, fs: spectral.get(fs, np.float64(np.nan)))

        def fake_order(X, data_column, rec_lookback, n_jobs=-1):
            record.update(X=X, column=data_column, candidates=list(rec_lookback), n_jobs=n_jobs)
            return list(rec_lookback)[::-1] if ranking is None else ranking
        monkeypatch.setattr(sh, "order_lookback", fake_order)
        return record
    return install


def table(rows):
    return np.column_stack([np.arange(rows, dtype=float), np.sin(np.arange(rows) / 3.0)])


def test_user_lookback_wins_outright(monkeypatch):
    def fail(*a, **kw):
        raise AssertionError("no estimate expected")
    monkeypatch.setattr(sh, "freq_zero_crossing", fail)
    assert sh.recommend_lookback(table(50), 1, user_lookback=24) == [24]
    assert sh.recommend_lookback(table(50), 1, user_lookback=2.5) == [2.5]


@pytest.mark.parametrize("rows, zero, spectral, kwargs, expected", [
    # 365 is not below 50 rows; 30 and 7 stay
    (50, np.nan, {}, {}, [7, 30]),
    # a candidate equal to the number of rows is dropped
    (30, np.nan, {}, {}, [7]),
    # 1 goes when at least two candidates remain
    (50, 1.2, {}, {}, [7, 30]),
    # lone 0 becomes 1
    (5, 0.2, {}, {}, [1]),
    # {0, 1}: both dropped, fall-back window
    (5, 0.2, {1: np.float64(1.0)}, {}, [8]),
    (5, 0.2, {1: np.float64(1.0)}, {"default_val": 0}, [1]),
    (5, 0.2, {1: np.float64(1.0)}, {"default_val": -3}, [1]),
    # rounding half to even of the estimates
    (50, 12.5, {1: np.float64(3.5)}, {}, [4, 7, 12, 30]),
    (50, 2.5, {1: np.float64(np.inf)}, {}, [2, 7, 30]),
    # the default bound of 200 drops 365 on a long table; 0 or less bounds nothing
    (400, np.nan, {}, {}, [7, 30]),
    (400, np.nan, {}, {"max_lookback": 0}, [7, 30, 365]),
    (400, np.nan, {}, {"max_lookback": -1}, [7, 30, 365]),
    # every candidate above the bound: fall-back
    (400, np.nan, {}, {"max_lookback": 5}, [8]),
    (400, np.nan, {}, {"max_lookback": 5, "default_val": 0}, [1]),
])
def test_candidates_sorted(estimates, rows, zero, spectral, kwargs, expected):
    estimates(zero, spectral)
    assert sh.recommend_lookback(table(rows), 1, opt_order=False, **kwargs) == expected


def test_ranking_receives_candidates_and_workers(estimates):
    rec = estimates(11.0, {7: np.float64(3.0)})
    frame = pd.DataFrame(table(100), columns=["t", "v"])
    assert sh.recommend_lookback(frame, 1, n_jobs=3) == [30, 11, 7, 3]
    assert isinstance(rec["X"], np.ndarray) and rec["column"] == 1
    assert rec["candidates"] == [3, 7, 11, 30] and rec["n_jobs"] == 3


def test_empty_ranking_falls_back_to_default_window(estimates):
    estimates(np.nan, {}, ranking=[])
    assert sh.recommend_lookback(table(2000), 1, max_lookback=0) == [8]
    assert sh.recommend_lookback(table(2000), 1, max_lookback=0, default_val=-1) == [1]


@pytest.fixture
def only_long_periods(monkeypatch):
    """Candidates 900 and 1000 alone, ranked by the real ranking."""
    monkeypatch.setattr(sh, "freq_zero_crossing", lambda sig: np.float64(np.nan))
    monkeypatch.setattr(sh, "frequency_spectrum", lambda sig, fs: np.float64(np.nan))
    monkeypatch.setattr(sh, "recommend_seasonal_period", lambda ts: [900, 1000])


def test_windows_above_800_fall_back_instead_of_an_empty_list(only_long_periods):
    data = table(2000)
    assert sh.recommend_lookback(data, 1, time_column=0, max_lookback=0, n_jobs=1) == [8]
    assert sh.recommend_lookback(data, 1, time_column=0, max_lookback=0, opt_order=False) == [900, 1000]
    assert sh.recommend_lookback_MTS(data, [0, 1], time_col=0, max_lookback=0, n_jobs=1) == [1, 1]
    assert sh.recommend_lookback_MTS(data, [0, 1], time_col=0, max_lookback=40, n_jobs=1) == [8, 8]


@pytest.mark.parametrize("rows", [0, 1])
def test_tables_of_one_row_or_none_fall_back(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert sh.recommend_lookback(table(rows), 1) == [8]


def test_time_column_decides_the_periods(estimates, monkeypatch):
    estimates(np.nan, {})
    seen = {}
    real = sh.recommend_seasonal_period

    def spy(ts):
        seen["ts"] = ts
        return real(ts)
    monkeypatch.setattr(sh, "recommend_seasonal_period", spy)
    stamps = pd.date_range("2024-01-01", periods=400, freq="H")
    X = pd.DataFrame({"time": stamps, "v": np.sin(np.arange(400) / 4.0)})
    assert sh.recommend_lookback(X, 1, time_column=0, opt_order=False) == [24, 168]
    assert seen["ts"].ndim == 1 and len(seen["ts"]) == 400


def test_end_to_end_hourly_series():
    t = np.arange(600)
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"time": pd.date_range("2024-01-01", periods=600, freq="H"),
                      "v": np.sin(2 * np.pi * t / 24) + 0.2 * rng.normal(size=600)})
    plain = sh.recommend_lookback(X, 1, time_column=0, opt_order=False)
    assert 24 in plain and plain == sorted(plain)
    ranked = sh.recommend_lookback(X, 1, time_column=0, n_jobs=1)
    assert sorted(ranked) == plain


# ------------------------------------------------------------ multivariate --

@pytest.fixture
def per_column(monkeypatch):
    calls = []

    def install(answers):
        def fake(X, value_column, *args, n_jobs=-1):
            calls.append((value_column, args, n_jobs))
            return answers[value_column]
        monkeypatch.setattr(sh, "recommend_lookback", fake)
        return calls
    return install


@pytest.mark.parametrize("answers, kwargs, expected", [
    ({0: [150], 1: [30]}, {}, [100, 30]),
    ({0: [150], 1: [30]}, {"option": 2}, [30]),
    ({0: [7, 12], 1: [30], 2: [7]}, {}, [30, 7, 7]),
    ({0: [100], 1: [100], 2: [100]}, {}, [66, 66, 66]),
    ({0: [100], 1: [100], 2: [100]}, {"option": 0}, [66]),
    ({0: [100], 1: [100]}, {}, [100, 100]),
    ({0: [100], 1: [100]}, {"option": 3}, [100, 100]),
    ({0: [5], 1: [9]}, {"max_lookback": 0}, [1, 1]),
    ({0: [5], 1: [9]}, {"max_lookback": -4, "option": 2}, [1]),
    ({0: [5], 1: [9]}, {"option": 1.0}, [9, 5]),
])
def test_multivariate_combination(per_column, answers, kwargs, expected):
    per_column(answers)
    assert sh.recommend_lookback_MTS(np.zeros((10, len(answers))), list(answers), **kwargs) == expected


def test_multivariate_passes_settings_and_single_column_list(per_column):
    calls = per_column({2: [24, 12, 7]})
    frame = pd.DataFrame(np.zeros((10, 3)))
    assert sh.recommend_lookback_MTS(frame, [2], 0, -1, 5, False, 50, 1, n_jobs=4) == [24, 12, 7]
    assert calls == [(2, (0, -1, 5, False, 50), 4)]


def test_multivariate_with_many_series_and_errors(per_column):
    per_column({i: [3] for i in range(250)})
    assert sh.recommend_lookback_MTS(np.zeros((5, 250)), list(range(250)), option=2) == [1]
    with pytest.raises(ZeroDivisionError):
        sh.recommend_lookback_MTS(np.zeros((5, 2)), [])
