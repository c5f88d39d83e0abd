"""Input checks and gap repair of the anomaly runner against a plain pandas
transcription of the same work.

50,000 rows x 100 feature columns (float64) plus a time column, 1 % of the
cells missing. Both sides test the column types, repeated and missing time
values, infinities and constant columns of the features, measure the missing
cells against all cells, fill every gap forward then backward in a copy (the
caller's frame stays as it was) and check the observation window; both return
the same repaired frame. Cases: integer time stamps, with the values in one
2-D block (a frame made from an array) or in contiguous columns (as read_csv
lays them out), and time texts parsed with a format (the same pandas call on
both sides).
Prints the ratio pandas time / runner time, single-threaded (threadpoolctl
limits BLAS) and with all CPUs (the runner has no threads of its own).
"""
import os
import time

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype
from threadpoolctl import threadpool_limits

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner

ROWS, COLS, REPEATS = 50_000, 100, 7
FEATURES = [f"f{k}" for k in range(COLS)]


def make_frame(time_kind, layout="block"):
    rng = np.random.default_rng(0)
    values = rng.normal(size=(ROWS, COLS))
    values[rng.random(size=values.shape) < 0.01] = np.nan
    if layout == "block":  # a frame made from one 2-D array: its columns are strided in memory
        frame = pd.DataFrame(values, columns=FEATURES)
    else:  # as read_csv lays a frame out: each column contiguous
        frame = pd.DataFrame({name: np.ascontiguousarray(values[:, k]) for k, name in enumerate(FEATURES)})
    if time_kind == "integer":
        frame.insert(0, "Time", np.arange(ROWS, dtype=np.int64) * 60)
    else:
        frame.insert(0, "Time", pd.date_range("2024-01-01", periods=ROWS, freq="min").strftime("%Y-%m-%d %H:%M:%S"))
    return frame


def with_pandas(data, time_format, observation_window=10):
    """The checks and repair written with plain pandas calls."""
    frame = data.copy()
    if time_format is not None:
        frame["Time"] = pd.to_datetime(frame["Time"], format=time_format)
    for name in FEATURES + FEATURES[:1]:
        if not is_numeric_dtype(frame[name]):
            return {"error": "not numeric"}
    if frame["Time"].isna().any():
        return {"error": "missing time"}
    if frame["Time"].duplicated().any():
        return {"error": "duplicate"}
    if np.isinf(frame[FEATURES].to_numpy()).sum() > 0:
        return {"error": "infinite"}
    if (frame[FEATURES].nunique() <= 1).any():
        return {"error": "constant"}
    if frame.isna().to_numpy().sum() / frame.size > 0.1:
        return {"error": "missing"}
    frame.ffill(inplace=True)
    frame.bfill(inplace=True)
    if observation_window > int(len(frame) * 0.1):
        return {"error": "window"}
    return frame


def with_runner(data, time_format):
    return runner._validated_frame(data, feature_columns=FEATURES, target_columns=FEATURES[:1], time_column="Time",
                                   time_format=time_format)


def best_of(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    print(f"input checks and gap repair, {ROWS} rows x {COLS} feature columns, 1 % gaps; cpus: {os.cpu_count()}")
    for time_kind, time_format, layout in [("integer", None, "block"), ("integer", None, "columns"),
                                           ("text", "%Y-%m-%d %H:%M:%S", "block")]:
        data = make_frame(time_kind, layout)
        before = data.copy()
        ours, theirs = with_runner(data, time_format), with_pandas(data, time_format)
        pd.testing.assert_frame_equal(ours, theirs)
        pd.testing.assert_frame_equal(data, before)
        for label, limit in [("one thread", 1), ("all CPUs", None)]:
            with threadpool_limits(limits=limit):
                t_runner = best_of(lambda: with_runner(data, time_format))
                t_pandas = best_of(lambda: with_pandas(data, time_format))
            print(f"  {time_kind} time stamps, {layout} layout, {label}: runner {t_runner * 1e3:7.1f} ms, "
                  f"pandas {t_pandas * 1e3:7.1f} ms, ratio pandas / runner {t_pandas / t_runner:.2f}")


if __name__ == "__main__":
    main()
