"""Series diagnostics under input that overflowed, lost values or ran without interruption."""
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from velmar_ts_libs.deps.zorvik.utils import sequence_helpers as sh

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("step_ahead", [2**63 - 1, -(2**63), 10**6, -(10**6)])
def test_shifts_beyond_the_series_give_an_empty_lag_table(step_ahead):
    x = np.sin(np.arange(200.0))
    row = sh.lookback_feature_importance(x, 5, step_ahead)
    assert np.isnan(row[:3]).all() and row[3:] == [step_ahead, 5]


@pytest.mark.parametrize("step_ahead", [2**63, -(2**63) - 1])
def test_shifts_beyond_64_bits_are_overflow_errors(step_ahead):
    with pytest.raises(OverflowError):
        sh.lookback_feature_importance(np.sin(np.arange(50.0)), 5, step_ahead)


KERNEL_CHECK = r"""
#include "kernels/sequence_kernels.hpp"
#include <climits>
#include <cstdio>
int main() {
    double x[64];
    for (int i = 0; i < 64; ++i) x[i] = i;
    const long shifts[] = {LONG_MAX, LONG_MIN, LONG_MAX - 3, LONG_MIN + 3, 1, -1};
    std::size_t total = 0;
    for (long s : shifts) total += vk::complete_lag_rows(x, 64, 5, s).size();
    std::printf("%zu\n", total);
    return 0;
}
"""


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_lag_rows_kernel_has_no_signed_overflow(tmp_path):
    """The kernel under UBSan, trapping on signed overflow (what the shift t + step_ahead used to do)."""
    src = tmp_path / "check.cpp"
    src.write_text(KERNEL_CHECK)
    exe = tmp_path / "check"
    build = subprocess.run(
        ["g++", "-std=c++17", "-O1", "-fsanitize=signed-integer-overflow", "-fno-sanitize-recover=all",
         "-I", str(ROOT / "cpp"), str(src), str(ROOT / "cpp/kernels/sequence_kernels.cpp"), "-o", str(exe)],
        capture_output=True, text=True)
    if build.returncode != 0 and "sanitize" in build.stderr:
        pytest.skip("no UBSan runtime: " + build.stderr[-300:])
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # Rows 4..63 have a full window of 5: a shift of +1 keeps 59 of them, -1 all 60; far shifts none.
    assert run.stdout.split() == ["119"]


@pytest.mark.parametrize("series", [np.arange(10.0) + 1j, [1.0, 2.0, 3 + 0j, 4.0, 5.0, 6.0, 7.0]])
def test_complex_series_are_refused_by_the_importance_ranking(series):
    with pytest.raises(TypeError, match="complex values"):
        sh.lookback_feature_importance(series, 2, 1)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_long_seasonality_test_stops_soon_after_an_interrupt():
    x = np.random.default_rng(0).standard_normal(400_000)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    start = time.perf_counter()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            sh.seasonality_test(x, 10**9)
        except KeyboardInterrupt:
            pass
        elapsed = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Either finished quickly, or interrupted within a second of the signal.
    assert elapsed < 1.5


def test_seasonality_results_are_unchanged_by_the_interrupt_checks():
    x = np.sin(2 * np.pi * np.arange(3000) / 12) + 0.1 * np.random.default_rng(1).standard_normal(3000)
    for ppy in (1, 2, 12, 13, 500, 2999, 3000, 10**6):
        c = x - x.mean()
        den = c @ c
        r = [c[k:] @ c[: len(c) - k] / den for k in range(1, min(max(ppy - 1, 1), len(c) - 1) + 1)]
        s = r[0] + sum(v * v for v in r[1 : ppy - 1])
        seasonal = c[ppy:] @ c[: len(c) - ppy] / den if ppy < len(c) else 0.0
        assert sh.seasonality_test(x, ppy) == (abs(seasonal) > 1.645 * np.sqrt((1 + 2 * s) / len(c)))
