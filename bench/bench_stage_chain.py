"""Cost per step of StageChain's long forecasts.

StageChain reaches a long horizon by repeated predictions of its final step
on the growing observations. Two plain sides, each checked to give the same
forecasts before anything is timed, timed in turns with the chain:

- the Ridge loop (the headline): what a user who fitted the Ridge model
  themselves would write, a float buffer sized for the whole forecast and the
  fitted Ridge's predict called on the last window at every step, its value
  written into the next row;
- the estimator loop: the same buffer, with the chain's final step handed
  buffer[:used] at every step (the chain's own work around its final step).

1. A trivial final step (the newest row plus one) isolates the chain's own
   work per step; 100, 1,000 and 20,000 steps after 20,000 known rows (flat
   cost per step means a ratio that stays put).
2. The lookback estimator (Flatten window of 24, Ridge, pred_win 1, history
   stored) as final step: 100, 2,000 and 20,000 steps after 10^5 known rows
   given as X, and from the stored history alone (no rows given), against
   both loops.

Prints microseconds per step and the ratio loop / chain (above 1.0 the chain
is faster; 0.5 means a chain step costs twice a loop step), with one thread
and with all CPUs.
"""
import sys

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.linear_model import Ridge

from measure import Table, best_of_both, modes, same
from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import ZorvikTimeSeriesEstimator
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten


class NextRow(BaseEstimator):
    def fit(self, X, y=None):
        return self

    def predict(self, X, **kwargs):
        return X[-1:] + 1.0


def buffer_loop(step, X, window, width):
    """The final step called on a preallocated float buffer's used rows."""
    known = 0 if X is None else len(X)
    buffer = np.empty((known + window, width))
    if X is not None:
        buffer[:known] = X
    for i in range(window):
        used = known + i
        buffer[used] = step.predict(buffer[:used] if used else None)[0]
    return buffer[known:]


def ridge_loop(ridge, known, window, lookback):
    """The fitted Ridge called on the last `lookback` values of a buffer that
    grows by its predictions (one target column, the window in time order as
    the Flatten step lays it out)."""
    n = len(known)
    buffer = np.empty(n + window)
    buffer[:n] = known[:, 0]
    for i in range(n, n + window):
        buffer[i] = ridge.predict(buffer[i - lookback:i].reshape(1, -1))[0]
    return buffer[n:].reshape(-1, 1)


def lookback_estimator():
    return ZorvikTimeSeriesEstimator([("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=24,
                                                          pred_win=1)), ("ridge", Ridge())],
                                     [0], [0], lookback_win=24, pred_win=1, store_lookback_history=True)


def series(n, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return (np.sin(2 * np.pi * t / 24) + 0.1 * rng.standard_normal(n)).reshape(-1, 1)


def run(table, work, chain, step, X, window, width, repeats, peer="estimator loop", plain_fn=None):
    ours_fn = lambda: chain.predict(X, forecast_window=window)
    if plain_fn is None:
        plain_fn = lambda: buffer_loop(step, X, window, width)
    same(work, ours_fn(), plain_fn(), rtol=0, atol=0)
    for mode, limit in modes():
        with limit:
            t_ours, t_plain = best_of_both(ours_fn, plain_fn, repeats)
        table.row(f"{work}, {peer}", mode, t_ours / window, t_plain / window)


def main(quick=False):
    table = Table("loop", unit="us/step", scale=1e6, width=76)
    X = np.random.default_rng(0).random((20_000, 8))
    next_row = NextRow()
    chain = StageChain([("next", NextRow())], feature_columns=list(range(8)), target_columns=list(range(8))).fit(X)
    for window in (100, 1_000) if quick else (100, 1_000, 20_000):
        run(table, f"trivial step, 20000 known rows, {window} steps", chain, next_row, X, window, 8,
            5 if window < 20_000 else 2)

    y = series(100_000)
    est = lookback_estimator().fit(y)
    chain = StageChain([("model", lookback_estimator())], feature_columns=[0], target_columns=[0]).fit(y)
    final = chain.steps[-1][1]
    ridge, history, lookback = final.estimator, final.lookback_data_X, final.lookback_win
    windows = (100, 2_000) if quick else (100, 2_000, 20_000)
    for window in windows:
        repeats = 15 if window <= 100 else 5 if window <= 2_000 else 2
        for given, known, label in ((y, y, "100000 known rows given"), (None, history, "history only")):
            work = f"Ridge lookback, {label}, {window} steps"
            run(table, work, chain, est, given, window, 1, repeats, "Ridge loop",
                lambda k=known, w=window: ridge_loop(ridge, k, w, lookback))
            run(table, work, chain, est, given, window, 1, repeats)


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
