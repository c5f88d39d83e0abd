"""The compiled searches against the per-window reference: same windows, same
order, distances equal within 1e-9 relative."""
import numpy as np
import pytest

import reference

START, STEP = 1_000_000, 60


def assert_same_matches(got, want):
    assert len(got) == len(want)
    assert [m[1:] for m in got] == [m[1:] for m in want]
    np.testing.assert_allclose([m[0] for m in got], [m[0] for m in want], rtol=1e-9, atol=0)


@pytest.mark.parametrize("case", [
    dict(n=400, width=5, dcs=("dc01",), filters=None, subsample=1, alphas=[0.1, 0.5], jitter=0),
    dict(n=600, width=3, dcs=("dc01", "dc02", "dc03"), filters="datacenter:dc01,datacenter:dc03", subsample=1,
         alphas=[0.3], jitter=50),
    dict(n=900, width=16, dcs=("dc01", "dc02"), filters="datacenter:dc02,datacenter:dc01", subsample=3,
         alphas=[0.05, 0.2, 1.0], jitter=90),
    dict(n=300, width=2, dcs=("dc01",), filters=None, subsample=1, alphas=[2.0], jitter=59),
])
def test_drop_each_matches_reference(build, case):
    r = build(case["n"], alert_kw=dict(width=case["width"], datacenters=case["dcs"], jitter=case["jitter"], seed=3),
              staggered_filters=case["filters"], mmd_alphas=case["alphas"])
    toi = START + int(case["n"] * 0.6) * STEP
    got = r.search_drop_each(toi, 20 * STEP, subsample_search=case["subsample"])
    want = reference.drop_each(r, toi, 20 * STEP, subsample=case["subsample"])
    assert len(got["all_window_alerts"]) == len(want) >= 4
    for j, ranked in want.items():
        assert_same_matches(got[f"dropped_alert_{j}"]["scores"], ranked)
        assert len(ranked) > 10


def test_drop_each_joblib_blocks_equal_one_call(build):
    """Blocks of windows on joblib workers (threads, or the caller's backend) give
    the result of one compiled call on one CPU."""
    import os
    import joblib
    r = build(3000, alert_kw=dict(width=32, jitter=30))
    toi = START + 2000 * STEP
    many = r.search_drop_each(toi, 40 * STEP)
    with joblib.parallel_backend("sequential"):
        sequential = r.search_drop_each(toi, 40 * STEP)
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        one = r.search_drop_each(toi, 40 * STEP)
    finally:
        os.sched_setaffinity(0, cpus)
    for j in range(len(many["all_window_alerts"])):
        assert many[f"dropped_alert_{j}"]["scores"] == sequential[f"dropped_alert_{j}"]["scores"]
        assert_same_matches(many[f"dropped_alert_{j}"]["scores"], one[f"dropped_alert_{j}"]["scores"])


def test_search_matches_reference_with_and_without_drop(build):
    r = build(500, alert_kw=dict(width=6, datacenters=("dc01", "dc02"), jitter=40),
              staggered_filters="datacenter:dc01,datacenter:dc02")
    toi = START + 300 * STEP
    for drop in (None, 0, 5):
        ranked, info = r.search(toi, 15 * STEP, drop)
        times = r.sorted_query_alert_times
        tsi, tei = reference.locate(np.asarray(times, float), toi, 15 * STEP, None)
        keep = [i for i in range(tsi, tei + 1) if drop is None or i != tsi + drop]
        q = r._encoding_func([r.alerts_for_query[i] for i in keep])[0]
        want = sorted(reference.scan(r, [q], times[tei] - times[tsi], times[tsi], times[tei], 1)[0],
                      key=lambda m: m[0])
        assert_same_matches(ranked, want)
        assert info["dropped_alert"] == (None if drop is None else info["all_window_alerts"][drop])


def test_drop_each_on_a_repeating_history_keeps_ties_in_scan_order(vr, tmp_path, kernel_path):
    """A history that repeats every 5 alerts: equal windows tie exactly, so every
    drop ranks them as the reference does (scan order among equals), on every
    kernel path."""
    import fakes
    alerts = fakes.make_alerts(400, width=6, seed=5)
    rng = np.random.default_rng(5)
    pattern = rng.normal(size=(5, 6))
    for i, a in enumerate(alerts):
        a["vec"] = [float(v) for v in pattern[i % 5]]
    for a in alerts[300:312]:                                   # the query window: alerts of its own
        a["vec"] = [float(v) for v in rng.normal(size=6)]
    r = vr.VectorRetrieval(dict(fakes.CONFIG), fakes.write_alerts(tmp_path / "rep.json", alerts), verbose=False)
    toi = START + 311 * STEP
    got = r.search_drop_each(toi, 11 * STEP)
    want = reference.drop_each(r, toi, 11 * STEP)
    assert len(want) == 12
    for j, ranked in want.items():
        scores = got[f"dropped_alert_{j}"]["scores"]
        assert_same_matches(scores, ranked)
        assert len({m[0] for m in scores}) < len(scores) // 4      # mostly ties
