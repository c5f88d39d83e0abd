"""Feed-forward autoencoder graph and its one-hot feed list."""
import numpy as np
import pytest
import tensorflow as tf

from fixed_codec_net import static_autoencoder_oh

tf1 = tf.compat.v1


@pytest.fixture
def rows(descr):
    rng = np.random.default_rng(3)
    return np.stack([rng.integers(0, k, size=60) for _, k in descr], axis=1)


def test_train_save_restore_predicts_and_embeds_the_same(tmp_path, descr, rows):
    ae = static_autoencoder_oh(descr)
    feed = ae.create_input_feed_list(descr, rows)
    model, graph = ae.get_model_graph([6, 3, 6], checkpoint_path=str(tmp_path / "ck" / "m"),
                                      tensorboard_dir=str(tmp_path / "tb"), learning_rate=0.01)
    # The regression layer keeps its own target placeholder (used by its
    # accuracy metric only); the loss reconstructs the input.
    model.fit(feed, np.concatenate(feed, axis=1), n_epoch=1, batch_size=60, show_metric=False, run_id="t")
    with graph.as_default():
        model.save(str(tmp_path / "ff.tfl"))
        (bottleneck,) = tf1.get_collection(tf1.GraphKeys.BOTTLENECK)
    assert bottleneck.get_shape().as_list() == [None, 3]
    expected = model.predict(feed)
    emb = model.session.run(bottleneck, feed_dict=dict(zip(model.inputs, feed)))

    again = static_autoencoder_oh(descr)
    rmodel, rgraph = again.get_model_graph([6, 3, 6], checkpoint_path="/dev/null", tensorboard_dir="/dev/null")
    with rgraph.as_default():
        rmodel.load(str(tmp_path / "ff.tfl"))
        (rb,) = tf1.get_collection(tf1.GraphKeys.BOTTLENECK)
    assert np.asarray(rmodel.predict(feed)).shape == (60, 8)
    np.testing.assert_allclose(rmodel.predict(feed), expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(rmodel.session.run(rb, feed_dict=dict(zip(rmodel.inputs, feed))), emb,
                               rtol=1e-5, atol=1e-6)


def _build(tmp_path, descr, nhidden, **kwargs):
    ae = static_autoencoder_oh(descr)
    model, graph = ae.get_model_graph(nhidden, tensorboard_dir=str(tmp_path), checkpoint_path=str(tmp_path / "c"),
                                      **kwargs)
    return ae, model, graph


@pytest.mark.parametrize("nhidden, bottleneck_scope", [([64, 16, 64], "FullyConnected_1"),
                                                       ([32, 8, 8, 32], "FullyConnected_1"),
                                                       ([16], "FullyConnected")])
def test_graph_layout(tmp_path, descr, nhidden, bottleneck_scope):
    ae, model, graph = _build(tmp_path, descr, nhidden)
    inputs = graph.get_collection(tf1.GraphKeys.INPUTS)
    assert [(p.op.name, p.get_shape().as_list()) for p in inputs] == [("seg0_inputoh", [None, 5]),
                                                                        ("seg1_inputoh", [None, 3])]
    assert ae.inputs.graph is graph and ae.inputs.get_shape().as_list() == [None, 8]
    (b,) = graph.get_collection(tf1.GraphKeys.BOTTLENECK)
    assert b.op.name.split("/")[0] == bottleneck_scope
    assert b.get_shape().as_list() == [None, min(nhidden)]
    weights = {v.op.name: v.get_shape().as_list() for v in graph.get_collection(tf1.GraphKeys.TRAINABLE_VARIABLES)}
    out_scope = "FullyConnected_%d" % len(nhidden)
    assert weights[out_scope + "/W"] == [nhidden[-1], 8]
    assert not any("Dropout" in op.name for op in graph.get_operations())


def test_cross_entropy_and_mean_square_against_numpy(tmp_path, descr, rows):
    for which in ("CE", "mean_square"):
        ae, model, graph = _build(tmp_path, descr, [4], which_loss=which)
        feed = ae.create_input_feed_list(descr, rows)
        with graph.as_default():
            loss = model.trainer.train_ops[0].loss
            out = model.predict(feed)
            got = model.session.run(loss, feed_dict=dict(zip(model.inputs, feed)))
        x = np.concatenate(feed, axis=1)
        out = np.asarray(out)
        if which == "CE":
            z = out - out.max(1, keepdims=True)
            expected = -((x / 2) * (z - np.log(np.exp(z).sum(1, keepdims=True)))).sum(1).mean()
        else:
            expected = np.mean((out - x) ** 2)
        np.testing.assert_allclose(got, expected, rtol=1e-4)


@pytest.mark.parametrize("dropoutp, keep", [(0.2, 0.8), (0, 1.0)])
def test_input_dropout(tmp_path, descr, dropoutp, keep):
    _, _, graph = _build(tmp_path, descr, [4], dropoutp=dropoutp)
    assert any("Dropout" in op.name for op in graph.get_operations())


def test_errors(tmp_path, descr):
    with pytest.raises(ValueError) as err:
        _build(tmp_path, descr, [4], which_loss="ce")
    assert str(err.value) == "ERROR: unknown loss requested (ce)"
    with pytest.raises(RuntimeError, match=r"^This implementation does not allow vector input\.$"):
        _build(tmp_path, [("discrete", 5), ("vec", 3)], [4])
    with pytest.raises(ValueError):
        _build(tmp_path, descr, [])
    # A layer of no units would build and then abort the process at the first training step.
    for widths in ([4, 0, 4], [-2]):
        with pytest.raises(ValueError, match=r"^hidden layer widths must be at least 1, got "):
            _build(tmp_path, descr, widths)
    for bad in (tuple(descr), []):
        with pytest.raises(AssertionError):
            static_autoencoder_oh(bad)


def test_failing_loss_reaches_the_caller(tmp_path, descr):
    class Broken(static_autoencoder_oh):
        def _cross_entropy(self, preds, _):
            raise KeyError("no loss")

    with pytest.raises(KeyError, match="no loss"):
        Broken(descr).get_model_graph([4], tensorboard_dir=str(tmp_path), checkpoint_path=str(tmp_path / "c"))


def test_import_switches_to_version_1_and_registers_bottleneck():
    import fixed_codec_net

    assert not tf.executing_eagerly()
    assert fixed_codec_net.tf.GraphKeys.BOTTLENECK == "bottleneck" == tf1.GraphKeys.BOTTLENECK
    assert "static autoencoder" in fixed_codec_net.__doc__
