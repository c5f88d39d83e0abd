"""The lookback estimator under unusual input: tables that are not arrays, parameters changed after
construction, refits, shapes that only assertions guarded, and inputs that must be refused clearly."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from lookback_helpers import FAST, flatten_estimator, message, seasonal
from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm
from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt

SCHEMES = [None, "auto", "log", "mean_division", "mean_substraction", "mean_division_log",
           "mean_substraction_log", "sqrt", "reciprocal", "anscombe", "fisher"]


def positive_series(n=80):
    # Inside (0, 1), so that every scheme (fisher included) is defined on it.
    return 0.5 + 0.3 * seasonal(n)[:, :1] / 1.2


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("as_table", [pd.DataFrame, lambda a: a.tolist()], ids=["frame", "list"])
def test_tables_and_lists_fit_score_and_forecast_as_their_array(scheme, as_table):
    X = positive_series()
    kw = dict(lookback=5, store_lookback_history=True, data_transformation_scheme=scheme)
    from_array = flatten_estimator(**kw).fit(X)
    from_table = flatten_estimator(**kw).fit(as_table(X))
    np.testing.assert_array_equal(from_table.predict(), from_array.predict())
    assert from_table.score(as_table(X)) == from_array.score(X)
    assert from_table.data_transformation_scheme == from_array.data_transformation_scheme


def test_stage_chain_fitted_on_a_frame_forecasts_as_on_its_array():
    X = positive_series()

    def chain():
        est = flatten_estimator(lookback=5, store_lookback_history=True, data_transformation_scheme="log")
        return StageChain([("est", est)], feature_columns=[0], target_columns=[0], prediction_horizon=1)

    expected = chain().fit(X).predict(forecast_window=3)
    np.testing.assert_array_equal(chain().fit(pd.DataFrame(X)).predict(forecast_window=3), expected)


# ------------------------------------------------------------- set_params --

@pytest.mark.parametrize("preset", [lm.FlattenAutoEnsembler, lm.DifferenceFlattenAutoEnsembler,
                                    lm.LocalizedFlattenAutoEnsembler])
def test_set_params_pred_win_builds_the_constructor_model(preset):
    X = seasonal(60)
    args = dict(feature_columns=[0], target_columns=[0], lookback_win=4, **FAST)
    built = preset(pred_win=3, **args)
    changed = preset(pred_win=1, **args).set_params(pred_win=3)
    assert changed.steps[0][1].get_params() == built.steps[0][1].get_params()
    changed._init_transformer_and_estimator()
    built._init_transformer_and_estimator()
    got, want = changed._data_fit_transform(X), built._data_fit_transform(X)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_set_params_pred_win_leaves_steps_without_that_parameter_alone():
    class Plain(tt.Flatten):
        def get_params(self, deep=True):
            return {k: v for k, v in super().get_params(deep).items() if k != "pred_win"}

    est = lm.ZorvikTimeSeriesEstimator([("w", Plain(lookback_win=3)), ("m", LinearRegression())], [0], [0])
    est.set_params(pred_win=2)
    assert est.pred_win == 2 and est.steps[0][1].pred_win == 1


# ------------------------------------------------------------------ "auto" --

def test_auto_chooses_again_at_every_fit_and_in_every_clone():
    positive, mixed = positive_series(), seasonal(80)
    est = flatten_estimator(lookback=5, store_lookback_history=True, data_transformation_scheme="auto")
    est.fit(positive)
    assert est.data_transformation_scheme == "log"          # what the fitted estimator reports
    assert est.get_params()["data_transformation_scheme"] == "auto"
    copy = clone(est)
    est.fit(mixed)
    assert est.data_transformation_scheme is None
    assert np.isfinite(est.predict().astype(float)).all()
    np.testing.assert_array_equal(est.predict(), flatten_estimator(lookback=5, store_lookback_history=True)
                                  .fit(mixed).predict())
    assert copy.data_transformation_scheme == "auto"
    assert copy.fit(mixed).data_transformation_scheme is None


def test_a_scheme_set_after_auto_is_kept():
    est = flatten_estimator(lookback=5, data_transformation_scheme="auto").fit(positive_series())
    est.set_params(data_transformation_scheme="log")
    assert est.fit(positive_series()).get_params()["data_transformation_scheme"] == "log"
    est.fit(seasonal(80))
    assert est.data_transformation_scheme == "log"


# ------------------------------------------------------ future values shape --

LOOK_AHEAD_SCRIPT = """
import numpy as np
from sklearn.linear_model import LinearRegression
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import ZorvikTimeSeriesEstimator
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten
X = np.column_stack([np.sin(np.arange(60.0)), np.arange(60.0), np.cos(np.arange(60.0))])
est = ZorvikTimeSeriesEstimator(
    [("t", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=4, pred_win=3,
                   look_ahead_fcol_index=[1])), ("m", LinearRegression())],
    [0], [0], look_ahead_fcolumns=[1], lookback_win=4, pred_win=3, store_lookback_history=True,
    multistep_prediction_strategy="multioutput", multistep_prediction_win=3).fit(X)
for bad in (np.array([[60.0]]), np.array([[60.0, 1.0], [61.0, 1.0], [62.0, 1.0]])):
    try:
        est.predict(supporting_features=bad)
    except ValueError as e:
        print("ValueError", e)
    else:
        print("accepted")
"""


@pytest.mark.parametrize("optimize", [[], ["-O"]], ids=["plain", "-O"])
def test_future_values_of_the_wrong_shape_are_refused_in_every_mode(optimize):
    out = subprocess.run([sys.executable, *optimize, "-c", LOOK_AHEAD_SCRIPT], capture_output=True, text=True,
                         timeout=300, env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "ValueError number of rows in exogenous cols should match with pred win.",
        "ValueError exogenous cols not in proper format.",
    ]


# ------------------------------------------------------------ clear errors --

@pytest.mark.parametrize("call", [
    lambda e: e.predict(seasonal(10)),
    lambda e: e.predict(),
    lambda e: e.predict(seasonal(10), prediction_type="sliding"),
    lambda e: e.score(seasonal(10)),
    lambda e: e.predict_sliding_window(seasonal(10)),
], ids=["predict", "predict from history", "sliding", "score", "sliding window"])
def test_use_before_fit_is_not_fitted_error(call):
    with pytest.raises(NotFittedError, match="not fitted yet"):
        call(flatten_estimator(store_lookback_history=True))


def test_forecast_from_nothing_without_stored_history():
    est = flatten_estimator(lookback=4).fit(seasonal(40))
    with pytest.raises(Exception) as info:
        est.predict(None)
    assert info.value.args == (message("VELMARTSLIBS0045E"),)
    with pytest.raises(ValueError, match="sliding-window prediction needs the rows X"):
        est.predict(None, prediction_type="sliding")


@pytest.mark.parametrize("scheme", [None, "log"])
@pytest.mark.parametrize("method", ["fit", "predict", "score"])
def test_one_dimensional_tables_are_refused(scheme, method):
    X = positive_series()
    est = flatten_estimator(lookback=4, data_transformation_scheme=scheme)
    if method != "fit":
        est.fit(X)
    with pytest.raises(ValueError, match="X must be a 2-D array"):
        getattr(est, method)(X[:, 0])


@pytest.mark.parametrize("scheme", [None, "log", "mean_division"])
@pytest.mark.parametrize("method", ["fit", "predict", "score"])
def test_complex_tables_are_refused(scheme, method):
    X = positive_series()
    est = flatten_estimator(lookback=4, data_transformation_scheme=scheme)
    if method != "fit":
        est.fit(X)
    with pytest.raises(ValueError, match="[Cc]omplex"):
        getattr(est, method)(X + 0.5j)
