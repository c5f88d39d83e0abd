"""Forecaster with the deep-learning regressors: sizing and the target scale."""
import numpy as np
import pytest

R = pytest.importorskip("velmar_ts_libs.deps.zorvik.deep_learning.regressor")
from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor  # noqa: E402
from velmar_ts_libs.deps.zorvik.preprocessing.transformer import MinMaxXYScaler  # noqa: E402
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten, TimeTensorTransformer  # noqa: E402
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster  # noqa: E402


def series(n=300):
    t = np.arange(n, dtype=float)
    return np.column_stack([1000 + 50 * np.sin(2 * np.pi * t / 12), 500 + 20 * np.cos(2 * np.pi * t / 12)])


@pytest.mark.parametrize("output_type, out_dim", [("flatten", 4), ("structured", (2, 2))])
def test_deep_regressor_is_sized_and_forecasts_in_the_target_scale(output_type, out_dim):
    X = series()
    model = R.DNNRegressor(input_dimension=(1,), output_dimension=1, verbose=0, output_type=output_type, epochs=30,
                           hidden_units=32, random_state=0)
    f = Forecaster([("window", Flatten()), ("scale", MinMaxXYScaler()), ("model", model)], feature_columns=[0, 1],
                   target_columns=[0, 1], lookback_win=12, pred_win=2, store_lookback_history=True)
    f.fit(X[:250])
    assert model.input_dimension == (24,) and model.output_dimension == out_dim
    out = f.predict(None)
    assert out.shape == (2, 2)
    # In the scale of the series, not in the scaler's [0, 1].
    assert np.all(np.abs(out - X[250:252]) < 40)
    assert f.predict(X[200:250], prediction_type="sliding").shape == (50 - 2 + 1, 4)


def test_sequence_regressor_takes_window_tensors():
    X = series()
    model = R.SimpleLSTMRegressor(input_dimension=(1, 1), output_dimension=1, verbose=0, epochs=1)
    f = Forecaster([("tensor", TimeTensorTransformer()), ("model", model)], feature_columns=[0, 1],
                   target_columns=[0, 1], lookback_win=6, pred_win=1, store_lookback_history=True,
                   pred_interval_regressor=SplitConformalRegressor())
    f.fit(X[:200])
    reg = f.pred_interval_regressor
    assert reg.estimator.input_dimension == (6, 2) and reg.estimator.output_dimension == 2
    assert model.input_dimension == (6, 2) and not hasattr(model, "model_")
    assert f.predict_interval(None).shape == (1, 6)
