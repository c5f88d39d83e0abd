"""Construction: import effects, configuration binding, operating modes,
alert checks, the query pool."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import fakes


def run_import(tmp_path, before, after):
    code = textwrap.dedent(f"""
        import sys, warnings
        sys.path.insert(0, {fakes.__file__.rsplit('/', 1)[0]!r})
        import fakes
        fakes.install_fake_modules()
        {before}
        try:
            import {fakes.PIPELINE}.vector_retrieval as vr
        except RuntimeError as e:
            print(repr(str(e).splitlines()[0]), type(e.__context__).__name__, len(str(e).splitlines()))
        else:
            {after}
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          cwd=tmp_path).stdout.strip()


def test_import_effects(tmp_path, vr):
    out = run_import(tmp_path, "", "print(sys.path[-1], ('ignore', None, Warning, None, 0) in warnings.filters, "
                                   "vr.EXP_ONE_HOT_ENCODINGS, vr.EXP_STATIC_EMBEDDINGS)")
    assert out == "../ True 1 2"
    assert vr.__doc__ == ("\nThis class implements the Incident-Alert search pipeline following the Potential "
                          "Outcome framework.\n")


def test_missing_mmd_gives_installation_message(tmp_path):
    out = run_import(tmp_path, 'sys.modules["mmd"] = None', "print('imported')")
    assert out == "'MMD Support code needs to be installed. Follow these steps:' ModuleNotFoundError 5"


def test_both_cache_files_refused_before_anything(vr, tmp_path):
    with pytest.raises(ValueError, match=r"^ERROR: only one of the cache file options can be set at a time"):
        vr.VectorRetrieval(fakes.CONFIG, str(tmp_path / "missing.json"), emb_database_output_cache_file="a",
                           emb_database_input_cache_file="b")
    assert fakes.FakeSpanCodecService.instances == []


@pytest.mark.parametrize("version, ok", [("v1", False), ("v2", True), ("", True), (None, True), ("v3", True)])
def test_mmd_routine_choice(build, vr, version, ok):
    if ok:
        r = build(10, mmd_lib_version=version)
        assert r.mmd_distance_routine == vr.VectorRetrieval._mmd_v2
    else:
        with pytest.raises(AttributeError, match="_mmd_v1"):
            build(10, mmd_lib_version=version)


def test_config_binding(build, vr):
    r = build(10, verbose=False)
    emb = r.embsrv
    assert isinstance(emb, fakes.FakeSpanCodecService)
    assert (emb.modelfn, emb.fea_descr, emb.timefield, emb.verbose) == ("model/ckpt", [["discrete", 7]],
                                                                       "updateTime", False)
    got = vr.VectorRetrieval._filter_argdict({"origin_info": 1, "verbose": 2, "modelfn": 3},
                                             fakes.FakeSpanCodecService)
    assert list(got.items()) == [("modelfn", 3), ("verbose", 2)]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'verbose'"):
        vr.VectorRetrieval(dict(fakes.CONFIG, verbose=True), "unused.json")


@pytest.mark.parametrize("mode, static, func, error", [
    (None, False, "_get_embeddings", None),
    (3, False, "_get_embeddings", None),
    (1, True, "_get_oh_encodings", None),
    (2, True, "_get_static_embeddings", None),
    (None, True, None, r"^ERROR: unknown experimental mode None$"),
])
def test_operating_modes(build, mode, static, func, error):
    kw = dict(experimental_operating_mode=mode)
    if static:
        kw["experimental_static_emb_config"] = {"modelfn": "static/ckpt", "dictfn": "d.pkl", "junk": 1}
    if error:
        with pytest.raises(ValueError, match=error):
            build(20, **kw)
        assert len(fakes.FakeFixedCodecService.instances) == 1
        return
    r = build(20, **kw)
    assert r._encoding_func.__name__ == func
    if static:
        s = r.static_embsrv
        assert (s.modelfn, s.dictfn, s.timefield, s.verbose) == ("static/ckpt", "d.pkl", "updateTime", False)
    else:
        assert r.static_embsrv is None


ALERT_FILE_CASES = [
    ([{"id": 1, "updateTime": {"epoch_time": 5}}], ValueError, "the alerts file holds 1 alert record(s); the "
                                                               "retrieval needs at least two"),
    ([], ValueError, "the alerts file holds 0 alert record(s)"),
    ({}, TypeError, "the alerts file must be a list of alert records, got dict"),
    ([{"id": 1, "createTime": {"epoch_time": 5}}, {"id": 2, "updateTime": {"epoch_time": 6}}], ValueError,
     "the first alert record of the alerts file has no time field 'updateTime' holding an \"epoch_time\""),
    ([{"id": 1, "updateTime": {"epoch": 5}}, {"id": 2, "updateTime": {"epoch_time": 6}}], ValueError,
     "has no time field 'updateTime'"),
]


@pytest.mark.parametrize("alerts, error, text", ALERT_FILE_CASES)
def test_alerts_file_checks(vr, tmp_path, alerts, error, text):
    fn = fakes.write_alerts(tmp_path / "a.json", alerts)
    with pytest.raises(error) as err:
        vr.VectorRetrieval(fakes.CONFIG, fn, verbose=False)
    assert text in str(err.value)


def test_set_up_checks_hold_under_python_O(tmp_path):
    # The checks are no asserts: python -O gives the same errors.
    alerts = fakes.make_alerts(20)
    cases = [(f"a{i}.json", a) for i, (a, _, _) in enumerate(ALERT_FILE_CASES)] + [("good.json", alerts)]
    for name, a in cases:
        fakes.write_alerts(tmp_path / name, a)
    with open(tmp_path / "list.pkl", "wb") as f:
        __import__("pickle").dump([1, 2], f)
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {fakes.__file__.rsplit('/', 1)[0]!r})
        import fakes
        fakes.install_fake_modules()
        import {fakes.PIPELINE}.vector_retrieval as vr
        vr.SpanCodecService = fakes.FakeSpanCodecService
        calls = [dict(alertfn=name) for name in {[n for n, _ in cases[:-1]]!r}]
        calls += [dict(alertfn="good.json", pca_dim=d) for d in (0, -1, 10**6)]
        calls += [dict(alertfn="good.json", emb_database_input_cache_file="list.pkl")]
        for kw in calls:
            try:
                vr.VectorRetrieval(dict(fakes.CONFIG), verbose=False, **kw)
                print("accepted")
            except Exception as e:
                print(type(e).__name__, str(e))
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True,
                         cwd=tmp_path).stdout.strip().splitlines()
    assert len(out) == len(ALERT_FILE_CASES) + 4
    for line, (_, error, text) in zip(out, ALERT_FILE_CASES):
        assert line.startswith(error.__name__) and text in line
    assert all(line.startswith("ValueError ERROR: pca_dim must lie between 1 and 3") for line in out[-4:-1])
    assert out[-1].startswith("TypeError ERROR: the database cache list.pkl holds a list")


def test_attributes_after_construction(build, capsys):
    r = build(30, verbose=True, alert_kw=dict(jitter=200, step=10))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("INFO: Loaded 30 alerts from ") and out[1] == "INFO: Setting up query database:"
    assert r.alerts_mastercopy is not r.alerts_for_query and len(r.alerts_mastercopy) == 30
    assert r.mmd_alphas == [0.1, 0.5] and r.win_len_tol == 0.3 and r.timefield == "updateTime"
    assert r.encoder_version == "v2" and r.has_shown_warn is False and r.pca is None
    t = r.sorted_query_alert_times
    assert list(t) == sorted(a["updateTime"]["epoch_time"] for a in r.alerts_mastercopy)
    assert [a["updateTime"]["epoch_time"] for a in r.alerts_for_query] == list(t)


class TestQueryConstraints:
    @pytest.fixture
    def r(self, build):
        return build(40, alert_kw=dict(datacenters=("dc01", "dc02", "xdc01")))

    def test_filter_and_reset(self, r):
        r._setup_query_constraints("  datacenter : dc01 ")
        assert {a["datacenter"] for a in r.alerts_for_query} == {"dc01", "xdc01"}   # a substring test
        r._setup_query_constraints("datacenter:dc02,datacenter:xdc01")              # the later value wins
        assert {a["datacenter"] for a in r.alerts_for_query} == {"xdc01"}
        r._setup_query_constraints(None)
        assert len(r.alerts_for_query) == 40 == len(r.sorted_query_alert_times)

    @pytest.mark.parametrize("text, error", [
        ("", ValueError), ("datacenter:dc01,", ValueError), ("a:b:c", ValueError), ("datacenter:", AssertionError),
        (":dc01", AssertionError),
    ])
    def test_malformed_keeps_the_pool(self, r, text, error):
        r._setup_query_constraints("datacenter:dc02")
        pool, times = r.alerts_for_query, r.sorted_query_alert_times
        with pytest.raises(error):
            r._setup_query_constraints(text)
        assert r.alerts_for_query is pool and r.sorted_query_alert_times is times

    def test_no_alert_left(self, r):
        with pytest.raises(ValueError, match=r"^ERROR: no alerts left after filtering! Check constraints\?$"):
            r._setup_query_constraints("datacenter:nowhere")
        assert r.alerts_for_query == [] and len(r.sorted_query_alert_times) == 0
        assert r.search_drop_each(1_000_000, 600) == {}

    def test_equal_times_keep_file_order(self, vr, tmp_path):
        alerts = fakes.make_alerts(6)
        for a in alerts:
            a["updateTime"]["epoch_time"] = 7
        r = vr.VectorRetrieval(fakes.CONFIG, fakes.write_alerts(tmp_path / "a.json", alerts), verbose=False)
        assert [a["id"] for a in r.alerts_for_query] == [a["id"] for a in alerts]
        assert r.sorted_query_alert_times.dtype.kind == "i"


def test_mmd_v2_calls_rbf_mmd(vr, monkeypatch, build):
    import os
    seen = {}

    class Spy:
        @staticmethod
        def rbf_mmd(**kw):
            seen.update(kw)
            return np.ones((len(kw["gammas"]), len(kw["X"]), len(kw["Y"])))
    monkeypatch.setattr(vr, "mmd", Spy)
    x, y = [np.zeros((2, 3))] * 3, [np.ones((4, 3))]
    out = vr.VectorRetrieval._mmd_v2(x, y, [0.1, 0.5])
    assert out.shape == (3, 1) and np.all(out == 2.0)
    assert seen["n_jobs"] == len(os.sched_getaffinity(0))           # the CPUs this process may use
    assert (seen["squared"], seen["ret_X_diag"], seen["gammas"]) == (True, False, [0.1, 0.5])
    for bad in ((tuple(x), y), ([], y), (x, [np.ones(3)])):
        with pytest.raises(AssertionError):
            vr.VectorRetrieval._mmd_v2(*bad, [0.1])
    a, b = build(10), build(10)
    assert a.mmd_alphas is b.mmd_alphas                               # the one default list


@pytest.mark.parametrize("key", ["verbose", "timefield"])
def test_static_config_may_not_name_what_the_retrieval_passes(build, key):
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
        build(10, experimental_operating_mode=2, experimental_static_emb_config={"modelfn": "m", key: 1})
    assert fakes.FakeFixedCodecService.instances == []
