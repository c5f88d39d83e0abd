"""Cost of StageChain's long-horizon loop per inner prediction.

A trivial final step (the newest row plus one) isolates the chain's own work.
The chain writes each predicted row once into a buffer sized for the whole
forecast; the plain loop re-stacks all observations at every step, as
np.vstack does, which grows quadratically with the horizon.
"""
import time

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.pipeline import Pipeline

from velmar_ts_libs.utils.stage_chain import StageChain


class NextRow(BaseEstimator):
    def fit(self, X, y=None):
        return self

    def predict(self, X, **kwargs):
        return X[-1:] + 1.0


def plain_loop(pipe, X, window):
    observations = X
    for _ in range(window):
        observations = np.vstack([observations, pipe.predict(observations)])
    return observations[len(X) : len(X) + window]


def per_step(fn, window, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(window)
        best = min(best, time.perf_counter() - start)
    return best / window


def main():
    X = np.random.default_rng(0).random((20_000, 8))
    chain = StageChain([("next", NextRow())], feature_columns=list(range(8)), target_columns=list(range(8)))
    chain.fit(X)
    pipe = Pipeline([("next", NextRow())]).fit(X)
    np.testing.assert_array_equal(chain.predict(X, forecast_window=50), plain_loop(pipe, X, 50))

    print(f"{'window':>8} {'chain us/step':>14} {'vstack us/step':>15} {'ratio':>7}")
    results = {}
    for window in (100, 300, 1000):
        ours = per_step(lambda w: chain.predict(X, forecast_window=w), window)
        plain = per_step(lambda w: plain_loop(pipe, X, w), window)
        results[window] = ours
        print(f"{window:>8} {ours * 1e6:>14.1f} {plain * 1e6:>15.1f} {plain / ours:>6.1f}x")
    print(f"chain cost per step, 1000 vs 100 steps: {results[1000] / results[100]:.2f} (flat is 1.0)")


if __name__ == "__main__":
    main()
