"""The five error-series scorers against plain transcriptions of their definitions."""
import math

import numpy as np
import pytest

from velmar_ts_libs.deps.zorvik.time_series.utils import anomaly as A


def series(n=160, seed=3, nan_front=4):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=(n, 1))
    e[90] += 10.0
    e[:nan_front] = np.nan
    return e


def valid(a):
    return a[~np.isnan(a)]


def chi_square(e, w, thr):
    e = e.ravel()
    s, t = np.full(len(e), np.nan), np.full(len(e), np.nan)
    for i in range(len(e)):
        a = max(0, i - w + 1)
        ref, win = valid(e[:a]), valid(e[a : i + 1])
        t[i] = len(win) + thr[i] * math.sqrt(2 * len(win))
        if not np.isnan(e[i]) and len(ref) >= 2:
            s[i] = ((win - ref.mean()) ** 2).sum() / ref.var(ddof=1)
    return s, t


def q(e, w, thr):
    e = e.ravel()
    s = np.full(len(e), np.nan)
    for i in range(len(e)):
        a = max(0, i - w + 1)
        ref, win = valid(e[:a]), valid(e[a : i + 1])
        if not np.isnan(e[i]) and len(ref) >= 2:
            z = abs(win.mean() - ref.mean()) / math.sqrt(ref.var(ddof=1) / len(win))
            s[i] = -math.log10(math.erfc(z / math.sqrt(2)))
    return s, thr.copy()


def window(e, w, thr):
    e = e.ravel()
    s = np.full(len(e), np.nan)
    for i in range(len(e)):
        prev = valid(e[max(0, i - w) : i])
        if not np.isnan(e[i]) and len(prev) >= 2:
            s[i] = abs(e[i] - prev.mean()) / prev.std(ddof=1)
    return s, thr.copy()


def adaptive(e, w, thr):
    e = e.ravel()
    alpha = 2 / (w + 1)
    s, t = np.full(len(e), np.nan), np.full(len(e), np.nan)
    m = v = 0.0
    seen = 0
    for i, x in enumerate(e):
        if seen >= w:
            t[i] = thr[i] * math.sqrt(v)
        if np.isnan(x):
            continue
        if seen >= w:
            s[i] = abs(x - m)
        if seen == 0:
            m = x
        else:
            d = x - m
            m += alpha * d
            v = (1 - alpha) * (v + alpha * d * d)
        seen += 1
    return s, t


@pytest.mark.parametrize(
    "scorer, reference",
    [(A.chi_square_score, chi_square), (A.q_score, q), (A.window_score, window), (A.adaptive_window_score, adaptive)],
)
@pytest.mark.parametrize("w", [1, 5, 20])
@pytest.mark.parametrize("per_row", [False, True])
def test_scorer_matches_its_transcription(scorer, reference, w, per_row):
    e = series()
    thr = np.linspace(1, 4, len(e)) if per_row else 3.0
    scores, thresholds = scorer(e, w, thr.reshape(-1, 1) if per_row else thr)
    assert scores.shape == e.shape and thresholds.shape == e.shape
    want_s, want_t = reference(e, w, np.broadcast_to(thr, (len(e),)).astype(float))
    np.testing.assert_allclose(scores.ravel(), want_s, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(thresholds.ravel(), want_t, rtol=1e-12)


# The Q-score tests the window mean, which a wide window dilutes.
@pytest.mark.parametrize(
    "scorer, w", [(A.chi_square_score, 10), (A.q_score, 1), (A.window_score, 10), (A.adaptive_window_score, 10)]
)
def test_planted_error_scores_above_its_threshold(scorer, w):
    scores, thresholds = scorer(series(), w, 3)
    above = np.flatnonzero(scores.ravel() > thresholds.ravel())
    assert 90 in above
    # Past the first rows, whose reference is a handful of values, the planted row's window leads.
    margin = (scores - thresholds).ravel()[40:]
    assert 40 + np.nanargmax(margin) in range(90, 100)


def test_contextual_intervals_are_runs_of_window_outliers():
    e = series()
    w, thr = 8, 2.5
    s, t = window(e, w, np.full(len(e), thr))
    above = s > t
    runs, i = [], 0
    while i < len(e):
        if above[i]:
            j = i
            while j + 1 < len(e) and above[j + 1]:
                j += 1
            runs.append((i, j, s[i : j + 1].max()))
            i = j + 1
        else:
            i += 1
    got = A.contextual_score(e, scoring_threshold=thr, observation_window=w)
    assert [(a, b) for a, b, _ in got] == [(a, b) for a, b, _ in runs]
    np.testing.assert_allclose([v for *_, v in got], [v for *_, v in runs])
    assert any(a <= 90 <= b for a, b, _ in got)
    assert A.contextual_score(np.zeros((30, 1)) + np.arange(30).reshape(-1, 1) % 2, scoring_threshold=100) == []


def test_constant_reference_marks_any_change_infinite():
    e = np.ones((30, 1))
    e[25] = 2.0
    s, _ = A.window_score(e, 5, 3)
    assert s[24, 0] == 0.0 and np.isinf(s[25, 0])


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((np.zeros((5, 2)), 3, 1), ValueError, "one column"),
        ((np.zeros(5), 0, 1), ValueError, "at least 1"),
        ((np.zeros(5), 2.5, 1), TypeError, "integer"),
        ((np.zeros(5), True, 1), TypeError, "integer"),
        ((np.zeros(5), 2, np.ones(3)), ValueError, "one per row"),
        ((np.zeros(5), 2, "high"), TypeError, "number"),
    ],
)
@pytest.mark.parametrize("scorer", [A.chi_square_score, A.window_score])
def test_bad_arguments_are_refused(scorer, args, error, text):
    with pytest.raises(error, match=text):
        scorer(*args)


@pytest.mark.parametrize("scorer", [A.chi_square_score, A.q_score, A.window_score, A.adaptive_window_score,
                                    A.contextual_score])
@pytest.mark.parametrize("value", [np.inf, -np.inf])
def test_infinite_errors_are_refused(scorer, value):
    # One infinite entry would leave every later row infinite (or zero), long after it left the window.
    e = np.random.default_rng(0).normal(size=(60, 1))
    e[20] = value
    with pytest.raises(ValueError, match="infinite value at row 20"):
        scorer(e, 5, 3)
