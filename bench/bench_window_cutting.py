"""Window cutting: the compiled kernel behind the window transformers against
numpy's sliding_window_view reshaped into one fresh array (the reshape of the
strided view is the single copy; no second copy).

100,000 rows x 10 columns, lookback 48. Both sides produce the same windows
(each column's 48 values in time order) and the one-step targets, checked
equal before timing; the transformer side also checks its arguments and
builds its output tuple. Prints, with one thread and with all CPUs, the
ratio numpy time / kernel time (at least 1 means the kernel is no slower);
both sides are timed in turns.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from measure import Table, best_of_both, modes, same
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten

ROWS, COLS, LOOKBACK, REPEATS = 100_000, 10, 48, 9


def main():
    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    flat = Flatten(feature_col_index=list(range(COLS)), target_col_index=[0], lookback_win=LOOKBACK, pred_win=1)
    flat.fit(X)

    def with_numpy():
        # (windows, columns, lookback) view; reshape copies it once into a new array.
        windows = sliding_window_view(X[:-1], LOOKBACK, axis=0).reshape(ROWS - LOOKBACK, COLS * LOOKBACK)
        return windows, X[LOOKBACK:, 0].copy()

    Xt, yt = flat.transform(X)
    Xn, yn = with_numpy()
    assert np.shares_memory(Xn, X) is False
    same("windows", Xt, Xn)
    same("targets", yt, yn)
    del Xt, yt, Xn, yn

    print(f"window cutting, {ROWS} x {COLS}, lookback {LOOKBACK}")
    table = Table("numpy")
    for mode, limit in modes():
        with limit:
            t_kernel, t_numpy = best_of_both(lambda: flat.transform(X), with_numpy, REPEATS)
        table.row("Flatten.transform vs sliding_window_view", mode, t_kernel, t_numpy)


if __name__ == "__main__":
    main()
