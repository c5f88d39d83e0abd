"""Forecaster: parameter push, forward transformations and their inverse."""
import logging

import numpy as np
import pytest
from forecaster_helpers import ColumnsStep, ConstantModel, Recorder, Widen
from sklearn.base import BaseEstimator
from sklearn.pipeline import FeatureUnion
from sklearn.preprocessing import FunctionTransformer

from velmar_ts_libs.deps.zorvik.preprocessing.transformer import DualTransformer, Log, XYScaler
from velmar_ts_libs.deps.zorvik.preprocessing.ts_column_transformer import TSColumnTransformer
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TargetTransformer
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

LOGGER_NAME = "velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster"


class SetParamsSpy(BaseEstimator):
    def __init__(self, lookback_win=None, pred_win=None, look_ahead_columns=None):
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.look_ahead_columns = look_ahead_columns

    def set_params(self, **params):
        self.calls_ = getattr(self, "calls_", []) + [list(params)]
        return super().set_params(**params)


def test_push_reaches_each_step_once_with_the_names_it_declares():
    spy, columns, final = SetParamsSpy(), ColumnsStep(), ConstantModel()
    fc = [0, 1]
    f = Forecaster([("a", spy), ("b", columns), ("model", final)], feature_columns=fc, target_columns=[0],
                   lookback_win=4, pred_win=2, look_ahead_columns=[1])
    f._set_steps_for_fit()
    assert spy.calls_ == [["lookback_win", "pred_win", "look_ahead_columns"]]
    assert (spy.lookback_win, spy.pred_win, spy.look_ahead_columns) == (4, 2, [1])
    assert columns.feature_columns is fc and columns.lookback_win == 4
    assert final.get_params() == {"width": 1}


def test_pushed_look_ahead_list_is_the_steps_own():
    # A step that edits its list must not reach the default list every
    # Forecaster shares.
    spy = SetParamsSpy()
    f = Forecaster([("a", spy), ("model", ConstantModel())], feature_columns=[0], target_columns=[0],
                   lookback_win=2, pred_win=1)
    f._set_steps_for_fit()
    assert spy.look_ahead_columns == [] and spy.look_ahead_columns is not f.look_ahead_columns
    spy.look_ahead_columns.append(7)
    assert Forecaster([("m", ConstantModel())]).look_ahead_columns == []


def test_single_step_pipeline_passes_data_through():
    f = Forecaster([("model", ConstantModel())], feature_columns=[0], target_columns=[0], lookback_win=1)
    X, y = np.ones((3, 2)), np.zeros(3)
    Xt, yt = f._forward_fit_data_transformation(X, y)
    assert Xt is X and yt is y
    Xp, yp = f._forward_data_transformation(X)
    assert Xp is X and yp is None


class PairStep(BaseEstimator):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X * 2, np.full(len(X), 5.0)


class ListStep(BaseEstimator):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return [X, X]


def test_tuple_results_replace_y_and_other_results_are_the_new_x():
    f = Forecaster([("pair", PairStep()), ("model", ConstantModel())], feature_columns=[0], target_columns=[0],
                   lookback_win=1)
    Xt, yt = f._forward_fit_data_transformation(np.ones((2, 2)))
    np.testing.assert_array_equal(Xt, 2 * np.ones((2, 2)))
    np.testing.assert_array_equal(yt, [5.0, 5.0])
    g = Forecaster([("list", ListStep()), ("model", ConstantModel())], feature_columns=[0], target_columns=[0])
    X = np.ones((2, 2))
    out, y = g._forward_data_transformation(X, "y")
    assert isinstance(out, list) and y == "y"


class XYOnly(XYScaler):
    """An XYScaler whose transform must receive y during fitting."""

    def transform(self, X, y=None):
        self.got_y_ = y is not None
        return super().transform(X, y)


def test_xy_scaler_is_fitted_with_x_and_y():
    step = XYOnly()
    f = Forecaster([("scale", step), ("model", ConstantModel())], feature_columns=[0], target_columns=[0],
                   lookback_win=1)
    X, y = np.arange(8.0).reshape(4, 2), np.arange(4.0)
    Xt, yt = f._forward_fit_data_transformation(X, y)
    assert step.got_y_
    np.testing.assert_allclose(yt, (y - y.mean()) / y.std())
    Xp, yp = f._forward_data_transformation(X)
    np.testing.assert_allclose(Xp, Xt) and yp is None


@pytest.mark.parametrize(
    "appender",
    [lambda: TSColumnTransformer(transformers=[("log", Log(), [0, 1])]),
     lambda: FeatureUnion([("same", FunctionTransformer()), ("two", Widen(2))])],
    ids=["column_transformer", "feature_union"],
)
@pytest.mark.parametrize("window, widened", [(4, [4, 4, 4, 1, 1]), ([4, 3, 2], [4, 3, 2, 1, 1])])
def test_column_appending_step_widens_later_steps(appender, window, widened):
    data = np.abs(np.random.default_rng(0).normal(size=(6, 5))) + 1
    step = appender()
    if isinstance(step, FeatureUnion):
        data = data[:, :3]  # FeatureUnion gives 3 + 3 + 2 columns: 5 new ones
        widened = widened[:3] + [1] * 5
        new_cols = [3, 4, 5, 6, 7]
    else:
        new_cols = [5, 6]
    later, last = ColumnsStep(), ColumnsStep()
    final = ColumnsStep()
    f = Forecaster([("append", step), ("later", later), ("last", last), ("model", final)], feature_columns=[0, 1, 2],
                   target_columns=[0], lookback_win=window)
    f._set_steps_for_fit()
    pushed = f.feature_columns
    f._forward_fit_data_transformation(data)
    assert later.feature_columns == [0, 1, 2] + new_cols and later.lookback_win == widened
    assert later.fitted_with_ == ([0, 1, 2] + new_cols, widened)
    assert f.feature_columns is pushed and pushed == [0, 1, 2]
    assert final.feature_columns is pushed and final.lookback_win == window


def test_appending_no_columns_still_turns_the_window_into_a_list():
    later = ColumnsStep()
    f = Forecaster([("append", TSColumnTransformer()), ("later", later), ("model", ConstantModel())],
                   feature_columns=[0, 1], target_columns=[0], lookback_win=3)
    f._set_steps_for_fit()
    f._forward_fit_data_transformation(np.ones((4, 2)))
    assert later.feature_columns == [0, 1] and later.lookback_win == [3, 3]


def test_narrowing_step_logs_once(caplog):
    f = Forecaster([("narrow", Widen(-2)), ("widen", Widen(1)), ("model", ConstantModel())],
                   feature_columns=[0], target_columns=[0], lookback_win=1)
    with caplog.at_level(logging.INFO, logger=LOGGER_NAME):
        f._forward_fit_data_transformation(np.ones((3, 6)))
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME]
    assert messages == ["Applying narrow has reduced the number of columns. It may results in violation"]


class Doubler(TargetTransformer):
    def inverse_transform(self, y):
        return np.asarray(y) * 2


class Shift(DualTransformer):
    def inverse_transform(self, y):
        return np.asarray(y) + 1


def inverter(steps, n_targets, pred_win):
    return Forecaster(steps + [("model", ConstantModel())], feature_columns=list(range(n_targets)),
                      target_columns=list(range(n_targets)), lookback_win=1, pred_win=pred_win)


def test_inverse_without_inverting_steps_returns_the_same_object():
    y = np.arange(6.0)
    assert inverter([("w", Widen(1))], 2, 1)._inverse_data_transformation(y) is y


def test_inverse_one_step_layout():
    out = inverter([("t", TargetTransformer())], 2, 1)._inverse_data_transformation(np.arange(6.0))
    assert out.shape == (3, 2)


def test_inverse_regroups_blocks_of_target_rows():
    y = np.array([[1, 2, 3], [10, 20, 30], [4, 5, 6], [40, 50, 60]], dtype=float)
    out = inverter([("t", TargetTransformer())], 2, 3)._inverse_data_transformation(y)
    np.testing.assert_array_equal(out, [[1, 10, 2, 20, 3, 30], [4, 40, 5, 50, 6, 60]])


def test_inverse_drops_incomplete_blocks():
    f = inverter([("t", TargetTransformer())], 3, 2)
    assert f._inverse_data_transformation(np.ones((7, 2))).shape == (2, 6)
    assert f._inverse_data_transformation(np.ones((2, 2))).size == 0
    np.testing.assert_array_equal(f._inverse_data_transformation(np.arange(7.0)), [[0, 1, 2], [3, 4, 5]])


def test_inverse_walks_last_step_first():
    f = inverter([("shift", Shift()), ("double", Doubler())], 1, 2)
    # Doubler first (and its regrouping), then Shift, which does not reshape.
    np.testing.assert_array_equal(f._inverse_data_transformation(np.array([[1.0, 2.0]])), [[3.0, 5.0]])
    g = inverter([("double", Doubler()), ("shift", Shift())], 1, 2)
    np.testing.assert_array_equal(g._inverse_data_transformation(np.array([[1.0, 2.0]])), [[4.0, 6.0]])
