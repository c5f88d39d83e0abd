"""Recurrent autoencoder graph: build, train, save, restore and predict."""
import importlib

import numpy as np
import pytest
import tensorflow as tf

import recurrent_codec as rc_module
from recurrent_codec import recurrent_codec

tf1 = tf.compat.v1


def test_bare_name_and_package_path_import_in_one_process():
    package = "velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline"
    by_path = importlib.import_module(package + ".recurrent_codec")
    assert by_path.__name__ == package + ".recurrent_codec"
    assert rc_module.__name__ == "recurrent_codec"
    for mod in (rc_module, by_path):
        assert hasattr(mod.altrnn, "MultiRNNCell")
        assert mod.DISCRETE_KEYWORD == "discrete"
    keys = tf1.GraphKeys
    assert (keys.HIDDEN_STATE, keys.BOTTLENECK_FEATURES, keys.WHITEBOX_FEATURES, keys.ATTENTION_MASKS) == (
        "hidden_state", "bottleneck_features", "whitebox_features", "attention_masks")


def _fit(model, feed, epochs=1):
    model.fit(feed * 3, None, n_epoch=epochs, shuffle=False, batch_size=len(feed[0]), show_metric=False,
              run_id="t")


@pytest.mark.parametrize("num_layers, hidden", [(1, None), (1, [6, 3, 6]), (2, None), (2, [4])])
def test_train_save_restore_in_predict_mode_predicts_the_same(tmp_path, descr, codes, num_layers, hidden):
    ck = str(tmp_path / "ck" / "model")
    tb = str(tmp_path / "tb")
    ae = recurrent_codec(6, descr, l2_weight=0.001, hidden_state_ae_layers=hidden)
    feed = ae.create_input_feed_list(descr, codes)
    model, graph = ae.get_model_graph("train", num_layers=num_layers, cell_size=8, checkpoint_path=ck,
                                      tensorboard_dir=tb, learning_rate=0.01)
    _fit(model, feed)
    with graph.as_default():
        model.save(str(tmp_path / "saved.tfl"))

    pred_ae = recurrent_codec(6, descr, l2_weight=0.001, hidden_state_ae_layers=hidden)
    pmodel, pgraph = pred_ae.get_model_graph("predict", num_layers=num_layers, cell_size=8,
                                             checkpoint_path="/dev/null", tensorboard_dir="/dev/null")
    with pgraph.as_default():
        pmodel.load(str(tmp_path / "saved.tfl"))
        state = tf1.get_collection(tf1.GraphKeys.HIDDEN_STATE)
        assert len(state) == 1
    out = pmodel.predict(feed * 3)
    assert out.shape == (40, 6, 8)
    again = pmodel.predict(feed * 3)
    np.testing.assert_array_equal(out, again)

    # The same weights give the same encoder state in both graphs; the
    # training graph's own prediction differs only in its decoder wiring.
    def hidden_h(m, g):
        with g.as_default():
            st = tf1.get_collection(tf1.GraphKeys.HIDDEN_STATE)[0]
            h = st.h if num_layers == 1 else st[-1].h
            return m.session.run(h, feed_dict=dict(zip(m.inputs, feed * 3)))

    np.testing.assert_allclose(hidden_h(model, graph), hidden_h(pmodel, pgraph), rtol=1e-5, atol=1e-6)
    # The epoch checkpoint restores too, under the trainer's naming.
    with pgraph.as_default():
        pmodel.load(ck + "-1")
    np.testing.assert_allclose(pmodel.predict(feed * 3), out, rtol=1e-5, atol=1e-6)
