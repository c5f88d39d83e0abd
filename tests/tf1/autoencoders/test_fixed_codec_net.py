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
