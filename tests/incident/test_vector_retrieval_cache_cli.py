"""The cache-generator command line and the alert filter stand-in."""
import json
import os
import pickle

import numpy as np
import pytest

import fakes

PIPELINE = fakes.PIPELINE


@pytest.fixture
def files(tmp_path, tmp_path_factory, monkeypatch):
    alerts = fakes.write_alerts(tmp_path / "alerts.json", fakes.make_alerts(40, datacenters=("dc01", "dc02")))
    config = tmp_path / "config.json"
    config.write_text(json.dumps(fakes.CONFIG))
    # The checkpoint the config names, relative to the working directory.
    work = tmp_path_factory.mktemp("work")
    (work / "model").mkdir()
    (work / "model" / "ckpt.index").write_bytes(b"")
    monkeypatch.chdir(work)
    return alerts, str(config), str(tmp_path / "cache.pkl")


def test_required_options_write_the_cache(vr, files, capsys):
    alerts, config, cache = files
    vr.main(["-i", alerts, "-o", cache, "-config", config, "-filters", "datacenter:dc01,datacenter:dc02"])
    out = capsys.readouterr().out
    assert out.endswith("INFO: Completed.\n") and "INFO: Processed 2 partitions, 40 total db vectors." in out
    with open(cache, "rb") as f:
        data = pickle.load(f)
    assert list(data["emb_db"]) == ["{'datacenter': 'dc01'}", "{'datacenter': 'dc02'}"] and data["pca"] is None
    emb = fakes.FakeSpanCodecService.instances[-1]
    assert emb.verbose is True and emb.modelfn == "model/ckpt"


def test_options(vr, files, capsys, monkeypatch):
    alerts, config, cache = files
    seen = {}
    real = vr.VectorRetrieval

    def spy(**kw):
        seen.update(kw)
        return real(**kw)
    monkeypatch.setattr(vr, "VectorRetrieval", spy)
    vr.main(["--inFile", alerts, "--outFile", cache, "--config", config, "--filters", "__ALL__:x", "-s",
             "-mmd_alphas", " 0.2 , 1.0", "-pca_dim", "2", "-tfield", "createTime"])
    assert capsys.readouterr().out == ""
    # The database is built without a cache file; the command line writes the cache once it holds a partition.
    assert seen == dict(embedding_mdl_config=fakes.CONFIG, alertfn=alerts, verbose=False, mmd_alphas=[0.2, 1.0],
                        staggered_filters="__ALL__:x", emb_database_output_cache_file=None, pca_dim=2,
                        timefield="createTime")
    with open(cache, "rb") as f:
        assert pickle.load(f)["pca_dim"] == 2
    # Zero and negative alphas stay accepted (only NaN and infinity are refused).
    vr.main(["-i", alerts, "-o", cache, "-config", config, "-filters", "datacenter:dc01", "-mmd_alphas", "0,-2", "-s"])
    assert seen["mmd_alphas"] == [0.0, -2.0]


@pytest.mark.parametrize("argv, text", [
    (["-filters", ""], "argument -filters/--filters: each comma-separated filter must be <key>:<value>, both "
                       "non-empty; got ''"),
    (["-filters", "datacenter:dc01,datacenter"], "argument -filters/--filters: each comma-separated filter must be "
                                                 "<key>:<value>, both non-empty; got 'datacenter:dc01,datacenter'"),
    (["-filters", "datacenter:dc01", "-mmd_alphas", "0.1,,0.5"],
     "argument -mmd_alphas/--mmd_alphas: invalid float value: ''"),
    (["-filters", "datacenter:dc01", "-mmd_alphas", "0.1,nan"],
     "argument -mmd_alphas/--mmd_alphas: not a finite number: 'nan'"),
    (["-filters", "datacenter:dc01", "-mmd_alphas", " inf "],
     "argument -mmd_alphas/--mmd_alphas: not a finite number: 'inf'"),
    (["-filters", "datacenter:dc01", "-mmd_alphas", "1e999,0.5"],
     "argument -mmd_alphas/--mmd_alphas: not a finite number: '1e999'"),
    (["-filters", "datacenter:dc01", "-pca_dim", "two"], "argument -pca_dim/--pca_dim: invalid int value: 'two'"),
    (["-filters", "datacenter:dc01", "-pca_dim", "0"],
     "argument -pca_dim/--pca_dim: the PCA dimension must be a positive integer (got 0)"),
    (["-filters", "datacenter:dc01", "-pca_dim", "-3"],
     "argument -pca_dim/--pca_dim: the PCA dimension must be a positive integer (got -3)"),
])
def test_an_option_value_it_cannot_take_is_a_usage_error(vr, files, capsys, argv, text):
    alerts, config, cache = files
    with pytest.raises(SystemExit) as caught:
        vr.main(["-i", alerts, "-o", cache, "-config", config] + argv)
    captured = capsys.readouterr()
    assert caught.value.code == 2 and captured.err.splitlines()[-1].endswith(": error: " + text)
    assert captured.out == "" and not fakes.FakeSpanCodecService.instances
    assert not os.path.exists(cache)


@pytest.mark.parametrize("filters, why", [
    ("datacenter:zzz99", "datacenter:zzz99 matches no alert (filtered out)"),
    ("datacenter:zzz99,id:a00003", "datacenter:zzz99 matches no alert (filtered out); id:a00003 matches only 1 "
                                   "alert, too few for a partition (at least 5 needed)"),
])
@pytest.mark.parametrize("silent", [[], ["-s"]])
def test_filters_that_give_no_partition_fail_and_keep_the_earlier_cache(vr, files, capsys, filters, why, silent):
    alerts, config, cache = files
    with open(cache, "wb") as f:
        f.write(b"earlier cache")
    assert vr.main(["-i", alerts, "-o", cache, "-config", config, "-filters", filters] + silent) == 1
    captured = capsys.readouterr()
    assert captured.err == "vector_retrieval: error: no partition was built, so no cache was written: %s\n" % why
    assert "INFO: Completed." not in captured.out
    with open(cache, "rb") as f:
        assert f.read() == b"earlier cache"
    assert sorted(os.listdir(os.path.dirname(cache))) == ["alerts.json", "cache.pkl", "config.json"]


# Settings the data cannot take (told once the alerts are read or the database is built) and cache
# paths that cannot take the cache (told before anything is read); {d} is the inputs' folder.
@pytest.mark.parametrize("argv, text", [
    (["-tfield", "nope"], "the first alert record of the alerts file has no time field 'nope' holding an "
                          "\"epoch_time\""),
    (["-pca_dim", "4"], "pca_dim must lie between 1 and 3, below the embedding width 4; got 4"),
    (["-o", "{d}"], "the cache file '{d}' (-o) is a folder; give a file path."),
    (["-o", ""], "the cache file path (-o) is empty; give a file path."),
    (["-o", "{d}/nodir/x.pkl"], "the folder '{d}/nodir' of the cache file '{d}/nodir/x.pkl' (-o) does not exist."),
    (["-o", "{d}/alerts.json/x.pkl"], "'{d}/alerts.json' in the cache file path '{d}/alerts.json/x.pkl' (-o) is not "
                                      "a folder."),
])
def test_a_setting_or_cache_path_it_cannot_take_is_told_in_one_line(vr, files, capsys, tmp_path, argv, text):
    alerts, config, cache = files
    with open(cache, "wb") as f:
        f.write(b"earlier cache")
    argv = [a.format(d=tmp_path) for a in argv]
    assert vr.main(["-i", alerts, "-o", cache, "-config", config, "-filters", "datacenter:dc01"] + argv) == 1
    assert capsys.readouterr().err == "vector_retrieval: error: %s\n" % text.format(d=tmp_path)
    # A cache path is refused before the embedder is made.
    assert bool(fakes.FakeSpanCodecService.instances) == ("-o" not in argv)
    with open(cache, "rb") as f:
        assert f.read() == b"earlier cache"
    assert sorted(os.listdir(tmp_path)) == ["alerts.json", "cache.pkl", "config.json"]


# Embeddings that are not finite (the fake embedder gives each alert's own vector): {alert index:
# value set in its first coordinate}, extra options, the partitions told.
@pytest.mark.parametrize("bad, argv, told", [
    ({i: float("nan") for i in range(0, 40, 2)}, [], "20 of 20 vectors of partition 'datacenter:dc01'"),
    # The PCA of -pca_dim refuses them first; told the same way.
    ({i: float("nan") for i in range(0, 40, 2)}, ["-pca_dim", "2"], "20 of 20 vectors of partition 'datacenter:dc01'"),
    ({1: float("inf"), 7: float("nan"), 8: float("-inf"), 39: float("nan")}, [],
     "1 of 20 vectors of partition 'datacenter:dc01', 3 of 20 vectors of partition 'datacenter:dc02'"),
])
def test_embeddings_that_are_not_finite_are_refused_and_keep_the_earlier_cache(vr, files, capsys, tmp_path, bad, argv,
                                                                              told):
    alerts, config, cache = files
    records = fakes.make_alerts(40, datacenters=("dc01", "dc02"))
    for i, value in bad.items():
        records[i]["vec"][0] = value
    fakes.write_alerts(alerts, records)
    with open(cache, "wb") as f:
        f.write(b"earlier cache")
    filters = ["-filters", "datacenter:dc01,datacenter:dc02"]
    assert vr.main(["-i", alerts, "-o", cache, "-config", config] + filters + argv) == 1
    captured = capsys.readouterr()
    assert captured.err == ("vector_retrieval: error: the embeddings are not finite for %s (does the embedder's "
                            "checkpoint hold values that are not finite?); no cache was written\n" % told)
    assert "INFO: Completed." not in captured.out
    with open(cache, "rb") as f:
        assert f.read() == b"earlier cache"
    assert sorted(os.listdir(tmp_path)) == ["alerts.json", "cache.pkl", "config.json"]
    # The class itself builds such a database for a Python caller, as before (the PCA refuses it).
    kwargs = dict(verbose=False, staggered_filters="datacenter:dc01,datacenter:dc02")
    if argv:
        with pytest.raises(ValueError, match="Input X contains NaN"):
            vr.VectorRetrieval(dict(fakes.CONFIG), alerts, pca_dim=2, **kwargs)
    else:
        db = vr.VectorRetrieval(dict(fakes.CONFIG), alerts, **kwargs).emb_db
        assert sum(int((~np.isfinite(vectors)).any(axis=1).sum()) for vectors in db.values()) == len(bad)


@pytest.mark.parametrize("which, text", [
    ("alerts", "cannot read the alerts file '{d}/none.json' (-i): No such file or directory"),
    ("config", "cannot read the config file '{d}/none.json' (-config): No such file or directory"),
    ("bad config", "cannot read the config file '{d}/config.json' (-config): not valid JSON: Expecting value: "
                   "line 1 column 1 (char 0)"),
    ("binary alerts", "cannot read the alerts file '{d}/alerts.json' (-i): not valid JSON: 'utf-8' codec can't "
                      "decode byte 0x85 in position 0: invalid start byte"),
    ("text alerts", "cannot read the alerts file '{d}/alerts.json' (-i): not valid JSON: Expecting value: line 1 "
                    "column 1 (char 0)"),
    ("no checkpoint", "cannot read the checkpoint 'model/ckpt' named by the config file '{d}/config.json' (-config): "
                      "No such checkpoint ('model/ckpt.index' not found)"),
])
def test_an_input_that_cannot_be_read_is_told_in_one_line(vr, files, capsys, tmp_path, which, text):
    alerts, config, cache = files
    if which == "alerts":
        alerts = str(tmp_path / "none.json")
    elif which == "config":
        config = str(tmp_path / "none.json")
    elif which == "bad config":
        (tmp_path / "config.json").write_text("not json")
    elif which == "binary alerts":
        (tmp_path / "alerts.json").write_bytes(b"\x85[]")
    elif which == "text alerts":
        (tmp_path / "alerts.json").write_text("not json")
    else:
        os.remove("model/ckpt.index")
    assert vr.main(["-i", alerts, "-o", cache, "-config", config, "-filters", "datacenter:dc01"]) == 1
    assert capsys.readouterr().err == "vector_retrieval: error: %s\n" % text.format(d=tmp_path)
    assert not os.path.exists(cache)


@pytest.mark.parametrize("which, kind", [(0, "alerts"), (1, "config")])
def test_a_cache_named_like_an_input_is_refused_and_the_input_kept(vr, files, capsys, which, kind):
    alerts, config, _ = files
    target = (alerts, config)[which]
    with open(target, "rb") as f:
        before = f.read()
    with pytest.raises(SystemExit) as caught:
        vr.main(["-i", alerts, "-o", target, "-config", config, "-filters", "datacenter:dc01"])
    assert caught.value.code == 2
    assert "is the %s file; writing the cache would replace it" % kind in capsys.readouterr().err
    with open(target, "rb") as f:
        assert f.read() == before


def test_usage_errors(vr, files, capsys):
    alerts, config, cache = files
    with pytest.raises(SystemExit) as e:
        vr.main(["-i", alerts, "-o", cache, "-config", config])
    assert e.value.code == 2 and "-filters" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        vr.main(["--help"])
    help_text = capsys.readouterr().out
    assert "Generate an alert cache file for IA search & rank runtime." in help_text
    assert "Key within an alert carrying timestamp" in help_text


def test_console_script(files):
    import subprocess, sys
    script = os.path.join(os.path.dirname(sys.executable), "vector_retrieval")
    out = subprocess.run([script, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and "--mmd_alphas" in out.stdout


class TestFilterAlerts:
    @pytest.fixture
    def filter_alerts(self):
        import importlib
        return importlib.import_module(PIPELINE + ".vexmor_features_cli_runner").filter_alerts

    def test_every_entry_must_match(self, filter_alerts, capsys):
        alerts = [{"id": 1, "datacenter": "dc01", "sev": 3}, {"id": 2, "datacenter": "dc012", "sev": 1},
                  {"id": 3, "sev": 3}, {"id": 4, "datacenter": "dc02", "sev": 3}]
        assert [a["id"] for a in filter_alerts(alerts, {"datacenter": "dc01"})] == [1, 2]
        got = filter_alerts(alerts, {"datacenter": "dc0", "sev": "3"}, verbose=True)
        assert [a["id"] for a in got] == [1, 4] and got[0] is alerts[0]
        assert "kept 2 of 4" in capsys.readouterr().out
        assert filter_alerts(alerts, {}) == alerts and filter_alerts([], {"a": "b"}) == []
        with pytest.raises(TypeError):
            filter_alerts(alerts, [("datacenter", "dc01")])
