"""Cost per step of StageChain's long forecasts.

StageChain reaches a long horizon by repeated predictions of its final step
on the growing observations. The plain side is the loop a user would write:
a float buffer sized for the whole forecast, the final step handed
buffer[:used] at every step and its prediction written into the next row.
Both sides call the same fitted final step on the same growing float rows and
give equal forecasts (checked before timing).

1. A trivial final step (the newest row plus one) isolates the chain's own
   work per step; 100, 1,000 and 20,000 steps after 20,000 known rows (flat
   cost per step means a ratio that stays put).
2. The lookback estimator (Flatten window of 24, Ridge, pred_win 1, history
   stored) as final step: 20,000 steps after 10^5 known rows, and 100 and
   20,000 steps from the stored history alone (no rows given).

Prints microseconds per step and the ratio loop / chain (above 1.0 the chain
is faster), with one thread and with all CPUs.
"""
import sys

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.linear_model import Ridge

from measure import Table, best_of, modes, same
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


def lookback_estimator():
    return ZorvikTimeSeriesEstimator([("flatten", Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=24,
                                                          pred_win=1)), ("ridge", Ridge())],
                                     [0], [0], lookback_win=24, pred_win=1, store_lookback_history=True)


def series(n, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return (np.sin(2 * np.pi * t / 24) + 0.1 * rng.standard_normal(n)).reshape(-1, 1)


def run(table, work, chain, step, X, window, width, repeats):
    ours_fn = lambda: chain.predict(X, forecast_window=window)
    plain_fn = lambda: buffer_loop(step, X, window, width)
    same(work, ours_fn(), plain_fn(), rtol=0, atol=0)
    for mode, limit in modes():
        with limit:
            t_ours, _ = best_of(ours_fn, repeats)
            t_plain, _ = best_of(plain_fn, repeats)
        table.row(work, mode, t_ours / window, t_plain / window)


def main(quick=False):
    table = Table("loop", unit="us/step", scale=1e6, width=52)
    X = np.random.default_rng(0).random((20_000, 8))
    next_row = NextRow()
    chain = StageChain([("next", NextRow())], feature_columns=list(range(8)), target_columns=list(range(8))).fit(X)
    for window in (100, 1_000) if quick else (100, 1_000, 20_000):
        run(table, f"trivial step, 20000 known rows, {window} steps", chain, next_row, X, window, 8,
            5 if window < 20_000 else 2)

    y = series(100_000)
    est = lookback_estimator().fit(y)
    chain = StageChain([("model", lookback_estimator())], feature_columns=[0], target_columns=[0]).fit(y)
    long_window = 2_000 if quick else 20_000
    run(table, f"Ridge lookback, 100000 known rows, {long_window} steps", chain, est, y, long_window, 1, 1)
    for window in (100, long_window):
        run(table, f"Ridge lookback, history only, {window} steps", chain, est, None, window, 1,
            3 if window < 20_000 else 1)


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
