"""Forecaster: module surface, construction, parameters and input conversion."""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer
from sklearn.pipeline import Pipeline

from velmar_ts_libs.deps.zorvik.time_series.pipeline import _forecaster as fm
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

PARAMS = ["steps", "feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
          "store_lookback_history", "scoring", "pred_interval_regressor", "look_ahead_columns"]


def steps():
    return [("model", LinearRegression())]


def test_module_surface():
    assert fm.LOGGER is logging.getLogger("velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster")
    assert issubclass(Forecaster, Pipeline) and Forecaster.__bases__ == (Pipeline,)
    for name in ["np", "pd", "get_scorer", "FeatureUnion", "Pipeline", "DualTransformer", "XYScaler",
                 "TSColumnTransformer", "TargetTransformer", "StateSpaceEstimator", "check_model_type_is_dl",
                 "get_max_lookback"]:
        assert hasattr(fm, name), name
    from velmar_ts_libs.deps.zorvik.utils.sequence_helpers import get_max_lookback
    assert fm.get_max_lookback is get_max_lookback
    assert Forecaster.set_scoring.__doc__ == "Set the scoring mechanism."


def test_signature_and_shared_defaults():
    sig = inspect.signature(Forecaster)
    assert list(sig.parameters) == PARAMS
    assert all(p.kind is p.KEYWORD_ONLY for p in list(sig.parameters.values())[1:])
    a, b = Forecaster(steps()), Forecaster(steps())
    assert a.scoring is b.scoring is sig.parameters["scoring"].default
    assert a.scoring._score_func is get_scorer("neg_mean_absolute_error")._score_func and a.scoring._sign == -1
    assert a.look_ahead_columns is b.look_ahead_columns == []
    own = [3]
    assert Forecaster(steps(), look_ahead_columns=own).look_ahead_columns is own


def test_constructor_stores_parameters_unchanged():
    st, fc = steps(), [0, 1]
    f = Forecaster(st, feature_columns=fc, target_columns=[1], lookback_win=[2, 3], pred_win=2)
    assert f.steps is st and f.feature_columns is fc
    params = f.get_params(deep=False)
    assert sorted(params) == sorted(PARAMS)
    assert params["lookback_win"] == [2, 3] and params["store_lookback_history"] is False
    assert not hasattr(f, "memory") and not hasattr(f, "verbose")
    assert "model__fit_intercept" in f.get_params(deep=True)
    f.set_params(model__fit_intercept=False, pred_win=4)
    assert st[0][1].fit_intercept is False and f.pred_win == 4
    twin = clone(f)
    assert twin.get_params(deep=False)["lookback_win"] == [2, 3] and twin.steps[0][1] is not st[0][1]


@pytest.mark.parametrize("call", [lambda: Forecaster(steps(), [0]), lambda: Forecaster(), lambda: Forecaster(steps(), bogus=1)])
def test_constructor_rejects_bad_calls(call):
    with pytest.raises(TypeError):
        call()


def test_steps_by_keyword_and_set_scoring():
    f = Forecaster(steps=steps(), feature_columns=[0])
    scorer = get_scorer("neg_mean_squared_error")
    assert f.set_scoring(scorer) is None and f.scoring is scorer


def test_check_x_converts_a_copy_to_object_with_float_columns():
    X = np.arange(12, dtype=float).reshape(4, 3)
    f = Forecaster(steps(), feature_columns=[0, 1], target_columns=[1])
    out = f._check_X(X)
    assert out is not X and out.dtype == object
    assert all(type(v) is float for v in out[:, :2].ravel())
    assert list(out[:, 2]) == [2.0, 5.0, 8.0, 11.0]
    out[0, 0] = -1
    assert X[0, 0] == 0.0


def test_check_x_keeps_text_columns_of_an_object_table():
    X = np.array([[1, 2, "a"], [3, 4, "b"]], dtype=object)
    f = Forecaster(steps(), feature_columns=[0], target_columns=[1])
    out = f._check_X(X)
    assert [type(v) for v in out[0]] == [float, float, str]
    assert X[0, 0] == 1 and type(X[0, 0]) is int


def test_check_x_integer_table_keeps_other_columns_as_integers():
    out = Forecaster(steps(), feature_columns=[0], target_columns=[0])._check_X(np.array([[1, 2], [3, 4]]))
    assert [type(v) for v in out[0]] == [float, int]


@pytest.mark.parametrize("X", [pd.DataFrame({"a": [1.0]}), None, [[1.0, 2.0]]], ids=["frame", "none", "list"])
def test_check_x_returns_other_inputs_unchanged(X):
    assert Forecaster(steps(), feature_columns=[0], target_columns=[0])._check_X(X) is X


@pytest.mark.parametrize(
    "kw, X, error",
    [
        (dict(target_columns=[0]), np.ones((2, 2)), TypeError),  # feature_columns None
        (dict(feature_columns=[0], target_columns=[5]), np.ones((2, 2)), IndexError),
        (dict(feature_columns=[0], target_columns=[0]), np.ones(3), IndexError),
        (dict(feature_columns=[0], target_columns=[0]), np.array([["x", 1]], dtype=object), ValueError),
    ],
)
def test_check_x_errors(kw, X, error):
    with pytest.raises(error):
        Forecaster(steps(), **kw)._check_X(X)


@pytest.mark.parametrize(
    "X",
    [np.arange(12, dtype=np.float32).reshape(4, 3), np.arange(24, dtype=float).reshape(4, 6)[:, ::2],
     np.asfortranarray(np.arange(12, dtype=float).reshape(4, 3))],
    ids=["float32", "strided", "fortran"],
)
def test_check_x_float_layouts_give_python_floats(X):
    out = Forecaster(steps(), feature_columns=[0], target_columns=[2])._check_X(X)
    assert out.dtype == object and out.shape == X.shape
    assert all(type(v) is float for v in out.ravel())
    np.testing.assert_array_equal(out.astype(float), X.astype(float))


def test_check_x_of_an_object_table_is_a_copy_with_float_columns():
    X = np.array([[1.5, 2, "t0"], [2.5, True, "t1"]], dtype=object)
    f = Forecaster(steps(), feature_columns=[0], target_columns=[1])
    out = f._check_X(X)
    assert out is not X and [type(v) for v in out[1]] == [float, float, str] and out[1, 1] == 1.0
    again = f._check_X(out)
    assert again is not out and again.tolist() == out.tolist()
