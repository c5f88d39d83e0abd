"""Small fixtures shared by the tests of the lookback forecasting estimator."""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.utils.messages.messages import Messages
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm
from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt

# Budgets small enough that the ensemble fits one cheap candidate.
FAST = dict(total_execution_time=1e-6, execution_time_per_pipeline=1e-6, dag_granularity="tiny", n_jobs=1)


def message(message_id, *values):
    return Messages.get_message(*values, message_id=message_id)


def seasonal(n=200, period=12, noise=0.05, seed=0, columns=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    cols = [np.sin(2 * np.pi * t / period + k) + noise * rng.standard_normal(n) for k in range(columns)]
    return np.column_stack(cols)


def flatten_estimator(lookback=4, pred_win=1, columns=(0,), final=None, **kw):
    """A base estimator with a Flatten window and a linear final estimator."""
    cols = list(columns)
    steps = [("flatten", tt.Flatten(feature_col_index=cols, target_col_index=cols, lookback_win=lookback,
                                    pred_win=pred_win, look_ahead_fcol_index=kw.get("look_ahead_fcolumns") or [])),
             ("model", final if final is not None else LinearRegression())]
    return lm.ZorvikTimeSeriesEstimator(steps, cols, cols, lookback_win=lookback, pred_win=pred_win, **kw)


class Recorder(BaseEstimator, RegressorMixin):
    """Final estimator that records its calls and predicts from a fixed rule."""

    def __init__(self, output=None):
        self.output = output

    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self

    def predict(self, X):
        self.predict_args_ = X
        if self.output is not None:
            return np.asarray(self.output)
        return np.asarray(X, dtype=float)[:, -1:]


class PairTransformer(BaseEstimator):
    """Transformer returning (X + shift, X[:, :1]) with a configurable result form."""

    def __init__(self, shift=1.0, form="pair"):
        self.shift = shift
        self.form = form

    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self

    def transform(self, X):
        Xt = np.asarray(X, dtype=float) + self.shift
        if self.form == "pair":
            return Xt, Xt[:, :1]
        if self.form == "triple":
            return Xt, Xt[:, :1], "ignored"
        return Xt


class WithFitTransform(PairTransformer):
    """PairTransformer that also offers fit_transform (recording that it was used)."""

    def fit_transform(self, X, y=None):
        self.used_fit_transform_ = True
        return self.fit(X, y).transform(X)
