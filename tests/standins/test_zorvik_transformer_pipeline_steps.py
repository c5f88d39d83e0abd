"""Stand-ins of the step kinds that forecasting pipelines drive: value
transformers and scalers, the window transformers under pipeline parameter
names, the column-appending transformer, the state-space base model and the
split-conformal interval regressor."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing import transformer as T
from velmar_ts_libs.deps.zorvik.preprocessing import ts_transformer as W
from velmar_ts_libs.deps.zorvik.preprocessing.ts_column_transformer import TSColumnTransformer
from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator

# col 0: time stamps as strings, col 1: a positive target, col 2: an exogenous column.
TABLE = np.array([[f"t{i}", 1.0 + i * i, 0.5 * i] for i in range(12)], dtype=object)
TABLE[:, 1:] = TABLE[:, 1:].astype(float)

VALUE_KINDS = [T.DualTransformer, T.Log, T.Sqrt, T.Reciprocal, T.Anscombe, T.Fisher, T.MeanDivision,
               T.MeanDivisionLog, T.MeanSubtraction, T.MeanSubtractionLog, T.TSMinMaxScaler]


@pytest.mark.parametrize("kind", VALUE_KINDS, ids=lambda k: k.__name__)
def test_value_transformer_round_trip_keeps_other_columns(kind):
    data = TABLE.copy()
    if kind is T.Fisher:
        data[:, 1] = np.linspace(-0.9, 0.9, 12)
    t = kind(target_columns=[1]).fit(data)
    out = t.transform(data)
    assert out.dtype == object and list(out[:, 0]) == list(data[:, 0])
    assert np.array_equal(out[:, 2].astype(float), data[:, 2].astype(float))
    back = t.inverse_transform(out[:, 1].astype(float))
    np.testing.assert_allclose(back, data[:, 1].astype(float), rtol=1e-9, atol=1e-9)
    assert isinstance(t, T.DualTransformer) and not hasattr(t, "fit_transform")
    assert repr(clone(t)) == f"{kind.__name__}(target_columns=[1])"


def test_value_transformer_inverse_uses_target_of_each_position():
    data = np.array([[1.0, 100.0], [3.0, 300.0]])
    t = T.MeanSubtraction(target_columns=[0, 1]).fit(data)
    moved, y = t.transform(data, np.array([[2.0, 200.0]]))
    np.testing.assert_allclose(y, [[0.0, 0.0]])
    # Predictions laid out as rows of the two targets, two steps per row.
    np.testing.assert_allclose(t.inverse_transform(np.zeros((3, 4))), [[2.0, 200.0, 2.0, 200.0]] * 3)


def test_value_transformer_errors():
    with pytest.raises(NotFittedError):
        T.Log().transform(np.ones((2, 2)))
    with pytest.raises(ValueError, match="target_columns holds column 5"):
        T.Log(target_columns=[5]).fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match="must hold numbers"):
        T.Log(target_columns=[0]).fit(TABLE)
    t = T.Log(target_columns=[1]).fit(TABLE)
    with pytest.raises(ValueError, match="fitted on 3"):
        t.transform(np.ones((2, 2)))


@pytest.mark.parametrize("kind", [T.XYScaler, T.MinMaxXYScaler], ids=lambda k: k.__name__)
def test_xy_scaler_scales_both_and_inverts_y(kind):
    rng = np.random.default_rng(1)
    X, y = rng.normal(5, 3, size=(50, 4)), rng.normal(-2, 10, size=(50, 2))
    s = kind().fit(X, y)
    Xs, ys = s.transform(X, y)
    if kind is T.MinMaxXYScaler:
        assert Xs.min() == pytest.approx(0.0) and Xs.max() == pytest.approx(1.0)
    else:
        np.testing.assert_allclose(Xs.mean(axis=0), 0.0, atol=1e-12)
    assert np.array_equal(s.transform(X), Xs)
    np.testing.assert_allclose(s.inverse_transform(ys), y)
    assert not hasattr(s, "fit_transform") and isinstance(s, T.DualTransformer)
    with pytest.raises(ValueError, match="rows of 2 values"):
        s.inverse_transform(np.ones((3, 3)))


def test_window_transformers_take_pipeline_parameters_and_skip_text_columns():
    f = W.Flatten(feature_columns=[1, 2], target_columns=[1], lookback_win=3, pred_win=2, look_ahead_columns=[2])
    Xw, yw = f.fit_transform(TABLE)
    assert isinstance(f, W.TargetTransformer)
    assert Xw.shape == (8, 3 * 2 + 2) and yw.shape == (8, 2)
    np.testing.assert_allclose(Xw[0], [1, 2, 5, 0, 0.5, 1, 1.5, 2])
    np.testing.assert_allclose(yw[0], [10, 17])
    assert f.get_params() == dict(feature_columns=[1, 2], target_columns=[1], lookback_win=3, pred_win=2,
                                  look_ahead_columns=[2])


def test_flatten_inverse_gives_one_row_per_window_and_target():
    f = W.Flatten(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=2, pred_win=3)
    pred = np.array([[1, 10, 2, 20, 3, 30], [4, 40, 5, 50, 6, 60]], dtype=float)  # step-major
    np.testing.assert_array_equal(f.inverse_transform(pred), [[1, 2, 3], [10, 20, 30], [4, 5, 6], [40, 50, 60]])
    with pytest.raises(ValueError, match="whole windows"):
        f.inverse_transform(np.ones(5))


@pytest.mark.parametrize(
    "kind, width",
    [(W.SummaryStatistics, 4), (W.AdvancedSummaryStatistics, 8), (W.HigherOrderStatistics, 2), (W.FFTFeatures, 3),
     (W.WaveletFeatures, 4)],
    ids=lambda k: getattr(k, "__name__", ""),
)
def test_window_features_per_feature_column(kind, width):
    t = kind(feature_columns=[1, 2], target_columns=[1], lookback_win=4, pred_win=1)
    Xf, y = t.fit_transform(TABLE)
    assert Xf.shape == (8, 2 * width) and y.shape == (8,)
    if kind is W.SummaryStatistics:
        window = np.array([1.0, 2.0, 5.0, 10.0])
        np.testing.assert_allclose(Xf[0, :4], [window.mean(), window.std(), 1.0, 10.0])


def test_time_tensor_transformer_shapes_windows_as_tensors():
    t = W.TimeTensorTransformer(feature_columns=[1, 2], target_columns=[1], lookback_win=3, pred_win=1)
    Xt, _ = t.fit_transform(TABLE)
    assert Xt.shape == (9, 3, 2)
    np.testing.assert_allclose(Xt[0], [[1, 0], [2, 0.5], [5, 1.0]])


def test_column_transformer_appends_columns_at_the_right():
    ct = TSColumnTransformer(transformers=[("sqrt", T.Sqrt(), [1]), ("log", T.Log(), [1, 2])])
    out = ct.fit_transform(TABLE)
    assert out.shape == (12, 6)
    assert list(out[:, 0]) == list(TABLE[:, 0])
    np.testing.assert_allclose(out[:, 3].astype(float), np.sqrt(TABLE[:, 1].astype(float)))
    assert ct.transformers[0][1] is not ct.transformers_[0][1]
    with pytest.raises(NotFittedError):
        TSColumnTransformer().transform(TABLE)


def test_state_space_tracks_a_linear_series_exactly():
    series = np.column_stack([3.0 + 2.0 * np.arange(30), 100.0 - np.arange(30)])
    m = StateSpaceEstimator(target_columns=[0, 1], pred_win=2).fit(series[:20])
    np.testing.assert_allclose(m.predict(series[20:25], prediction_type="forecast"), series[25:27])
    np.testing.assert_allclose(m.predict(None), series[20:22])
    sliding = m.predict(series[20:], prediction_type="sliding")
    assert sliding.shape == (9, 4)
    np.testing.assert_allclose(sliding[3], series[23:25].ravel())
    assert m.predict(series[20:], prediction_type="rolling").shape == (11, 4)
    np.testing.assert_allclose(m.predict(series[:5], prediction_type="training")[0], series[0:2].ravel())
    with pytest.raises(ValueError, match="unknown prediction_type"):
        m.predict(series, prediction_type="recent")
    np.testing.assert_allclose(pickle.loads(pickle.dumps(m)).predict(None), m.predict(None))


def test_split_conformal_intervals_cover_and_clone():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(3000, 3))
    y = X @ [1.0, -2.0, 0.5] + rng.normal(size=3000)
    r = SplitConformalRegressor(LinearRegression(), calibration_size=0.3).fit(X[:1000], y[:1000])
    pred, pis = r.predict(X[1000:], alpha=0.1)
    assert pis.shape == (2000, 2, 1)
    assert np.all(pis[:, 0, 0] <= pred) and np.all(pred <= pis[:, 1, 0])
    covered = np.mean((pis[:, 0, 0] <= y[1000:]) & (y[1000:] <= pis[:, 1, 0]))
    assert 0.87 <= covered <= 0.93
    twin = copy.deepcopy(r)
    np.testing.assert_array_equal(twin.predict(X[:5])[1], r.predict(X[:5])[1])
    assert clone(r).get_params()["calibration_size"] == 0.3
    # Too few calibration residuals for the level: the bounds are infinite.
    small = SplitConformalRegressor(LinearRegression()).fit(X[:20], y[:20])
    assert np.isinf(small.predict(X[:2], alpha=0.05)[1]).all()
    with pytest.raises(ValueError, match="at least 2 samples"):
        SplitConformalRegressor().fit(X[:1], y[:1])


def test_window_transformer_reads_missing_values_of_object_tables_as_nan():
    data = TABLE.copy()
    data[3, 1] = None
    Xw, yw = W.Flatten(feature_columns=[1], target_columns=[1], lookback_win=2, pred_win=1).fit_transform(data)
    assert np.isnan(Xw[2, 1]) and np.isnan(yw[1])
    data[3, 1] = "not a number"
    with pytest.raises(ValueError, match="must hold numbers"):
        W.Flatten(feature_columns=[1], target_columns=[1], lookback_win=2, pred_win=1).fit_transform(data)
