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


@pytest.mark.parametrize("alerts", [
    [{"id": 1, "updateTime": {"epoch_time": 5}}],
    [{"id": 1, "createTime": {"epoch_time": 5}}, {"id": 2, "updateTime": {"epoch_time": 6}}],
    [{"id": 1, "updateTime": {"epoch": 5}}, {"id": 2, "updateTime": {"epoch_time": 6}}],
])
def test_alerts_file_checks(vr, tmp_path, alerts):
    fn = fakes.write_alerts(tmp_path / "a.json", alerts)
    with pytest.raises(AssertionError):
        vr.VectorRetrieval(fakes.CONFIG, fn, verbose=False)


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
