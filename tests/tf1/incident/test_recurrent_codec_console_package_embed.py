"""End to end: alert windows become an HDF5 training set, the trainer trains on it, the
packager packages the last checkpoint, and the windowed embedder loads the package and
reproduces the trained encoder's states."""
import glob
import json
import os

import h5py
import numpy as np

import bundle_vectorizer
import common_stuff as keys
import embedder_kit as kit
from codec_training_sets import trainer_argv


def _alert_training_set(directory, alerts, seq_length, time_resolution):
    import app_adapter_vexmor_features as fe
    enc = fe.appAdapterVexmorFeatures(feature_version="v2", verbose=False)
    enc.fit(alerts, max_symbols=12)
    dicts_fn = str(directory / "set.h5.dicts.json")
    enc.save(dicts_fn)
    codes, _, descr = enc.encode(alerts=alerts)
    # One symbol more per segment than the encoder's: the embedder's padding code.
    fea_descr = [["discrete", int(k) + 1] for _, k in descr]
    times = [a["createTime"]["epoch_time"] for a in alerts]
    windows = np.asarray(kit.training_windows(codes, times, descr, seq_length, time_resolution))
    n_train = int(0.8 * len(windows))
    data = str(directory / "set.h5")
    with h5py.File(data, "w") as f:
        f[keys.TRAINSET_X_KEY] = f[keys.TRAINSET_Y_KEY] = windows[:n_train]
        f[keys.DEVSET_X_KEY] = f[keys.DEVSET_Y_KEY] = windows[n_train:]
        f[keys.TRAINSET_DESCR_KEY] = json.dumps(fea_descr)
    return data, dicts_fn, windows, fea_descr


def test_train_package_and_embed(trained, tmp_path, monkeypatch):
    from span_codec_service import SpanCodecService

    alerts = kit.make_alerts(500, seed=5)
    data, dicts_fn, windows, fea_descr = _alert_training_set(tmp_path, alerts, seq_length=6, time_resolution=60)
    assert len(windows) >= 200

    trainer = trained[0]
    trainer.main(trainer_argv(data, tmp_path, "-l2", "0.001", "-exp", "alerts_"))
    steps = [int(f.rsplit("-", 1)[1].split(".")[0]) for f in glob.glob(trainer.run_dir + "-*.index")]
    checkpoint = "%s-%d" % (trainer.run_dir, max(steps))

    assert bundle_vectorizer.main([
        "-packdir", str(tmp_path / "out" / "emb1"), "-feafn", data, "-modelfn", checkpoint, "-num_layers", "1",
        "-cell_size", "8", "-l2_weight", "0.001", "-encoder_version", "v2", "-time_resolution", "60",
        "-dicts_fn", dicts_fn, "-timefield", "createTime"]) == 0
    with open(tmp_path / "out" / "emb1" / "config.json") as f:
        config = json.load(f)
    assert config["fea_descr"] == fea_descr and config["seq_length"] == 6

    monkeypatch.chdir(tmp_path / "out")
    service = SpanCodecService(**kit.span_service_kwargs(config))
    embeddings, ids, times = service.get_embeddings(alerts[:120])
    assert embeddings.shape[1] == 8 and len(ids) == len(times) == len(embeddings) > 0
    assert np.isfinite(embeddings).all()

    # The packaged checkpoint holds the weights the trainer ended with.
    import tensorflow as tf
    feed = trainer.rmdl.create_input_feed_list(fea_descr, windows[:50])
    model = trainer.seq_model
    with trainer.graph.as_default():
        state = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)[0]
        expected = model.session.run(state, feed_dict=dict(zip(model.inputs, feed)))
    np.testing.assert_allclose(service._get_embeddings(service._get_feed(windows[:50])), expected.h, rtol=1e-5,
                               atol=1e-6)
