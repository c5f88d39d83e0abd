"""The windowed scorers after large changes of level: against the direct numpy transcription of
their definitions (within the rounding that transcription itself makes, a few ulps of the values'
magnitude in the window's mean) and against exact rational arithmetic (within 1e-10)."""
import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from velmar_ts_libs.deps.zorvik.time_series.utils import anomaly as A

EPS_SCALE = 1e-12  # allowed error of a window's mean, relative to the magnitude of its values


def valid(a):
    return a[~np.isnan(a)]


# Direct numpy transcriptions. Besides the scores each gives, per row, r: the magnitude of the
# values read over their spread, and g: r times the first-order sensitivity of the score to an
# error of the means in units of that spread. numpy's own means are rounded at the values'
# magnitude, so a transcription is only good to about eps * g (and eps^2 r^2 of its spread).
def window_ref(e, w):
    s, r, g = np.full(len(e), np.nan), np.zeros(len(e)), np.zeros(len(e))
    for i in range(len(e)):
        prev = valid(e[max(0, i - w) : i])
        if not np.isnan(e[i]) and len(prev) >= 2:
            sd = prev.std(ddof=1)
            s[i] = abs(e[i] - prev.mean()) / sd if sd > 0 else (0.0 if e[i] == prev.mean() else np.inf)
            r[i] = max(np.abs(prev).max(), abs(e[i])) / sd if sd > 0 else np.inf
            g[i] = r[i] * (1 + s[i])
    return s, r, g


def chi_ref(e, w):
    s, r, g = np.full(len(e), np.nan), np.zeros(len(e)), np.zeros(len(e))
    for i in range(len(e)):
        a = max(0, i - w + 1)
        ref, win = valid(e[:a]), valid(e[a : i + 1])
        if not np.isnan(e[i]) and len(ref) >= 2:
            var, num = ref.var(ddof=1), ((win - ref.mean()) ** 2).sum()
            s[i] = num / var if var > 0 else (0.0 if num == 0 else np.inf)
            r[i] = max(np.abs(ref).max(), np.abs(win).max()) / math.sqrt(var) if var > 0 else np.inf
            g[i] = r[i] * (1 + 2 * math.sqrt(len(win) * s[i]))
    return s, r, g


def q_ref(e, w):
    s, r, g = np.full(len(e), np.nan), np.zeros(len(e)), np.zeros(len(e))
    for i in range(len(e)):
        a = max(0, i - w + 1)
        ref, win = valid(e[:a]), valid(e[a : i + 1])
        if not np.isnan(e[i]) and len(ref) >= 2:
            sd = math.sqrt(ref.var(ddof=1) / len(win))
            gap = abs(win.mean() - ref.mean())
            z = gap / sd if sd > 0 else (0.0 if gap == 0 else np.inf)
            s[i] = -math.log10(math.erfc(z / math.sqrt(2))) if math.erfc(z / math.sqrt(2)) > 0 else np.inf
            r[i] = max(np.abs(ref).max(), np.abs(win).max()) / sd if sd > 0 else np.inf
            g[i] = r[i] * (1 + z)
    return s, r, g


# Exact transcriptions: means and squared deviations in rational arithmetic.
def stats(values):
    k = len(values)
    mean = sum(values, Fraction(0)) / k
    return k, mean, sum(((x - mean) ** 2 for x in values), Fraction(0))


def div(num, den):
    return num / den if den > 0 else (0.0 if num == 0 else math.inf)


def exact(e, w, kind):
    out = np.full(len(e), np.nan)
    ex = [None if math.isnan(x) else Fraction(x) for x in e]
    for i in range(len(e)):
        if ex[i] is None:
            continue
        if kind == "window":
            prev = [x for x in ex[max(0, i - w) : i] if x is not None]
            if len(prev) >= 2:
                k, m, m2 = stats(prev)
                out[i] = div(float(abs(ex[i] - m)), math.sqrt(float(m2 / (k - 1))))
            continue
        a = max(0, i - w + 1)
        ref = [x for x in ex[:a] if x is not None]
        win = [x for x in ex[a : i + 1] if x is not None]
        if len(ref) < 2:
            continue
        k, m, m2 = stats(ref)
        var = m2 / (k - 1)
        if kind == "chi":
            out[i] = div(float(sum(((x - m) ** 2 for x in win), Fraction(0)) / var), 1.0) if var else (
                0.0 if all(x == m for x in win) else math.inf)
        else:
            z = div(float(abs(sum(win, Fraction(0)) / len(win) - m)), math.sqrt(float(var / len(win))))
            tail = math.erfc(z / math.sqrt(2))
            out[i] = -math.log10(tail) if tail > 0 else math.inf
    return out


SCORERS = {"window": (A.window_score, window_ref), "chi": (A.chi_square_score, chi_ref), "q": (A.q_score, q_ref)}


def check(e, w, kind):
    scorer, reference = SCORERS[kind]
    got = scorer(e.reshape(-1, 1), w, 3.0)[0].ravel()
    want, r, g = reference(e, w)
    exact_scores = exact(e, w, kind)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    # Where the spread is exactly 0 the rounded transcription may give a finite score: the exact
    # comparison below holds there.
    ok = ~np.isnan(want) & np.isfinite(g) & ~np.isinf(exact_scores)
    tol = np.abs(want[ok]) * (1e-9 + (EPS_SCALE * r[ok]) ** 2) + EPS_SCALE * g[ok]
    with np.errstate(invalid="ignore"):
        err = np.where(got[ok] == want[ok], 0.0, np.abs(got[ok] - want[ok]))
    assert (err <= tol).all(), f"{kind}: row {np.flatnonzero(ok)[np.argmax(err - tol)]}, error {err.max():.3g}"
    # Against exact arithmetic: the means are rounded at the magnitude of the values they average
    # (a few ulps, 8 eps here), carried through the score's sensitivity g. Where a window holds
    # values of 1e10 and the reference rows values of 1e-4, that rounding alone moves a score by
    # about 1e-3 however the sums are arranged.
    assert np.array_equal(np.isnan(got), np.isnan(exact_scores))
    tol_exact = 1e-10 * (1 + np.abs(exact_scores)) + np.where(np.isfinite(g), 8 * np.finfo(float).eps * g, 0.0)
    with np.errstate(invalid="ignore"):
        close = (got == exact_scores) | (np.abs(got - exact_scores) <= tol_exact)
    assert close[~np.isnan(got)].all(), f"{kind}: rows {np.flatnonzero(~close & ~np.isnan(got))} differ from exact"


@pytest.mark.parametrize("kind", ["window", "chi", "q"])
@pytest.mark.parametrize("jump, offset", [(1e6, 0.0), (1e8, 0.0), (1e10, 0.0), (1e12, 0.0), (0.0, 1e12), (-1e10, 1e12)])
def test_scores_after_a_change_of_level(kind, jump, offset):
    # 400 rows of unit noise, a level change at row 200, window 10.
    e = np.random.default_rng(7).normal(size=400) + offset
    e[200:] += jump
    e[50] = np.nan
    check(e, 10, kind)


def test_window_score_after_a_jump_keeps_its_scale():
    e = np.random.default_rng(0).normal(size=400)
    e[200:] += 1e10
    got = A.window_score(e.reshape(-1, 1), 10, 3)[0].ravel()
    np.testing.assert_allclose(got[210:], exact(e, 10, "window")[210:], rtol=1e-12)


def test_window_of_opposite_large_values_after_small_reference_rows():
    # Two window values of +-1e10 against reference rows of 1e-4: the window mean is exact only
    # to a few ulps of 1e10, which is a visible fraction of the reference spread.
    e = np.array([1.25730221e-04, -1.32104863e-04, 6.40422650e-04, 1e10 + 1.1e-4, -1e10 + 3.7e-5])
    for kind in SCORERS:
        check(e, 2, kind)


LEVELS = [0.0, 1e6, -1e6, 1e8, 1e10, -1e10, 1e12]


@st.composite
def series(draw):
    n = draw(st.integers(2, 70))
    seed = draw(st.integers(0, 2**32 - 1))
    spread = draw(st.sampled_from([1e-3, 1.0, 1e3]))
    rng = np.random.default_rng(seed)
    e = rng.normal(scale=spread, size=n) + draw(st.sampled_from(LEVELS))
    for _ in range(draw(st.integers(0, 3))):
        e[draw(st.integers(0, n - 1)):] += draw(st.sampled_from(LEVELS))
    for i in draw(st.lists(st.integers(0, n - 1), max_size=4)):
        e[i] = np.nan
    if draw(st.booleans()):  # a plateau: equal values, a window of no spread
        a = draw(st.integers(0, n - 1))
        e[a : a + draw(st.integers(1, 12))] = e[a]
    return e


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(e=series(), w=st.integers(1, 14), kind=st.sampled_from(["window", "chi", "q"]))
def test_scores_match_the_transcriptions_on_random_levels(e, w, kind):
    check(e, w, kind)
