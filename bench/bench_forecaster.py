"""Forecaster against the same work written plainly with numpy and scikit-learn.

Cheap steps on purpose (a Flatten window and a linear model, two target
columns, lookback 8, pred_win 2), so that what is measured is the pipeline's
own work around them: input conversion, history, windows, inversion and the
multi-step layouts. The plain side fits and predicts the same
LinearRegression, lays predictions out the same way and, for the intervals,
does the same split-conformal arithmetic; it cuts its windows in two ways:
with sliding_window_view reshaped into one fresh array (the headline, the
strongest ordinary form) and with one column copy per column and lag (the
earlier peer, kept beside it). Results are checked equal before timing.
Each line is one run: plain time / pipeline time (above 1.0 the pipeline is
faster; each time the best of three calls, 300 for the forecast, both sides
timed in turns), first
with one thread (the process pinned to one CPU and BLAS limited to one
thread on both sides), then with all CPUs.

A "forecast" touches only the last lookback rows, so its cost does not grow
with the row count; its line shows the fixed cost per call.
"""
import math
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_absolute_error

from measure import best_of_both, modes
from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

L, PW, TARGETS = 8, 2, [0, 1]
T = len(TARGETS)


def strided_windows(X, n_windows):
    # (windows, columns, lags) view; reshape copies it once, column-major by lag.
    return sliding_window_view(X[:n_windows + L - 1], L, axis=0).reshape(n_windows, -1)


def strided_targets(X, n_windows):
    # (windows, targets, steps) view, laid out step by step.
    view = sliding_window_view(X[L:L + n_windows + PW - 1][:, TARGETS], PW, axis=0)
    return view.transpose(0, 2, 1).reshape(n_windows, PW * T)


def windows(X, n_windows):
    W = np.empty((n_windows, X.shape[1] * L))
    for c in range(X.shape[1]):
        for j in range(L):
            W[:, c * L + j] = X[j : j + n_windows, c]
    return W


def targets(X, n_windows):
    Y = np.empty((n_windows, PW * T))
    for s in range(PW):
        Y[:, s * T : (s + 1) * T] = X[L + s : L + s + n_windows][:, TARGETS]
    return Y


class Plain:
    """The same forecasting work, written directly, with the column-copy
    windows (strided=False) or the sliding-window-view ones."""

    def __init__(self, strided=True):
        self.windows = strided_windows if strided else windows
        self.targets = strided_targets if strided else targets

    def fit(self, X):
        n_windows = len(X) - L - PW + 1
        self.model = LinearRegression().fit(self.windows(X, n_windows), self.targets(X, n_windows))
        return self

    def predict(self, X, kind):
        if kind == "forecast":
            X = np.vstack([X[-L:], np.zeros((PW, X.shape[1]))])
        elif kind == "rolling":
            X = np.vstack([X, np.zeros((PW, X.shape[1]))])
        pred = self.model.predict(self.windows(X, len(X) - L - PW + 1))
        return pred.reshape(-1, T) if kind in ("forecast", "rolling") else pred

    def fit_interval(self, X, share=0.2):
        n_windows = len(X) - L - PW + 1
        W, Y = self.windows(X, n_windows), self.targets(X, n_windows)
        m = max(1, int(math.floor(n_windows * share)))
        first = LinearRegression().fit(W[:-m], Y[:-m])
        self.resid = np.sort(np.abs(Y[-m:] - first.predict(W[-m:])), axis=0)
        self.model = LinearRegression().fit(W, Y)
        return self

    def predict_interval(self, X, alpha=0.05):
        pred = self.model.predict(self.windows(X, len(X) - L - PW + 1))
        m = len(self.resid)
        rank = math.ceil((m + 1) * (1 - alpha))
        q = self.resid[rank - 1] if rank <= m else np.full(self.resid.shape[1], np.inf)
        return np.hstack([pred - q, pred, pred + q])

    def score(self, X):
        n = len(X) - PW + 1
        truth = np.hstack([X[i : i + n][:, TARGETS] for i in range(PW)])[L:]
        return -mean_absolute_error(truth, self.predict(X, "sliding"))


def pipeline(interval=False):
    return Forecaster([("window", Flatten()), ("model", LinearRegression())], feature_columns=[0, 1, 2],
                      target_columns=TARGETS, lookback_win=L, pred_win=PW,
                      pred_interval_regressor=SplitConformalRegressor() if interval else None)


def cases(X):
    f, fi = pipeline(), pipeline(interval=True)
    p, c = Plain(), Plain(strided=False)
    pi, ci = Plain(), Plain(strided=False)
    yield "fit", lambda: f.fit(X), lambda: p.fit(X), lambda: c.fit(X), None
    fi.fit(X)
    pi.fit_interval(X)
    ci.fit_interval(X)
    for kind in ("forecast", "rolling", "training", "sliding"):
        yield (f"predict {kind}", lambda k=kind: f.predict(X, prediction_type=k), lambda k=kind: p.predict(X, k),
               lambda k=kind: c.predict(X, k), "equal")
    yield ("predict_interval sliding", lambda: fi.predict_interval(X, prediction_type="sliding"),
           lambda: pi.predict_interval(X), lambda: ci.predict_interval(X), "equal")
    yield "score", lambda: f.score(X), lambda: p.score(X), lambda: c.score(X), "equal"


def run(rows, label):
    rng = np.random.default_rng(0)
    t = np.arange(rows)
    X = np.column_stack([np.sin(t / 7) + 0.1 * rng.standard_normal(rows), np.cos(t / 11),
                         rng.standard_normal(rows)])
    for name, ours, plain, copies, check in cases(X):
        # A forecast (microseconds) gets enough calls for its best time to be its
        # cost rather than a cold start.
        calls = 300 if name == "predict forecast" else 3
        if check:
            a = np.asarray(ours(), dtype=float)
            for other in (plain, copies):
                np.testing.assert_allclose(a, np.asarray(other(), dtype=float), rtol=1e-7, atol=1e-9, err_msg=name)
        t_ours, t_plain = best_of_both(ours, plain, calls)
        t_ours2, t_copies = best_of_both(ours, copies, calls)
        t_ours = min(t_ours, t_ours2)
        print(f"{label:>9} {rows:>9} {name:<26} {t_ours * 1e3:>10.2f} {t_plain * 1e3:>10.2f} {t_plain / t_ours:>7.2f}"
              f" {t_copies * 1e3:>11.2f} {t_copies / t_ours:>7.2f}", flush=True)


def main(sizes=(1_000, 100_000, 1_000_000)):
    print(f"{'threads':>9} {'rows':>9} {'work':<26} {'ours ms':>10} {'plain ms':>10} {'ratio':>7} "
          f"{'copies ms':>11} {'ratio':>7}")
    for rows in sizes:
        for mode, limit in modes():
            with limit:
                run(rows, mode.split()[0])


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:]) or (1_000, 100_000, 1_000_000))
