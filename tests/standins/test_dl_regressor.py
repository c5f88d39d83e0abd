"""Stand-ins of the deep-learning regressors: scikeras regressors sized by
input_dimension and output_dimension."""
import numpy as np
import pytest
from sklearn.base import clone

R = pytest.importorskip("velmar_ts_libs.deps.zorvik.deep_learning.regressor")
from velmar_ts_libs.deps.zorvik.utils.model_helpers import check_model_type_is_dl  # noqa: E402

NAMES = ["DNNRegressor", "DeepDNNRegressor", "SimpleLSTMRegressor", "DeepLSTMRegressor", "SimpleCNNRegressor",
         "DeepCNNRegressor", "WaveNetRegressor", "SeriesNetRegressor"]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("in_dim, shape", [((4,), (24, 4)), ((3, 2), (24, 3, 2))])
def test_regressors_fit_both_input_forms(name, in_dim, shape):
    rng = np.random.default_rng(0)
    model = getattr(R, name)(input_dimension=(1,), output_dimension=1, verbose=0)
    assert check_model_type_is_dl(model)
    fitted = clone(model).set_params(input_dimension=in_dim, output_dimension=3, random_state=0)
    fitted.fit(rng.normal(size=shape), rng.normal(size=(24, 3)))
    assert fitted.predict(rng.normal(size=(5,) + shape[1:])).shape == (5, 3)
    params = model.get_params()
    assert (params["input_dimension"], params["output_dimension"], params["verbose"]) == ((1,), 1, 0)
    assert params["output_type"] == "flatten"


def test_regressor_learns_a_linear_map():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(400, 3))
    y = X @ [1.0, -1.0, 0.5]
    m = R.DNNRegressor(input_dimension=(3,), output_dimension=1, epochs=60, hidden_units=32, random_state=0)
    m.fit(X, y)
    assert np.mean((m.predict(X).ravel() - y) ** 2) < 0.2 * np.var(y)


def test_bad_input_dimension_is_refused():
    with pytest.raises(ValueError, match="one or two entries"):
        R.DNNRegressor(input_dimension=(1, 2, 3)).fit(np.ones((4, 1, 2, 3)), np.ones(4))
