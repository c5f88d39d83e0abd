import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import (
    DifferenceFlatten,
    DifferenceFlattenX,
    DifferenceNormalizedFlatten,
    Flatten,
    LocalizedFlatten,
    LocalizedFlattenX,
    NormalizedFlatten,
)

# col 0: a level series, col 1: a second target, col 2: an exogenous column.
TABLE = np.array(
    [
        [1.0, 10.0, 0.5],
        [2.0, 20.0, 1.0],
        [4.0, 30.0, 1.5],
        [7.0, 40.0, 2.0],
        [11.0, 50.0, 2.5],
        [16.0, 60.0, 3.0],
    ]
)

STACKED = [DifferenceFlatten, LocalizedFlatten, NormalizedFlatten, DifferenceNormalizedFlatten]
STACKED_X = [DifferenceFlattenX, LocalizedFlattenX]


def make(kind, feature, target, lookback, pred_win, look_ahead=None):
    kw = dict(feature_col_index=feature, target_col_index=target, lookback_win=lookback, pred_win=pred_win)
    if kind in (Flatten, DifferenceFlattenX, LocalizedFlattenX):
        kw["look_ahead_fcol_index"] = [] if look_ahead is None else look_ahead
    return kind(**kw)


def test_flatten_cuts_raw_windows_with_future_look_ahead_and_step_major_targets():
    Xt, yt = make(Flatten, [0, 1], [0, 1], 2, 2, look_ahead=[2]).fit_transform(TABLE, None)
    # 6 rows, lookback 2, two steps: 3 windows.
    np.testing.assert_array_equal(
        Xt,
        [
            [1, 2, 10, 20, 1.5, 2.0],
            [2, 4, 20, 30, 2.0, 2.5],
            [4, 7, 30, 40, 2.5, 3.0],
        ],
    )
    np.testing.assert_array_equal(yt, [[4, 30, 7, 40], [7, 40, 11, 50], [11, 50, 16, 60]])


def test_single_output_targets_are_one_dimensional():
    _, yt = make(Flatten, [0], [0], 2, 1).fit_transform(TABLE, None)
    np.testing.assert_array_equal(yt, [4, 7, 11, 16])
    _, yt = make(LocalizedFlatten, [0, 1], [0, 1], 2, 1).fit_transform(TABLE, None)
    assert yt.shape == (8,)


@pytest.mark.parametrize(
    "kind, features, targets",
    [
        # window rows 0-2 of col 0 are (1, 2, 4); the next two rows are 7 and 11
        (DifferenceFlatten, [[1, 2], [2, 3]], [[3, 4], [4, 5]]),
        (LocalizedFlatten, [[-3, -2], [-5, -3]], [[3, 7], [4, 9]]),
        # differences (1, 2) and (2, 3): deviation 0.5 around means 1.5 and 2.5
        (DifferenceNormalizedFlatten, [[-1, 1], [-1, 1]], [[3, 5], [3, 5]]),
    ],
)
def test_stacked_segments_and_targets_by_hand(kind, features, targets):
    tr = make(kind, [0], [0], 3, 2)
    Xt, yt = tr.fit_transform(TABLE, None)
    np.testing.assert_allclose(Xt, features)
    np.testing.assert_allclose(yt, targets)
    np.testing.assert_allclose(tr.inverse_transform(yt), [[7, 11], [11, 16]])


def test_normalized_window_by_hand():
    tr = make(NormalizedFlatten, [0], [0], 3, 1)
    Xt, yt = tr.fit_transform(TABLE, None)
    window = np.array([1.0, 2.0, 4.0])
    mean, sd = window.mean(), window.std()
    np.testing.assert_allclose(Xt[0], (window - mean) / sd)
    np.testing.assert_allclose(yt[0], (7 - mean) / sd)


def test_stacked_samples_one_per_window_and_target_in_target_order():
    tr = make(DifferenceFlatten, [0, 1], [0, 1], 2, 1)
    Xt, yt = tr.fit_transform(TABLE, None)
    np.testing.assert_array_equal(Xt[:4], [[1], [10], [2], [10]])
    np.testing.assert_array_equal(yt[:4], [2, 10, 3, 10])


def test_x_kind_adds_exogenous_segments_and_future_look_ahead():
    tr = make(LocalizedFlattenX, [0, 2], [0], 2, 2, look_ahead=[1])
    Xt, yt = tr.fit_transform(TABLE, None)
    # own segment (1 - 2), exogenous col 2 (0.5 - 1), col 1 at the two future rows
    np.testing.assert_array_equal(Xt[0], [-1, -0.5, 30, 40])
    np.testing.assert_array_equal(yt[0], [2, 5])


@pytest.mark.parametrize("kind", STACKED + STACKED_X)
def test_inverse_recovers_future_values_and_regroups_to_flatten_layout(kind):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 3)).cumsum(axis=0) + 5
    targets, pred_win, lookback = [2, 0], 3, 4
    tr = make(kind, targets, targets, lookback, pred_win)
    _, yt = tr.fit_transform(X, None)
    inverse = tr.inverse_transform(yt)
    assert inverse.shape == yt.shape == (2 * (40 - lookback - pred_win + 1), pred_win)
    # regroup the stacked rows of each window into one step-major row
    step_major = np.array([np.transpose(inverse[k : k + 2]).flatten() for k in range(0, len(inverse), 2)])
    _, flat_targets = make(Flatten, targets, targets, lookback, pred_win).fit_transform(X, None)
    np.testing.assert_allclose(step_major, flat_targets, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", STACKED)
def test_inverse_reads_one_step_predictions_row_per_window(kind):
    tr = make(kind, [0, 1], [0, 1], 3, 1)
    _, yt = tr.fit_transform(TABLE, None)
    by_window = tr.inverse_transform(yt.reshape(-1, 2))
    np.testing.assert_allclose(by_window, TABLE[3:, :2])


def test_inverse_uses_the_latest_transform():
    tr = make(LocalizedFlatten, [0], [0], 2, 1).fit(TABLE)
    tr.transform(TABLE)
    tr.transform(TABLE[-3:])  # one window, anchored at 11
    np.testing.assert_allclose(tr.inverse_transform(np.array([[1.0]])), [[12.0]])
    with pytest.raises(ValueError, match="expected 1 predicted values"):
        tr.inverse_transform(np.zeros(4))


@pytest.mark.parametrize("stats", [np.zeros(2), np.zeros((4, 2)), np.zeros((1, 2, 3)), "abc"])
def test_inverse_refuses_window_stats_of_another_layout(stats):
    tr = make(LocalizedFlatten, [0], [0], 2, 1).fit(TABLE)
    tr.transform(TABLE)
    tr.window_stats_ = stats
    with pytest.raises(ValueError, match="window_stats_ must be a numeric \\(samples, 3\\) array"):
        tr.inverse_transform(np.zeros(4))


def test_constant_window_does_not_blow_up_normalisation():
    X = np.full((8, 1), 3.0)
    X[-1] = 5.0
    tr = make(NormalizedFlatten, [0], [0], 3, 1)
    Xt, yt = tr.fit_transform(X, None)
    assert np.isfinite(Xt).all() and np.isfinite(yt).all()
    np.testing.assert_allclose(tr.inverse_transform(yt), X[3:, 0])


@pytest.mark.parametrize(
    "rows, lookback, pred_win, windows",
    [(10, 3, 1, 7), (10, 3, 2, 6), (4, 3, 1, 1), (5, 2, 3, 1), (12, [2, 5, -1], 1, 7)],
)
@pytest.mark.parametrize("kind", [Flatten, LocalizedFlatten, DifferenceNormalizedFlatten])
def test_window_count(kind, rows, lookback, pred_win, windows):
    X = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    tr = make(kind, [0], [0], lookback, pred_win).fit(X)
    Xt, _ = tr.transform(X)
    assert len(Xt) == windows and tr.n_windows_ == windows


def test_prediction_rows_one_window_past_the_lookback():
    # lookback rows plus one appended row make exactly one window, whose target is that row
    tr = make(Flatten, [0], [0], 3, 1).fit(TABLE)
    Xt, yt = tr.transform(TABLE[-4:])
    np.testing.assert_array_equal(Xt, [[4, 7, 11]])
    np.testing.assert_array_equal(yt, [16])


def test_too_few_rows_transform_to_no_windows_but_cannot_fit():
    tr = make(DifferenceFlatten, [0, 1], [0, 1], 3, 2).fit(TABLE)
    Xt, yt = tr.transform(TABLE[:4])
    assert Xt.shape == (0, 2) and yt.shape == (0, 2)
    with pytest.raises(ValueError, match="at least lookback_win \\+ pred_win = 5 rows, got 4"):
        clone(tr).fit(TABLE[:4])


@pytest.mark.parametrize(
    "kind, kw, message",
    [
        (Flatten, dict(lookback_win=0), "lookback_win must span at least one row"),
        (Flatten, dict(pred_win=0), "pred_win must be at least 1"),
        (Flatten, dict(pred_win=1.5), "pred_win must be an integer"),
        (Flatten, dict(target_col_index=[3]), "holds column 3, but the data has 3 columns"),
        (Flatten, dict(target_col_index=[]), "target_col_index holds no column"),
        (Flatten, dict(feature_col_index=["a"]), "must hold integer column indices"),
        (DifferenceFlatten, dict(lookback_win=1), "lookback_win of at least 2"),
        (Flatten, dict(feature_col_index=[]), "no feature or look-ahead column"),
        # counts beyond 64 bits, and windows too wide to address
        (Flatten, dict(lookback_win=2**70), "lookback_win is too large"),
        (Flatten, dict(lookback_win=1e300), "lookback_win is too large"),
        (LocalizedFlatten, dict(pred_win=2**64), "pred_win is too large"),
        (Flatten, dict(feature_col_index=[0, 1, 2], lookback_win=2**62), "make a window too wide"),
        (LocalizedFlatten, dict(lookback_win=2**62, pred_win=2**63 - 1), "make a window too wide"),
        (Flatten, dict(target_col_index=[0, 1], pred_win=2**62), "make a window too wide"),
        (
            Flatten,
            dict(feature_col_index=[], look_ahead_fcol_index=[1], lookback_win=2**63 - 1),
            "lookback_win \\+ pred_win = 9223372036854775808 rows, got 6",
        ),
    ],
)
def test_bad_configuration_is_refused_at_fit(kind, kw, message):
    params = dict(feature_col_index=[0], target_col_index=[0], lookback_win=2, pred_win=1)
    params.update(kw)
    with pytest.raises(ValueError, match=message):
        kind(**params).fit(TABLE)


def test_bad_lookback_type_and_bad_input():
    with pytest.raises(TypeError, match="lookback_win"):
        Flatten(lookback_win="3").fit(TABLE)
    with pytest.raises(ValueError, match="2-D array"):
        Flatten(lookback_win=2).fit(TABLE[:, 0])


def test_use_before_fit_or_transform():
    with pytest.raises(NotFittedError):
        Flatten(lookback_win=2).transform(TABLE)
    with pytest.raises(NotFittedError):
        LocalizedFlatten(lookback_win=2).fit(TABLE).inverse_transform(np.zeros(3))


def test_negative_column_indices_count_from_the_end():
    a, _ = make(Flatten, [-1], [-3], 2, 1).fit_transform(TABLE, None)
    b, _ = make(Flatten, [2], [0], 2, 1).fit_transform(TABLE, None)
    np.testing.assert_array_equal(a, b)


def test_adjust_indices_replaces_columns():
    tr = make(LocalizedFlatten, [0, 1], [0, 1], 2, 1).fit(TABLE)
    assert tr._adjust_indices(target_columns=[1], feature_columns=[1]) is None
    assert tr.target_col_index == [1] and tr.feature_col_index == [1]
    _, yt = tr.transform(TABLE)
    np.testing.assert_array_equal(yt, [10, 10, 10, 10])
    tr._adjust_indices()
    assert tr.target_col_index == [] and tr.feature_col_index == []


def test_kinds_and_estimator_protocol():
    for kind in STACKED + STACKED_X + [Flatten]:
        assert issubclass(kind, TargetTransformer)
    # the look-ahead kinds are not taken for the plain ones
    assert not issubclass(DifferenceFlattenX, DifferenceFlatten)
    assert not issubclass(LocalizedFlattenX, LocalizedFlatten)
    tr = make(DifferenceFlattenX, [0, 2], [0], 3, 2, look_ahead=[1])
    assert clone(tr).get_params() == tr.get_params()
    Xt, yt = tr.fit_transform(TABLE, None)
    restored = pickle.loads(pickle.dumps(tr))
    np.testing.assert_array_equal(restored.inverse_transform(yt), tr.inverse_transform(yt))
    np.testing.assert_array_equal(restored.transform(TABLE)[0], Xt)


def test_flatten_inverse_is_the_identity():
    y = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(make(Flatten, [0], [0], 2, 1).inverse_transform(y), y)


def test_nan_rows_propagate_into_their_windows_only():
    X = TABLE.copy()
    X[0, 0] = np.nan
    Xt, yt = make(LocalizedFlatten, [0], [0], 2, 1).fit_transform(X, None)
    assert np.isnan(Xt[0]).all() and np.isfinite(Xt[1:]).all() and np.isfinite(yt[1:]).all()
