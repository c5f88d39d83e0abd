"""VectorRetrieval with the real embedders: trained tiny models, the cache
command line, and searches checked against the per-window reference."""
import os
import pickle

import numpy as np
import pytest

import reference
import vector_retrieval as vr

DC = "{'datacenter': 'dal10'}"


def check_against_reference(r, toi, window_len):
    got = r.search_drop_each(toi, window_len)
    want = reference.drop_each(r, toi, window_len)
    assert want and len(got["all_window_alerts"]) >= 4
    n_scored = 0
    for j, ranked in want.items():
        # The same windows with the same distances, ranked ascending; windows of equal
        # content (one-hot encodings repeat) tie, and their order follows rounding.
        scores = got[f"dropped_alert_{j}"]["scores"]
        mine = {m[1:]: m[0] for m in scores}
        theirs = {m[1:]: m[0] for m in ranked}
        assert len(mine) == len(scores) and mine.keys() == theirs.keys()
        np.testing.assert_allclose([mine[k] for k in theirs], list(theirs.values()), rtol=1e-9, atol=1e-12)
        assert all(a[0] <= b[0] for a, b in zip(scores, scores[1:]))
        n_scored += len(scores)
    assert n_scored > 0
    return got


def test_cache_command_line_then_incident_style_search(package, alerts_path, history, in_package_dir, tmp_path,
                                                       capsys):
    parent, config = package
    cache = str(tmp_path / "db.pkl")
    vr.main(["-i", alerts_path, "-o", cache, "-config", os.path.join(str(parent), "emb1", "config.json"),
             "-filters", "datacenter:dal10,datacenter:fra02", "-pca_dim", "6"])
    assert capsys.readouterr().out.endswith("INFO: Completed.\n")
    with open(cache, "rb") as f:
        data = pickle.load(f)
    assert list(data["emb_db"]) == [DC, "{'datacenter': 'fra02'}"] and data["pca_dim"] == 6
    assert all(m.shape[1] == 6 for m in data["emb_db"].values())

    # As the incident runner builds and calls it.
    r = vr.VectorRetrieval(embedding_mdl_config=config, alertfn=alerts_path, verbose=True, mmd_alphas=[0.1, 0.5],
                           query_constraints=None, emb_database_input_cache_file=cache, pca_dim=None,
                           mmd_lib_version="v2", experimental_operating_mode=None,
                           experimental_static_emb_config=None)
    assert r.pca_dim == 6
    r._setup_query_constraints("datacenter:dal10")
    toi = history[700]["updateTime"]["epoch_time"]
    res = check_against_reference(r, toi, 1800)
    assert all(res[f"dropped_alert_{j}"]["query_embedding"].shape[1] == 6
               for j in range(len(res["all_window_alerts"])))


def test_default_mode_built_in_place(config_and_alerts):
    config, alerts_path, history = config_and_alerts
    r = vr.VectorRetrieval(config, alerts_path, verbose=False, staggered_filters="datacenter:dal10")
    emb = r.emb_db[DC]
    assert emb.shape[1] == config["cell_size"] and len(r.db_time_array[DC]) == len(emb)
    assert np.all(np.diff(r.db_time_array[DC]) >= 0)
    r._setup_query_constraints("datacenter:dal10")
    check_against_reference(r, history[801]["updateTime"]["epoch_time"], 2400)


@pytest.mark.parametrize("mode", [vr.EXP_ONE_HOT_ENCODINGS, vr.EXP_STATIC_EMBEDDINGS])
def test_experimental_modes(config_and_alerts, static_config, mode):
    config, alerts_path, history = config_and_alerts
    r = vr.VectorRetrieval(config, alerts_path, verbose=False, staggered_filters="datacenter:fra02",
                           experimental_operating_mode=mode, experimental_static_emb_config=static_config)
    key = "{'datacenter': 'fra02'}"
    t = r.db_time_array[key]
    assert t.ndim == 1 and len(t) == len(r.emb_db[key]) and np.all(np.diff(t) >= 0)
    fra = [a["updateTime"]["epoch_time"] for a in history if a["datacenter"] == "fra02"]
    assert t.min() >= int(min(fra)) - 3600 and t.max() <= int(max(fra)) + 3600     # epoch seconds
    r._setup_query_constraints("datacenter:fra02")
    check_against_reference(r, history[600]["updateTime"]["epoch_time"], 1800)


@pytest.fixture
def config_and_alerts(package, alerts_path, history, in_package_dir):
    return package[1], alerts_path, history
