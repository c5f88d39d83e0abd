"""Edge cases of the two searches: query windows, drops, hit lists, messages."""
import numpy as np
import pytest

import fakes

START, STEP = 1_000_000, 60


@pytest.fixture
def r(build):
    return build(300, alert_kw=dict(width=4))


def at(i):
    return START + i * STEP


@pytest.mark.parametrize("length, expected", [(2 * STEP, None), (3 * STEP, 4)])
def test_drop_each_needs_four_alerts(r, capsys, length, expected):
    res = r.search_drop_each(at(200), length)
    if expected is None:
        assert res == {}
        assert capsys.readouterr().out == "WARN: Insufficient number of alerts found within the requested window (2)\n"
    else:
        assert res["all_window_alerts"] == [f"a{i:05d}" for i in range(197, 201)]
        for j in range(4):
            rec = res[f"dropped_alert_{j}"]
            assert rec["id"] == f"a{197 + j:05d}" and rec["query_embedding"].shape == (3, 4)
            assert len(rec["scores"]) > 250


def test_search_window_sizes_and_drop(r, capsys):
    assert r.search(at(200), 1 * STEP, None) == ([], {})
    assert capsys.readouterr().out == "WARN: Insufficient number of alerts found within the requested window (1)\n"
    assert r.search(at(200), 2 * STEP, 0) == ([], {})
    ranked, info = r.search(at(200), 3 * STEP, 0)
    assert info == {"all_window_alerts": [f"a{i:05d}" for i in range(197, 201)], "dropped_alert": "a00197"}
    with pytest.raises(ValueError, match="not in list"):
        r.search(at(200), 3 * STEP, 4)
    top, _ = r.search(at(200), 3 * STEP, None, topk=5)
    assert top == r.search(at(200), 3 * STEP, None)[0][:5]
    assert r.search(at(200), 3 * STEP, None, topk=-1)[0] == r.search(at(200), 3 * STEP, None)[0]


@pytest.mark.parametrize("hits", [[], ["zzz"], set()])
def test_hit_list_bail_out(r, capsys, hits):
    res = r.search_drop_each(at(200), 5 * STEP, alert_hit_list=hits)
    assert list(res) == ["all_window_alerts"]
    assert capsys.readouterr().out == "WARNING: none of the window alerts are hits...BAILING OUT as per option.\n"
    ranked, info = r.search(at(200), 5 * STEP, None, alert_hit_list=hits)
    assert ranked == [] and list(info) == ["all_window_alerts"]


def test_drops_that_fail_to_encode(r, capsys, monkeypatch):
    enc = r._encoding_func

    def flaky(alerts):
        if alerts[0]["id"] != "a00196":         # only the drop of the first alert keeps it
            raise ValueError("cannot encode")
        return enc(alerts)
    monkeypatch.setattr(r, "_encoding_func", flaky)
    res = r.search_drop_each(at(200), 4 * STEP)
    out = capsys.readouterr().out
    assert out.count("cannot encode\nERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.") == 1
    assert len(res["dropped_alert_1"]["scores"]) > 0 and res["dropped_alert_0"]["scores"] == []
    assert [res[f"dropped_alert_{j}"]["query_embedding"] is None for j in range(5)] == [True] + [False] * 4

    monkeypatch.setattr(r, "_encoding_func", lambda alerts: (np.zeros((1, 4)), None, None))
    assert r.search_drop_each(at(200), 4 * STEP) == {}
    assert capsys.readouterr().out.endswith("WARN: No queries found for this task - nothing to do!\n")


def test_width_and_routine_checks(r, monkeypatch, vr):
    monkeypatch.setattr(r, "_encoding_func", lambda alerts: (np.zeros((len(alerts), 3)), None, None))
    with pytest.raises(RuntimeError, match=r"^ERROR: Query vs. DB encoding dimensions \(3 vs. 4\) differ! "
                                            r"\(wrong cache\?\)$"):
        r.search_drop_each(at(200), 4 * STEP)
    with pytest.raises(ValueError, match="same number of features"):
        r.search(at(200), 4 * STEP, None)
    monkeypatch.undo()
    r.mmd_distance_routine = lambda x, y, alphas: None
    with pytest.raises(RuntimeError, match=r"^ERROR: Unknown mmd_distance_routine$"):
        r.search_drop_each(at(200), 4 * STEP)
    with pytest.raises(RuntimeError, match=r"^ERROR: unknown mmd routine$"):
        r.search(at(200), 4 * STEP, None)


def test_single_alert_pool_is_no_window(r, capsys):
    r.alerts_for_query = r.alerts_for_query[:1]
    r.sorted_query_alert_times = r.sorted_query_alert_times[:1]
    assert r.search_drop_each(at(0), 600) == {}
    assert r.search(at(0), 600, None) == ([], {})
    assert "you got a problem" not in capsys.readouterr().out


def test_window_length_adaptation(build):
    # Alerts every 100 s; a wanted length of 250 s ending at the last alert finds 2700..3000 (span 300).
    r = build(30, alert_kw=dict(start=100, step=100), win_len_tol=0.1)
    assert r.search_drop_each(3000, 250) == {}                      # 1.2 x the length: refused
    res = r.search_drop_each(3000, 250, adapt_window_len=False)     # no test on the query window
    assert res["all_window_alerts"] == ["a00026", "a00027", "a00028", "a00029"]
    assert len(res["dropped_alert_0"]["scores"]) == 0               # database windows keep the tolerance
    assert len(r.search_drop_each(3000, 280)["dropped_alert_0"]["scores"]) > 0
    ranked, info = r.search(3000, 250, None, adapt_window_len=False)   # search: the other way round
    assert ranked == [] and info == {}
    assert r.search(3000, 250, None)[1]["all_window_alerts"][-1] == "a00029"


def test_verbose_messages(build, capsys):
    r = build(300, verbose=True)
    capsys.readouterr()
    res = r.search_drop_each(at(200), 3 * STEP, subsample_search=2)
    out = capsys.readouterr().out.split("\n")
    assert out[:4] == [
        "INFO: Adjusting window_len to 180.0 (0.05 hrs), to match query length found, per user option.",
        "WARN: running search with subsampling factor 2", "INFO: Generating embedded queries for all drops...",
        "INFO: removing alert 1 (index 197) of total 4 from query"]
    assert out[4] == "INFO: Query created with size (3, 4)"
    i = out.index("INFO: Searching")
    assert out[i + 1] == "DEBUG: Searching partition {'__ALL__': None} ..."
    assert out[i + 2] == "".join(f"\r{p}%" for p in range(0, 100, 10))
    assert out[i + 3:] == ["INFO: Done.", ""]
    assert len(res["dropped_alert_0"]["scores"]) > 100


def test_tolerance_message_once_per_search(build, capsys):
    # Irregular database times: some windows fail the tolerance.
    r = build(300, verbose=True, alert_kw=dict(jitter=400, step=60))
    capsys.readouterr()
    for _ in range(2):
        r.search_drop_each(at(200), 4 * STEP, adapt_window_len=False)
        assert capsys.readouterr().out.count("INFO: failed to find window within tolerance of 30.0% ending at ") == 1


def test_subsample_zero(r):
    with pytest.raises(ZeroDivisionError):
        r.search_drop_each(at(200), 4 * STEP, subsample_search=0)


def test_overlap_and_zero_time_skips(build, vr, tmp_path):
    """Windows touching the query window are never scored; a zero time is skipped."""
    r = build(300)
    res = r.search_drop_each(at(200), 10 * STEP)
    ts, te = at(190), at(200)
    for j in range(11):
        for d, key, t1, t2 in res[f"dropped_alert_{j}"]["scores"]:
            assert not (ts <= t2 <= te) and not (ts <= t2 - 10 * STEP <= te)
    alerts = fakes.make_alerts(40)
    alerts[10]["updateTime"]["epoch_time"] = 0
    r = vr.VectorRetrieval(fakes.CONFIG, fakes.write_alerts(tmp_path / "z.json", alerts), verbose=False)
    res = r.search_drop_each(at(39), 4 * STEP)
    assert all(t2 != 0 for _, _, _, t2 in res["dropped_alert_0"]["scores"])


def test_ties_keep_order_of_finding_and_nan_goes_last(vr, tmp_path):
    alerts = fakes.make_alerts(120, datacenters=("dc01", "dc02"))
    for a in alerts:
        a["vec"] = [1.0, 0.0, 0.0, 0.0]              # every window alike: all distances tie
    alerts[30]["vec"] = [float("nan")] * 4            # a dc01 alert: the windows holding it score NaN
    r = vr.VectorRetrieval(fakes.CONFIG, fakes.write_alerts(tmp_path / "t.json", alerts), verbose=False,
                           staggered_filters="datacenter:dc02,datacenter:dc01")
    res = r.search_drop_each(at(110), 8 * STEP)
    scores = res["dropped_alert_0"]["scores"]
    finite = [m for m in scores if not np.isnan(m[0])]
    nan = [m for m in scores if np.isnan(m[0])]
    assert finite and nan and scores == finite + nan
    assert len({m[0] for m in finite}) == 1
    keys = [m[1] for m in finite]
    assert keys == sorted(keys, key=["{'datacenter': 'dc02'}", "{'datacenter': 'dc01'}"].index)
    for key in set(keys):
        starts = [m[2] for m in finite if m[1] == key]
        assert starts == sorted(starts)
