"""The windowed alert embedder restored from a package."""
import copy
import inspect
import json

import numpy as np
import pytest
import tensorflow as tf

import embedder_kit as kit
import span_codec_service as scs
from span_codec_service import SpanCodecService
from velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms import csd_input_adapters as ad

MARKER = ad.timeEquidistantToWindowed.PADDING_INDEX_MARKER


def _clone(service, **changes):
    """An instance sharing the restored model, with some attributes changed."""
    other = SpanCodecService.__new__(SpanCodecService)
    other.__dict__.update(service.__dict__)
    other.__dict__.update(changes)
    return other


@pytest.fixture(scope="module")
def query_alerts():
    return kit.make_alerts(120, seed=5, start=1_650_000_000.0)


def test_signature_defaults_and_set_up(span_package, span_service, capsys):
    sig = inspect.signature(SpanCodecService)
    assert list(sig.parameters)[:9] == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                                        "fea_descr", "dicts_fn", "time_resolution"]
    assert {k: p.default for k, p in list(sig.parameters.items())[9:]} == {
        "timefield": "createTime", "timeparsestr": "%Y-%m-%dT%H:%M:%SZ", "verbose": True, "encoder_version": "v2"}
    parent, config = span_package
    # Every member of config.json but origin_info binds to a parameter.
    assert set(kit.span_service_kwargs(config)) == set(config) - {"origin_info"} | {"verbose"}
    s = span_service
    assert (s.seq_len, s.X_descr, s.dicts, s.cell_size) == (config["seq_length"], config["fea_descr"], None, 8)
    assert s.fea_encoder.feature_version == "v2"
    assert s.fea_encoder.verbose is False and s.ae.verbose == 0  # verbose reaches encoder and graph class
    assert isinstance(s.graph, tf.Graph)

    required = {k: config[k] for k in list(sig.parameters)[:9]}
    with kit.working_directory(parent):
        SpanCodecService(**required)
    out = capsys.readouterr().out.splitlines()
    own = [line for line in out if line.startswith("INFO: Feature encoder") or line.startswith("INFO: loading")]
    assert own == ["INFO: Feature encoder initialized.", "INFO: loading model from " + config["modelfn"]]
    with kit.working_directory(parent):
        SpanCodecService(**required, verbose=False)
    assert capsys.readouterr().out == ""


def test_set_up_failures(span_package, tmp_path):
    parent, config = span_package
    kwargs = kit.span_service_kwargs(config)
    with kit.working_directory(parent):
        with pytest.raises(TypeError):
            SpanCodecService(**kwargs, origin_info="x")
        with pytest.raises(AssertionError):
            SpanCodecService(**dict(kwargs, fea_descr=tuple(tuple(p) for p in config["fea_descr"])))
        with pytest.raises(FileNotFoundError):
            SpanCodecService(**dict(kwargs, dicts_fn="./emb1/none.json"))
        # Dictionaries of another feature version are refused by name.
        with pytest.raises(ValueError, match="feature version 'v2'.*version 'v1'"):
            SpanCodecService(**dict(kwargs, encoder_version="v1"))
        # A checkpoint that does not fit the rebuilt graph.
        with pytest.raises(Exception):
            SpanCodecService(**dict(kwargs, cell_size=5))
        with pytest.raises(Exception):
            SpanCodecService(**dict(kwargs, modelfn="./emb1/missing-7"))


def test_windows_trace_steps_to_alerts_and_grid_times(span_service, query_alerts):
    s = span_service
    codes, none, ids, times = s._json_to_vec(query_alerts)
    assert none is None
    W, L = ids.shape
    assert codes.shape == (W, L, 4) and times.shape == (W, L) and L == s.seq_len
    by_id = {a["id"]: a for a in query_alerts}
    res = s.time_resolution
    for w in range(W):
        assert ids[w, 0] != str(MARKER)  # windows start on an alert
        for j in range(L):
            if ids[w, j] == str(MARKER):
                continue
            # A step's grid time lies within half a step of its alert's time
            # (or later, when an earlier alert took its step).
            assert times[w, j] >= by_id[ids[w, j]]["createTime"]["epoch_time"] - res / 2
        # Grid times advance by whole steps.
        steps = np.diff(times[w]) / res
        np.testing.assert_allclose(steps, np.round(steps))
        assert (steps >= 1).all()
    # The tail windows run past the grid: padded steps keep the marker as id
    # and continue the grid one step at a time (not a time taken from elsewhere).
    last = ids[-1]
    assert last[0] != str(MARKER) and (last[1:] == str(MARKER)).all()
    np.testing.assert_allclose(times[-1], times[-1, 0] + res * np.arange(L))
    # Every alert is traced at step 0 of exactly one window.
    assert sorted(ids[:, 0]) == sorted(by_id)


def test_unsorted_alerts_give_the_windows_of_sorted_ones(span_service, query_alerts):
    shuffled = list(query_alerts)
    np.random.default_rng(3).shuffle(shuffled)
    a = span_service._json_to_vec(query_alerts)
    b = span_service._json_to_vec(shuffled)
    for x, y in zip((a[0], a[2], a[3]), (b[0], b[2], b[3])):
        np.testing.assert_array_equal(x, y)


def test_embeddings_are_the_encoder_state_and_batching_changes_nothing(span_service, query_alerts):
    s = span_service
    E, ids, times = s.get_embeddings(query_alerts)
    codes, _, all_ids, all_times = s._json_to_vec(query_alerts)
    assert E.shape == (len(codes), 8) and E.dtype == np.float32
    np.testing.assert_array_equal(ids, all_ids[:, -1])
    np.testing.assert_array_equal(times, all_times[:, -1])
    assert ids[-1] == str(MARKER)
    np.testing.assert_allclose(times[-1], all_times[-1, 0] + (s.seq_len - 1) * s.time_resolution)

    # The h part of the final state of the restored encoder, one run for all windows.
    feed = s._get_feed(codes)
    with s.graph.as_default():
        state = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)[0]
        h = s.DNNmodel.session.run(state.h, dict(zip(s.DNNmodel.inputs, feed)))
    np.testing.assert_allclose(E, h, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(s._get_embeddings(feed), h, rtol=1e-5, atol=1e-6)

    one_window = s.seq_len * sum(k for _, k in s.X_descr) * 8
    for budget in (one_window, 7 * one_window + 5):
        small = _clone(s, feed_batch_bytes=budget)
        E2, ids2, times2 = small.get_embeddings(query_alerts)
        np.testing.assert_allclose(E2, E, rtol=1e-5, atol=1e-6)
        np.testing.assert_array_equal(ids2, ids)
        np.testing.assert_array_equal(times2, times)
        np.testing.assert_allclose(small._get_embeddings(feed), h, rtol=1e-5, atol=1e-6)
    assert SpanCodecService.feed_batch_bytes == 32 << 20


def test_one_hot_encodings_of_first_steps(span_service, query_alerts):
    s = span_service
    X_oh, ids, times = s.get_oh_encodings(query_alerts)
    codes, _, all_ids, all_times = s._json_to_vec(query_alerts)
    expected = np.concatenate(s._get_feed(codes), axis=-1)[:, 0]
    np.testing.assert_array_equal(X_oh, expected)
    np.testing.assert_array_equal(ids, all_ids)
    np.testing.assert_array_equal(times, all_times)
    assert (X_oh.sum(axis=1) == len(s.X_descr)).all()
    # A padding step is one-hot at the encoder's cardinality of each segment.
    pad_steps = np.concatenate(s._get_feed(codes[-1:, -1:]), axis=-1)[0, 0]
    enc_cards = [k for _, k in s.fea_encoder.encode(alerts=query_alerts[:1])[2]]
    offsets = np.cumsum([0] + [k for _, k in s.X_descr])[:-1]
    assert list(np.flatnonzero(pad_steps)) == [o + k for o, k in zip(offsets, enc_cards)]


def test_codes_outside_the_model_fail_alike_batched_or_not(span_service, query_alerts):
    # A model description without room for the padding code.
    narrow = [[k, c - 1] for k, c in span_service.X_descr]
    whole = _clone(span_service, X_descr=narrow)
    batched = _clone(span_service, X_descr=narrow, feed_batch_bytes=1)
    messages = []
    for s in (whole, batched):
        for call in (s.get_embeddings, s.get_oh_encodings):
            with pytest.raises(RuntimeError, match="ERROR: interpreting input data segment 0 as discrete") as e:
                call(query_alerts)
            messages.append(str(e.value))
    assert len(set(messages)) == 1


class _Logits:
    def __init__(self, out):
        self.out = out
        self.calls = []

    def predict(self, feed):
        self.calls.append(len(feed))
        return self.out[:len(feed[0])].copy()


@pytest.mark.parametrize("scale", [1.0, 50.0, 1e4])
def test_output_probabilities_are_a_stable_softmax_over_all_segments(scale):
    from scipy.special import softmax
    rng = np.random.default_rng(0)
    logits = (rng.normal(size=(5, 3, 7)) * scale).astype(np.float32)
    s = SpanCodecService.__new__(SpanCodecService)
    s.DNNmodel = _Logits(logits)
    feed = [np.zeros((5, 3, 4)), np.zeros((5, 3, 3))]
    with np.errstate(all="raise"):
        p = s._get_output_probs(feed)
    assert s.DNNmodel.calls == [6]  # the feed list three times
    assert np.isfinite(p).all()
    np.testing.assert_allclose(p, softmax(logits.astype(np.float64), axis=-1), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(p.sum(axis=-1), 1.0, rtol=1e-5)


def test_output_probabilities_of_the_restored_model(span_service, query_alerts):
    s = span_service
    codes = s._json_to_vec(query_alerts)[0]
    feed = s._get_feed(codes)
    p = s._get_output_probs(feed)
    assert p.shape == codes.shape[:2] + (sum(k for _, k in s.X_descr),)
    np.testing.assert_allclose(p.sum(axis=-1), 1.0, rtol=1e-5)
    p2 = _clone(s, feed_batch_bytes=1)._get_output_probs(feed)
    np.testing.assert_allclose(p2, p, rtol=1e-5, atol=1e-7)


def test_two_layer_package_embeds_with_the_top_layer_state(tmp_path, train_alerts, query_alerts):
    config = kit.write_span_package(tmp_path, train_alerts[:150], name="deep", num_layers=2, cell_size=5)
    with kit.working_directory(tmp_path):
        s = SpanCodecService(**kit.span_service_kwargs(config))
    E, ids, _ = s.get_embeddings(query_alerts)
    codes = s._json_to_vec(query_alerts)[0]
    with s.graph.as_default():
        state = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)[0]
        top = s.DNNmodel.session.run(state[-1].h, dict(zip(s.DNNmodel.inputs, s._get_feed(codes))))
    assert E.shape == (len(codes), 5)
    np.testing.assert_allclose(E, top, rtol=1e-5, atol=1e-6)


def test_no_alerts(span_service):
    with pytest.raises(ValueError):
        span_service.get_embeddings([])
    with pytest.raises(KeyError):
        span_service.get_embeddings([{"id": "x", "severity": "minor"}])


def test_import_effects():
    assert scs.np is np and scs.recurrent_codec.__name__ == "recurrent_codec"
    assert scs.fe.__name__.endswith("app_adapter_vexmor_features")
    assert scs.csd_input_adapters is ad
    assert tf.compat.v1.logging.get_verbosity() == tf.compat.v1.logging.ERROR


def test_adapter_calls_and_progress_messages(span_service, query_alerts, monkeypatch, capsys):
    seen = {}

    class Grid(ad.timeStampedToTimeEquidistant):
        def transform(self, **kwargs):
            seen["grid"] = (self.verbose, kwargs["drop_n_consecutive_paddings"], list(kwargs["timestamp_list"]))
            return super().transform(**kwargs)

    class Win(ad.timeEquidistantToWindowed):
        def fit(self, X, **kwargs):
            seen["win"] = (self.wlen, self.verbose, kwargs)
            return super().fit(X, **kwargs)

    monkeypatch.setattr(scs, "csd_input_adapters",
                        type("adapters", (), {"timeStampedToTimeEquidistant": Grid, "timeEquidistantToWindowed": Win}))
    span_service.get_embeddings(query_alerts[:30])
    assert capsys.readouterr().out == ""
    verbose, drop, stamps = seen["grid"]
    assert (verbose, drop) == (False, 2 * span_service.seq_len)
    assert stamps == [a["createTime"]["epoch_time"] for a in query_alerts[:30]]  # the given order
    wlen, verbose, kwargs = seen["win"]
    assert (wlen, verbose, kwargs["dropz"], kwargs["drop_non_tail"]) == (span_service.seq_len, False, True, True)
    assert kwargs["zeroobj"] == [k for _, k in span_service.fea_encoder.encode(alerts=query_alerts[:1])[2]]

    _clone(span_service, verbose=True).get_oh_encodings(query_alerts[:30])
    assert "INFO: Windowing features..." in capsys.readouterr().out.splitlines()
