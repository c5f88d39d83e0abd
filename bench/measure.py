"""Shared measuring helpers of the benchmarks.

- `best_of(fn, repeats)`: the minimum wall time of several calls and the last
  result.
- `best_of_both(ours, other, repeats)`: the minimum wall times of two calls
  timed in turns.
- `one_cpu()`: a context in which both sides run on one thread: the calling
  thread is pinned to one CPU (the idlest one at that moment) (the compiled kernels size their threads by the
  CPUs the caller may run on, and threads they start inherit the pin) and
  every BLAS / OpenMP pool threadpoolctl knows is limited to one thread.
- `modes()`: ("one thread", one_cpu()) then ("all N CPUs", no limit).
- `pin_one_cpu()`: pins the whole process to one CPU (the idlest one), for
  good: for a child process that measures the one-thread case.
- `idlest_cpus(k)`: the k CPUs of the process's mask that were idle longest
  over a short look, for a script that compares one CPU with a few.
- `run_per_mode(script, **env)`: runs `python script LABEL` in a fresh process
  per mode, "one thread" (BLAS / OpenMP pools limited to one thread through
  their environment variables) then "all N CPUs".
- `same(name, ours, other, ...)`: asserts equal results before anything is timed.
- `Table`: prints one line per measurement with both times and the ratio
  other / ours (above 1.0 the project is faster).
"""
import contextlib
import os
import subprocess
import sys
import time

# numpy and threadpoolctl are imported where they are used, so that a script
# can pin itself before they start their thread pools.


def best_of(fn, repeats=5):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def best_of_both(ours, other, repeats=5):
    """The minimum wall times of two calls measured in turns (ours, other,
    ours, ...), so that a busy spell of a shared machine falls on both sides
    alike; returns (ours time, other time)."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for i, fn in enumerate((ours, other)):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best[0], best[1]


def _idlest_cpu(allowed, wait=0.2):
    """The allowed CPU that was idle longest over a short look at /proc/stat
    (on a shared machine a fixed CPU may be busy with other work)."""
    return idlest_cpus(1, allowed, wait)[0]


def idlest_cpus(k, allowed=None, wait=0.2):
    """The k allowed CPUs (all of them when fewer) that were idle longest over
    a short look at /proc/stat, idlest first."""
    allowed = sorted(os.sched_getaffinity(0) if allowed is None else allowed)

    def idle():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    out[int(name[3:])] = int(fields[3]) + int(fields[4])
        return out
    try:
        before = idle()
        time.sleep(wait)
        after = idle()
        return sorted(allowed, key=lambda c: before.get(c, 0) - after.get(c, 0))[:k]
    except (OSError, ValueError, IndexError):
        return allowed[:k]


def pin_one_cpu():
    os.sched_setaffinity(0, {_idlest_cpu(os.sched_getaffinity(0))})


@contextlib.contextmanager
def one_cpu():
    from threadpoolctl import threadpool_limits

    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {_idlest_cpu(saved)})
    try:
        with threadpool_limits(1):
            yield
    finally:
        os.sched_setaffinity(0, saved)


def modes():
    """Yields (label, context) for one thread on both sides, then all CPUs."""
    yield "one thread", one_cpu()
    yield f"all {len(os.sched_getaffinity(0))} CPUs", contextlib.nullcontext()


def run_per_mode(script, **env):
    """Runs `python script "one thread"` and `python script "all N CPUs"`,
    each in a fresh process, with `env` added to the environment of both."""
    both = dict(os.environ, **env)
    one = dict(both, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    subprocess.run([sys.executable, script, "one thread"], env=one, check=True)
    subprocess.run([sys.executable, script, f"all {len(os.sched_getaffinity(0))} CPUs"], env=both, check=True)


def same(name, ours, other, rtol=0.0, atol=0.0, ulp=None, scale=None):
    """Asserts that both sides computed the same values (to rtol/atol, or
    within `ulp` units in the last place of the other side's values; where
    the last operation adds terms up to `scale` in size, a unit in the last
    place of that scale, which is all the rounding of the terms allows)."""
    import numpy as np

    a = np.asarray(ours, dtype=float)
    b = np.asarray(other, dtype=float)
    assert a.shape == b.shape, f"{name}: shapes {a.shape} and {b.shape}"
    if ulp is not None:
        finite = np.isfinite(b)
        assert np.array_equal(np.isfinite(a), finite), f"{name}: non-finite values differ"
        size = np.abs(b) if scale is None else np.maximum(np.abs(b), np.broadcast_to(np.abs(scale), b.shape))
        gap = np.abs(a[finite] - b[finite]) / np.spacing(size[finite])
        worst = float(gap.max()) if gap.size else 0.0
        assert worst <= ulp, f"{name}: {worst:.1f} ulp apart (allowed {ulp})"
        return worst
    np.testing.assert_allclose(a, b, rtol=rtol, atol=atol, err_msg=name)
    return float(np.max(np.abs(a - b))) if a.size else 0.0


class Table:
    """Lines of `work  mode  ours  other  ratio`, ratio = other / ours."""

    def __init__(self, other="numpy", unit="ms", scale=1e3, width=44):
        self.unit, self.scale, self.width = unit, scale, width
        print(f"{'work':<{width}} {'threads':<12} {'ours ' + unit:>11} {other + ' ' + unit:>16} {'ratio':>7}")

    def row(self, work, mode, ours, other, note=""):
        ratio = other / ours if ours > 0 else float("inf")
        print(f"{work:<{self.width}} {mode:<12} {ours * self.scale:>11.3f} {other * self.scale:>16.3f} "
              f"{ratio:>7.2f}{'  ' + note if note else ''}", flush=True)
        return ratio
