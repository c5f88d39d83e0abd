"""Small steps and series shared by the tests of the forecasting pipeline."""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, TransformerMixin
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster


class Recorder(BaseEstimator):
    """A transformer that passes X through and remembers what it was given."""

    def __init__(self, lookback_win=None, pred_win=None):
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def fit(self, X, y=None):
        self.fit_rows_ = np.array(X, copy=True)
        self.fit_y_ = y
        return self

    def transform(self, X):
        self.seen_ = np.array(X, copy=True)
        return X


class ColumnsStep(BaseEstimator):
    """Declares feature_columns and lookback_win; keeps X as it is."""

    def __init__(self, feature_columns=None, lookback_win=None):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        self.fitted_with_ = (list(self.feature_columns), self.lookback_win)
        return self

    def transform(self, X):
        return X


class Widen(TransformerMixin, BaseEstimator):
    """Appends `extra` columns of ones (or drops columns when negative)."""

    def __init__(self, extra=2):
        self.extra = extra

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = np.asarray(X)
        if self.extra < 0:
            return X[:, : X.shape[1] + self.extra]
        return np.hstack([X, np.ones((X.shape[0], self.extra))])


class ConstantModel(RegressorMixin, BaseEstimator):
    """Predicts `width` copies of the row sum of its input, per row."""

    def __init__(self, width=1):
        self.width = width

    def fit(self, X, y=None):
        self.fit_X_, self.fit_y_ = X, y
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return np.repeat(X.reshape(len(X), -1).sum(axis=1, keepdims=True), self.width, axis=1)


def linear_table(n=120, slope=(2.0, -1.5), intercept=(5.0, 300.0)):
    t = np.arange(n, dtype=float)
    return np.column_stack([a + b * t for a, b in zip(intercept, slope)])


def seasonal_table(n=600, period=24, noise=0.1, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    signal = 10 + 3 * np.sin(2 * np.pi * t / period)
    return np.column_stack([signal + noise * rng.standard_normal(n)]), signal


def windowed(lookback=4, pred_win=1, targets=(0,), features=None, final=None, **kw):
    """A Forecaster of a Flatten window and (by default) a linear model."""
    targets = list(targets)
    features = targets if features is None else list(features)
    return Forecaster(
        [("window", Flatten()), ("model", final if final is not None else LinearRegression())],
        feature_columns=features,
        target_columns=targets,
        lookback_win=lookback,
        pred_win=pred_win,
        **kw,
    )
