"""Property: malformed frames and files never escape as exceptions, never leave
a partial or invalid output file, and never change the caller's frame."""
import gzip
import json
import os
import pathlib
import tempfile

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, event, given, settings, strategies as st

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner
from velmar_ts_libs.deps.zorvik.time_series.utils import types

SUMMARY_KEYS = ["run_time", "lookback_window", "model_summary", "num_pipelines_explored", "num_pipelines_finished",
                "result"]


def check_result(out):
    assert isinstance(out, dict)
    event("summary" if out.get("result") not in (None, "na") else str(out.get("error"))[:25])
    if "result" not in out or out.get("result") == "na":
        assert "error" in out and isinstance(out["error"], str)
        assert list(out) in (["error"], SUMMARY_KEYS + ["error"])
    else:
        assert list(out) == SUMMARY_KEYS
    json.dumps(out, allow_nan=False)  # strict JSON, no NaN or infinities


@st.composite
def time_columns(draw, rows):
    kind = draw(st.sampled_from(["hourly"] * 6 + ["shuffled", "shuffled", "duplicated", "gaps", "huge-gap", "daily",
                                                  "daily", "ints", "floats", "text", "missing", "mixed"]))
    base = pd.date_range("2024-01-01", periods=rows, freq="h")
    if kind == "shuffled":
        base = base[np.random.default_rng(draw(st.integers(0, 99))).permutation(rows)]
    elif kind == "duplicated" and rows > 1:
        base = base.insert(0, base[-1])[:rows]
    elif kind == "gaps":
        steps = draw(st.lists(st.sampled_from([3600, 3600, 3600, 7200, 5400]), min_size=rows, max_size=rows))
        base = pd.Timestamp("2024-01-01") + pd.to_timedelta(np.cumsum(steps), unit="s")
    elif kind == "huge-gap" and rows > 2:
        base = base.append(pd.DatetimeIndex([base[-1] + pd.Timedelta(days=3000)]))[1:]
    elif kind == "daily":
        base = pd.date_range("2024-01-01", periods=rows, freq="D")
    if kind == "ints":
        return np.arange(rows, dtype=np.int64) * draw(st.sampled_from([1, 60, -1]))
    if kind == "floats":
        return np.arange(rows, dtype=float) + 0.5
    if kind == "text":
        return [draw(st.sampled_from(["soon", "2024/01/01", "", "1e9"]))] * rows
    values = list(pd.DatetimeIndex(base).strftime("%Y-%m-%d %H:%M:%S"))
    if kind == "missing" and rows:
        values[draw(st.integers(0, rows - 1))] = None
    if kind == "mixed" and rows:
        values[draw(st.integers(0, rows - 1))] = 17
    return values


@st.composite
def value_columns(draw, rows):
    kind = draw(st.sampled_from(["normal"] * 8 + ["nan-some", "nan-some", "nan-many", "inf", "constant", "text",
                                                  "bool", "int", "int", "all-nan", "huge"]))
    rng = np.random.default_rng(draw(st.integers(0, 99)))
    v = rng.normal(0, 1, rows)
    if kind == "nan-some" and rows:
        v[rng.integers(0, rows, size=max(1, rows // 20))] = np.nan
    elif kind == "nan-many":
        v[: rows // 2] = np.nan
    elif kind == "inf" and rows:
        v[rng.integers(0, rows)] = draw(st.sampled_from([np.inf, -np.inf]))
    elif kind == "constant":
        v[:] = 3.0
    elif kind == "all-nan":
        v[:] = np.nan
    elif kind == "huge":
        v *= 1e300
    elif kind == "text":
        return [draw(st.sampled_from(["a", "1.5", None]))] * rows
    elif kind == "bool":
        return rng.integers(0, 2, rows).astype(bool)
    elif kind == "int":
        return rng.integers(-5, 5, rows)
    return v


@st.composite
def frames(draw):
    rows = draw(st.sampled_from([0, 1, 49, 50, 60, 60, 130, 130, 130]))
    data = {"Time": draw(time_columns(rows))}
    for name in ["a", "b"]:
        data[name] = draw(value_columns(rows))
    frame = pd.DataFrame(data)
    if draw(st.booleans()):
        frame = frame.iloc[::-1]
    return frame


WRAPPER_SETTINGS = st.fixed_dictionaries({
    "feature_columns": st.sampled_from([["a", "b"]] * 4 + [["a"], ["a"], ["a", "zz"], [], None, "a"]),
    "target_columns": st.sampled_from([["a"]] * 4 + [["b"], ["b"], ["Time"], None]),
    "time_column": st.sampled_from(["Time"] * 8 + ["a", None, "nope"]),
    "time_format": st.sampled_from([runner.DEFAULT_TIME_FORMAT] * 4 + [None, None, "%d/%m/%Y"]),
    "lookback_win": st.sampled_from([None, "auto", 0, 2, -1, 10**6, 2.5, float("nan"), "x"]),
    "observation_window": st.sampled_from([1, 5, 5, 10, 0, -3]),
    "train_test_split_ratio": st.sampled_from([1, 0.2, 5, 0.0, 2.0, "0.3", 10**6]),
    "execution_mode": st.sampled_from(list(types.AnomalyExecutionModeType)),
    "prediction_type": st.sampled_from(list(types.AnomalyScoringPredictionType)),
    "algorithm_type": st.sampled_from([types.AnomalyAlgorithmType.WINDOWAD, types.AnomalyAlgorithmType.RELATIONSHIPAD]),
    "scoring_method": st.just(types.AnomalyScoringAlgorithmType.IID),
    "anomaly_estimator": st.sampled_from([types.WindowADAlgorithmType.NEAREST_NEIGHBOR,
                                          types.RelationshipADAlgorithmType.GMM_L1]),
})


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(frame=frames(), kw=WRAPPER_SETTINGS)
def test_wrapper_on_malformed_frames(frame, kw):
    before = frame.copy(deep=True)
    dtypes = frame.dtypes.copy()
    out = runner.outlier_sweep_wrapper(frame, **kw)
    check_result(out)
    pd.testing.assert_frame_equal(frame, before)
    assert (frame.dtypes == dtypes).all()


@st.composite
def files(draw):
    frame = draw(frames())
    form = draw(st.sampled_from(["csv", "csv", "csv", "csv-semicolon", "gz", "gz", "fake-gz", "json", "json",
                                 "json-garbage", "txt", "empty", "folder", "missing", "CSV"]))
    return frame, form


def write(folder, frame, form):
    path = os.path.join(folder, {"gz": "d.csv.gz", "fake-gz": "d.csv.gz", "json": "d.json", "json-garbage": "d.json",
                                 "txt": "d.txt", "folder": "sub.csv", "missing": "none.csv", "CSV": "d.CSV"}
                        .get(form, "d.csv"))
    if form in ("csv", "CSV", "txt", "fake-gz"):
        frame.to_csv(path, index=False)
    elif form == "csv-semicolon":
        frame.to_csv(path, index=False, sep=";")
    elif form == "gz":
        with gzip.open(path, "wt") as out:
            frame.to_csv(out, index=False)
    elif form == "json":
        frame.reset_index(drop=True).to_json(path)
    elif form == "json-garbage":
        with open(path, "w") as out:
            out.write('{"Time": [1, 2')
    elif form == "empty":
        open(path, "w").close()
    elif form == "folder":
        os.mkdir(path)
    return path


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(case=files(), out_name=st.sampled_from(["out.json", "out.json", "", "missing/out.json", ".", "d.csv"]))
def test_file_entry_on_malformed_files(case, out_name):
    frame, form = case
    with tempfile.TemporaryDirectory() as folder:
        path = write(folder, frame, form)
        listing = sorted(os.listdir(folder))
        originals = {n: pathlib.Path(folder, n).read_bytes() for n in listing
                     if os.path.isfile(os.path.join(folder, n))}
        out_path = os.path.join(folder, out_name) if out_name else ""
        out = runner.outlier_sweep(path, outputdataName=out_path, feature_columns=["a", "b"], target_columns=["a"],
                                   time_column="Time", algorithm_type=types.AnomalyAlgorithmType.WINDOWAD,
                                   scoring_method=types.AnomalyScoringAlgorithmType.IID, lookback_win=2,
                                   observation_window=1,
                                   anomaly_estimator=types.WindowADAlgorithmType.NEAREST_NEIGHBOR)
        check_result(out)
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if name in originals:
                assert pathlib.Path(full).read_bytes() == originals[name]  # inputs untouched
            elif name == out_name:
                with open(full) as f:
                    assert json.loads(f.read()) == out  # the output is the whole, strict result
            else:
                assert name in listing  # no temporary or partial files
        usable = out_name in ("out.json", "d.csv") and os.path.join(folder, out_name) != path
        if usable:
            # Every result, a refused data file's included, is written to a usable output path.
            assert sorted(os.listdir(folder)) == sorted(listing + [out_name])
        else:
            assert sorted(os.listdir(folder)) == listing
