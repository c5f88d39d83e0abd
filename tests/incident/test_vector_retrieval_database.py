"""Embedding database: partitions, PCA, encodings of each mode, cache file."""
import os
import pickle

import numpy as np
import pytest

import fakes

ALL = "{'__ALL__': None}"


def test_default_partition_and_messages(build, capsys):
    r = build(12, verbose=True)
    out = capsys.readouterr().out.splitlines()
    i = out.index("INFO: Initializing embedding database")
    assert out[i:] == [
        "INFO: Initializing embedding database", "INFO: Generating embedding database",
        "INFO: User-supplied staggered filters: None", "INFO: Now filtering alerts...",
        "INFO: --> processing all alerts", "INFO: -- --> Generating embeddings for this partition (size = 12)",
        "INFO: Processed 1 partitions, 12 total db vectors.", "INFO: Database ready."]
    assert list(r.emb_db) == [ALL] and list(r.alerts_for_db) == [ALL]
    assert r.emb_db[ALL].shape == (12, 4) and len(r.db_time_array[ALL]) == len(r.db_alertid_array[ALL]) == 12
    assert r.db_time_array[ALL].dtype == np.int64


def test_staggered_partitions(build, capsys):
    # dc01 gets 5 alerts, dc02 4 (skipped); "__ALL__" is unfiltered; a repeated entry counts once.
    r = build(9, verbose=True, alert_kw=dict(datacenters=("dc01", "dc02")),
              staggered_filters="datacenter:dc01,datacenter:dc02,__ALL__:x,datacenter: dc01,datacenter:dc01")
    keys = ["{'datacenter': 'dc01'}", "{'__ALL__': 'x'}"]
    assert list(r.emb_db) == keys == list(r.db_time_array) == list(r.alerts_for_db)
    assert len(r.emb_db[keys[0]]) == 5 and len(r.emb_db[keys[1]]) == 9
    out = capsys.readouterr().out
    assert "INFO: --> processing alerts with constraint {'datacenter': ' dc01'}" in out
    assert out.count("WARN: -- --> Partition size too small SKIPPING...") == 2   # dc02 and ' dc01'
    assert "INFO: Processed 2 partitions, 14 total db vectors." in out


@pytest.mark.parametrize("filters, error", [("datacenter", ValueError), ("datacenter:", AssertionError),
                                            (5, AssertionError)])
def test_malformed_staggered_filters(build, filters, error):
    with pytest.raises(error):
        build(10, staggered_filters=filters)


def test_times_truncated(vr, tmp_path):
    alerts = fakes.make_alerts(6)
    for i, a in enumerate(alerts):
        a["updateTime"]["epoch_time"] = 1000.9 + i
    r = vr.VectorRetrieval(fakes.CONFIG, fakes.write_alerts(tmp_path / "a.json", alerts), verbose=False)
    assert list(r.db_time_array[ALL]) == [1000, 1001, 1002, 1003, 1004, 1005]


class TestPCA:
    def test_projection_of_database_and_queries(self, build):
        r = build(60, pca_dim=3)
        assert r.emb_db[ALL].shape == (60, 3) and r.pca.n_components == 4
        q, _, _ = r._get_embeddings(r.alerts_for_query[:10])
        np.testing.assert_allclose(q, r.emb_db[ALL][:10], atol=1e-12)

    @pytest.mark.parametrize("dim, error, text", [
        (4, ValueError, "pca_dim must lie between 1 and 3, below the embedding width 4; got 4"),
        (0, ValueError, "got 0"), (-1, ValueError, "got -1"), (10**6, ValueError, "got 1000000"),
        (2.5, TypeError, "pca_dim must be an integer"), ("2", TypeError, "pca_dim must be an integer"),
        (True, TypeError, "got True"),
    ])
    def test_dimension_must_be_below_width(self, build, dim, error, text):
        with pytest.raises(error, match=text):
            build(20, pca_dim=dim)

    def test_fewer_vectors_than_width(self, build):
        # 6 vectors of width 8: a projection to 5 fits, one to 7 is refused clearly.
        r = build(6, alert_kw=dict(width=8), pca_dim=5)
        assert r.emb_db[ALL].shape == (6, 5)
        with pytest.raises(ValueError, match="needs at least 7 database vectors"):
            build(6, alert_kw=dict(width=8), pca_dim=7)

    def test_empty_database(self, build):
        r = build(10, staggered_filters="datacenter:nowhere", pca_dim=2)
        assert r.emb_db == {} and r.pca is None
        res = r.search_drop_each(1_000_000 + 9 * 60, 300)
        assert list(res) == ["all_window_alerts"] + [f"dropped_alert_{j}" for j in range(6)]
        assert all(res[f"dropped_alert_{j}"]["scores"] == [] for j in range(6))


def test_one_hot_and_static_modes_store_epoch_times(vr, tmp_path):
    alerts = fakes.make_alerts(30, jitter=50)
    alerts.reverse()                                   # file order is not time order
    fn = fakes.write_alerts(tmp_path / "a.json", alerts)
    want = sorted(a["updateTime"]["epoch_time"] for a in alerts)
    oh = vr.VectorRetrieval(fakes.CONFIG, fn, verbose=False, experimental_operating_mode=1)
    assert oh.emb_db[ALL].shape == (30, 6) and list(oh.db_time_array[ALL]) == want
    st = vr.VectorRetrieval(fakes.CONFIG, fn, verbose=False, experimental_operating_mode=2,
                            experimental_static_emb_config={"modelfn": "m"})
    assert list(st.db_time_array[ALL]) == want
    by_time = sorted(alerts, key=lambda a: a["updateTime"]["epoch_time"])
    np.testing.assert_allclose(st.emb_db[ALL], [np.array(a["vec"]) * 2 for a in by_time])
    assert [row[0] for row in st.db_alertid_array[ALL]] == [a["id"] for a in by_time]
    res = st.search_drop_each(want[20], want[20] - want[15])
    assert len(res["dropped_alert_0"]["scores"]) > 0


class TestCache:
    def test_round_trip(self, build, vr, tmp_path, capsys):
        cache = str(tmp_path / "db.pkl")
        kw = dict(alert_kw=dict(datacenters=("dc01", "dc02"), width=5), staggered_filters="datacenter:dc01,datacenter:dc02")
        a = build(200, pca_dim=3, emb_database_output_cache_file=cache, verbose=True, **kw)
        assert f"INFO: Saved database file in {cache}. This file can be used with next instantiation" in \
            capsys.readouterr().out
        with open(cache, "rb") as f:
            data = pickle.load(f)
        assert list(data) == ["emb_db", "pca", "db_alertid_array", "db_time_array", "alerts_for_db", "info_db",
                              "timeids_db", "pca_dim"]
        b = build(200, emb_database_input_cache_file=cache, **kw)
        assert fakes.FakeSpanCodecService.instances[-1].calls == 0      # nothing encoded at start-up
        assert list(b.emb_db) == list(a.emb_db) and b.pca_dim == 3
        for k in a.emb_db:
            np.testing.assert_array_equal(a.emb_db[k], b.emb_db[k])
            np.testing.assert_array_equal(a.db_time_array[k], b.db_time_array[k])
        assert b.alerts_for_db == a.alerts_for_db
        toi = 1_000_000 + 150 * 60
        ra, rb = a.search_drop_each(toi, 1200), b.search_drop_each(toi, 1200)
        assert ra["all_window_alerts"] == rb["all_window_alerts"]
        for j in range(len(ra["all_window_alerts"])):
            assert ra[f"dropped_alert_{j}"]["scores"] == rb[f"dropped_alert_{j}"]["scores"]
        assert len(ra["dropped_alert_0"]["scores"]) > 0

    @pytest.mark.parametrize("written, loaded", [(None, 2), (2, None)])
    def test_cache_decides_the_projection(self, build, tmp_path, written, loaded):
        cache = str(tmp_path / "db.pkl")
        build(40, pca_dim=written, emb_database_output_cache_file=cache)
        b = build(40, pca_dim=loaded, emb_database_input_cache_file=cache)
        assert b.pca_dim == written and (b.pca is None) == (written is None)
        q = b._get_embeddings(b.alerts_for_query[:5])[0]
        assert q.shape == (5, written or 4)

    def test_failed_rewrite_keeps_old_cache(self, build, tmp_path):
        cache = tmp_path / "db.pkl"
        build(20, emb_database_output_cache_file=str(cache))
        old = cache.read_bytes()
        os.chmod(cache, 0o640)
        r = build(20)
        r.db_alertid_array = {"x": lambda: None}      # cannot be pickled
        with pytest.raises((pickle.PicklingError, AttributeError)):
            r._dump_emb_db(str(cache))
        assert cache.read_bytes() == old
        assert sorted(os.listdir(tmp_path)) == ["alerts_20.json", "db.pkl"]     # no temporary file left
        r = build(25, emb_database_output_cache_file=str(cache))      # a good rewrite replaces it
        assert cache.read_bytes() != old and (os.stat(cache).st_mode & 0o777) == 0o640

    def test_a_new_cache_gets_the_mode_the_umask_leaves(self, build, tmp_path):
        saved = os.umask(0o027)
        try:
            build(20, emb_database_output_cache_file=str(tmp_path / "db.pkl"))
        finally:
            os.umask(saved)
        assert (os.stat(tmp_path / "db.pkl").st_mode & 0o777) == 0o640

    def test_unreadable_caches(self, build, tmp_path):
        bad = tmp_path / "bad.pkl"
        with open(bad, "wb") as f:
            pickle.dump({"emb_db": {}, "db_time_array": {}}, f)
        with pytest.raises(ValueError, match="bad.pkl has no entry 'db_alertid_array'"):
            build(20, emb_database_input_cache_file=str(bad))
        for other, name in (([1, 2], "list"), ("emb_db", "str"), (None, "NoneType")):
            with open(bad, "wb") as f:
                pickle.dump(other, f)
            with pytest.raises(TypeError, match=f"bad.pkl holds a {name}, not the dictionary of an embedding database"):
                build(20, emb_database_input_cache_file=str(bad))
        with pytest.raises(FileNotFoundError):
            build(20, emb_database_input_cache_file=str(tmp_path / "missing.pkl"))

    def test_filters_ignored_with_cache(self, build, tmp_path, capsys):
        cache = str(tmp_path / "db.pkl")
        build(20, emb_database_output_cache_file=cache)
        r = build(20, verbose=True, staggered_filters="datacenter:dc01", emb_database_input_cache_file=cache)
        out = capsys.readouterr().out
        assert "WARN: Option staggered_filters is ignored when loading from cache!" in out
        assert f"INFO: Loaded database cache from {cache}" in out and list(r.emb_db) == [ALL]
