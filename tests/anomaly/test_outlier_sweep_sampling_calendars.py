"""Which time axes the sampling check takes as regular, resamples or refuses:
steps of one length, calendar steps whose lengths differ (months, quarters,
years, business days), nearly regular and irregular series; what resampling
keeps; and times written with UTC offsets."""
import numpy as np
import pandas as pd
import pytest

from velmar_ts_libs.deps.zorvik.time_series.utils import types

from conftest import run

IRREGULAR = ("The initial check on data suggest that the time series is not regularly sampled. Correct the time "
             "sampling and try again.")
BATCH = types.AnomalyExecutionModeType.BATCH
HOURS = "%Y-%m-%d %H:%M:%S"
DAYS = "%Y-%m-%d"


def frame(times, fmt):
    times = pd.DatetimeIndex(times)
    rng = np.random.default_rng(0)
    n = len(times)
    return pd.DataFrame({"Time": times.strftime(fmt), "sensor_1": rng.normal(size=n),
                         "sensor_2": rng.normal(size=n), "sensor_3": rng.normal(size=n)})


def random_steps(seed, low, high, unit, rows=120):
    steps = np.random.default_rng(seed).integers(low, high, rows)
    return pd.Timestamp("2024-01-01") + pd.to_timedelta(np.cumsum(steps), unit=unit)


# name, times, time format, rows handed on (None: refused as irregular)
CASES = [
    ("hourly", pd.date_range("2024-01-01", periods=120, freq="h"), HOURS, 120),
    ("daily", pd.date_range("2024-01-01", periods=120, freq="D"), DAYS, 120),
    ("business-day", pd.bdate_range("2024-01-01", periods=120), DAYS, 120),
    ("weekly", pd.date_range("2024-01-07", periods=120, freq="W-SUN"), DAYS, 120),
    ("month-start", pd.date_range("2000-01-01", periods=120, freq="MS"), DAYS, 120),
    ("month-end", pd.date_range("2000-01-31", periods=120, freq="M"), DAYS, 120),
    ("quarterly", pd.date_range("1990-01-01", periods=120, freq="QS"), DAYS, 120),
    ("annual", pd.date_range("1871-01-01", periods=100, freq="AS"), "%Y", 100),
    ("month-start, one month missing", pd.date_range("2000-01-01", periods=121, freq="MS").delete([60]), DAYS, 120),
    ("irregular", random_steps(1, 1, 90, "min"), HOURS, None),
    ("daily with uneven gaps", random_steps(2, 1, 4, "D"), DAYS, None),
    ("nearly regular (hourly, 5 hours missing)",
     pd.date_range("2024-01-01", periods=125, freq="h").delete([10, 30, 50, 70, 90]), HOURS, 125),
    ("nearly regular (month starts, 5 months missing)",
     pd.date_range("2000-01-01", periods=125, freq="MS").delete([20, 40, 60, 80, 100]), DAYS, 125),
]


@pytest.mark.parametrize("name, times, fmt, rows", CASES, ids=[c[0] for c in CASES])
def test_time_axes(windowad, name, times, fmt, rows):
    out = run(frame(times, fmt), time_format=fmt, execution_mode=BATCH)
    if rows is None:
        assert out == {"error": IRREGULAR} and windowad.calls == []
        return
    assert "error" not in out, out
    train = windowad.kw["train_data"]
    assert len(train) == rows
    if rows == len(times):
        # Taken as it is: the given times, in order.
        assert list(train["Time"]) == list(pd.to_datetime(pd.DatetimeIndex(times).strftime(fmt)))
    else:
        # Resampled on the series' own step; the missing rows are filled forward.
        assert not train.isna().any().any()
        assert set(pd.DatetimeIndex(times)) < set(train["Time"])


def test_calendar_series_without_a_time_format_are_regular_but_never_resampled(windowad):
    months = pd.date_range("2000-01-01", periods=120, freq="MS")
    run(frame(months, DAYS), time_format=None, execution_mode=BATCH)
    assert len(windowad.kw["train_data"]) == 120
    gaps = months.delete([20, 40, 60, 80, 100])
    assert run(frame(gaps, DAYS), time_format=None, execution_mode=BATCH) == {"error": IRREGULAR}


def test_dates_without_times_under_the_default_format_name_that_format(windowad):
    out = run(frame(pd.date_range("2000-01-01", periods=120, freq="MS"), DAYS))
    assert out["error"].startswith("Provided time format '%Y-%m-%d %H:%M:%S' does not match the format of time "
                                   "column in data: '2000-01-01'.")
    assert windowad.calls == []


# The grid of a nearly regular series, from its first to its last time; the
# data lack three of its steps. Off the midnight-anchored grid first, then on it.
GRIDS = [
    ("hourly at :30", pd.date_range("2024-01-01 00:30", periods=120, freq="h")),
    ("daily at 12:00", pd.date_range("2024-01-01 12:00", periods=120, freq="D")),
    ("month starts at 12:00", pd.date_range("2000-01-01 12:00", periods=120, freq="MS")),
    ("month ends at 23:59", pd.date_range("2000-01-31 23:59", periods=120, freq="M")),
    ("business days at 09:00", pd.bdate_range("2024-01-01 09:00", periods=120)),
    ("hourly", pd.date_range("2024-01-01", periods=120, freq="h")),
    ("daily", pd.date_range("2024-01-01", periods=120, freq="D")),
    ("month starts", pd.date_range("2000-01-01", periods=120, freq="MS")),
]


@pytest.mark.parametrize("name, grid", GRIDS, ids=[g[0] for g in GRIDS])
def test_resampling_keeps_every_given_time_and_value_and_adds_only_the_missing_steps(windowad, name, grid):
    given = frame(grid.delete([5, 50, 90]), HOURS)
    out = run(given, time_format=HOURS, execution_mode=BATCH)
    assert "error" not in out, out
    train = windowad.kw["train_data"]
    assert list(train["Time"]) == list(grid)
    # Given rows as they were; each added row repeats the row before it.
    expected = given.assign(Time=pd.to_datetime(given["Time"])).set_index("Time").reindex(grid.rename("Time")).ffill()
    pd.testing.assert_frame_equal(train.set_index("Time"), expected, check_freq=False)
    assert [r["timestamp"] for r in out["result"]] == list(pd.Series(grid).astype(str))


def test_resampling_adds_whole_steps_after_the_row_before_a_gap_and_keeps_column_types(windowad):
    hours = list(pd.date_range("2024-01-01", periods=120, freq="h"))
    times = hours[:10] + [hours[10] + pd.Timedelta("20min")] + hours[11:60]  # a late reading: nothing missing
    times += [t + pd.Timedelta("30min") for t in hours[62:]]  # 3 h 30 min after 59:00, then at :30
    del times[90]
    f = frame(times, HOURS).assign(count=np.arange(len(times)), site=[f"s{i}" for i in range(len(times))])
    run(f, time_format=HOURS, execution_mode=BATCH)
    train = windowad.kw["train_data"]
    added = sorted(set(train["Time"]) - set(pd.DatetimeIndex(times)))
    assert added == [hours[60], hours[61], times[89] + pd.Timedelta("1h")]
    assert set(pd.DatetimeIndex(times)) <= set(train["Time"])
    assert train["count"].dtype == np.int64 and train["site"].dtype == object
    rows = train.set_index("Time")
    assert list(rows.loc[added, "site"]) == ["s59", "s59", "s89"]


OFFSETS = "%Y-%m-%d %H:%M:%S%z"
PT = types.AnomalyScoringPredictionType


# Hourly Berlin times across a change of daylight saving time, written with
# their UTC offsets (+0100 and +0200), in shuffled order.
@pytest.mark.parametrize("start", ["2024-03-30 00:00", "2024-10-26 00:00"], ids=["spring", "autumn"])
@pytest.mark.parametrize("fmt", [OFFSETS, None], ids=["given format", "inferred"])
def test_times_with_utc_offsets_are_one_instant_per_row_and_reported_as_given(windowad, start, fmt):
    times = pd.date_range(start, periods=120, freq="h", tz="Europe/Berlin")
    f = frame(times, OFFSETS).sample(frac=1, random_state=0)
    out = run(f, time_format=fmt, execution_mode=BATCH)
    assert "error" not in out, out
    assert list(windowad.kw["train_data"]["Time"]) == list(times.tz_convert("UTC"))
    assert [r["timestamp"] for r in out["result"]] == [str(t) for t in times]


def test_times_with_utc_offsets_are_resampled_as_instants(windowad):
    grid = pd.date_range("2024-10-26 00:00", periods=125, freq="h", tz="Europe/Berlin")
    given = grid.delete([10, 25, 26, 27, 60])  # 02:00+0200 to 02:00+0100 among them
    out = run(frame(given, OFFSETS), time_format=OFFSETS, execution_mode=BATCH)
    assert list(windowad.kw["train_data"]["Time"]) == list(grid.tz_convert("UTC"))
    stamps = [r["timestamp"] for r in out["result"]]
    assert [pd.Timestamp(s) for s in stamps] == list(grid)
    assert {str(t) for t in given} <= set(stamps)
    # Added rows take the offset of the row before them, as they take its values.
    assert stamps[24:29] == ["2024-10-27 00:00:00+02:00", "2024-10-27 01:00:00+02:00", "2024-10-27 02:00:00+02:00",
                             "2024-10-27 03:00:00+02:00", "2024-10-27 03:00:00+01:00"]


# Calendar series of Berlin wall times written with their UTC offsets: their
# steps are steps of the wall clock (a local midnight or month start lies at
# 23:00 or 22:00 UTC, and days are 23 or 25 hours long across a change), and
# they are taken as they are, or resampled on those steps. The rows left out
# are not next to a change of offset, so each added row's offset (that of
# the row before it) is its true one.
BERLIN = "Europe/Berlin"
WALL_CLOCK = [
    ("month starts", pd.date_range("2000-01-01", periods=120, freq="MS", tz=BERLIN), []),
    ("quarter starts", pd.date_range("1990-01-01", periods=120, freq="QS", tz=BERLIN), []),
    ("business days at 09:00", pd.bdate_range("2024-01-01 09:00", periods=120, tz=BERLIN), []),
    ("local midnights", pd.date_range("2024-03-01", periods=250, freq="D", tz=BERLIN), []),
    ("month starts, three missing", pd.date_range("2000-01-01", periods=120, freq="MS", tz=BERLIN), [5, 50, 90]),
    ("local midnights, days missing up to a change",
     pd.date_range("2024-03-01", periods=250, freq="D", tz=BERLIN), [28, 29, 30, 100]),
]


@pytest.mark.parametrize("name, grid, missing", WALL_CLOCK, ids=[w[0] for w in WALL_CLOCK])
def test_calendar_steps_of_times_with_utc_offsets_are_steps_of_the_wall_clock(windowad, name, grid, missing):
    out = run(frame(grid.delete(missing), OFFSETS), time_format=OFFSETS, execution_mode=BATCH)
    assert "error" not in out, out
    assert list(windowad.kw["train_data"]["Time"]) == list(grid.tz_convert("UTC"))
    assert [r["timestamp"] for r in out["result"]] == [str(t) for t in grid]


@pytest.mark.parametrize("algorithm, estimator", [("WINDOWAD", types.WindowADAlgorithmType.ISOLATION_FOREST),
                                                  ("RELATIONSHIPAD", types.RelationshipADAlgorithmType.GMM_L1),
                                                  ("PREDAD", None)])
def test_times_with_utc_offsets_run_to_the_end(algorithm, estimator):
    times = pd.date_range("2024-03-30 00:00", periods=120, freq="h", tz="Europe/Berlin")
    out = run(frame(times, OFFSETS), time_format=OFFSETS, execution_mode=BATCH, prediction_type=PT.BATCH,
              scoring_method=types.AnomalyScoringAlgorithmType.IID, anomaly_estimator=estimator,
              algorithm_type=types.AnomalyAlgorithmType[algorithm], total_execution_time=0.5, n_jobs=1)
    assert "error" not in out, out
    stamps = [r["timestamp"] for r in out["result"]]
    assert stamps == [str(t) for t in times[-len(stamps):]] and len(stamps) > 100
