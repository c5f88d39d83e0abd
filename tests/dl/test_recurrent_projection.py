"""RecurrentProjection: the recurrent stack, its four heads and the operations around the model."""
import numpy as np
import pytest

from dl_helpers import lstm


@pytest.fixture(scope="module")
def RP(tf):
    from velmar_ts_libs.deps.mervo.ml.dl.recurrent_projection import RecurrentProjection

    return RecurrentProjection


X5 = np.random.default_rng(0).normal(size=(5, 4, 2)).astype("float32")


@pytest.mark.parametrize(
    "settings, out_shape",
    [
        (dict(prediction_type="ad"), (5, 2)),
        (dict(prediction_type="classification", num_classes=3), (5, 3)),
        (dict(prediction_type="value", num_features=3, prediction_length=2), (5, 2, 3)),
        (dict(prediction_type="distribution", num_features=2, distribution_buckets=10, prediction_length=3), (5, 3, 2, 10)),
    ],
)
def test_each_head_predicts_its_shape(RP, make_config, settings, out_shape, seeded):
    out = RP(make_config([lstm(3)], **settings)).predict(X5)
    assert out.shape == out_shape
    if settings["prediction_type"] == "distribution":
        np.testing.assert_allclose(out.sum(axis=-1), 1.0, rtol=1e-5)
    if settings["prediction_type"] in ("ad", "classification"):
        assert np.all((out >= 0) & (out <= 1))


def test_only_the_last_layer_returns_its_final_output(RP, make_config, tf):
    cfg = make_config(
        [lstm(6), lstm(5, recurrent_dropout=0.2), {"type": "BidirectionalLSTM", "units": 4, "dropout": 0.1}],
        prediction_type="value", num_features=1, prediction_length=1,
    )
    model = RP(cfg).get_model()
    first, second, last, dense, reshape = model.layers
    assert (first.units, first.return_sequences) == (6, True)
    assert (second.dropout, second.recurrent_dropout, second.return_sequences) == (0.0, 0.2, True)
    assert isinstance(last, tf.keras.layers.Bidirectional)
    assert (last.forward_layer.units, last.forward_layer.dropout, last.forward_layer.return_sequences) == (4, 0.1, False)
    assert dense.units == 1 and dense.activation.__name__ == "linear" and reshape.target_shape == (1, 1)
    inner = RP.__get_layer__(cfg.layers[2])
    assert inner.forward_layer.return_sequences is True


def test_bad_configurations_fail_with_clear_errors(RP, make_config):
    with pytest.raises(ValueError, match=r"Please specify a valid prediction type \(one of : \{ad, value, distribution\}"):
        RP(make_config([lstm(2)], prediction_type="attention"))
    with pytest.raises(TypeError, match="'GRU'"):
        RP(make_config([{"type": "GRU", "units": 2}], prediction_type="ad"))
    with pytest.raises(IndexError, match="no layer records"):
        RP(make_config([], prediction_type="ad"))
    assert RP.__get_layer__(make_config([{"type": "lstm", "units": 2}]).layers[0]) is None


def test_train_eval_and_save_round_trip(RP, make_config, tmp_path, seeded):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20, 4, 2)).astype("float32")
    y = x[:, -1:, :]
    value = RP(make_config([lstm(3)], prediction_type="value", num_features=2, prediction_length=1))
    value.predict(x)  # Keras builds the weights from the first data
    before = value.get_model().get_weights()
    assert value.train(x, y, batch_size=8, epochs=1, shuffle=True) is None
    assert any(not np.array_equal(a, b) for a, b in zip(before, value.get_model().get_weights()))
    assert np.isscalar(value.eval(x, y, 8))
    ad = RP(make_config([lstm(2)], prediction_type="ad"))
    ad.train(x, np.eye(2)[rng.integers(0, 2, 20)], 10, 1)
    assert len(ad.eval(x, np.eye(2)[rng.integers(0, 2, 20)], 10)) == 2

    path = str(tmp_path / "value.keras")
    assert value.save(path) is None
    loaded = RP.load(path)
    assert isinstance(loaded, RP)
    np.testing.assert_allclose(loaded.predict(x), value.predict(x), rtol=1e-6)


@pytest.mark.parametrize("batch_size", [0, -3, 2.5])
def test_a_batch_size_that_is_no_positive_integer_is_refused(RP, make_config, batch_size):
    net = RP(make_config([lstm(2)], prediction_type="value", num_features=2, prediction_length=1))
    with pytest.raises(ValueError, match="batch_size"):
        net.train(X5, X5[:, -1:, :], batch_size, 1)
