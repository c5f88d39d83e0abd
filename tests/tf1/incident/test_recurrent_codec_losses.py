"""Element losses, sequence aggregators, sequence losses and loop functions
against plain numpy on fixed values."""
import numpy as np
import pytest
import tensorflow as tf

from recurrent_codec import recurrent_codec

tf1 = tf.compat.v1
RC = recurrent_codec


def run(x):
    with tf1.Session() as s:
        return s.run(x)


def softmax_ce(labels, logits):
    z = logits - logits.max(-1, keepdims=True)
    return -(labels * (z - np.log(np.exp(z).sum(-1, keepdims=True)))).sum(-1)


@pytest.fixture
def graph():
    with tf.Graph().as_default() as g:
        yield g


RNG = np.random.default_rng(11)
T = RNG.normal(size=(3, 4, 6)).astype(np.float32)   # steps, batch, width
P = RNG.normal(size=(3, 4, 6)).astype(np.float32)
LV = RNG.normal(size=(3, 4, 6)).astype(np.float32) * 0.3


def steps(a):
    return [tf.constant(x) for x in a]


def test_element_losses(graph):
    t, p, lv = tf.constant(T[0]), tf.constant(P[0]), tf.constant(LV[0])
    np.testing.assert_allclose(run(RC._mean_square_loss(t, p)), np.mean((P[0] - T[0]) ** 2), rtol=1e-5)
    labels = np.abs(T[0]) / np.abs(T[0]).sum(-1, keepdims=True)
    np.testing.assert_allclose(run(RC._cross_entropy(tf.constant(labels), p)), softmax_ce(labels, P[0]).mean(),
                               rtol=1e-5)
    nll = np.mean((P[0] - T[0]) ** 2 / np.exp(LV[0]) + LV[0])
    np.testing.assert_allclose(run(RC._mean_loglikelihood_loss(t, p, lv)), nll, rtol=1e-5)
    zero = tf.zeros_like(lv)
    np.testing.assert_allclose(run(RC._mean_loglikelihood_loss(t, p, zero)), run(RC._mean_square_loss(t, p)),
                               rtol=1e-6)
    np.testing.assert_allclose(run(RC._mean_loglikelihood_loss_no_variance(t, p, lv)),
                               np.mean((P[0] - T[0]) ** 2), rtol=1e-5)


def test_sequence_aggregator_averages_steps_and_scales_targets(graph):
    per_step = RC._seq_loss_by_example(steps(P), steps(T), average_across_timesteps=False)
    assert isinstance(per_step, list) and len(per_step) == 3
    expected = [np.mean((P[i] - T[i]) ** 2) for i in range(3)]
    np.testing.assert_allclose(run(per_step), expected, rtol=1e-5)
    np.testing.assert_allclose(run(RC._seq_loss_by_example(steps(P), steps(T))), np.mean(expected), rtol=1e-5)
    # normfactor divides the targets before the element loss sees them.
    seen = []
    RC._seq_loss_by_example(steps(P[:1]), steps(T[:1]), normfactor=2.0,
                            loss_function=lambda t, p: seen.append((t, p)) or tf.reduce_mean(t))
    np.testing.assert_allclose(run(seen[0][0]), T[0] / 2, rtol=1e-6)
    assert RC._seq_loss_by_example([], [], average_across_timesteps=False) == []


def test_cross_entropy_objective_spreads_mass_over_segments(graph):
    # Two segments of 5 and 3 symbols: a target row holds two ones; divided by
    # 2 it is one distribution over the 8 columns.
    target = np.zeros((2, 8), np.float32)
    target[0, [1, 6]] = 1
    target[1, [4, 5]] = 1
    logits = RNG.normal(size=(2, 8)).astype(np.float32)
    got = run(RC._seq_loss_by_example([tf.constant(logits)], [tf.constant(target)], normfactor=2.0,
                                      loss_function=RC._cross_entropy))
    np.testing.assert_allclose(got, softmax_ce(target / 2, logits).mean(), rtol=1e-5)


def test_variance_aggregator(graph):
    logits = np.concatenate([P[:, :, :3], LV[:, :, :3]], axis=-1)
    got = run(RC._seq_loss_with_variance_by_example(steps(logits), steps(T[:, :, :3])))
    expected = np.mean([np.mean((P[i, :, :3] - T[i, :, :3]) ** 2 / np.exp(LV[i, :, :3]) + LV[i, :, :3])
                        for i in range(3)])
    np.testing.assert_allclose(got, expected, rtol=1e-5)
    with pytest.raises(AssertionError):
        RC._seq_loss_with_variance_by_example(steps(P[:, :, :5]), steps(T[:, :, :3]))
    with pytest.raises(IndexError):
        RC._seq_loss_with_variance_by_example([], [])


@pytest.mark.parametrize("agg", ["_seq_loss_by_example", "_seq_loss_with_variance_by_example"])
def test_length_mismatch_is_refused_before_building(graph, agg):
    with pytest.raises(ValueError) as err:
        getattr(RC, agg)(steps(P[:3]), steps(T[:2]) + steps(T[:2]))
    assert str(err.value) == "Lengths of logits, and targets must be the same 3, 4."
    assert graph.get_operations() == [op for op in graph.get_operations() if op.type == "Const"]


def test_scope_names(graph):
    out = RC._seq_loss_by_example(steps(P[:1]), steps(T[:1]))
    assert out.name.startswith("sequence_loss_by_example/")
    named = RC._seq_loss_by_example(steps(P[:1]), steps(T[:1]), name="mine")
    assert named.name.startswith("mine/")
    assert any(op.name.startswith("sequence_loss_by_example/MeanSquare/") for op in graph.get_operations())


def _instance(verbose=0, graph=None, mode=0):
    ae = recurrent_codec(3, [("discrete", 4), ("discrete", 2)], verbose=verbose, nll_variance_mode=mode)
    ae.graph = graph
    return ae


def test_sequence_ae_loss_reads_targets_from_the_graph(graph, capsys):
    ae = _instance(verbose=3, graph=graph)
    target = np.zeros((3, 4, 6), np.float32)   # steps, batch, width
    codes = RNG.integers(0, 4, (3, 4)), RNG.integers(0, 2, (3, 4))
    for s in range(3):
        target[s, np.arange(4), codes[0][s]] = 1
        target[s, np.arange(4), 4 + codes[1][s]] = 1
    ae.outputs = steps(target)
    y_pred = tf.constant(np.transpose(P, (1, 0, 2)))   # batch, steps, width
    cost = ae._sequence_ae_loss_ce(y_pred, None)
    assert capsys.readouterr().out.startswith("my_sequence_loss y_pred=Tensor(")
    expected = np.mean([softmax_ce(target[s] / 2, P[s]).mean() for s in range(3)])
    np.testing.assert_allclose(run(cost), expected, rtol=1e-5)
    # y_true is never read; no regularisation losses, no acc_L2_loss.
    np.testing.assert_allclose(run(ae._sequence_ae_loss_ce(y_pred, tf.constant(1.0))), expected, rtol=1e-5)
    assert not any("acc_L2_loss" in op.name for op in graph.get_operations())


def test_sequence_losses_add_the_regularization_once(graph):
    w = tf1.get_variable("w", initializer=tf.constant([[1.0, 2.0]]),
                         regularizer=lambda v: 0.25 * tf.reduce_sum(tf.square(v)))
    assert w is not None
    ae = _instance(graph=graph)
    y_pred = tf.constant(np.transpose(P, (1, 0, 2)))
    y_true = tf.constant(np.transpose(T, (1, 0, 2)))
    got = run_init(ae._sequence_loss(y_pred, y_true))
    np.testing.assert_allclose(got, np.mean((P - T) ** 2) + 0.25 * 5.0, rtol=1e-5)
    assert any(op.name.endswith("acc_L2_loss") for op in graph.get_operations())
    # Outside a built graph (graph None) only the data term counts.
    ae.graph = None
    np.testing.assert_allclose(run_init(ae._sequence_loss(y_pred, y_true)), np.mean((P - T) ** 2), rtol=1e-5)


def run_init(x):
    with tf1.Session() as s:
        s.run(tf1.global_variables_initializer())
        return s.run(x)


@pytest.mark.parametrize("mode", [0, 2])
def test_sequence_loss_with_variances(graph, mode):
    ae = _instance(mode=mode)
    y_pred = tf.constant(np.transpose(np.concatenate([P, LV], -1), (1, 0, 2)))
    y_true = tf.constant(np.transpose(T, (1, 0, 2)))
    got = run(ae._sequence_loss_with_variances(y_pred, y_true))
    if mode == 2:
        expected = np.mean((P - T) ** 2)
    else:
        expected = np.mean((P - T) ** 2 / np.exp(LV) + LV)
    np.testing.assert_allclose(got, expected, rtol=1e-5)


def test_sequence_ae_loss_without_graph_targets(graph):
    ae = _instance()
    with pytest.raises(AttributeError):
        ae._sequence_ae_loss_ce(tf.constant(np.transpose(P, (1, 0, 2))), None)


def test_loop_functions(graph):
    prev = tf.constant(RNG.normal(size=(2, 8)).astype(np.float32))
    assert RC._direct_loop_function(prev, 4) is prev
    half = RC._direct_loop_function_with_variances(prev, 0)
    np.testing.assert_array_equal(run(half), run(prev)[:, :4])
    with pytest.raises(AssertionError):
        RC._direct_loop_function_with_variances(tf.zeros((2, 7)), 0)
