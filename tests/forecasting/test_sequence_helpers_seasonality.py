"""Autocorrelation and the seasonality test, against their plain definitions."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


def plain_acf(x, k):
    m = np.mean(x)
    num = 0
    for i in range(k, len(x)):
        num += (x[i] - m) * (x[i - k] - m)
    den = 0
    for i in range(len(x)):
        den += (x[i] - m) ** 2
    return float(num / den)


def plain_seasonality(x, ppy):
    s = plain_acf(x, 1)
    for i in range(2, ppy):
        s = s + plain_acf(x, i) ** 2
    limit = 1.645 * math.sqrt((1 + 2 * s) / len(x))
    return abs(plain_acf(x, ppy)) > limit


@pytest.mark.parametrize("x, k, expected", [
    ([1, 2, 3, 4, 5], 1, 0.4),
    ([1, 2, 3, 4, 5], 0, 1.0),
    ([1, 2, 3, 4, 5], 5, 0.0),
    ([1, 2, 3, 4, 5], 9, 0.0),
    ([1, -1] * 4, 1, -0.875),
    ([1, -1] * 4, 2, 0.75),
    ([1, -1] * 4, 3, -0.625),
    ([1, -1] * 4, 4, 0.5),
])
def test_acf_worked_values(x, k, expected):
    r = sh.acf(x, k)
    assert type(r) is float and r == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("make", [list, np.array, pd.Series, lambda v: np.array(v).reshape(-1, 1)])
def test_acf_matches_definition_for_every_input_kind(make):
    rng = np.random.default_rng(3)
    values = list(np.round(rng.normal(size=60) * 100))
    x = make(values)
    for k in (0, 1, 2, 7, 30, 59, 60):
        assert sh.acf(x, k) == pytest.approx(plain_acf(values, k), abs=1e-12)
    assert type(sh.acf(np.array(values, dtype=np.int64), 3)) is float


def test_acf_reads_series_by_label():
    s = pd.Series([5.0, 1.0, 4.0, 2.0], index=[3, 2, 1, 0])
    by_label = [s[i] for i in range(4)]
    assert sh.acf(s, 1) == pytest.approx(plain_acf(by_label, 1), abs=1e-15)
    with pytest.raises(KeyError):
        sh.acf(pd.Series([1.0, 2.0], index=[5, 6]), 1)


def test_acf_errors_and_nan():
    with pytest.raises(ZeroDivisionError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sh.acf([], 1)
    with pytest.raises(IndexError):
        sh.acf([1.0, 2.0, 3.0], -1)
    with pytest.raises(KeyError):
        sh.acf(pd.Series([1.0, 2.0, 3.0]), -2)
    with pytest.raises(TypeError):
        sh.acf([1.0, 2.0], 1.5)
    with pytest.warns(RuntimeWarning):
        assert math.isnan(sh.acf([3.0, 3.0, 3.0], 1))
    assert math.isnan(sh.acf([1.0, np.nan, 3.0], 1))


def test_seasonality_worked_values():
    assert sh.seasonality_test([1, 2, 3, 4] * 3, 4) is True
    with pytest.raises(ValueError):
        sh.seasonality_test([1, -1, 1, -1], 2)
    with pytest.warns(RuntimeWarning):
        assert sh.seasonality_test([2.0] * 10, 4) is False
    with pytest.raises(ZeroDivisionError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sh.seasonality_test([], 4)
    assert sh.seasonality_test([1.0, np.nan, 2.0, 3.0], 2) is False
    # Shorter than its period: the seasonal lag gives 0 and the answer is False.
    assert sh.seasonality_test([1.0, 3.0, 2.0, 5.0, 4.0], 12) is False


@pytest.mark.parametrize("seed, n, ppy", [(0, 48, 12), (1, 100, 7), (2, 30, 1), (3, 30, 0), (4, 200, 24),
                                          (5, 20, 25)])
def test_seasonality_matches_definition(seed, n, ppy):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = np.sin(2 * np.pi * t / max(ppy, 1)) + 0.5 * rng.normal(size=n) + 1.0
    try:
        expected = plain_seasonality(list(x), ppy)
    except ValueError:
        with pytest.raises(ValueError):
            sh.seasonality_test(x, ppy)
        return
    assert sh.seasonality_test(x, ppy) is expected
    assert sh.seasonality_test(pd.Series(x), ppy) is expected


def test_seasonality_negative_period_reaches_the_subscript_error():
    x = np.sin(np.arange(30) / 3.0)
    with pytest.raises(IndexError):
        sh.seasonality_test(x, -2)


# ------------------------------------------------- all lags of the seasonal sum --

def direct_products(dev, last):
    n = len(dev)
    return np.array([np.dot(dev[k:], dev[: n - k]) for k in range(1, last + 1)])


@pytest.mark.parametrize("n, last, fft", [(3000, 2999, True), (40_000, 2000, True), (500, 499, True),
                                          (3000, 24, False), (100_000, 31, False)])
def test_lag_products_of_both_routes_match_the_direct_sums(n, last, fft):
    from velmar_ts_libs._testing import lag_probe

    assert lag_probe.uses_fft(n, last) is fft
    t = np.arange(n)
    x = np.sin(2 * np.pi * t / 24) + 0.01 * t + np.random.default_rng(n).normal(size=n)
    dev = x - x.mean()
    den = np.dot(dev, dev)
    gap = np.abs(lag_probe.lagged_products(dev, last) - direct_products(dev, last)) / den
    assert gap.max() < 1e-12


@pytest.mark.parametrize("n, ppy", [(9000, 8766), (20_000, 8766), (8766, 8766), (5000, 168)])
def test_long_seasonal_lags_decide_as_the_direct_sums(n, ppy):
    t = np.arange(n)
    rng = np.random.default_rng(ppy + n)
    for x in (np.sin(2 * np.pi * t / 24) + 0.3 * rng.normal(size=n),
              np.sin(2 * np.pi * t / ppy) + 0.1 * rng.normal(size=n), rng.normal(size=n)):
        dev = x - x.mean()
        r = np.concatenate([[1.0], direct_products(dev, min(ppy, n - 1)) / np.dot(dev, dev), np.zeros(1)])
        s = r[1] + np.sum(r[2:ppy] ** 2)
        expected = abs(r[ppy] if ppy < n else 0.0) > 1.645 * math.sqrt((1 + 2 * s) / n)
        assert sh.seasonality_test(x, ppy) == expected


@pytest.mark.parametrize("name, column, ppy", [("sunspots", "SUNACTIVITY", 11), ("co2", "co2", 52),
                                               ("nile", "volume", 10), ("elnino", None, 12)])
def test_bundled_series_decide_as_the_definition(name, column, ppy):
    import statsmodels.api as sm

    data = getattr(sm.datasets, name).load_pandas().data
    x = (data.iloc[:, 1:].to_numpy().ravel() if column is None else data[column].ffill().to_numpy()).astype(float)
    assert sh.seasonality_test(x, ppy) == plain_seasonality(list(x), ppy)
