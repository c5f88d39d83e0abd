"""Forecaster end to end: real window transformers, regressors and intervals."""
import copy
import pickle

import numpy as np
import pytest
from forecaster_helpers import linear_table, seasonal_table, windowed
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing.transformer import Log, MeanDivision, Sqrt
from velmar_ts_libs.deps.zorvik.preprocessing.ts_column_transformer import TSColumnTransformer
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import DifferenceFlatten, Flatten, LocalizedFlatten
from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster


@pytest.mark.parametrize("window", [Flatten, DifferenceFlatten, LocalizedFlatten])
def test_linear_series_is_forecast_exactly(window):
    X = linear_table(200)
    f = Forecaster([("window", window()), ("model", LinearRegression())], feature_columns=[0, 1],
                   target_columns=[0, 1], lookback_win=4, pred_win=3, store_lookback_history=True)
    f.fit(X[:150])
    np.testing.assert_allclose(f.predict(None), X[150:153], rtol=1e-9)
    np.testing.assert_allclose(f.predict(X[150:170]), X[170:173], rtol=1e-9)
    sliding = f.predict(X[150:], prediction_type="sliding")
    assert sliding.shape == (50 - 3 + 1, 6)
    np.testing.assert_allclose(sliding[0], X[150:153].ravel(), rtol=1e-9)
    rolling = f.predict(X[150:160], prediction_type="rolling")
    assert rolling.shape == (11 * 3, 2)
    np.testing.assert_allclose(rolling[-3:], X[160:163], rtol=1e-9)
    training = f.predict(X[:20], prediction_type="training")
    np.testing.assert_allclose(training[0], X[4:7].ravel(), rtol=1e-9)
    assert f.score(X[150:]) == pytest.approx(0.0, abs=1e-8)


def test_noisy_seasonal_series_is_forecast_at_its_noise_level():
    noise = 0.2
    X, signal = seasonal_table(1200, period=24, noise=noise, seed=1)
    f = windowed(lookback=48, pred_win=1, store_lookback_history=True)
    f.fit(X[:1000])
    pred = f.predict(X[1000:], prediction_type="sliding")
    rmse = np.sqrt(np.mean((pred.ravel() - X[1000:, 0]) ** 2))
    assert rmse < 1.25 * noise
    ahead = windowed(lookback=48, pred_win=6, store_lookback_history=True).fit(X[:1000]).predict(None)
    assert ahead.shape == (6, 1)
    assert np.sqrt(np.mean((ahead.ravel() - signal[1000:1006]) ** 2)) < 2 * noise


def test_value_transformation_and_stacked_windows_invert_to_the_series():
    t = np.arange(300, dtype=float)
    X = np.column_stack([np.exp(0.01 * t) * 50])
    f = Forecaster([("log", Log()), ("window", DifferenceFlatten()), ("model", LinearRegression())],
                   feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=2, store_lookback_history=True)
    f.fit(X[:250])
    np.testing.assert_allclose(f.predict(None), X[250:252], rtol=1e-6)


def test_look_ahead_values_drive_the_forecast():
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 10, size=300)
    y = np.empty(300)
    y[0] = 1.0
    for t in range(1, 300):
        y[t] = 0.5 * y[t - 1] + 2.0 * x[t] + 1.0
    X = np.column_stack([y, x])
    f = Forecaster([("window", Flatten()), ("model", LinearRegression())], feature_columns=[0], target_columns=[0],
                   lookback_win=3, pred_win=1, look_ahead_columns=[1], store_lookback_history=True)
    f.fit(X[:250])
    for k in range(250, 260):
        f.fit(X[:k])
        out = f.predict(None, supporting_features=np.array([x[k]]))
        assert out[0, 0] == pytest.approx(y[k], rel=1e-8)


def test_column_transformer_widens_the_window_of_the_following_step():
    X = np.abs(linear_table(200)) + 1
    window = Flatten()
    f = Forecaster([("extra", TSColumnTransformer(transformers=[("sqrt", Sqrt(), [0])])), ("window", window),
                    ("model", LinearRegression())], feature_columns=[0], target_columns=[0], lookback_win=3,
                   pred_win=1, store_lookback_history=True)
    f.fit(X[:150])
    assert window.feature_columns == [0, 2] and window.lookback_win == [3, 1]
    assert f.predict(None)[0, 0] == pytest.approx(X[150, 0], rel=1e-8)
    f.fit(X[:150])  # a refit starts from the pipeline's own columns again
    assert window.feature_columns == [0, 2]


def test_state_space_pipeline_with_a_value_transformation():
    X = linear_table(100)[:, :1]
    f = Forecaster([("scale", MeanDivision()), ("model", StateSpaceEstimator())], feature_columns=[0],
                   target_columns=[0], pred_win=3)
    f.fit(X[:80])
    np.testing.assert_allclose(f.predict(X[80:90]), X[90:93], rtol=1e-9)


def test_intervals_hold_the_forecast_and_cover_held_out_points():
    X, _ = seasonal_table(3000, period=24, noise=0.3, seed=7)
    f = windowed(lookback=24, pred_win=1, pred_interval_regressor=SplitConformalRegressor(calibration_size=0.3),
                 store_lookback_history=True)
    f.fit(X[:2000])
    out = f.predict_interval(X[2000:], prediction_type="sliding")
    lower, pred, upper = out[:, 0], out[:, 1], out[:, 2]
    assert np.all(lower <= pred) and np.all(pred <= upper)
    truth = X[2000:, 0]
    covered = np.mean((lower <= truth) & (truth <= upper))
    assert 0.93 <= covered <= 0.975
    forecast = f.predict_interval(None)
    assert forecast.shape == (1, 3) and forecast[0, 0] < forecast[0, 1] < forecast[0, 2]
    np.testing.assert_allclose(forecast[0, 1], f.predict(None)[0, 0])


def test_copies_of_a_fitted_pipeline_predict_the_same():
    X, _ = seasonal_table(400, noise=0.1)
    f = windowed(lookback=12, pred_win=2, pred_interval_regressor=SplitConformalRegressor(),
                 store_lookback_history=True)
    f.fit(X[:300])
    expected = f.predict(None)
    intervals = f.predict_interval(X[300:], prediction_type="sliding")
    for twin in (pickle.loads(pickle.dumps(f)), copy.deepcopy(f)):
        np.testing.assert_array_equal(twin.predict(None), expected)
        np.testing.assert_array_equal(twin.predict_interval(X[300:], prediction_type="sliding"), intervals)
    fresh = clone(f)
    assert not hasattr(fresh, "lookback_data_X")
    np.testing.assert_allclose(fresh.fit(X[:300]).predict(None), expected)


def test_time_and_identifier_columns_pass_through_untouched():
    X = linear_table(150)
    stamps = np.array([f"2026-01-01T{i:05d}" for i in range(150)], dtype=object)
    table = np.column_stack([X.astype(object), stamps, np.full(150, "id-7", dtype=object)])
    f = Forecaster([("scale", MeanDivision()), ("window", Flatten()), ("model", LinearRegression())],
                   feature_columns=[0, 1], target_columns=[0, 1], time_column=2, id_column=3, lookback_win=4, pred_win=2,
                   store_lookback_history=True)
    f.fit(table[:120])
    assert f.lookback_data_X[-1, 2] == stamps[119] and f.steps[1][1].target_columns == [0, 1]
    np.testing.assert_allclose(f.predict(table[120:130]), X[130:132], rtol=1e-6)
    assert f.score(table[120:]) == pytest.approx(0.0, abs=1e-6)
