"""Small steps for reconstruction pipelines: shifting and PCA reconstructions, recording transformers."""
import numpy as np
from sklearn.base import BaseEstimator
from sklearn.decomposition import PCA


class Shift(BaseEstimator):
    """Reconstructs every window as the window minus `shift` (its error is +shift)."""

    def __init__(self, shift=0.5):
        self.shift = shift

    def fit(self, X, y=None):
        self.fitted_on_ = X
        return self

    def predict(self, X):
        return X - self.shift


class Squeeze(Shift):
    """Like Shift, but returns (samples, steps) for one-feature 3-D windows."""

    def predict(self, X):
        return (X - self.shift)[..., 0]


class PCARecon(BaseEstimator):
    """Reconstructs flattened windows through their leading principal components."""

    def __init__(self, n_components=1):
        self.n_components = n_components

    def fit(self, X, y=None):
        self.pca_ = PCA(self.n_components).fit(X.reshape(len(X), -1))
        return self

    def predict(self, X):
        flat = X.reshape(len(X), -1)
        return self.pca_.inverse_transform(self.pca_.transform(flat)).reshape(X.shape)


class Median(BaseEstimator):
    """Reconstructs each (steps x features) window by its per-feature median at every step."""

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.broadcast_to(np.median(X, axis=1, keepdims=True), X.shape).copy()


class Fixed(BaseEstimator):
    """A transformer that returns a given array whatever it receives."""

    def __init__(self, out=None):
        self.out = out

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return self.out


class Recorder(BaseEstimator):
    """A pass-through transformer that records the keywords its transform receives."""

    def __init__(self, lookback_win=5, time_column=1):
        self.lookback_win = lookback_win
        self.time_column = time_column

    def set_params(self, **kw):
        self.__dict__.setdefault("pushes", []).append(kw)
        return super().set_params(**kw)

    def fit(self, X, y=None):
        return self

    def transform(self, X, lookback_win=None):
        self.__dict__.setdefault("seen", []).append(lookback_win)
        return X


def wave(n=600, seed=0, spikes=()):
    """Two noisy sinusoids; each spike adds 3 to column 0 of its row."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    X = np.column_stack([np.sin(t / 5), np.cos(t / 5)]) + rng.normal(scale=0.05, size=(n, 2))
    for r in spikes:
        X[r, 0] += 3.0
    return X


class Zero(Shift):
    """Reconstructs every window as zeros (its error is the window's NaN-skipping mean)."""

    def predict(self, X):
        return np.zeros(np.shape(X))
