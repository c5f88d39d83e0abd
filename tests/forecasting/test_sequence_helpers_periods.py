"""Non-zero positions, zero-crossing and spectral period estimates."""
import math
import warnings

import numpy as np
import pytest
from scipy import signal

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


def test_find():
    np.testing.assert_array_equal(sh.find([0, 3, 0, 5]), [1, 3])
    np.testing.assert_array_equal(sh.find(np.array([[0, 2], [3, 0]])), [1, 2])
    empty = sh.find([0, 0])
    assert empty.shape == (0,) and empty.dtype == np.intp


@pytest.mark.parametrize("sig, expected", [
    ([-1, 1, -1, 1, -1, 1], 2.0),
    ([-1, -1, 1, 1] * 3, 4.0),
    ([-3, 1, 2, -1, 1, 0], 2.75),
    ([-1, 0, 1, -1, 0, 1], 3.0),
])
def test_zero_crossing_worked_values(sig, expected):
    r = sh.freq_zero_crossing(np.array(sig, dtype=float))
    assert isinstance(r, np.float64) and r == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("sig", [[-2, -1, 1, 2], [3, 3, 3], [1.0, np.nan, -1.0, 2.0], []])
def test_zero_crossing_nan_without_error(sig):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert math.isnan(sh.freq_zero_crossing(np.array(sig, dtype=float)))


def test_zero_crossing_matches_definition_on_noise():
    sig = np.random.default_rng(0).normal(size=500).cumsum()
    c = sig - sig.mean()
    k = np.nonzero((c[1:] >= 0) & (c[:-1] < 0))[0]
    crossings = k - c[k] / (c[k + 1] - c[k])
    assert sh.freq_zero_crossing(sig) == pytest.approx(np.mean(np.diff(crossings)), rel=1e-12)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_spectrum_worked_values():
    assert sh.frequency_spectrum(np.array([0, 0, 0, 4.0]), 1) == pytest.approx(2.0)
    assert sh.frequency_spectrum(np.array([0, 0, 0, 4.0]), 2) == pytest.approx(1.0)
    assert sh.frequency_spectrum(np.array([5.0]), 1) is None
    assert sh.frequency_spectrum(np.array([]), 1) is None


def test_spectrum_period_of_a_sine_and_zero_bin_fallback(monkeypatch):
    t = np.arange(240)
    sig = 3 * np.sin(2 * np.pi * t / 24) + 2 * np.sin(2 * np.pi * t / 8)
    assert sh.frequency_spectrum(sig, 1) == pytest.approx(8.0)
    assert sh.frequency_spectrum(sig, 24) == pytest.approx(8.0 / 24)

    # When the zero-frequency bin is the second strongest, its neighbour's
    # frequency stands in: the result is N / fs, not infinite.
    def fake(c, fs, window, scaling):
        return np.arange(5) * fs / 8.0, np.array([2.0, 9.0, 0.1, 0.2, 0.3])
    monkeypatch.setattr(sh.signal, "periodogram", fake)
    assert sh.frequency_spectrum(np.zeros(8), 2) == pytest.approx(8 / 2)


def test_spectrum_uses_hann_spectrum_periodogram(monkeypatch):
    seen = {}
    real = signal.periodogram

    def spy(c, **kw):
        seen.update(kw)
        seen["mean"] = float(np.mean(c))
        return real(c, **kw)
    monkeypatch.setattr(sh.signal, "periodogram", spy)
    sh.frequency_spectrum(np.arange(10.0) + 5, 3)
    assert seen["fs"] == 3 and seen["window"] == "hann" and seen["scaling"] == "spectrum"
    assert seen["mean"] == pytest.approx(0.0, abs=1e-12)
