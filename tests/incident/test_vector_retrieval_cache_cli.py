"""The cache-generator command line and the alert filter stand-in."""
import json
import pickle

import pytest

import fakes

PIPELINE = fakes.PIPELINE


@pytest.fixture
def files(tmp_path):
    alerts = fakes.write_alerts(tmp_path / "alerts.json", fakes.make_alerts(40, datacenters=("dc01", "dc02")))
    config = tmp_path / "config.json"
    config.write_text(json.dumps(fakes.CONFIG))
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
    assert seen == dict(embedding_mdl_config=fakes.CONFIG, alertfn=alerts, verbose=False, mmd_alphas=[0.2, 1.0],
                        staggered_filters="__ALL__:x", emb_database_output_cache_file=cache, pca_dim=2,
                        timefield="createTime")
    with open(cache, "rb") as f:
        assert pickle.load(f)["pca_dim"] == 2


@pytest.mark.parametrize("argv, error", [
    (["-filters", ""], ValueError),
    (["-filters", "datacenter:dc01", "-mmd_alphas", "0.1,,0.5"], ValueError),
    (["-filters", "datacenter:dc01", "-pca_dim", "two"], ValueError),
])
def test_failures_write_nothing(vr, files, argv, error):
    alerts, config, cache = files
    with pytest.raises(error):
        vr.main(["-i", alerts, "-o", cache, "-config", config] + argv)
    import os
    assert not os.path.exists(cache)


@pytest.mark.parametrize("which, kind", [(0, "alerts"), (1, "config")])
def test_a_cache_named_like_an_input_is_refused_and_the_input_kept(vr, files, which, kind):
    alerts, config, _ = files
    target = (alerts, config)[which]
    with open(target, "rb") as f:
        before = f.read()
    with pytest.raises(ValueError, match="is the %s file; writing the cache would replace it" % kind):
        vr.main(["-i", alerts, "-o", target, "-config", config, "-filters", "datacenter:dc01"])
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
    import subprocess, sys, os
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
