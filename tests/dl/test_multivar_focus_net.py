"""MTSAttention: window grouping, the attention network and the three analyses."""
import numpy as np
import pytest

from dl_helpers import lstm, series


@pytest.fixture(scope="module")
def module(tf):
    from velmar_ts_libs.deps.mervo.ml.dl import multivar_focus_net

    return multivar_focus_net


@pytest.fixture
def tiny(make_config):
    return make_config([lstm(2)], attention_units=2)


def two_series(mervo, n=12):
    t = np.arange(n)
    return mervo.MultiTimeSeries({"A": series(mervo, 10 + t), "B": series(mervo, 100 + t)})


def test_default_configuration(module):
    MTS = module.MTSAttention
    cfg = MTS.__get_default_config__()
    assert [(r.type, r.units) for r in cfg.layers] == [("LSTM", 128), ("LSTM", 240), ("LSTM", 128)]
    assert cfg.configs == {
        "layers": [{"type": "LSTM", "units": 128}, {"type": "LSTM", "units": 240}, {"type": "LSTM", "units": 128}],
        "attention_units": 20,
        "prediction_type": "attention",
    }
    assert cfg.prediction_type == "attention"
    assert MTS.__get_default_config__() is not cfg


@pytest.mark.parametrize(
    "T, rate, expected",
    [
        (10, 1, dict(left_delta=9, right_delta=1, label_range=(10, 10), feature_range=(0, 9))),
        (5, 2, dict(left_delta=8, right_delta=2, label_range=(9, 10), feature_range=(0, 8))),
    ],
)
def test_construction_prepares_the_windows_once(module, mervo, monkeypatch, tiny, T, rate, expected):
    calls = []
    real = module.FeatureVectors

    class Recording:
        @staticmethod
        def prepare_predictions(**kwargs):
            calls.append(kwargs)
            return real.prepare_predictions(**kwargs)

    monkeypatch.setattr(module, "FeatureVectors", Recording)
    mts = two_series(mervo, 30)
    att = module.MTSAttention(mts, T, rate, tiny)
    assert len(calls) == 1 and calls[0].pop("data_time_series") is mts and calls[0] == expected
    assert (att.timesteps, att.sampling_rate, att.config) == (T, rate, tiny)
    one, two = module.MTSAttention(mts, T, rate), module.MTSAttention(mts, T, rate)
    assert one.config is not two.config


def test_windows_are_grouped_by_series_in_order_of_first_appearance(module, mervo, tiny):
    att = module.MTSAttention(two_series(mervo), 3, 1, tiny)
    att.prepared_features = [
        ("B", [1.0], [1.0, 2.0, 3.0]),
        ("A", [5.0], [2.0, 3.0, 4.0]),
        ("B", [7.0, 8.0], [1.0, 2.0, 3.0]),  # two labels: not usable
        ("A", [6.0], [3.0, 4.0]),  # too short: not usable
        ("A", [9.0], [4.0, 5.0, 6.0]),
        ("B", [2.0], [2.0, 3.0, 4.0]),
    ]
    features, labels = att.__flatten_mts__()
    assert features.dtype == np.float32 and features.shape == (2, 2, 3) and labels.shape == (2, 2, 1)
    assert features[0].tolist() == [[1, 2, 3], [2, 3, 4]] and labels[0].ravel().tolist() == [1, 2]
    assert features[1].tolist() == [[2, 3, 4], [4, 5, 6]] and labels[1].ravel().tolist() == [5, 9]


def test_layer_factory_and_network_layout(module, make_config, tf):
    MTS = module.MTSAttention
    records = make_config([lstm(3), {"type": "BidirectionalLSTM", "units": 2}, {"type": "lstm", "units": 2},
                           {"type": "GRU", "units": 2}]).layers
    assert MTS.__get_layer__(records[0]).return_sequences is True
    assert isinstance(MTS.__get_layer__(records[1]), tf.keras.layers.Bidirectional)
    assert MTS.__get_layer__(records[2]) is None and MTS.__get_layer__(records[3]) is None

    inp = tf.keras.Input(shape=(5, 4))
    out = MTS.__build_model_layers__(make_config([lstm(3)], attention_units=6), inp, 2, 3)
    model = tf.keras.Model(inp, out)
    assert out.shape[1:] == (2, 3)
    kinds = [type(layer).__name__ for layer in model.layers]
    assert kinds == ["InputLayer", "LSTM", "LSTMAttention", "Dropout", "Dense", "Reshape"]
    assert model.layers[2].units == 6 and model.layers[-2].units == 6 and model.layers[-3].rate == 0.5

    bare = tf.keras.Model(inp, MTS.__build_model_layers__(make_config([]), inp, 1, 4))
    assert [type(layer).__name__ for layer in bare.layers][1] == "BiLSTMAttention" and bare.output_shape == (None, 1, 4)
    with pytest.raises(TypeError, match="'GRU'"):
        MTS.__build_model_layers__(make_config([{"type": "GRU", "units": 2}]), inp, 1, 1)


class RecordingScaler:
    """StandardScaler that keeps what it was fitted on."""

    seen = []

    def __init__(self):
        from sklearn.preprocessing import StandardScaler

        self.inner = StandardScaler()

    def fit_transform(self, X):
        RecordingScaler.seen.append(np.array(X))
        return self.inner.fit_transform(X)

    def transform(self, X):
        return self.inner.transform(X)


@pytest.mark.parametrize("analysis", ["temporal", "spatial"])
def test_each_step_of_a_window_holds_every_series_at_that_step(module, mervo, monkeypatch, tiny, analysis, seeded):
    RecordingScaler.seen = []
    monkeypatch.setattr(module, "StandardScaler", RecordingScaler)
    fitted = []
    original_fit = seeded.keras.Model.fit

    def fit(self, x, y, **kwargs):
        fitted.append((np.array(x), np.array(y), kwargs))
        return original_fit(self, x, y, **kwargs)

    monkeypatch.setattr(seeded.keras.Model, "fit", fit)
    att = module.MTSAttention(two_series(mervo, 6), 3, 1, tiny)  # windows 10..12 -> 13, 11..13 -> 14, ...
    weights = getattr(att, f"get_mts_{analysis}_attention")(epochs=1)
    columns = RecordingScaler.seen[0]
    assert columns[:, 0].tolist() == [10, 11, 12, 11, 12, 13, 12, 13, 14]
    assert columns[:, 1].tolist() == [100, 101, 102, 101, 102, 103, 102, 103, 104]
    x, y, kwargs = fitted[0]
    assert kwargs == {"batch_size": 1, "epochs": 1, "shuffle": True}  # three windows: int(3 / 10) would be 0
    window = x[0] if analysis == "temporal" else x[0].T
    assert window.shape == (3, 2)
    # Unscaled, the first window holds A's and B's first three values side by side.
    raw = window * columns.std(axis=0) + columns.mean(axis=0)
    np.testing.assert_allclose(raw, [[10, 100], [11, 101], [12, 102]], rtol=1e-4)
    assert y.shape == (3, 1, 2)
    assert weights.shape == ((3, 3) if analysis == "temporal" else (3, 2))


def test_univariate_analysis_gives_one_map_per_series_in_key_order(module, mervo, tiny, seeded):
    t = np.arange(14)
    mts = mervo.MultiTimeSeries({"B": series(mervo, np.sin(t)), "A": series(mervo, np.cos(t))})
    att = module.MTSAttention(mts, 4, 1, tiny)
    att.prepared_features = list(reversed(att.prepared_features))
    maps = att.get_univariate_attention(batch_size=4, epochs=1)
    assert len(maps) == 2 and all(m.shape == (10, 4) for m in maps)
    np.testing.assert_allclose(maps[0].sum(axis=1), 1.0, rtol=1e-5)


def test_the_planted_informative_series_draws_the_most_attention(module, mervo, make_config, seeded):
    rng = np.random.default_rng(0)
    t = np.arange(300)
    sawtooth = (t % 25) / 25.0  # predictable from its window; the others are noise
    mts = mervo.MultiTimeSeries({
        "noise1": series(mervo, rng.normal(size=300)),
        "planted": series(mervo, sawtooth),
        "noise2": series(mervo, rng.normal(size=300)),
    })
    att = module.MTSAttention(mts, 8, 1, make_config([], attention_units=8))
    weights = att.get_mts_spatial_attention(batch_size=16, epochs=40)
    mean = weights.mean(axis=0)
    assert weights.shape == (292, 3) and np.argmax(mean) == 1, mean


def test_analyses_refuse_what_they_cannot_train_on(module, mervo, tiny):
    uneven = mervo.MultiTimeSeries({"A": series(mervo, np.arange(12.0)), "B": series(mervo, np.arange(9.0))})
    att = module.MTSAttention(uneven, 3, 1, tiny)
    with pytest.raises(ValueError, match="different numbers of usable windows"):
        att.get_mts_temporal_attention(epochs=1)
    short = mervo.MultiTimeSeries({"B": series(mervo, np.arange(3.0)), "A": series(mervo, np.arange(12.0))})
    with pytest.raises(ValueError, match="'B' gives no window"):
        module.MTSAttention(short, 3, 1, tiny).get_univariate_attention(epochs=1)
    with pytest.raises(ValueError, match="batch_size"):
        att.get_mts_spatial_attention(batch_size=0)
    with pytest.raises(ValueError, match="num_timesteps"):
        module.MTSAttention(uneven, 0, 1, tiny)
    with pytest.raises(TypeError, match="mts_sampling_rate"):
        module.MTSAttention(uneven, 3, "1", tiny)


def test_attention_map_of_the_default_network(module, mervo, tf, seeded):
    att = module.MTSAttention(two_series(mervo), 4, 1)
    inp = tf.keras.Input(shape=(4, 2))
    model = tf.keras.Model(inp, module.MTSAttention.__build_model_layers__(att.config, inp, 1, 2))
    assert len(model.layers) == 8
    x = np.random.default_rng(0).normal(size=(3, 4, 2)).astype("float32")
    weights = att.get_attention_map(model, x)
    assert weights.shape == (3, 4)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=1e-5)
    small = tf.keras.Model(inp, tf.keras.layers.Dense(1)(inp))
    with pytest.raises(IndexError, match="attention layer"):
        att.get_attention_map(small, x)
