"""Window cutting: the compiled kernel behind the window transformers against
numpy's sliding_window_view followed by a copy.

100,000 rows x 10 columns, lookback 48. Both sides produce the same windows
(each column's 48 values in time order) and the one-step targets; the
transformer side also checks its arguments and builds its output tuple.
Prints the ratio numpy time / kernel time (at least 1 means the kernel is no
slower).
"""
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten

ROWS, COLS, LOOKBACK, REPEATS = 100_000, 10, 48, 7


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    flat = Flatten(feature_col_index=list(range(COLS)), target_col_index=[0], lookback_win=LOOKBACK, pred_win=1)
    flat.fit(X)

    def with_numpy():
        windows = sliding_window_view(X[:-1], LOOKBACK, axis=0).reshape(ROWS - LOOKBACK, COLS * LOOKBACK).copy()
        return windows, X[LOOKBACK:, 0].copy()

    Xt, yt = flat.transform(X)
    Xn, yn = with_numpy()
    assert np.array_equal(Xt, Xn) and np.array_equal(yt, yn)
    del Xt, yt, Xn, yn

    t_kernel = best_of(lambda: flat.transform(X))
    t_numpy = best_of(with_numpy)
    print(f"window cutting, {ROWS} x {COLS}, lookback {LOOKBACK}")
    print(f"  kernel (Flatten.transform): {t_kernel * 1e3:8.1f} ms")
    print(f"  numpy sliding_window_view + copy: {t_numpy * 1e3:8.1f} ms")
    print(f"  ratio numpy / kernel: {t_numpy / t_kernel:.2f}")


if __name__ == "__main__":
    main()
