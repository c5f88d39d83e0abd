"""Recursive forecasts computed directly from the fitted model (exact
scikit-learn linear and tree types behind a plain Flatten window) against the
general loop through the model's predict (the same model as a subclass)."""
import numpy as np
import pytest
from sklearn.ensemble import ExtraTreesRegressor, RandomForestRegressor
from sklearn.linear_model import Lasso, LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

from lookback_helpers import flatten_estimator, seasonal


def general(model):
    """The same model through a subclass, which the direct path does not take."""
    cls = type(model)
    return type("Plain" + cls.__name__, (cls,), {})(**model.get_params())


def forecast_pair(model, data, steps=40, lookback=6, columns=(0,), **kw):
    out = []
    for m in (model, general(model)):
        est = flatten_estimator(lookback=lookback, columns=columns, final=m, store_lookback_history=True,
                                multistep_prediction_strategy="recursive", multistep_prediction_win=steps, **kw)
        out.append(est.fit(data).predict())
    return out


MODELS = [Ridge(alpha=0.5), LinearRegression(), Lasso(alpha=0.001),
          RandomForestRegressor(n_estimators=8, max_depth=5, random_state=0),
          ExtraTreesRegressor(n_estimators=4, random_state=1), DecisionTreeRegressor(max_depth=6, random_state=0)]


@pytest.mark.parametrize("model", MODELS, ids=lambda m: type(m).__name__)
@pytest.mark.parametrize("scheme", [None, "log", "sqrt", "anscombe"])
def test_direct_forecasts_equal_the_general_loop(model, scheme):
    data = 3.0 + seasonal(160, noise=0.1)
    direct, plain = forecast_pair(model, data, data_transformation_scheme=scheme)
    assert direct.dtype == plain.dtype == object and direct.shape == plain.shape == (40, 1)
    assert all(type(v) is float for v in direct.ravel())
    np.testing.assert_allclose(direct.astype(float), plain.astype(float), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("scheme", [None, "fisher", "reciprocal"])
def test_direct_forecasts_of_several_columns(scheme):
    data = 0.4 * seasonal(200, columns=2, noise=0.05)
    direct, plain = forecast_pair(Ridge(alpha=0.1), data, steps=25, columns=(0, 1),
                                  data_transformation_scheme=scheme)
    assert direct.shape == (25, 2)
    np.testing.assert_allclose(direct.astype(float), plain.astype(float), rtol=1e-12, atol=1e-12)


def test_a_forecast_that_overflows_ends_as_the_general_loop_does():
    data = 1.0 + seasonal(80)
    results = []
    for m in (LinearRegression(), general(LinearRegression())):
        est = flatten_estimator(lookback=3, final=m, store_lookback_history=True,
                                multistep_prediction_strategy="recursive", multistep_prediction_win=400)
        est.fit(data)
        m.coef_ = np.full_like(m.coef_, 40.0)  # every step multiplies the level: infinity, then NaN
        with pytest.raises(ValueError, match="NaN") as err:
            est.predict()
        results.append(str(err.value).replace("PlainLinearRegression", "LinearRegression"))
    assert results[0] == results[1]
