"""Input checks and gap repair of the anomaly runner against two pandas forms
of the same work: the headline, tuned pandas + numpy (the feature values
taken out once as one array, the checks done with numpy reductions over it,
the gaps filled in that array by pandas' compiled forward and backward fill,
the repaired frame built around it without another copy), and a plain
transcription with one pandas call per check on a copy of the whole frame.

50,000 rows x 100 feature columns (float64) plus a time column, 1 % of the
cells missing. Both sides test the column types, repeated and missing time
values, infinities and constant columns of the features, measure the missing
cells against all cells, fill every gap forward then backward in a copy (the
caller's frame stays as it was) and check the observation window; both return
the same repaired frame. Cases: integer time stamps, with the values in one
2-D block (a frame made from an array) or in contiguous columns (as read_csv
lays them out), and time texts parsed with a format (the same pandas call on
both sides).
Prints the ratio pandas time / runner time, single-threaded (the process
pinned to one CPU, threadpoolctl limiting BLAS) and with all CPUs (the runner
has no threads of its own); both sides are timed in turns.
"""
import os

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from measure import best_of_both, modes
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


def with_numpy(data, time_format, observation_window=10):
    """The same checks and repair, tuned: one copy of the feature values,
    numpy reductions for the checks, pandas' fill on that copy."""
    times = data["Time"]
    if time_format is not None:
        times = pd.to_datetime(times, format=time_format)
    dtypes = data.dtypes
    if not all(is_numeric_dtype(dtypes[name]) for name in FEATURES):  # the targets are features
        return {"error": "not numeric"}
    t = times.to_numpy()
    if pd.isna(t).any():
        return {"error": "missing time"}
    if not (t[1:] > t[:-1]).all() and len(np.unique(t)) < len(t):  # increasing times are unique
        return {"error": "duplicate"}
    # A new array (the caller's frame stays as it was), column after column in
    # memory: the fill runs down each column.
    values = np.asfortranarray(data[FEATURES].to_numpy(dtype=np.float64))
    if np.isinf(values).any():
        return {"error": "infinite"}
    low, high = np.fmin.reduce(values, axis=0), np.fmax.reduce(values, axis=0)  # NaN ignored
    if (~(high > low)).any():  # one distinct value, or none
        return {"error": "constant"}
    if np.isnan(values).sum() / (values.size + len(t)) > 0.1:
        return {"error": "missing"}
    repaired = pd.DataFrame(values, columns=FEATURES, copy=False)
    repaired.ffill(inplace=True)
    repaired.bfill(inplace=True)
    repaired.insert(0, "Time", times.to_numpy(copy=True))
    if observation_window > int(len(repaired) * 0.1):
        return {"error": "window"}
    return repaired


def with_runner(data, time_format):
    return runner._validated_frame(data, feature_columns=FEATURES, target_columns=FEATURES[:1], time_column="Time",
                                   time_format=time_format)


def main():
    print(f"input checks and gap repair, {ROWS} rows x {COLS} feature columns, 1 % gaps; cpus: {os.cpu_count()}")
    for time_kind, time_format, layout in [("integer", None, "block"), ("integer", None, "columns"),
                                           ("text", "%Y-%m-%d %H:%M:%S", "block")]:
        data = make_frame(time_kind, layout)
        before = data.copy()
        ours = with_runner(data, time_format)
        pd.testing.assert_frame_equal(ours, with_numpy(data, time_format))
        pd.testing.assert_frame_equal(ours, with_pandas(data, time_format))
        pd.testing.assert_frame_equal(data, before)
        for label, limit in modes():
            with limit:
                t_runner, t_tuned = best_of_both(lambda: with_runner(data, time_format),
                                                 lambda: with_numpy(data, time_format), REPEATS)
                t_runner2, t_pandas = best_of_both(lambda: with_runner(data, time_format),
                                                   lambda: with_pandas(data, time_format), REPEATS)
            t_runner = min(t_runner, t_runner2)
            print(f"  {time_kind} time stamps, {layout} layout, {label}: runner {t_runner * 1e3:7.1f} ms, "
                  f"tuned pandas + numpy {t_tuned * 1e3:7.1f} ms (ratio {t_tuned / t_runner:.2f}), "
                  f"plain pandas {t_pandas * 1e3:7.1f} ms (ratio {t_pandas / t_runner:.2f})", flush=True)


if __name__ == "__main__":
    main()
