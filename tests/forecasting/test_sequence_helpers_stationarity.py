"""Stationarity tests, differencing utilities and the number of differences."""
import numpy as np
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


@pytest.fixture
def pvalue(monkeypatch):
    """Makes both statsmodels tests report a chosen p-value and records their calls."""
    calls = []

    def set_p(p):
        def fake_kpss(series, **kw):
            calls.append(("kpss", kw))
            return (0.1, p, 3, {})

        def fake_adf(series, **kw):
            calls.append(("adf", kw))
            return (0.1, p, 3, 100, {}, 1.0)

        monkeypatch.setattr(sh, "kpss", fake_kpss)
        monkeypatch.setattr(sh, "adfuller", fake_adf)
        return calls
    return set_p


@pytest.mark.parametrize("test, p, alpha, expected", [
    ("kpss", 0.01, 0.05, True),
    ("kpss", 0.05, 0.05, False),
    ("kpss", 0.1, 0.05, False),
    ("adf", 0.5, 0.05, False),
    ("adf", 0.95, 0.05, False),
    ("adf", 0.96, 0.05, True),
    ("adf", 0.01, 0.05, False),
])
def test_wrappers_answer_true_when_differencing_is_needed(pvalue, test, p, alpha, expected):
    calls = pvalue(p)
    fn = sh.kpss_stationarity_test if test == "kpss" else sh.adf_stationarity_test
    assert bool(fn(np.arange(10.0), alpha)) is expected
    assert calls == [("kpss", {"regression": "c"})] if test == "kpss" else [("adf", {"autolag": "AIC"})]


def test_kpss_result_of_other_length_is_a_value_error(monkeypatch):
    monkeypatch.setattr(sh, "kpss", lambda series, **kw: (0.1, 0.2, 3))
    with pytest.raises(ValueError):
        sh.kpss_stationarity_test([1.0, 2.0], 0.05)


@pytest.mark.parametrize("name, expected", [("kpss", "kpss"), ("adf", "adf"), ("KPSS", None), ("pp", None),
                                            (None, None)])
def test_stationarity_test_dispatch(pvalue, name, expected):
    calls = pvalue(0.99)  # kpss: stationary, adf: not stationary
    result = sh.stationarity_test(np.arange(10.0), 0.05, name)
    assert [c[0] for c in calls] == ([expected] if expected else [])
    assert bool(result) is (expected == "adf")


@pytest.mark.filterwarnings("ignore::statsmodels.tools.sm_exceptions.InterpolationWarning")
def test_real_tests_on_noise_and_random_walk():
    rng = np.random.default_rng(0)
    noise = rng.normal(size=300)
    walk = np.cumsum(rng.normal(size=300))
    assert not sh.kpss_stationarity_test(noise, 0.05)
    assert sh.kpss_stationarity_test(walk, 0.05)
    assert not sh.adf_stationarity_test(noise, 0.05)
    assert sh.recommend_ndiffs(noise) == 0
    assert sh.recommend_ndiffs(walk) == 1


def test_is_constant_and_diff():
    assert sh.is_constant([2.0, 2.0, 2.0]) and isinstance(sh.is_constant([1]), np.bool_)
    assert not sh.is_constant([1.0, 2.0])
    assert not sh.is_constant([np.nan, np.nan])
    np.testing.assert_array_equal(sh.diff([1, 4, 9, 16]), [3, 5, 7])
    np.testing.assert_array_equal(sh.diff(np.array([[1], [4], [9], [16]])), [3, 5, 7])
    assert sh.diff([5]).shape == (0,)
    assert np.isnan(sh.diff([1.0, np.nan, 3.0])).all()
    with pytest.raises(IndexError):
        sh.is_constant([])
    with pytest.raises(ValueError):
        sh.diff(np.ones((3, 2)))


def test_recommend_ndiffs_constant_and_trend_paths(monkeypatch):
    tested = []

    def always_nonstationary(series, alpha, test_name="kpss"):
        tested.append(np.asarray(series).copy())
        return True

    monkeypatch.setattr(sh, "stationarity_test", always_nonstationary)
    assert sh.recommend_ndiffs([4.0] * 5) == 0 and tested == []
    # A linear trend is constant after one difference: only the first test runs.
    assert sh.recommend_ndiffs(np.arange(20.0)) == 1 and len(tested) == 1


@pytest.mark.parametrize("max_d, expected, tests", [(2, 2, 3), (5, 5, 6), (0, 0, 1), (-1, 0, 1)])
def test_recommend_ndiffs_stops_at_max_d(monkeypatch, max_d, expected, tests):
    calls = []
    monkeypatch.setattr(sh, "stationarity_test", lambda s, a, t: calls.append(t) or True)
    x = np.random.default_rng(1).normal(size=50).cumsum() ** 3
    assert sh.recommend_ndiffs(x, 0.05, "adf", max_d) == expected
    assert calls == ["adf"] * tests


def test_recommend_ndiffs_with_unknown_test_name_is_zero():
    assert sh.recommend_ndiffs(np.cumsum(np.ones(30)) ** 2, test_name="nope") == 0
