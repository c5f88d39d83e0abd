"""The per-alert embedder restored from a static embedder config."""
import inspect
import json
import os
import pickle

import numpy as np
import pytest
import tensorflow as tf

import embedder_kit as kit
import fixed_codec_service as fcs
from fixed_codec_service import FixedCodecService


def _clone(service, **changes):
    other = FixedCodecService.__new__(FixedCodecService)
    other.__dict__.update(service.__dict__)
    other.__dict__.update(changes)
    return other


def test_signature_and_set_up(static_model, fixed_service, capsys):
    config, _ = static_model
    sig = inspect.signature(FixedCodecService)
    assert list(sig.parameters) == ["modelfn", "layer_sizes", "dropout_prob", "l2_weight", "dicts_fn", "fea_descr",
                                    "verbose", "encoder_version", "timefield", "idfield"]
    s = fixed_service
    assert (s.timefield, s.idfield, s.encoder_version, s.X_descr) == ("updateTime", "id", "v2", config["fea_descr"])
    assert s.dicts["feature_version"] == "v2" and s.tokenize_func is fcs.fe.my_tokenize
    assert s.static_encoder_func is fcs.fe.encode_one_vexmor_alert_v4

    FixedCodecService(**config, verbose=False)
    assert capsys.readouterr().out == "INFO: loading model from %s\n" % config["modelfn"]
    FixedCodecService(**config)
    assert capsys.readouterr().out.splitlines() == ["INFO: Read dictionaries from " + config["dicts_fn"],
                                                    "INFO: loading model from " + config["modelfn"]]


def test_embeddings_are_the_trained_bottleneck(static_model, fixed_service, train_alerts):
    _, trained = static_model
    E, info, positions = fixed_service.get_embeddings(train_alerts)
    assert E.shape == (len(train_alerts), 4) and E.dtype == np.float32
    np.testing.assert_allclose(E, trained, rtol=1e-5, atol=1e-6)
    assert info.shape == (len(train_alerts), 2) and info.dtype == object
    assert info[3, 0] == train_alerts[3]["id"] and info[3, 1] is train_alerts[3]["updateTime"]
    np.testing.assert_array_equal(positions, np.arange(len(train_alerts)))
    assert positions.ndim == 1 and positions.dtype.kind == "i"
    # In batches within a small byte budget the result is the same.
    small = _clone(fixed_service, feed_batch_bytes=3 * sum(k for _, k in fixed_service.X_descr) * 8)
    np.testing.assert_allclose(small.get_embeddings(train_alerts)[0], E, rtol=1e-5, atol=1e-6)


def test_order_single_alert_and_duplicates(fixed_service, train_alerts):
    a, b = train_alerts[10], train_alerts[20]
    E, info, pos = fixed_service.get_embeddings([b, a, b])
    ref = fixed_service.get_embeddings(train_alerts)[0]
    np.testing.assert_allclose(E, ref[[20, 10, 20]], rtol=1e-5, atol=1e-6)
    assert list(info[:, 0]) == [b["id"], a["id"], b["id"]] and list(pos) == [0, 1, 2]
    E1, info1, pos1 = fixed_service.get_embeddings([a])
    assert E1.shape == (1, 4) and info1.shape == (1, 2) and list(pos1) == [0]


@pytest.mark.parametrize("alerts, error", [
    ([], IndexError),
    ([{"id": 1, "updateTime": {}}], KeyError),
    ([{"id": 1}], KeyError),
    ([{"id": 1, "updateTime": {"epoch_time": 5.0}}, {"id": 2, "updateTime": {"epoch_time": None}}], TypeError),
    ([{"updateTime": {"epoch_time": 5.0}, "severity": "minor"}], KeyError),
])
def test_bad_alert_lists(fixed_service, alerts, error):
    with pytest.raises(error):
        fixed_service.get_embeddings(alerts)


def test_encoder_discrepancy(fixed_service, train_alerts):
    other = _clone(fixed_service, X_descr=[[k, c + 1] for k, c in fixed_service.X_descr])
    with pytest.raises(AssertionError, match="ERROR: feature encoder discrepancy"):
        other.get_embeddings(train_alerts[:3])


def test_output_probabilities_sum_to_one_per_alert(fixed_service, train_alerts):
    s = fixed_service
    codes = np.asarray(s._json_to_vec(train_alerts[:50])[0])
    p = s._get_output_probs(s._get_feed(codes))
    assert p.shape == (50, sum(k for _, k in s.X_descr))
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=1e-5)
    np.testing.assert_allclose(_clone(s, feed_batch_bytes=1)._get_output_probs(s._get_feed(codes)), p, rtol=1e-5)


def test_set_up_failures(static_model, tmp_path, capsys):
    config, _ = static_model
    with pytest.raises(FileNotFoundError):
        FixedCodecService(**dict(config, dicts_fn=str(tmp_path / "none.pkl")))
    assert capsys.readouterr().out == ""
    with pytest.raises(Exception):
        FixedCodecService(**dict(config, modelfn=str(tmp_path / "missing")), verbose=False)
    assert "INFO: loading model from" in capsys.readouterr().out
    with pytest.raises(TypeError):
        FixedCodecService(**config, origin_info="x")


def test_dictionaries_that_would_run_code_are_refused(static_model, tmp_path):
    config, _ = static_model
    marker = tmp_path / "ran"

    class Evil:
        def __reduce__(self):
            return (os.system, ("touch %s" % marker,))

    fn = tmp_path / "evil.pkl"
    fn.write_bytes(pickle.dumps({"feature_version": "v2", "segments": [Evil()]}))
    with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
        FixedCodecService(**dict(config, dicts_fn=str(fn)), verbose=False)
    assert not marker.exists()


def test_two_embedders_in_one_process(tmp_path, train_alerts, fixed_service):
    config2, trained2 = kit.write_static_model(tmp_path, train_alerts[:100], layer_sizes=(8, 3), prefix="other",
                                               dropout_prob=0.2)
    other = FixedCodecService(**config2, verbose=False)
    E2 = other.get_embeddings(train_alerts[:100])[0]
    assert E2.shape == (100, 3)
    np.testing.assert_allclose(E2, trained2, rtol=1e-5, atol=1e-6)
    E1 = fixed_service.get_embeddings(train_alerts[:100])[0]
    assert E1.shape == (100, 4)


def test_import_effects():
    assert not tf.compat.v1.executing_eagerly()
    assert tf.compat.v1.GraphKeys.BOTTLENECK == "bottleneck"
    assert fcs.com.__name__.endswith("common_stuff") and fcs.recurrent_codec.__name__ == "recurrent_codec"


def test_encoder_discrepancy_is_an_assertion(static_model, tmp_path, train_alerts):
    """Dictionaries with one more (unused) severity symbol than the model was
    trained with: refused while assertions run, embedded under python -O."""
    import subprocess
    import sys
    config, _ = static_model
    with open(config["dicts_fn"], "rb") as f:
        dicts = pickle.load(f)
    dicts["segments"][0]["symbols"].append("never-seen-severity")
    wider = tmp_path / "wider.pkl"
    wider.write_bytes(pickle.dumps(dicts))
    changed = dict(config, dicts_fn=str(wider))
    with pytest.raises(AssertionError, match="discrepancy"):
        FixedCodecService(**changed, verbose=False).get_embeddings(train_alerts[:5])

    script = (
        "import json, sys, embedder_kit\n"
        "from fixed_codec_service import FixedCodecService\n"
        "cfg, alerts = json.loads(sys.argv[1]), json.loads(sys.argv[2])\n"
        "print('SHAPE', FixedCodecService(**cfg, verbose=False).get_embeddings(alerts)[0].shape)\n")
    tf1_dir = os.path.dirname(os.path.abspath(kit.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tf1_dir, kit.PIPELINE_DIR]), TF_CPP_MIN_LOG_LEVEL="3")
    out = subprocess.run([sys.executable, "-O", "-c", script, json.dumps(changed), json.dumps(train_alerts[:5])],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "SHAPE (5, 4)" in out.stdout
