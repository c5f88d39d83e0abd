"""StepwiseFocusNet: symbol indexing, the attention classifier and the highest-attention symbols."""
import numpy as np
import pytest

from dl_helpers import lstm


@pytest.fixture(scope="module")
def SFN(tf):
    from velmar_ts_libs.deps.mervo.ml.dl.stepwise_focus_net import StepwiseFocusNet

    return StepwiseFocusNet


@pytest.fixture
def tiny(make_config):
    return make_config([lstm(2)], attention_units=2, embedding_output_dim=3)


@pytest.fixture
def bare(make_config):
    """Attention right on the embedding: the quickest network to train."""
    return make_config([], attention_units=2, embedding_output_dim=3)


def test_sequence_utilities(SFN):
    idx, rev_idx = SFN.__get_sequence_index__([("b", "a"), ("a", "c", "b")])
    assert idx == {"b": 1, "a": 2, "c": 3} and rev_idx == {1: "b", 2: "a", 3: "c"}
    assert SFN.__get_max_seq_len__([]) == 0 and SFN.__get_max_seq_len__(["abc", "abcde", "vwxyz"]) == 5
    ragged = SFN.__get_sequence_array__([("b", "a"), ("a", "c", "b")], idx)
    assert ragged.dtype == object and [list(r) for r in ragged] == [[1, 2], [2, 3, 1]]
    assert SFN.__get_sequence_array__(["ab", "ba"], {"a": 1, "b": 2}).tolist() == [[1, 2], [2, 1]]
    with pytest.raises(KeyError):
        SFN.__get_sequence_array__(["ax"], {"a": 1})


@pytest.mark.parametrize(
    "top, width, attention",
    [
        ({}, 128, "BiLSTMAttention"),
        ({"embedding_output_dim": 5, "attention_units": 4}, 5, "LSTMAttention"),
    ],
)
def test_network_layout(SFN, make_config, top, width, attention):
    net = SFN.__build_model__(make_config([lstm(3), {"type": "BidirectionalLSTM", "units": 2}], **top), 7, 6)
    kinds = [type(layer).__name__ for layer in net.layers]
    assert kinds == ["InputLayer", "Embedding", "SpatialDropout1D", "LSTM", "Bidirectional", attention, "Dropout", "Dense"]
    emb = net.layers[1]
    assert (emb.input_dim, emb.output_dim, emb.mask_zero) == (7, width, True)
    assert net.output_shape == (None, 2) and net.optimizer is None
    bare = SFN.__build_model__(make_config([]), 4, 3)
    assert [type(layer).__name__ for layer in bare.layers][2:4] == ["SpatialDropout1D", "BiLSTMAttention"]
    with pytest.raises(TypeError, match="'GRU'"):
        SFN.__build_model__(make_config([{"type": "GRU", "units": 2}]), 4, 3)


def test_fit_trains_for_the_epochs_asked_for(SFN, bare, tf, seeded):
    x = np.array([[1, 2, 3], [3, 1, 0], [2, 0, 0], [1, 1, 2]])
    dataset = tf.data.Dataset.from_tensor_slices((x, np.array([0, 1, 0, 1]))).batch(2)
    net = SFN()
    model = net.fit(bare, dataset, 3, 4, epochs=3)
    assert model is net.model and net.max_sequence_len == 3
    assert int(model.optimizer.iterations) == 3 * 2
    assert net.get_attention_map(x).shape == (4, 3)
    assert int(SFN().fit(bare, dataset, 3, 4).optimizer.iterations) == 2  # Keras's default: one epoch


class FixedAttention:
    """A StepwiseFocusNet whose attention map is given, to pin down the selection rule."""

    def __init__(self, SFN, weights):
        class Net(SFN):
            def get_attention_map(self, input):
                return np.asarray(weights, dtype="float32")

        self.net = Net()


def test_selection_of_highest_attention_states(SFN, tf, tiny, seeded):
    rows = tf.constant([[5, 6, 7, 0], [5, 6, 7, 8], [9, 9, 4, 0], [3, 0, 0, 0]])
    weights = [
        [0.2, 0.5, 0.3, 0.0],  # exactly k=3 unmasked: all three, in argpartition order
        [0.1, 0.4, 0.2, 0.3],  # more than k: the three largest
        [0.6, 0.3, 0.1, 0.0],  # a repeated symbol may come back twice
        [1.0, 0.0, 0.0, 0.0],  # fewer than k: all, in sequence order
    ]
    holder = FixedAttention(SFN, weights)
    holder.net.model = SFN.__build_model__(tiny, 10, 4)
    prediction, selection = holder.net.get_prediction_with_highest_attention_states(rows, 3)
    assert prediction.shape == (4, 2) and len(selection) == 4
    assert sorted(selection[0]) == [5, 6, 7]
    assert sorted(selection[1]) == [6, 7, 8]
    assert sorted(selection[2]) == [4, 9, 9]
    assert selection[3] == [3]
    expected = np.array([5, 6, 7])[np.argpartition(np.array([0.2, 0.5, 0.3], "float32"), -3)[-3:]].tolist()
    assert selection[0] == expected
    assert all(0 not in states for states in selection)


def test_the_planted_symbol_draws_the_most_attention(SFN, make_config, seeded):
    rng = np.random.default_rng(0)
    sequences, labels = [], []
    for i in range(200):
        seq = list(rng.choice(list("abcdefgh"), size=rng.integers(4, 9)))
        if i % 2:
            seq[rng.integers(0, len(seq))] = "Z"
        sequences.append(seq)
        labels.append(i % 2)
    net = SFN()
    cfg = make_config([], attention_units=8, embedding_output_dim=8)
    predictions, symbols = net.get_predictions_with_highest_attention_states(
        cfg, sequences, labels, 1, batch_size=16, epochs=15
    )
    assert predictions.shape == (200, 2) and len(symbols) == 200
    assert all(states == ["Z"] for states, label in zip(symbols, labels) if label)
    assert np.mean(predictions.argmax(axis=1) == np.array(labels)) > 0.9
    # Every returned state is an input symbol of its own sequence.
    assert all(set(states) <= set(seq) for states, seq in zip(symbols, sequences))


def test_training_path_indexes_pads_and_defaults(SFN, tiny, tf, monkeypatch, seeded):
    fits = []
    original_fit = tf.keras.Model.fit

    def fit(self, x, y, **kwargs):
        fits.append((np.array(x), np.array(y), kwargs))
        return original_fit(self, x, y, **kwargs)

    monkeypatch.setattr(tf.keras.Model, "fit", fit)
    net = SFN()
    predictions, symbols = net.get_predictions_with_highest_attention_states(tiny, [("b", "a"), ("a", "c", "b")], [0, 1], 5, epochs=1)
    x, y, kwargs = fits[0]
    assert x.tolist() == [[1, 2, 0], [2, 3, 1]] and y.tolist() == [0, 1]
    # Two sequences: int(2 / 100) would be 0, which Keras would read as its own default of 32.
    assert kwargs == {"batch_size": 1, "epochs": 1, "shuffle": True}
    assert net.model.layers[1].input_dim == 4 and net.max_sequence_len is None
    assert sorted(symbols[0]) == ["a", "b"] and sorted(symbols[1]) == ["a", "b", "c"]


def test_saved_network_reloads_and_predicts_the_same(SFN, bare, tf, tmp_path, seeded):
    x = np.array([[1, 2, 3], [3, 1, 0]])
    dataset = tf.data.Dataset.from_tensor_slices((x, np.array([0, 1]))).batch(2)
    model = SFN().fit(bare, dataset, 3, 4, epochs=1)
    model.save(tmp_path / "net.keras")
    back = tf.keras.models.load_model(tmp_path / "net.keras")
    np.testing.assert_allclose(back.predict(x, verbose=0), model.predict(x, verbose=0), rtol=1e-6)


def test_misuse_fails_with_clear_errors(SFN, tiny):
    net = SFN()
    with pytest.raises(AttributeError, match="no network"):
        net.get_attention_map(np.array([[1, 2]]))
    with pytest.raises(AttributeError, match="no network"):
        net.get_prediction_with_highest_attention_states(np.array([[1, 2]]), 1)
    with pytest.raises(ValueError, match="one label per sequence"):
        net.get_predictions_with_highest_attention_states(tiny, ["ab", "ba"], [1], 1)
    with pytest.raises(ValueError, match="max_len"):
        net.get_predictions_with_highest_attention_states(tiny, ["ab", "ba"], [1, 0], 0)
    with pytest.raises(ValueError, match="batch_size"):
        net.get_predictions_with_highest_attention_states(tiny, ["ab", "ba"], [1, 0], 1, batch_size=0)
    assert net.model is None
