"""Input validation and repair of outlier_sweep_wrapper: limits, messages, gap filling."""
import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series import outlier_sweep as runner

from conftest import hourly_frame, run

FEATURES = ["sensor_1", "sensor_2", "sensor_3"]
COLUMNS = ["Time"] + FEATURES


def test_module_limits():
    assert (runner.MAX_DATA_SIZE, runner.MAX_COLUMN_SIZE, runner.MAX_MISSING_VALUES_RATIO, runner.MIN_DATA_SIZE,
            runner.OBSERVATION_WINDOW_SIZE, runner.UNIFORM_SAMPLING_THRESHOLD,
            runner.DEFAULT_TIME_FORMAT) == (50000, 100, 0.1, 50, 0.1, 0.9, "%Y-%m-%d %H:%M:%S")


def with_value(column, row, value, rows=120):
    f = hourly_frame(rows)
    f[column] = f[column].astype(object) if isinstance(value, str) else f[column]
    f.loc[row, column] = value
    return f


@pytest.mark.parametrize("data, kw, message", [
    (None, {}, "Input data should not be None"),
    ([1, 2], {}, "Allowed input data structure is Pandas DataFrame where as given structure is <class 'list'>"),
    (hourly_frame(49), {"observation_window": 1},
     "Data size too small. Min data size accepted is 50 data points"),
    (hourly_frame(50001), {}, "Data size too large. Max data size accepted is 50000 data points"),
    (hourly_frame(), {"time_column": "When"},
     f"Provided time column 'When' is not part of data schema {COLUMNS}"),
    (hourly_frame(), {"feature_columns": ["sensor_1", "nope"]},
     f"Some or all of provided feature columns ['sensor_1', 'nope'] are not part of input data schema {COLUMNS}"),
    (hourly_frame(), {"target_columns": ["nope"]},
     f"Some or all of provided target columns ['nope'] are not part of input data schema {COLUMNS}"),
    (hourly_frame().assign(Time=lambda f: f.Time.str.replace("-", "/")), {},
     "Provided time format '%Y-%m-%d %H:%M:%S' does not match the format of time column in data: '2024/01/01 "
     "00:00:00'. Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, numpy.int32, "
     "numpy.int64 and String for Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    (hourly_frame().assign(Time="not a date"), {"time_format": None},
     "Time format of time column 'Time' should either be one of numpy.int, numpy.int8, numpy.int16, numpy.int32, "
     "numpy.int64 or Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    (with_value("sensor_2", 3, "high"), {}, "Feature columns and target columns need to be numeric"),
    (hourly_frame().assign(label="x"), {"target_columns": ["label"]},
     "Feature columns and target columns need to be numeric"),
    (with_value("Time", 7, "2024-01-01 03:00:00"), {},
     "Duplicate time values present in time column 'Time'. Remove deplicate time values and try again."),
    (with_value("Time", 7, None), {},
     "Missing time values present in time column 'Time'. Remove rows without time values and try again."),
    (with_value("sensor_3", 9, np.inf), {},
     "Infinite values are present in some of the feature columns. Remove infinite values and try again."),
    (hourly_frame().assign(sensor_3=4.0), {},
     "Some of the feature columns are constant. Drop constant features and try again."),
    (hourly_frame().assign(sensor_3=np.nan), {},
     "Some of the feature columns are constant. Drop constant features and try again."),
    (hourly_frame(99), {"observation_window": 10},
     "Provided observation window size is too large. Please keep the value to smaller than 10.0% of the data size "
     "and try again."),
], ids=["none", "list", "49-rows", "50001-rows", "time-column", "feature-columns", "target-columns",
        "time-format", "uninferable-time", "text-feature", "text-target", "duplicate-time", "missing-time",
        "infinite-feature", "constant-feature", "all-missing-feature", "observation-window"])
def test_refusals(windowad, data, kw, message):
    assert run(data, **kw) == {"error": message}
    assert windowad.calls == []


def test_accepted_edges(windowad):
    # 50 rows (window 5 = a tenth), 100 rows with the default window, inf in a target that is not a feature.
    assert "result" in run(hourly_frame(50), observation_window=5)
    assert "result" in run(hourly_frame(100))
    f = hourly_frame().assign(extra=1.0)
    f.loc[4, "extra"] = np.inf
    assert "result" in run(f, target_columns=["extra"])
    assert "result" in run(hourly_frame(50000), observation_window=1, lookback_win=1)


def test_too_many_feature_columns(windowad):
    wide = pd.concat([hourly_frame()] + [pd.Series(np.arange(120.0) * (k + 1), name=f"c{k}") for k in range(101)],
                     axis=1)
    names = [f"c{k}" for k in range(101)]
    assert run(wide, feature_columns=names, target_columns=["c0"]) == {
        "error": "Data has too many feature columns, enter fewer than 100 columns and try again"}
    assert "result" in run(wide, feature_columns=names[:100], target_columns=["c0"])


def test_missing_values_are_measured_against_the_cells(windowad):
    # 120 rows x 4 columns = 480 cells; 48 gaps (a tenth) pass, 49 fail, wherever they are.
    f = hourly_frame()
    f.loc[1:24, "sensor_2"] = np.nan
    f.loc[30:53, "sensor_3"] = np.nan
    assert "result" in run(f)
    f.loc[60, "sensor_1"] = np.nan
    assert run(f) == {"error": "Data has too many missing values. Prepare data with missing values fewer than 10.0 "
                               "percent of data or no missing values and try again."}
    # One gap in each of six columns of a 50-row frame is a small share of the data, not a refusal.
    g = hourly_frame(50).assign(a=1.0, b=2.0, c=3.0)
    for col in ["sensor_1", "sensor_2", "sensor_3", "a", "b", "c"]:
        g.loc[10, col] = np.nan
    assert "result" in run(g, observation_window=5)


def test_gaps_filled_forward_then_backward_in_given_order(windowad):
    f = hourly_frame().iloc[::-1].reset_index(drop=True)  # newest row first
    f.loc[0:2, "sensor_2"] = np.nan           # leading gaps of the given order
    f.loc[50, "sensor_3"] = np.nan
    f["note"] = "x"
    f.loc[5, "note"] = None
    expected_leading = f.loc[3, "sensor_2"]
    expected_inner = f.loc[49, "sensor_3"]
    run(f, execution_mode=runner.AnomalyExecutionModeType.BATCH)
    train = windowad.kw["train_data"].set_index("Time")
    assert train.loc[pd.Timestamp(f.loc[0, "Time"]), "sensor_2"] == expected_leading
    assert train.loc[pd.Timestamp(f.loc[50, "Time"]), "sensor_3"] == expected_inner
    assert not train.isna().any().any()


def test_callers_frame_is_not_changed(windowad):
    f = hourly_frame()
    f.loc[3, "sensor_1"] = np.nan
    f = f.iloc[::-1]
    before = f.copy()
    run(f)
    pd.testing.assert_frame_equal(f, before)
    assert f["Time"].dtype == object


def test_integer_time_stamps_stay_integers(windowad):
    f = hourly_frame().assign(Time=lambda d: np.arange(len(d), dtype=np.int64) * 10)
    run(f, time_format=None)
    assert windowad.kw["train_data"]["Time"].dtype == np.int64
    g = hourly_frame()
    run(g, time_format=None)  # dates as text are inferred
    assert str(windowad.kw["train_data"]["Time"].dtype).startswith("datetime64")


def test_unexpected_failure_in_the_input_guard(monkeypatch, windowad, capsys):
    def broken(columns, names):
        raise RuntimeError("lookup failed")
    monkeypatch.setattr(runner, "is_present", broken)
    assert run(hourly_frame()) == {"error": "lookup failed"}
    assert "Traceback" in capsys.readouterr().out


@pytest.mark.parametrize("layout", ["block", "reversed", "columns", "float32"])
def test_repair_matches_pandas_for_every_memory_layout(layout):
    rng = np.random.default_rng(4)
    values = rng.normal(size=(300, 6))
    values[rng.random(values.shape) < 0.05] = np.nan
    values[:3, 2] = np.nan  # leading gaps
    f = pd.DataFrame(values, columns=list("abcdef"))  # one block: columns strided in memory
    f.insert(0, "Time", np.arange(300, dtype=np.int64))
    f["note"] = ["x" if i % 7 else None for i in range(300)]
    if layout == "reversed":
        f = f.iloc[::-1]
    elif layout == "columns":
        f = pd.DataFrame({c: f[c].to_numpy().copy() for c in f.columns})
    elif layout == "float32":
        f["b"] = f["b"].astype(np.float32)
    before = f.copy()
    out = runner._validated_frame(f, feature_columns=list("abcdef"), target_columns=["a"], time_column="Time",
                                  time_format=None)
    pd.testing.assert_frame_equal(out, before.ffill().bfill())
    pd.testing.assert_frame_equal(f, before)
