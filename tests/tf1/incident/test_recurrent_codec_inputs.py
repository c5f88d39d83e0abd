"""Recurrent autoencoder: constructor settings and the one-hot feed lists of both graphs."""
import numpy as np
import pytest

from fixed_codec_net import static_autoencoder_oh
from recurrent_codec import recurrent_codec

DESCR = [("discrete", 5), ("discrete", 3)]


def test_constructor_defaults(capsys):
    ae = recurrent_codec(10, DESCR)
    assert (ae.seq2seq_model, ae.in_seq_len, ae.out_seq_len, ae.verbose) == ("basic_rnn", 10, 10, 0)
    assert (ae.l2_weight, ae.regularizer, ae.go_value, ae.hidden_state_ae, ae.graph) == (None, None, -1, None, None)
    assert (ae.out_seq_dim, ae.dec_inp_dim, ae.nll_variance_mode, ae.num_att_heads) == (None, None, 0, 1)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("model, stored", [("", "basic_rnn"), (None, "basic_rnn"), ("attention_rnn", "attention_rnn")])
def test_model_names(model, stored):
    assert recurrent_codec(4, DESCR, seq2seq_model=model).seq2seq_model == stored


@pytest.mark.parametrize("kwargs", [dict(seq2seq_model="lstm"), dict(input_descr=tuple(DESCR)),
                                    dict(input_descr=[])])
def test_constructor_assertions(kwargs):
    args = dict(in_seq_len=4, input_descr=DESCR)
    args.update(kwargs)
    with pytest.raises(AssertionError):
        recurrent_codec(**args)


@pytest.mark.parametrize("given, stored, factor", [("0.001", 0.001, 0.0005), (0.001, 0.001, 0.0005), (2, 2.0, 1.0),
                                                   (0, 0.0, None), (0.0, 0.0, None), (-1.0, -1.0, None),
                                                   (None, None, None)])
def test_l2_weight(given, stored, factor):
    ae = recurrent_codec(4, DESCR, l2_weight=given)
    assert ae.l2_weight == stored and type(ae.l2_weight) is type(stored)
    if factor is None:
        assert ae.regularizer is None
    else:
        assert ae.regularizer.get_config()["l2"] == pytest.approx(factor)


@pytest.mark.parametrize("bad, error", [("many", ValueError), ([1], TypeError)])
def test_l2_weight_that_is_no_number(bad, error):
    with pytest.raises(error):
        recurrent_codec(4, DESCR, l2_weight=bad)


@pytest.mark.parametrize("verbose, stored", [(None, 0), (False, 0), (0, 0), (True, True), (4, 4)])
def test_verbose(verbose, stored):
    v = recurrent_codec(4, DESCR, verbose=verbose).verbose
    assert v == stored and type(v) is type(stored)


@pytest.mark.parametrize("out_len, verbose, printed", [(5, 1, True), (5, 0, False), (10, 1, False), (None, 1, False)])
def test_prediction_warning(capsys, out_len, verbose, printed):
    ae = recurrent_codec(10, DESCR, verbose=verbose, out_seq_len=out_len)
    assert ae.out_seq_len == (out_len or 10)
    out = capsys.readouterr().out
    assert out == ("WARN: AE re-configured for prediction!\n" if printed else "")


# ------------------------------------------------------------ feed lists --

def reference_one_hot(codes, card):
    codes = codes.astype(np.int32)
    return np.eye(card)[codes]


def test_feed_list_is_one_one_hot_array_per_segment():
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, 5, (100, 10)), rng.integers(0, 3, (100, 10))], axis=-1).astype(float)
    feed = recurrent_codec.create_input_feed_list(DESCR, X)
    assert [a.shape for a in feed] == [(100, 10, 5), (100, 10, 3)]
    assert all(a.dtype == np.float64 for a in feed)
    for c, (a, (_, k)) in enumerate(zip(feed, DESCR)):
        np.testing.assert_array_equal(a, reference_one_hot(X[..., c], k))
    assert np.concatenate(feed, axis=-1).shape == (100, 10, 8)
    # Also through an instance and by keyword.
    again = recurrent_codec(10, DESCR).create_input_feed_list(input_descr=DESCR, X=X)
    np.testing.assert_array_equal(again[1], feed[1])


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int16, np.uint8, np.float32, np.float64])
def test_feed_list_code_types_and_strided_views(dtype):
    rng = np.random.default_rng(1)
    big = rng.integers(0, 3, (8, 12, 4)).astype(dtype)
    X = big[::2, 1::3, 1:3]  # a non-contiguous view
    feed = recurrent_codec.create_input_feed_list(DESCR, X)
    for c, (_, k) in enumerate(DESCR):
        np.testing.assert_array_equal(feed[c], reference_one_hot(np.asarray(X[..., c]), k))


def test_float_codes_truncate_toward_zero():
    X = np.array([[[2.7, -0.5], [4.999, 2.0]]])
    feed = recurrent_codec.create_input_feed_list(DESCR, X)
    assert feed[0][0].argmax(axis=-1).tolist() == [2, 4]
    assert feed[1][0].argmax(axis=-1).tolist() == [0, 2]


def _range_error(seg, lo, hi, top):
    return ("ERROR: interpreting input data segment %d as discrete symbol seq.(range=[%d,%d] but vocab is [0,%d])"
            % (seg, lo, hi, top))


@pytest.mark.parametrize("segment, step_codes, message", [
    (1, [0, 1, 2, 3], _range_error(1, 0, 3, 2)),
    (1, [-2, 0, 1, 2], _range_error(1, -2, 2, 2)),
    (0, [0, 5, 1, 1], _range_error(0, 0, 5, 4)),
    (0, [1e30, 1, 1, 1], _range_error(0, 1, int(1e30), 4)),  # checked before any conversion
    (0, [-3e9, 1, 1, 1], _range_error(0, -3000000000, 1, 4)),
    (0, [np.nan, 1, 1, 1], "ERROR: interpreting input data segment 0 as discrete symbol seq.(step 3 holds a code "
                           "that is not a finite number, but vocab is [0,4])"),
    (1, [0, np.inf, 1, 1], "ERROR: interpreting input data segment 1 as discrete symbol seq.(step 3 holds a code "
                           "that is not a finite number, but vocab is [0,2])"),
])
def test_codes_out_of_range(segment, step_codes, message):
    X = np.zeros((4, 6, 2))
    X[:, 3, segment] = step_codes
    X[:, 5, segment] = 99  # a later step also fails; the first one is reported
    with pytest.raises(RuntimeError) as err:
        recurrent_codec.create_input_feed_list(DESCR, X)
    assert str(err.value) == message


# 64-bit codes are checked on their whole value: 2**32 + 1 is no symbol 1, nor -(2**63) symbol 0.
@pytest.mark.parametrize("code", [2**32 + 1, 2**62 + 3, -(2**63), 2**31])
def test_wide_integer_codes_are_checked_whole(code):
    X = np.zeros((3, 4, 2), dtype=np.int64)
    X[1, 2, 1] = code
    with pytest.raises(RuntimeError) as err:
        recurrent_codec.create_input_feed_list(DESCR, X)
    assert str(err.value) == _range_error(1, min(code, 0), max(code, 0), 2)
    with pytest.raises(RuntimeError) as err:
        static_autoencoder_oh.create_input_feed_list(DESCR, X[:, 2, :])
    assert str(err.value) == ("ERROR: interpreting input data segment (dims 1:2) as discrete symbol "
                              "seq.(range=%d:%d, but vocab is [0,2])" % (min(code, 0), max(code, 0)))


def test_first_failing_segment_is_reported():
    X = np.zeros((2, 3, 2))
    X[:, 2, 0] = 7
    X[:, 0, 1] = 7
    with pytest.raises(RuntimeError, match=r"segment 0 .*range=\[7,7\]"):
        recurrent_codec.create_input_feed_list(DESCR, X)


def test_feed_list_errors():
    X = np.zeros((2, 3, 2))
    with pytest.raises(RuntimeError) as err:
        recurrent_codec.create_input_feed_list([("discrete", 5), ("vec", 3)], X)
    assert str(err.value) == "ERROR: unsupported keyword in inp_def (vec)"
    with pytest.raises(AssertionError):
        recurrent_codec.create_input_feed_list(DESCR, np.zeros((2, 3, 3)))
    with pytest.raises(ValueError, match="zero-size array"):
        recurrent_codec.create_input_feed_list(DESCR, np.zeros((0, 3, 2)))
    with pytest.raises(ValueError, match="unpack"):
        recurrent_codec.create_input_feed_list([("discrete",), ("discrete", 3)], X)
    assert recurrent_codec.create_input_feed_list([], np.zeros((2, 3, 0))) == []
    empty_steps = recurrent_codec.create_input_feed_list(DESCR, np.zeros((2, 0, 2)))
    assert [a.shape for a in empty_steps] == [(2, 0, 5), (2, 0, 3)]


# ---------------------------------------------- feed-forward feed lists --

def test_static_feed_list_rows():
    X = np.array([[0, 2], [4, 0], [1, 1]])
    a, b = static_autoencoder_oh.create_input_feed_list(DESCR, X)
    assert a.shape == (3, 5) and b.shape == (3, 3) and a.dtype == np.float64
    assert a.argmax(1).tolist() == [0, 4, 1] and b.argmax(1).tolist() == [2, 0, 1]
    assert a.sum() == 3 and b.sum() == 3
    # Extra columns are ignored; float codes truncate.
    wide = np.array([[0.0, 2.9, 9, 9], [4.0, -0.5, 9, 9]])
    a, b = static_autoencoder_oh(DESCR).create_input_feed_list(DESCR, wide)
    assert a.argmax(1).tolist() == [0, 4] and b.argmax(1).tolist() == [2, 0]
    ones = static_autoencoder_oh.create_input_feed_list([("discrete", 1)], np.zeros((4, 1)))
    np.testing.assert_array_equal(ones[0], np.ones((4, 1)))


def test_static_feed_list_errors():
    with pytest.raises(RuntimeError) as err:
        static_autoencoder_oh.create_input_feed_list(DESCR, np.array([[0, 0], [1, 4], [2, 1]]))
    assert str(err.value) == ("ERROR: interpreting input data segment (dims 1:2) as discrete symbol "
                              "seq.(range=0:4, but vocab is [0,2])")
    with pytest.raises(RuntimeError, match=r"^ERROR: unsupported keyword in inp_def \(vec\)$"):
        static_autoencoder_oh.create_input_feed_list([("discrete", 5), ("vec", 2)], np.zeros((2, 2)))
    with pytest.raises(AssertionError):
        static_autoencoder_oh.create_input_feed_list(DESCR + [("discrete", 2)], np.zeros((2, 2)))
    with pytest.raises(ValueError, match="zero-size array"):
        static_autoencoder_oh.create_input_feed_list(DESCR, np.zeros((0, 2)))
    for code, text in ((np.nan, "a code is not a finite number"), (-np.inf, "a code is not a finite number"),
                       (1e30, "range=0:%d," % int(1e30))):
        X = np.zeros((3, 2))
        X[1, 0] = code
        with pytest.raises(RuntimeError) as err:
            static_autoencoder_oh.create_input_feed_list(DESCR, X)
        assert str(err.value).startswith("ERROR: interpreting input data segment (dims 0:1) as discrete symbol seq.(")
        assert text in str(err.value)


def test_large_feed_lists_split_over_threads_match_the_reference():
    # 6000 x 10 x 100 values: fresh zero pages, written by several threads.
    rng = np.random.default_rng(2)
    descr = [("discrete", 100), ("discrete", 7)]
    X = np.stack([rng.integers(0, 100, (6000, 10)), rng.integers(0, 7, (6000, 10))], axis=-1)
    feed = recurrent_codec.create_input_feed_list(descr, X)
    for c, (_, k) in enumerate(descr):
        assert feed[c].sum() == 60000
        rows, steps = np.nonzero(feed[c].argmax(-1) != X[..., c])
        assert rows.size == 0
    X[4500, 3, 0] = 100    # in the last block of samples
    X[10, 8, 0] = -3
    with pytest.raises(RuntimeError) as err:
        recurrent_codec.create_input_feed_list(descr, X)
    assert str(err.value) == _range_error(0, 0, 100, 99)
