"""The pinned dependency set works together: Keras 2 models, scikeras, model files."""
import numpy as np
import pandas as pd
import pytest


def test_versions_the_library_relies_on():
    import keras
    import sklearn
    import tensorflow as tf

    assert np.__version__.startswith("1.")
    assert tf.__version__.startswith("2.15.") and keras.__version__.startswith("2.15.")
    assert sklearn.__version__.startswith("1.5.")
    # pandas before 2.2 spells hourly and minutely frequencies "H" and "T".
    assert pd.infer_freq(pd.date_range("2024-01-01", periods=5, freq="H")) == "H"
    assert pd.infer_freq(pd.date_range("2024-01-01", periods=5, freq="T")) == "T"


def test_check_array_accepts_force_all_finite():
    from sklearn.utils.validation import check_array

    out = check_array([[1.0, np.nan], [np.inf, 2.0]], dtype=np.float64, force_all_finite=False)
    assert np.isnan(out[0, 1]) and np.isinf(out[1, 0])


def _lstm(meta=None, units=4):
    import tensorflow as tf

    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input((6, 1)),
            tf.keras.layers.LSTM(units, kernel_regularizer=tf.keras.regularizers.l2(l=0.01)),
            tf.keras.layers.Dense(1),
        ]
    )
    model.compile(loss="mse", optimizer="adam")
    return model


@pytest.fixture(scope="module")
def series_windows():
    t = np.arange(200, dtype=np.float32)
    x = np.sin(t / 5)
    X = np.lib.stride_tricks.sliding_window_view(x[:-1], 6)[..., None]
    return X, x[6:]


def test_keras_lstm_fits_saves_loads_and_clones(tmp_path, series_windows):
    import tensorflow as tf

    X, y = series_windows
    model = _lstm()
    history = model.fit(X, y, epochs=3, batch_size=32, verbose=0)
    assert history.history["loss"][-1] < history.history["loss"][0]
    before = model.predict(X[:5], verbose=0)

    for name in ("model.h5", "model.keras"):
        model.save(tmp_path / name)
        loaded = tf.keras.models.load_model(tmp_path / name)
        np.testing.assert_allclose(loaded.predict(X[:5], verbose=0), before, rtol=1e-5)

    twin = tf.keras.models.clone_model(model)
    twin.set_weights(model.get_weights())
    np.testing.assert_allclose(twin.predict(X[:5], verbose=0), before, rtol=1e-5)


def test_scikeras_regressor_wraps_a_keras_model(series_windows):
    from scikeras.wrappers import KerasRegressor
    from sklearn.base import clone

    X, y = series_windows
    reg = KerasRegressor(model=_lstm, units=3, epochs=2, batch_size=32, verbose=0)
    reg.fit(X, y)
    assert reg.predict(X[:7]).shape == (7,)
    assert reg.model_.layers[0].units == 3
    assert clone(reg).get_params()["units"] == 3


def test_other_pinned_libraries_work_offline():
    import lightgbm
    import openpyxl
    import statsmodels.tsa.stattools as st
    import xgboost
    from nltk.stem import PorterStemmer

    assert PorterStemmer().stem("running") == "run"
    assert 0 <= st.kpss(np.random.default_rng(0).normal(size=100), nlags="auto")[1] <= 1
    X = np.random.default_rng(1).random((50, 3))
    y = X @ [1.0, 2.0, 3.0]
    for model in (xgboost.XGBRegressor(n_estimators=5), lightgbm.LGBMRegressor(n_estimators=5, verbose=-1)):
        assert model.fit(X, y).predict(X).shape == (50,)
    assert openpyxl.Workbook().active is not None
