"""TensorFlow version-1 graphs with tflearn, in a process of their own."""
import numpy as np
import tensorflow as tf
import tflearn

tf1 = tf.compat.v1


def test_importing_tflearn_switches_to_graph_mode():
    assert not tf.executing_eagerly()


def test_static_rnn_over_basic_lstm_cell_trains_through_tflearn_dnn(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.random((64, 5, 3)).astype(np.float32)
    y = X.sum(axis=(1, 2))[:, None]
    with tf.Graph().as_default():
        net = tflearn.input_data([None, 5, 3], name="inputs")
        cell = tf1.nn.rnn_cell.BasicLSTMCell(8)
        outputs, state = tf1.nn.static_rnn(cell, tf.unstack(net, axis=1), dtype=tf.float32)
        tf1.add_to_collection("HIDDEN_STATE", state.h)
        pred = tflearn.fully_connected(outputs[-1], 1)
        net = tflearn.regression(pred, optimizer="adam", loss="mean_square", learning_rate=0.05)
        model = tflearn.DNN(net, tensorboard_verbose=0, tensorboard_dir=str(tmp_path))

        weights_before = model.get_weights(cell.weights[0])
        loss_before = float(np.mean((model.predict(X) - y) ** 2))
        model.fit(X, y, n_epoch=3, batch_size=16, show_metric=False)
        loss_after = float(np.mean((model.predict(X) - y) ** 2))

        assert not np.allclose(weights_before, model.get_weights(cell.weights[0]))
        assert loss_after < loss_before
        assert tf1.get_collection("HIDDEN_STATE") == [state.h]

        trained = model.predict(X[:4])
        model.save(str(tmp_path / "model.tfl"))
        model.set_weights(cell.weights[0], weights_before)
        model.load(str(tmp_path / "model.tfl"))
        np.testing.assert_allclose(model.predict(X[:4]), trained)
