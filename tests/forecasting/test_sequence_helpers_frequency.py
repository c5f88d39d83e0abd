"""Sampling frequency detection and seasonal periods."""
import datetime

import numpy as np
import pandas as pd
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


@pytest.mark.parametrize("freq, n, alias, periods", [
    ("H", 400, "H", [168, 24, 1]),
    ("H", 2 * 8766, "H", [8766, 730, 168, 24, 1]),
    ("H", 40, "H", [1]),
    ("T", 3000, "T", [1440, 60, 1]),
    ("T", 100, "T", [1]),
    ("S", 100, "S", []),
    ("S", 120, "S", [60]),
    ("S", 7200, "S", [3600, 60]),
    ("D", 100, "D", [30, 7, 1]),
    ("D", 10, "D", [1]),
    ("D", 14, "D", [7, 1]),
    ("D", 730, "D", [365, 30, 7, 1]),
    ("W", 100, "W-SUN", [4, 1]),
    ("W", 108, "W-SUN", [54, 4, 1]),
    ("Q", 15, "Q-DEC", []),
    ("Q", 16, "Q-DEC", [4, 1]),
    ("MS", 59, "MS", []),
    ("MS", 60, "MS", [12, 1]),
    ("M", 60, "M", [12, 1]),
    ("A", 30, "A-DEC", [1]),
    ("B", 30, "B", [1]),
    ("L", 30, "L", [1]),
])
def test_alias_and_periods_of_regular_stamps(freq, n, alias, periods):
    stamps = pd.date_range("2021-03-01", periods=n, freq=freq)
    assert sh.get_frequency(stamps) == alias
    assert sh.recommend_seasonal_period(stamps) == periods


@pytest.mark.parametrize("make", [
    lambda idx: list(idx.to_pydatetime()),
    lambda idx: idx.values,  # datetime64
    lambda idx: idx.strftime("%Y-%m-%d %H:%M:%S").tolist(),
    lambda idx: pd.Series(idx),
    lambda idx: np.array(idx.to_pydatetime(), dtype=object),
])
def test_stamp_kinds_hourly_minutely_per_second(make):
    for freq, alias in (("H", "H"), ("T", "T"), ("S", "S")):
        idx = pd.date_range("2022-01-01", periods=50, freq=freq)
        assert sh.get_frequency(make(idx)) == alias


def test_dates_and_only_first_ten_stamps_count():
    days = [datetime.date(2020, 1, 1) + datetime.timedelta(days=i) for i in range(20)]
    assert sh.get_frequency(days) == "D"
    irregular = list(pd.date_range("2020", periods=10, freq="H")) + [pd.Timestamp("2030-01-01")] * 5
    assert sh.get_frequency(irregular) == "H"


@pytest.mark.parametrize("values, alias", [
    (np.arange(0, 3, 0.25), "Q"),
    (np.array([0.0, 0.0, 1 / 12.5, 1.0]), "M"),   # count 12.5 goes to 12
    (np.array([0.0, 0.0, 0.4, 1.0]), "A"),        # count 2.5 goes to 2
    (np.array([0.0, 0.0, 1 / 52, 1.0]), "W"),
    (np.array([0.0, 0.0, 1 / 7, 1.0]), "W"),
    (np.array([0.0, 0.0, 1 / 365, 1.0]), "D"),
    (np.array([0.0, 1.0, 1.0, 1.0]), "A"),        # step 0
    (np.array([0.0, 1.0, 0.5, 1.0]), "A"),        # negative step
    (np.array([5, 3, 3, 3], dtype=np.int64), "A"),
])
def test_numeric_fallback(values, alias):
    assert sh.get_frequency(values) == alias


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_last_resort_and_errors():
    assert sh.get_frequency(["a", "b", "c"]) == "A"
    assert sh.recommend_seasonal_period(["a", "b", "c"]) == [1]
    assert sh.get_frequency([0.0, 0.25, 0.5]) == "A"  # plain floats do not qualify
    with pytest.raises(IndexError):
        sh.get_frequency([])
    with pytest.raises(IndexError):
        sh.recommend_seasonal_period([pd.Timestamp("2020")])
    with pytest.raises(IndexError):
        sh.get_frequency(np.array([1.0, 2.0]))
    with pytest.raises(KeyError):
        sh.get_frequency(pd.Series([1.0]))


@pytest.mark.parametrize("alias, n, expected", [
    ("h", 400, [1]),
    ("MS", 59, []),
    ("W-MON", 108, [54, 4, 1]),
    ("QS-OCT", 16, [4, 1]),
    ("AS-JAN", 50, [1]),
    ("N", 50, [1]),
])
def test_periods_by_first_letter_of_alias(monkeypatch, alias, n, expected):
    monkeypatch.setattr(sh, "get_frequency", lambda ts: alias)
    assert sh.recommend_seasonal_period(list(range(n))) == expected
