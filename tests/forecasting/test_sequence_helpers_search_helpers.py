"""sMAPE, best-score bookkeeping and tried-order lookups."""
import math

import numpy as np
import pytest

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh


@pytest.mark.parametrize("A, F, expected", [
    ([1, 3], [2, 3], 100 / 2 * (2 / 3)),
    ([2], [0], 200.0),
    ([1.5, -2, 7], [1.5, -2, 7], 0.0),
])
def test_smape(A, F, expected):
    assert sh.smape(np.array(A), np.array(F)) == pytest.approx(expected)


def test_smape_edges():
    with np.errstate(invalid="ignore"):
        assert math.isnan(sh.smape(np.array([0.0]), np.array([0.0])))
    with pytest.raises(ZeroDivisionError):
        sh.smape(np.array([]), np.array([]))
    with pytest.raises(TypeError):
        sh.smape([1, 2], [1, 2])
    with pytest.raises(ValueError):
        sh.smape(np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0]))


NAN = float("nan")


@pytest.mark.parametrize("best, score, expected", [
    (None, 0.5, 0.5),
    (0.7, None, 0.7),
    (0.7, 0.9, 0.9),
    (0.9, 0.7, 0.9),
    (None, None, None),
    (0, -3.2, -3.2),
    (-3.2, 0, -3.2),
])
def test_update_best_score(best, score, expected):
    assert sh.update_best_score(best, score) == expected


def test_update_best_score_identity_and_nan():
    a, b = 0.7, 0.7
    assert sh.update_best_score(a, b) is a
    assert math.isnan(sh.update_best_score(NAN, 5))
    assert sh.update_best_score(5, NAN) == 5
    with pytest.raises(ValueError):
        sh.update_best_score(0.5, np.array([1.0, 2.0]))


def test_check_duplicate():
    rset = [((1, 0, 1), 0.3), ((2, 1, 0, 0, 1, 1, 12), 0.5)]
    assert sh.check_duplicate([], 1, 0, 1) is False
    assert sh.check_duplicate(rset, 1, 0, 1) is True
    assert sh.check_duplicate(rset, 1.0, 0, 1) is True
    assert sh.check_duplicate(rset, 1, 1, 0) is False
    assert sh.check_duplicate(iter(rset), 2, 1, 0) is True
    seasonal = [((1, 0, 1, 0, 1, 1, 12), None)]
    assert sh.check_duplicate(seasonal, 1, 0, 1) is True
    assert sh.check_duplicate_all(seasonal, 1, 0, 1, 0, 1, 1, 12) is True
    assert sh.check_duplicate_all(seasonal, 1, 0, 1, 0, 1, 1, 4) is False
    with pytest.raises(IndexError):  # (1, 0, 1) matches and has no seasonal part
        sh.check_duplicate_all(rset, 1, 0, 1, 0, 0, 0, 0)


def test_check_duplicate_reads_only_while_matching():
    short = [((2,), 0.1)]
    assert sh.check_duplicate(short, 1, 0, 1) is False
    with pytest.raises(IndexError):
        sh.check_duplicate(short, 2, 0, 1)
    with pytest.raises(TypeError):
        sh.check_duplicate(None, 1, 0, 1)
