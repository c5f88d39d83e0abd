"""How acf, seasonality_test and freq_zero_crossing read their series: the mean
numpy gives, constant series, values that are not real numbers, and pandas
Series with an index other than the default one."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


def numpy_zero_crossing(sig):
    c = sig - np.mean(sig)
    k = np.nonzero((c[1:] >= 0) & (c[:-1] < 0))[0]
    return np.mean(np.diff(k - c[k] / (c[k + 1] - c[k])))


# -------------------------------------------------------- constant series --

@pytest.mark.parametrize("value, n", [(0.1, 6), (0.3, 100), (0.7, 13), (5.0, 6), (1e-300, 40)])
def test_constant_series_has_no_autocorrelation(value, n):
    # The mean of such values can differ from them in the last bit; the
    # deviations must still be exactly zero.
    with pytest.warns(RuntimeWarning):
        assert math.isnan(sh.acf([value] * n, 1))
    with pytest.warns(RuntimeWarning):
        assert math.isnan(sh.acf(np.full(n, value), 0))


@pytest.mark.parametrize("value, n, ppy", [(0.1, 76, 12), (0.3, 100, 4), (0.1, 30, 2), (0.7, 50, 7)])
def test_constant_series_is_not_seasonal(value, n, ppy):
    with pytest.warns(RuntimeWarning):
        assert sh.seasonality_test([value] * n, ppy) is False
    with pytest.warns(RuntimeWarning):
        assert sh.seasonality_test(pd.Series([value] * n), ppy) is False


def test_constant_signal_has_no_zero_crossing():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert math.isnan(sh.freq_zero_crossing(np.full(50, 0.1)))


# ------------------------------------------------------- numpy's own mean --

def test_zero_crossings_use_numpys_mean():
    # numpy's mean of these values is 0.0; a mean that is off in the last bit
    # moves the three tiny samples to the other side of zero.
    tiny = 1.2335811384723961e-17
    x = np.array([tiny, 1.1, 1.5, -1.0, -0.7, tiny, tiny, -0.9, 0.0])
    assert sh.freq_zero_crossing(x) == numpy_zero_crossing(x) == 3.0


def test_zero_crossings_equal_the_numpy_form_on_noise():
    rng = np.random.default_rng(11)
    for n in (7, 64, 1001):
        sig = rng.normal(size=n).cumsum() + 0.1
        got, want = sh.freq_zero_crossing(sig), numpy_zero_crossing(sig)
        assert got == want or (math.isnan(got) and math.isnan(want))


# ------------------------------------------------ values that are not real --

@pytest.mark.parametrize("values", [
    [1.0, None, 3.0, 2.0],
    ["1", "2", "3", "4"],
    [1.0, "2.5", 3.0, 4.0],
    [1 + 2j, 2.0, 3.0, 4.0],
    np.array([1, 2, 3, 4], dtype=complex),
    np.array([1.0, None, 3.0, 2.0], dtype=object),
    np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]"),
])
def test_values_that_are_not_real_numbers_raise_type_error(values):
    with pytest.raises(TypeError):
        sh.acf(values, 1)
    with pytest.raises(TypeError):
        sh.seasonality_test(values, 2)
    with pytest.raises(TypeError):
        sh.freq_zero_crossing(np.asarray(values))


def test_none_raises_what_the_arithmetic_raises():
    with pytest.raises(TypeError, match="unsupported operand"):
        sh.acf([1.0, None, 3.0], 1)


@pytest.mark.parametrize("shape", [(4, 3), (2, 2, 3)])
def test_tables_are_not_read_as_one_series(shape):
    x = np.arange(np.prod(shape), dtype=float).reshape(shape)
    with pytest.raises(TypeError):
        sh.acf(x, 1)
    with pytest.raises(TypeError):
        sh.seasonality_test(x, 2)


def test_object_arrays_of_real_numbers_read_as_float64():
    # A data frame holding a time column turns into an object array.
    values = np.sin(np.arange(40) / 2.5) + 0.2
    objects = pd.DataFrame({"t": pd.date_range("2021", periods=40, freq="h"), "v": values}).values[:, 1]
    assert objects.dtype == object
    assert sh.acf(objects, 3) == sh.acf(values, 3)
    assert sh.seasonality_test(objects, 5) is sh.seasonality_test(values, 5)
    assert sh.freq_zero_crossing(objects) == sh.freq_zero_crossing(values)
    mixed = np.array([1, 2.5, np.float32(3), np.int64(-4), True], dtype=object)
    assert sh.acf(mixed, 1) == pytest.approx(sh.acf([1.0, 2.5, 3.0, -4.0, 1.0], 1), abs=1e-15)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int64, np.float32, bool])
def test_numeric_arrays_of_any_kind(dtype):
    values = [1, 0, 3, 1, 0, 2, 1, 1, 0, 3]
    x = np.array(values, dtype=dtype)
    as_float = x.astype(np.float64)
    assert sh.acf(x, 2) == sh.acf(as_float, 2)
    assert sh.seasonality_test(x, 3) is sh.seasonality_test(as_float, 3)


# ------------------------------------------------- pandas Series by index --

def test_series_with_a_time_index_is_read_by_position():
    values = np.sin(np.arange(200) / 4.0)
    s = pd.Series(values, index=pd.date_range("2022-01-01", periods=200, freq="h"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no per-element positional subscripts
        assert sh.acf(s, 5) == sh.acf(values, 5)
        assert sh.seasonality_test(s, 24) is sh.seasonality_test(values, 24)


@pytest.mark.parametrize("index", [[3, 2, 1, 0], [3.0, 2.0, 1.0, 0.0], np.array([3, 2, 1, 0], dtype=np.uint8)])
def test_series_with_a_numeric_index_is_read_by_label(index):
    s = pd.Series([6.0, 4.0, 2.0, 1.0], index=index)
    by_label = [1.0, 2.0, 4.0, 6.0]
    assert sh.acf(s, 1) == sh.acf(by_label, 1)
    assert sh.seasonality_test(s, 2) is sh.seasonality_test(by_label, 2)


@pytest.mark.parametrize("index", [[5, 6, 7], [0.0, 1.0, 2.5]])
def test_series_missing_a_label_raises_key_error(index):
    s = pd.Series([1.0, 2.0, 3.0], index=index)
    with pytest.raises(KeyError):
        sh.acf(s, 1)
    with pytest.raises(KeyError):
        sh.seasonality_test(s, 2)


def test_series_with_a_numeric_index_and_no_numbers_raises_type_error():
    s = pd.Series([1.0, None, "x"], index=[2, 1, 0])
    with pytest.raises(TypeError):
        sh.acf(s, 1)
