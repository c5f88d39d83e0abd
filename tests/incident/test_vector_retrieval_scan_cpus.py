"""The window scan on several CPUs: its blocks go to joblib only when the
scan's work pays for the call (a call costs about 12 ms however small the
blocks), and a scan spread over CPUs gives the serial scan's distances bit for
bit."""
import os

import numpy as np
import pytest


@pytest.fixture
def cpus():
    """Runs the test's calls on one or two CPUs (the scan counts the CPUs the
    calling thread may use); the affinity is restored afterwards."""
    saved = os.sched_getaffinity(0)
    if len(saved) < 2:
        pytest.skip("needs two CPUs")
    two = sorted(saved)[:2]

    def use(k):
        os.sched_setaffinity(0, set(two[:k]))

    yield use
    os.sched_setaffinity(0, saved)


@pytest.fixture
def joblib_calls(vr, monkeypatch):
    """The n_jobs of every joblib call the scan makes."""
    calls = []
    real = vr.Parallel

    def counting(*args, **kwargs):
        calls.append(kwargs["n_jobs"])
        return real(*args, **kwargs)

    monkeypatch.setattr(vr, "Parallel", counting)
    return calls


def test_dispatch_only_where_the_work_pays_and_the_distances_stay(vr, cpus, joblib_calls):
    # 80 drops of 79 alerts, windows of 40 rows, four gammas: a costly row,
    # so the scan pays for joblib from some tens of thousands of rows on
    # (fewer on the portable path, whose rows cost more).
    rng = np.random.default_rng(8)
    alerts = rng.normal(size=(80, 32)) * 0.2
    queries = [np.delete(alerts, j, axis=0) for j in range(len(alerts))]
    E_all = rng.normal(size=(65_536, 32)) * 0.2
    alphas = [0.1, 0.2, 0.5, 1.0]

    def scan(n, k):
        cpus(k)
        joblib_calls.clear()
        last = np.arange(39, n)
        return vr._mmd_window_distances(queries, E_all[:n], last - 39, last, alphas), list(joblib_calls)

    # A small scan: 2,000 rows on two CPUs run on the calling thread.
    assert scan(2_000, 2)[1] == []
    # The fewest rows at which two CPUs dispatch (bisection on the decision).
    lo, hi = 2_000, len(E_all)
    assert scan(hi, 2)[1] == [2]
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if scan(mid, 2)[1] else (mid, hi)
    for n, dispatched in ((lo, []), (hi, [2])):
        serial, none = scan(n, 1)
        spread, calls = scan(n, 2)
        assert none == [] and calls == dispatched
        assert np.array_equal(spread, serial)
