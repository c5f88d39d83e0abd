"""Recurrent autoencoder graph: placeholders, collections, decoder loop,
objective, and the errors of the builder."""
import io
import sys

import numpy as np
import pytest
import tensorflow as tf

import recurrent_codec as rc_module
from recurrent_codec import recurrent_codec, rnn_decoder

tf1 = tf.compat.v1
DESCR = [("discrete", 5), ("discrete", 3)]


def build(tmp_path, *, descr=DESCR, in_len=4, mode="train", ae_kwargs=None, **kwargs):
    ae = recurrent_codec(in_len, descr, **(ae_kwargs or {}))
    kwargs.setdefault("cell_size", 6)
    kwargs.setdefault("tensorboard_dir", str(tmp_path / "tb"))
    kwargs.setdefault("checkpoint_path", str(tmp_path / "ck"))
    model, graph = ae.get_model_graph(mode, **kwargs)
    return ae, model, graph


def test_placeholders_in_inputs_order(tmp_path):
    ae, model, graph = build(tmp_path, ae_kwargs=dict(out_seq_len=3))
    names = [(p.op.name, p.get_shape().as_list()) for p in graph.get_collection(tf1.GraphKeys.INPUTS)]
    assert names == [("seg0_inputoh", [None, 4, 5]), ("seg1_inputoh", [None, 4, 3]),
                     ("seg0_decinoh", [None, 3, 5]), ("seg1_decinoh", [None, 3, 3]),
                     ("seg0_outputoh", [None, 3, 5]), ("seg1_outputoh", [None, 3, 3])]
    assert model.inputs == graph.get_collection(tf1.GraphKeys.INPUTS)
    assert ae.out_seq_dim == 8 and ae.dec_inp_dim == 8 and ae.graph is graph
    assert len(ae.inputs) == 3 and len(ae.outputs) == 3
    (white,) = graph.get_collection(tf1.GraphKeys.WHITEBOX_FEATURES)
    (outs,) = graph.get_collection(tf1.GraphKeys.LAYER_VARIABLES + "/seq2seq_model")
    assert len(white) == 3 and len(outs) == 3
    (state,) = graph.get_collection(tf1.GraphKeys.HIDDEN_STATE)
    assert state.h.get_shape().as_list() == [None, 6]
    assert tf1.get_default_graph() is not graph


def test_go_value_starts_the_decoder_and_targets_shift(tmp_path):
    ae, model, graph = build(tmp_path, ae_kwargs=dict(go_value=-1))
    feed = [np.random.rand(2, 4, k) for _, k in DESCR]
    with graph.as_default():
        values = model.session.run(ae.inputs, feed_dict=dict(zip(model.inputs, feed * 3)))
    np.testing.assert_array_equal(values[0], -np.ones((2, 8)))
    dec = np.concatenate(feed, axis=-1)
    for step in range(1, 4):
        np.testing.assert_allclose(values[step], dec[:, step - 1], rtol=1e-6)
    one_step = recurrent_codec(4, DESCR, out_seq_len=1)
    one_step.get_model_graph(cell_size=4, tensorboard_dir=str(tmp_path / "tb"), checkpoint_path=str(tmp_path / "c"))
    assert len(one_step.inputs) == 1


@pytest.mark.parametrize("data_dir, expected", [("run", "run/s2s_checkpoint.tfl"), (None, "s2s_checkpoint.tfl"),
                                                ("", "s2s_checkpoint.tfl")])
def test_default_checkpoint_path(tmp_path, data_dir, expected):
    ae = recurrent_codec(4, DESCR, data_dir=data_dir)
    model, _ = ae.get_model_graph(cell_size=4, tensorboard_dir=str(tmp_path / "tb"), checkpoint_path="")
    assert model.trainer.checkpoint_path == expected


def test_train_and_predict_modes_have_the_same_variables(tmp_path):
    shapes = {}
    for mode in ("train", "predict"):
        _, _, graph = build(tmp_path, mode=mode, num_layers=2, ae_kwargs=dict(hidden_state_ae_layers=[8, 4, 4]))
        shapes[mode] = {v.op.name: v.get_shape().as_list() for v in graph.get_collection(tf1.GraphKeys.VARIABLES)}
    assert shapes["train"] == shapes["predict"]


def test_hidden_state_compression_layers(tmp_path):
    ae, _, graph = build(tmp_path, ae_kwargs=dict(hidden_state_ae_layers=[8, 4, 4]))
    (bottleneck,) = graph.get_collection(tf1.GraphKeys.BOTTLENECK_FEATURES)
    assert bottleneck.op.name.startswith("basic_rnn_seq2seq/hidden_ae_h_1_0/")
    assert bottleneck.get_shape().as_list() == [None, 4]
    kernels = {v.op.name: v.get_shape().as_list() for v in graph.get_collection(tf1.GraphKeys.VARIABLES)}
    assert kernels["basic_rnn_seq2seq/hidden_ae_h_3_0/W"] == [4, 6]
    assert kernels["basic_rnn_seq2seq/hidden_ae_c_3_0/W"] == [4, 6]
    _, _, two = build(tmp_path, num_layers=2, ae_kwargs=dict(hidden_state_ae_layers=[4]))
    names = [t.op.name.split("/")[1] for t in two.get_collection(tf1.GraphKeys.BOTTLENECK_FEATURES)]
    assert names == ["hidden_ae_h_0_0", "hidden_ae_h_0_1"]
    kernels = {v.op.name: v.get_shape().as_list() for v in two.get_collection(tf1.GraphKeys.VARIABLES)}
    assert kernels["basic_rnn_seq2seq/hidden_ae_h_0_1/W"] == [12, 4]


def test_verbose_levels(tmp_path, capsys):
    build(tmp_path, ae_kwargs=dict(verbose=3))
    out = capsys.readouterr().out
    assert out.count("my_sequence_loss y_pred=") == 1 and "INFO: all_vars" not in out
    build(tmp_path, ae_kwargs=dict(verbose=4), mode="predict")
    out = capsys.readouterr().out
    assert out.count("INFO: all_vars = [") == 1
    assert "INFO: using previous decoder output for time slot t=1" in out


def test_objective_counts_the_l2_term_once(tmp_path):
    ae, model, graph = build(tmp_path, ae_kwargs=dict(l2_weight=0.01))
    rng = np.random.default_rng(5)
    codes = np.stack([rng.integers(0, 5, (7, 4)), rng.integers(0, 3, (7, 4))], -1)
    feed = ae.create_input_feed_list(DESCR, codes)
    fd = dict(zip(model.inputs, feed * 3))
    with graph.as_default():
        loss = model.trainer.train_ops[0].loss
        (total,) = [op.outputs[0] for op in graph.get_operations() if op.name.endswith("Total_Loss")]
        weights = graph.get_collection(tf1.GraphKeys.TRAINABLE_VARIABLES)
        got_loss, got_total, logits, values = model.session.run([loss, total, graph.get_tensor_by_name("stack:0"),
                                                                 weights], feed_dict=fd)
    target = np.concatenate(feed, -1) / 2
    z = logits - logits.max(-1, keepdims=True)
    ce = -(target * (z - np.log(np.exp(z).sum(-1, keepdims=True)))).sum(-1)
    data = ce.mean(axis=0).mean()
    l2 = 0.5 * 0.01 * sum(float((w ** 2).sum()) for w in values)
    np.testing.assert_allclose(got_loss, data + l2, rtol=1e-4)
    np.testing.assert_allclose(got_total, got_loss, rtol=1e-6)
    assert len(graph.get_collection(tf1.GraphKeys.REGULARIZATION_LOSSES)) == len(weights)


def test_a_failing_loss_reaches_the_caller(tmp_path, monkeypatch):
    # tflearn's regression layer would turn it into exit(), closing stdin.
    class Broken(recurrent_codec):
        def _sequence_ae_loss_ce(self, y_pred, y_true):
            raise ValueError("loss cannot be built")

    stdin = io.StringIO("kept")
    monkeypatch.setattr(sys, "stdin", stdin)
    ae = Broken(4, DESCR)
    with pytest.raises(ValueError, match="loss cannot be built"):
        ae.get_model_graph(cell_size=4, tensorboard_dir=str(tmp_path), checkpoint_path=str(tmp_path / "c"))
    assert sys.stdin is stdin and not stdin.closed


@pytest.mark.parametrize("ae_kwargs, kwargs, error, text", [
    (dict(), dict(mode="eval"), AssertionError, None),
    (dict(seq2seq_model="attention_rnn"), dict(), NotImplementedError, "Unknown seq2seq model requested attention_rnn"),
    (dict(), dict(cell_type="NoSuchCell"), AttributeError, None),
    (dict(), dict(cell_type=5), TypeError, None),
    (dict(input_descr=[("discrete", 5), ("vec", 3)]), dict(), RuntimeError,
     "This implementation does not allow vector input."),
    (dict(hidden_state_ae_layers=[]), dict(), ValueError, None),
    (dict(hidden_state_ae_layers=(4,)), dict(), AssertionError, None),
    (dict(att_look_at_all_layers=True), dict(num_layers=2), NotImplementedError, "output_is_tuple"),
    # A cell of no units would build and then abort the process at the first training step.
    (dict(), dict(cell_size=0), ValueError, "cell_size must be at least 1, got 0"),
    (dict(), dict(cell_size=-3, num_layers=2), ValueError, "cell_size must be at least 1, got -3"),
])
def test_builder_errors(tmp_path, ae_kwargs, kwargs, error, text):
    descr = ae_kwargs.pop("input_descr", DESCR)
    ae = recurrent_codec(4, descr, **ae_kwargs)
    kwargs.setdefault("mode", "train")
    with pytest.raises(error) as err:
        ae.get_model_graph(tensorboard_dir=str(tmp_path), checkpoint_path=str(tmp_path / "c"), **{"cell_size": 4, **kwargs})
    if text:
        assert text in str(err.value)


def test_missing_output_is_tuple_keyword_is_reported(tmp_path, monkeypatch):
    class Plain(tf1.nn.rnn_cell.MultiRNNCell):
        pass

    monkeypatch.setattr(rc_module.altrnn, "MultiRNNCell", Plain)
    ae = recurrent_codec(4, DESCR, att_look_at_all_layers=True)
    with pytest.raises(RuntimeError, match=r"^ERROR: User requested a feature \(attention from all layers\)that"):
        ae.get_model_graph(num_layers=2, cell_size=4, tensorboard_dir=str(tmp_path), checkpoint_path="c")


# ------------------------------------------------------------- decoder --

class AddCell:
    """A stand-in cell: output = input + state, new state = state + 1."""

    def __call__(self, inp, state):
        return inp + state, state + 1.0


def _decode(n_steps=3, width=8, **kwargs):
    with tf.Graph().as_default():
        inputs = [tf.fill([2, width], float(10 * (i + 1))) for i in range(n_steps)]
        outs, states = rnn_decoder(inputs, tf.zeros([2, width]), AddCell(), **kwargs)
        with tf1.Session() as s:
            return s.run(outs), s.run(states)


def test_decoder_without_loop_function_uses_its_inputs(capsys):
    outs, states = _decode(verbose=True, use_previous_from_t=0)
    assert [o[0, 0] for o in outs] == [10.0, 21.0, 32.0]
    assert [s[0, 0] for s in states] == [1.0, 2.0, 3.0]
    assert capsys.readouterr().out == ""


def test_decoder_feeds_back_previous_outputs(capsys):
    outs, _ = _decode(loop_function=lambda prev, i: prev * 2, verbose=True)
    # step 0: 10 + 0; step 1: 2*10 + 1; step 2: 2*21 + 2
    assert [o[0, 0] for o in outs] == [10.0, 21.0, 44.0]
    assert capsys.readouterr().out == ("INFO: using previous decoder output for time slot t=1\n"
                                       "INFO: using previous decoder output for time slot t=2\n")
    outs, _ = _decode(n_steps=4, loop_function=lambda prev, i: prev * 2, use_previous_from_t=2, verbose=True)
    assert [o[0, 0] for o in outs] == [10.0, 21.0, 44.0, 91.0]
    assert capsys.readouterr().out.splitlines()[0] == "INFO: using decoder inputs (GT) for time slot t=1"


def test_decoder_fuses_a_column_range(capsys):
    outs, _ = _decode(n_steps=2, loop_function=lambda prev, i: prev * 0, loop_fuse_range=(2, 4), verbose=True)
    row = outs[1][0]
    assert row.tolist() == [21.0, 21.0, 11.0, 11.0, 11.0, 21.0, 21.0, 21.0]
    assert capsys.readouterr().out == ("INFO: using masked FUSION (from/to=2/4) of previous decoder output "
                                       "for time slot t=1\n")
    whole, _ = _decode(n_steps=2, loop_function=lambda prev, i: prev, loop_fuse_range=(0, 7))
    assert whole[1][0].tolist() == [11.0] * 8


@pytest.mark.parametrize("fuse", [(0, 8), (-1, 3), (1, 2, 3)])
def test_decoder_refuses_bad_fuse_ranges(fuse):
    with pytest.raises(AssertionError):
        _decode(loop_function=lambda p, i: p, loop_fuse_range=fuse)


def test_decoder_projection_shares_variables_across_steps():
    with tf.Graph().as_default() as g:
        inputs = [tf.zeros([2, 5]) for _ in range(3)]
        cell = tf1.nn.rnn_cell.BasicLSTMCell(4)
        outs, states = rnn_decoder(inputs, cell.zero_state(2, tf.float32), cell, projection_dim=5, scope="dec")
        names = sorted(v.op.name for v in g.get_collection(tf1.GraphKeys.VARIABLES))
    assert names == ["dec/basic_lstm_cell/bias", "dec/basic_lstm_cell/kernel", "dec/cell_proj/W", "dec/cell_proj/b"]
    assert [o.get_shape().as_list() for o in outs] == [[2, 5]] * 3 and len(states) == 3
    with tf.Graph().as_default():
        assert rnn_decoder([], None, AddCell()) == ([], [])
