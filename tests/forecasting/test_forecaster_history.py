"""Forecaster: lookback history and future exogenous rows."""
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

NOT_STORED = "Lookback information is not stored inside model"


def pipeline(lookback_win=3, pred_win=2, look_ahead_columns=(), store=True):
    return Forecaster([("model", LinearRegression())], feature_columns=[0, 1, 2, 3, 4], target_columns=[0],
                      lookback_win=lookback_win, pred_win=pred_win, store_lookback_history=store,
                      look_ahead_columns=list(look_ahead_columns))


def table(rows=10, cols=5):
    return np.arange(rows * cols, dtype=float).reshape(rows, cols)


@pytest.mark.parametrize("window, kept", [(3, 3), ([2, 5, 3], 5), ([[1, 2], [4]], 5), ([3, [1, 2]], 3), (30, 10)])
def test_history_keeps_the_last_rows_as_a_copy(window, kept):
    f, X = pipeline(lookback_win=window), table()
    assert f._store_lookback_history_X(X) is None
    np.testing.assert_array_equal(f.lookback_data_X, X[-kept:])
    X[-1, 0] = -99
    assert f.lookback_data_X[-1, 0] != -99


@pytest.mark.parametrize("window", [0, [], [-1, -2]])
def test_no_positive_window_stores_none(window):
    f = pipeline(lookback_win=window)
    f._store_lookback_history_X(table())
    assert f.lookback_data_X is None and not hasattr(f, "look_ahead_mean")
    X = table(4)
    assert f._add_lookback_history_to_X(X) is X and f._add_lookback_history_to_X(None) is None


def test_look_ahead_mean_ignores_nan_and_follows_column_order():
    f = pipeline(lookback_win=3, pred_win=2, look_ahead_columns=[4, 1])
    X = table().astype(object)
    X[-2, 4] = np.nan
    f._store_lookback_history_X(X)
    expected = [np.mean([X[-3, 4], X[-1, 4]]), np.mean(X[-3:, 1].astype(float))]
    np.testing.assert_allclose(f.look_ahead_mean, [expected, expected])


def test_look_ahead_mean_of_an_all_nan_column_is_nan_without_failing():
    # A look-ahead column unknown over the whole kept history (object table, as
    # _check_X gives it) has no mean: NaN, not a failure of the fit.
    f = pipeline(lookback_win=2, pred_win=1, look_ahead_columns=[3])
    X = table().astype(object)
    X[-2:, 3] = np.nan
    f._store_lookback_history_X(X)
    assert f.look_ahead_mean.shape == (1, 1) and np.isnan(f.look_ahead_mean[0, 0])


def test_prepending_history():
    f = pipeline(lookback_win=5)
    X = table()
    f._store_lookback_history_X(X)
    new = table(4) + 1000
    joined = f._add_lookback_history_to_X(new)
    np.testing.assert_array_equal(joined, np.vstack([X[-5:], new]))
    alone = f._add_lookback_history_to_X(None)
    alone[0, 0] = -1
    assert f.lookback_data_X[0, 0] != -1


def test_history_methods_need_the_flag():
    f = pipeline(store=False)
    for call in (lambda: f._store_lookback_history_X(table()), lambda: f._add_lookback_history_to_X(None)):
        with pytest.raises(Exception, match=NOT_STORED):
            call()


@pytest.mark.parametrize("window", [None, "auto", (1, 2)])
def test_history_with_a_window_that_is_no_number_fails_in_comparison(window):
    with pytest.raises(TypeError):
        pipeline(lookback_win=window)._store_lookback_history_X(table())


def test_prepending_before_any_history_is_an_attribute_error():
    with pytest.raises(AttributeError):
        pipeline()._add_lookback_history_to_X(table(2))


def test_future_exogenous_rows():
    f = pipeline(pred_win=2, look_ahead_columns=[2, 4])
    out = f._add_exogenous_to_X(table(6), np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert out.shape == (8, 5)
    np.testing.assert_array_equal(out[6:, 2], [1, 3])
    np.testing.assert_array_equal(out[6:, 4], [2, 4])
    assert np.isnan(out[6:, [0, 1, 3]].astype(float)).all()


def test_future_exogenous_block_checks():
    f = pipeline(pred_win=3, look_ahead_columns=[1])
    np.testing.assert_array_equal(f._add_exogenous_to_X(table(2), np.array([7.0, 8.0, 9.0]))[2:, 1], [7, 8, 9])
    with pytest.raises(AssertionError, match="number of rows in exogenous cols should match with pred win."):
        f._add_exogenous_to_X(table(2), np.arange(4.0))
    f2 = pipeline(pred_win=3, look_ahead_columns=[1, 2])
    with pytest.raises(AssertionError, match="exogenous cols not in proper format."):
        f2._add_exogenous_to_X(table(2), np.arange(3.0))
    with pytest.raises(AttributeError):
        f._add_exogenous_to_X(table(2), [[1.0], [2.0], [3.0]])


def test_no_look_ahead_columns_appends_nan_rows():
    out = pipeline(pred_win=2)._add_exogenous_to_X(table(3), np.empty((2, 0)))
    assert out.shape == (5, 5) and np.isnan(out[3:]).all()
