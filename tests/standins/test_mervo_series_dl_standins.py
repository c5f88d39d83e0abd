"""The stand-ins the sequence models build on: time-series objects, window preparation, Config, attention layers."""
import copy
import pickle

import numpy as np
import pytest

from dl_helpers import lstm, series


# ----------------------------------------------------------- time series --


def test_series_resample_fills_a_regular_grid(mervo):
    ts = mervo.TimeSeries([0, 2, 3, 7], [0.0, 2.0, 4.0, 0.0])
    linear = ts.resample(2, "linear")
    assert linear.time_ticks.tolist() == [0, 2, 4, 6] and linear.time_ticks.dtype == np.int64
    assert linear.values.tolist() == [0.0, 2.0, 3.0, 1.0]
    assert ts.resample(2, "prev").values.tolist() == [0.0, 2.0, 4.0, 4.0]
    rows = mervo.TimeSeries([0.0, 1.0], [[0.0, 10.0], [1.0, 20.0]]).resample(0.5, "linear")
    assert rows.time_ticks.tolist() == [0.0, 0.5, 1.0] and rows.values.tolist() == [[0, 10], [0.5, 15], [1, 20]]


def test_series_last_observation_and_builder(mervo):
    ts = mervo.TimeSeries([1, 4], [[1.0, 2.0], [3.0, 5.0]])
    last = ts.materialize().last()
    assert (last.time_tick, last.value) == (4, [3.0, 5.0]) and type(last.time_tick) is int
    b = mervo.builder()
    b.add((10, [1.5]))
    b.add((12, [2.5]))
    out = b.result()
    assert out.time_ticks.tolist() == [10, 12] and out.values.tolist() == [[1.5], [2.5]]
    with pytest.raises(ValueError, match="increase"):
        b.add((12, [0.0]))


@pytest.mark.parametrize(
    "ticks, values, error, text",
    [
        ([0, 2, 1], [1, 2, 3], ValueError, "strictly increasing"),
        ([0, 1], [1, 2, 3], ValueError, "one number or one row"),
        ([[0, 1]], [1, 2], ValueError, "one-dimensional"),
        (["a", "b"], [1, 2], TypeError, "numbers"),
    ],
)
def test_series_rejects_bad_input(mervo, ticks, values, error, text):
    with pytest.raises(error, match=text):
        mervo.TimeSeries(ticks, values)


@pytest.mark.parametrize("rate, interpolator", [(0, "linear"), (-1, "linear"), (1, "cubic")])
def test_resample_rejects_bad_settings(mervo, rate, interpolator):
    with pytest.raises(ValueError):
        series(mervo, [1, 2, 3]).resample(rate, interpolator)


def test_series_objects_copy_and_pickle(mervo):
    mts = mervo.MultiTimeSeries({"a": series(mervo, [1, 2, 3], key="a")})
    back = pickle.loads(pickle.dumps(mts))
    assert back.keys() == ["a"] and back["a"].values.tolist() == [1, 2, 3]
    assert copy.deepcopy(mts)["a"].time_ticks.tolist() == [0, 1, 2]


# ------------------------------------------------------ window preparation --


def windows(entry, data, rate, T):
    return entry(
        data_time_series=data,
        left_delta=rate * (T - 1),
        right_delta=rate,
        label_range=(rate * (T - 1) + 1, rate * T),
        feature_range=(0, rate * (T - 1)),
    )


@pytest.fixture(params=["module", "class"])
def prepare(request):
    if request.param == "module":
        from velmar_ts_libs.deps.mervo.ml import feature_vectors

        return feature_vectors.prepare_predictions
    from velmar_ts_libs.deps.mervo.data_structures.ml.data_preparation import FeatureVectors

    return FeatureVectors.prepare_predictions


def test_windows_of_a_series_hold_T_samples_and_the_next(mervo, prepare):
    ts = mervo.TimeSeries(np.arange(0, 14, 2), np.arange(7.0), key="s")
    recs = windows(prepare, ts, 2, 3)
    assert recs[0] == ("s", [3.0], [0.0, 1.0, 2.0])
    assert [r[2] for r in recs] == [[i, i + 1.0, i + 2.0] for i in range(5)]
    # The last window has no sample after it: it comes without a label.
    assert recs[-1][1] == [] and all(len(r[1]) == 1 for r in recs[:-1])


def test_windows_of_a_multi_series_come_series_after_series(mervo, prepare):
    mts = mervo.MultiTimeSeries({"b": series(mervo, [1, 2, 3]), "a": series(mervo, [[4, 5], [6, 7], [8, 9]])})
    recs = windows(prepare, mts, 1, 2)
    assert [r[0] for r in recs] == ["b", "b", "a", "a"]
    assert recs[2] == ("a", [[8.0, 9.0]], [[4.0, 5.0], [6.0, 7.0]])


def test_windows_across_a_gap_miss_samples(mervo, prepare):
    ts = mervo.TimeSeries([0, 1, 2, 5, 6, 7, 8], np.arange(7.0))
    lengths = [(len(r[2]), len(r[1])) for r in windows(prepare, ts, 1, 3)]
    assert lengths == [(3, 0), (1, 1), (2, 1), (3, 1), (3, 0)]


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(left_delta=-1), ValueError),
        (dict(label_range=(1,)), ValueError),
        (dict(feature_range="ab"), ValueError),
        (dict(data_time_series=[1, 2, 3]), TypeError),
    ],
)
def test_window_preparation_rejects_bad_arguments(mervo, prepare, kwargs, error):
    args = dict(
        data_time_series=series(mervo, [1, 2, 3]), left_delta=1, right_delta=1, label_range=(2, 2), feature_range=(0, 1)
    )
    args.update(kwargs)
    with pytest.raises(error):
        prepare(**args)


# ----------------------------------------------------------------- config --


def test_config_reads_layers_and_settings(make_config):
    cfg = make_config(
        [lstm(8, dropout=0.1), {"type": "BidirectionalLSTM", "units": 4, "recurrent_dropout": 0.2}],
        prediction_type="value",
        num_features=2,
        attention_units=5,
    )
    assert [(r.type, r.units, r.dropout, r.recurrent_dropout) for r in cfg.layers] == [
        ("LSTM", 8, 0.1, None),
        ("BidirectionalLSTM", 4, None, 0.2),
    ]
    assert cfg.prediction_type == "value" and cfg.num_features == 2
    assert cfg.configs["attention_units"] == 5 and "embedding_output_dim" not in cfg.configs
    with pytest.raises(AttributeError):
        cfg.num_classes


@pytest.mark.parametrize(
    "layers, text",
    [
        ("LSTM", "list"),
        ([{"type": "LSTM"}], "units"),
        ([{"type": "LSTM", "units": 0}], "positive"),
        ([{"type": "LSTM", "units": 4, "dropout": 1.5}], "dropout"),
    ],
)
def test_config_rejects_bad_layers(make_config, layers, text):
    from velmar_ts_libs.deps.mervo.ml.dl.config import Config

    with pytest.raises(ValueError, match=text):
        Config().from_json_dict({"layers": layers})


# -------------------------------------------------------------- attention --


@pytest.fixture(scope="module")
def attention(tf):
    from velmar_ts_libs.deps.mervo.ml.dl import attention

    return attention


@pytest.mark.parametrize("kind", ["LSTMAttention", "BiLSTMAttention"])
def test_masked_steps_get_no_weight_and_the_rest_sum_to_one(tf, attention, kind, seeded):
    layer = attention.LSTMAttention(units=3) if kind == "LSTMAttention" else attention.BiLSTMAttention(True)
    x = tf.constant(np.random.default_rng(0).normal(size=(3, 5, 4)).astype("float32"))
    mask = tf.constant([[True] * 5, [True, True, False, False, False], [False] * 5])
    context, weights = layer(x, mask=mask)
    w = weights.numpy()
    assert w.shape == (3, 5) and context.shape == (3, 4)
    assert np.all(w[1, 2:] == 0.0) and np.all(w[1, :2] > 0)
    np.testing.assert_allclose(w[:2].sum(axis=1), 1.0, rtol=1e-6)
    # A row of padding only gets no weight and a zero context.
    assert np.all(w[2] == 0.0) and np.all(context.numpy()[2] == 0.0)
    np.testing.assert_allclose(context.numpy()[1], (w[1, :, None] * x.numpy()[1]).sum(axis=0), rtol=1e-5)


def test_attention_takes_the_padding_mask_of_an_embedding(tf, attention, seeded):
    inp = tf.keras.Input(shape=(None,))
    emb = tf.keras.layers.Embedding(6, 4, mask_zero=True)(inp)
    _, weights = attention.LSTMAttention(units=2)(tf.keras.layers.LSTM(3, return_sequences=True)(emb))
    w = tf.keras.Model(inp, weights).predict(np.array([[1, 2, 3, 0], [4, 0, 0, 0]]), verbose=0)
    assert np.all(w[0, 3] == 0) and np.all(w[1, 1:] == 0) and w[1, 0] == pytest.approx(1.0)


def test_attention_layers_follow_keras_conventions(tf, attention):
    lstm_att = attention.LSTMAttention(units=7, name="att")
    assert lstm_att.get_config()["units"] == 7 and lstm_att.name == "att"
    assert type(attention.LSTMAttention.from_config(lstm_att.get_config())) is attention.LSTMAttention
    plain = attention.BiLSTMAttention()
    out = plain(tf.zeros((2, 3, 4)))
    assert not isinstance(out, (tuple, list)) and out.shape == (2, 4)
    assert attention.BiLSTMAttention(return_attention=True).get_config()["return_attention"] is True
    with pytest.raises(ValueError, match="positive integer"):
        attention.LSTMAttention(units=0)
    with pytest.raises(ValueError, match="batch of sequences"):
        attention.LSTMAttention(units=2)(tf.zeros((2, 4)))


@pytest.mark.parametrize("suffix", [".keras", ".h5"])
def test_a_saved_network_with_attention_loads_and_predicts_the_same(tf, attention, tmp_path, suffix, seeded):
    inp = tf.keras.Input(shape=(4, 3))
    context, _ = attention.LSTMAttention(units=2)(inp)
    out, _ = attention.BiLSTMAttention(return_attention=True)(tf.keras.layers.Reshape((1, 3))(context))
    net = tf.keras.Model(inp, tf.keras.layers.Dense(1)(out))
    x = np.random.default_rng(1).normal(size=(5, 4, 3)).astype("float32")
    net.save(tmp_path / f"net{suffix}")
    back = tf.keras.models.load_model(tmp_path / f"net{suffix}")
    np.testing.assert_allclose(back.predict(x, verbose=0), net.predict(x, verbose=0), rtol=1e-6)
