"""Forecaster: scoring against the windowed targets of X."""
import numpy as np
import pytest
from forecaster_helpers import ConstantModel, linear_table, seasonal_table, windowed
from sklearn.metrics import get_scorer, mean_absolute_error

from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster


class Capture:
    """A scorer-like object whose score function records its arguments."""

    def __init__(self, sign=1, kwargs=None):
        self._sign = sign
        self._kwargs = {} if kwargs is None else kwargs
        self.calls = []

    def _score_func(self, y_true, y_pred, **kw):
        self.calls.append((np.asarray(y_true, dtype=float), y_pred, kw))
        return 2.5


def capturing(pred_win=3, store=True, lookback=4, scorer=None):
    f = Forecaster([("model", ConstantModel(width=1))], feature_columns=[0, 1, 2, 3], target_columns=[2, 3],
                   lookback_win=lookback, pred_win=pred_win, store_lookback_history=store,
                   scoring=scorer or Capture())
    X = np.arange(40, dtype=float).reshape(10, 4)
    f.fit(X)
    return f, X


def test_ground_truth_lists_the_targets_step_after_step():
    f, X = capturing()
    assert f.score(X) == 2.5
    y_gt = f.scoring.calls[0][0]
    assert y_gt.shape == (8, 6)
    r = 3
    np.testing.assert_array_equal(y_gt[r], [X[r, 2], X[r, 3], X[r + 1, 2], X[r + 1, 3], X[r + 2, 2], X[r + 2, 3]])


def test_without_history_the_first_windows_are_dropped():
    f, X = capturing(store=False)
    f.score(X)
    full, _ = capturing()
    full.score(X)
    np.testing.assert_array_equal(f.scoring.calls[0][0], full.scoring.calls[0][0][4:])


@pytest.mark.parametrize("lookback", [[], [-1, -3]])
def test_a_negative_window_drops_no_window(lookback):
    f, X = capturing(store=False, lookback=lookback, pred_win=1)
    f.score(X)
    assert f.scoring.calls[0][0].shape == (10, 2)


@pytest.mark.parametrize("pred_win, rows", [(1, 6), (11, 0)])
def test_ground_truth_edges(pred_win, rows):
    f, X = capturing(store=False, pred_win=pred_win)
    f.score(X)
    y_gt = f.scoring.calls[0][0]
    assert y_gt.shape == (rows, 2 * pred_win)
    if pred_win == 1:
        np.testing.assert_array_equal(y_gt, X[4:, 2:4])


def test_ground_truth_errors():
    f, X = capturing(pred_win=12)
    with pytest.raises(ValueError, match="larger than the 10 rows of X plus one"):
        f.score(X)
    f.pred_win = 0
    with pytest.raises(ValueError):
        f.score(X)
    f.pred_win = None
    with pytest.raises(TypeError):
        f.score(X)


def test_y_is_ignored_and_sample_weight_reaches_the_metric():
    f, X = capturing(scorer=Capture(sign=-1, kwargs={"extra": 1}))
    assert f.score(X, y=np.zeros(3)) == f.score(X) == -2.5
    f.score(X, sample_weight=np.ones(8))
    assert list(f.scoring.calls[-1][2]) == ["sample_weight", "extra"]
    assert "sample_weight" not in f.scoring.calls[0][2]
    sliding = f.predict(X, prediction_type="sliding")
    np.testing.assert_array_equal(f.scoring.calls[0][1], sliding)


@pytest.mark.parametrize("kwargs, error", [(None, TypeError), ({"sample_weight": 1}, TypeError)])
def test_scorer_keyword_errors(kwargs, error):
    scorer = Capture()
    scorer._kwargs = kwargs
    f, X = capturing(scorer=scorer)
    with pytest.raises(error):
        f.score(X, sample_weight=np.ones(8))


def test_default_scorer_is_minus_the_mean_absolute_error():
    X = linear_table(200)
    f = windowed(lookback=3, pred_win=2, targets=[0, 1])
    f.fit(X[:150])
    assert f.score(X[150:]) == pytest.approx(0.0, abs=1e-9)
    noisy, _ = seasonal_table(400, noise=0.3)
    g = windowed(lookback=24, pred_win=1).fit(noisy[:300])
    pred = g.predict(noisy[300:], prediction_type="sliding")
    expected = -mean_absolute_error(noisy[324:], pred)
    assert g.score(noisy[300:]) == pytest.approx(expected) and expected < 0
    g.set_scoring(get_scorer("neg_mean_squared_error"))
    assert g.score(noisy[300:]) == pytest.approx(-np.mean((noisy[324:] - pred) ** 2))
