"""The mmd stand-in, the compiled window sums of the searches on every
instruction-set path, and the window locator."""
import numpy as np
import pytest

import mmd
import reference


def numpy_mmd(X, Y, gammas):
    return np.array([[[reference.mmd2(x, y, g) for y in Y] for x in X] for g in gammas])


def test_rbf_mmd_matches_numpy(kernel_path):
    rng = np.random.default_rng(1)
    for d in (1, 5, 17, 64):
        X = [rng.normal(size=(n, d)) * 0.4 for n in (1, 3, 9, 40)]
        Y = [rng.normal(size=(n, d)) * 0.4 + 0.1 for n in (2, 7, 300, 1)]
        got = mmd.rbf_mmd(X=X, Y=Y, gammas=[0.1, 0.5, 3.0], squared=True, n_jobs=4, ret_X_diag=False)
        want = numpy_mmd(X, Y, [0.1, 0.5, 3.0])
        assert got.shape == (3, 4, 4)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-15)


def test_rbf_mmd_root_and_diag():
    rng = np.random.default_rng(2)
    X = [rng.normal(size=(5, 3)), rng.normal(size=(6, 3))]
    Y = [X[0].copy(), rng.normal(size=(4, 3))]
    sq = mmd.rbf_mmd(X, Y, [0.5], squared=True)
    root, diag = mmd.rbf_mmd(X, Y, [0.5], ret_X_diag=True)
    np.testing.assert_allclose(root, np.sqrt(np.maximum(sq, 0)))
    assert abs(sq[0, 0, 0]) < 1e-14                      # a set against itself
    np.testing.assert_allclose(diag[0], [np.exp(-0.5 * ((x[:, None] - x[None]) ** 2).sum(-1)).mean() for x in X])


@pytest.mark.parametrize("X, Y, kw, text", [
    ([np.ones((2, 3))], [np.ones((2, 4))], {}, "same number of features"),
    ([np.ones((0, 3))], [np.ones((2, 3))], {}, "empty sample set"),
    ([np.ones(3)], [np.ones((2, 3))], {}, "2-D"),
    ([], [np.ones((2, 3))], {}, "no sample set"),
    ([np.ones((2, 3))], [np.ones((2, 3))], {"n_jobs": 0}, "n_jobs"),
])
def test_rbf_mmd_refuses(X, Y, kw, text):
    with pytest.raises(ValueError, match=text):
        mmd.rbf_mmd(X, Y, [0.1], **kw)


@pytest.mark.parametrize("case", ["nan coordinate", "no gammas"])
@pytest.mark.parametrize("squared", [True, False])
def test_rbf_mmd_keeps_nan_distances(case, squared):
    # NaN is no distance, least of all a perfect match of 0. (A NaN gamma is
    # refused: see test_non_finite_gammas_are_refused.)
    X = [np.ones((3, 2)), np.ones((2, 2))]
    Y = [np.ones((2, 2))]
    gammas = [0.5]
    if case == "nan coordinate":
        X[1][0, 1] = np.nan
    if case == "no gammas":
        with pytest.raises(TypeError, match="gammas must be a number or a list of numbers, got None"):
            mmd.rbf_mmd(X, Y, None, squared=squared)
        return
    got = mmd.rbf_mmd(X, Y, gammas, squared=squared)
    assert got[0, 0, 0] == 0.0  # equal sets
    want_nan = np.zeros(got.shape, bool)
    want_nan[:, 1, :] = True
    np.testing.assert_array_equal(np.isnan(got), want_nan)


@pytest.mark.parametrize("kw, error, text", [
    ({"squared": "no"}, TypeError, "squared must be True or False, got 'no'"),
    ({"squared": None}, TypeError, "squared must be True or False"),
    ({"ret_X_diag": 1}, TypeError, "ret_X_diag must be True or False, got 1"),
    ({"X": [np.ones((2, 3)) + 1j]}, ValueError, "X holds complex values"),
    ({"Y": [np.ones((2, 3), complex)]}, ValueError, "Y holds complex values"),
    ({"gammas": [0.5 + 0.1j]}, ValueError, "gammas holds complex values"),
])
def test_rbf_mmd_refuses_other_flags_and_complex_values(kw, error, text):
    args = {"X": [np.ones((2, 3))], "Y": [np.zeros((2, 3))], "gammas": [0.5], **kw}
    with pytest.raises(error, match=text):
        mmd.rbf_mmd(**args)
    flags = mmd.rbf_mmd([np.ones((2, 3))], [np.zeros((2, 3))], [0.5], squared=np.bool_(True), ret_X_diag=np.False_)
    assert flags.shape == (1, 1, 1)


@pytest.mark.parametrize("d, m, n_windows", [(64, 40, 300), (7, 3, 50), (33, 1500, 3), (1, 1, 20)])
def test_window_sums_match_per_window_numpy(vr, kernel_path, d, m, n_windows):
    """Overlapping windows, windows longer than a block, single-row windows."""
    rng = np.random.default_rng(d)
    E = rng.normal(size=(n_windows * 7 + m + 5, d)) * 0.3
    first = np.sort(rng.integers(0, len(E) - m, size=n_windows))
    last = first + rng.integers(0, m, size=n_windows)
    queries = [rng.normal(size=(k, d)) * 0.3 for k in (1, 2, 39, 5)]
    got = vr._mmd_window_distances(queries, E, first, last, [0.1, 0.5])
    want = np.array([[reference.distance(q, E[f:l + 1], [0.1, 0.5]) for f, l in zip(first, last)]
                     for q in queries])
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-13)


T5 = np.array([100, 200, 300, 400, 500])


@pytest.mark.parametrize("times, end, length, tol, want", [
    (T5, 500, 300, 0.3, (1, 4)),
    (T5, 450, 200, 0.3, (1, 3)),                      # ties: the earlier entry
    (np.array([100, 200, 200, 300]), 200, 100, None, (0, 1)),
    (T5, 500, 20, 0.3, (None, None)),                 # both ends at one entry
    (np.array([0, 100, 200, 300]), 300, 300, 0.3, (0, 3)),
    (T5, 500, 300, 0.1, (1, 4)),
    (T5, 500, 250, 0.1, (None, None)),                # span 1.2 x the length
    (T5, 500, 250, None, (1, 4)),
    (np.array([100, 0, 300]), 300, 200, None, (0, 2)),  # a zero time passes the order check
    (np.array([100.0, 200.0, 300.0, 400.0]), 400, 240, 0.25, (1, 3)),  # span at exactly 1 - tol
    (T5, 500, np.nan, 0.3, (None, None)),             # a NaN length is no window, not the whole history
    (T5, 500, np.nan, None, (None, None)),
    (T5, np.nan, 300, None, (None, None)),
])
def test_window_locator(build, times, end, length, tol, want):
    r = build(10)
    got = r._find_window_from_scratch(times, end, length, win_len_tol=tol)
    assert tuple(None if v is None else int(v) for v in got) == want
    if want[0] is not None:
        assert all(isinstance(v, np.integer) for v in got)


def test_window_locator_failures_and_message(build, capsys):
    r = build(10, verbose=True)
    capsys.readouterr()
    with pytest.raises(RuntimeError, match=r"^ERROR: Alert ordering seems off. time1=100.000000 time0=200.000000$"):
        r._find_window_from_scratch(np.array([200, 100, 300]), 300, 100)
    with pytest.raises(AssertionError):
        r._find_window_from_scratch(np.array([5]), 5, 1)
    assert capsys.readouterr().out == "you got a problem\n"
    with pytest.raises(AssertionError):
        r._find_window_from_scratch([100, 200], 200, 100)
    r.has_shown_warn = False
    for _ in range(2):
        assert r._find_window_from_scratch(T5, 500.7, 250, win_len_tol=0.1) == (None, None)
    assert capsys.readouterr().out == ("INFO: failed to find window within tolerance of 10.0% ending at 500.. "
                                       "continuing (will not show repeated warnings).\n")


def test_window_sums_in_pieces(vr):
    """Many queries: the windows are summed in several pieces; single-row queries
    have the closed form 1 + mean k(W, W) - 2 mean k(q, W)."""
    rng = np.random.default_rng(5)
    E = rng.normal(size=(2502, 2))
    Q = rng.normal(size=(2100, 2))
    first = np.arange(2500)
    last = first + 2
    got = vr._mmd_window_distances(list(Q[:, None, :]), E, first, last, [0.5])
    K = np.exp(-0.5 * ((Q[:, None, :] - E[None, :, :]) ** 2).sum(-1))
    cross = (K[:, :-2] + K[:, 1:-1] + K[:, 2:]) / 3
    wself = np.array([np.exp(-0.5 * ((E[f:f + 3, None] - E[None, f:f + 3]) ** 2).sum(-1)).mean() for f in first])
    np.testing.assert_allclose(got, 1 + wself[None, :] - 2 * cross, rtol=1e-9, atol=1e-13)


# ---------------------------------------------------------------- drop sets
# The drop-each search compares every database window with the query window
# less one alert, for each alert in turn. The kernel forms each kernel value
# of a (database row, alert) pair once and gets each drop's sums from the
# window's total less the dropped alert's share; these tests hold it to the
# direct computation of every drop.

def drops(alerts):
    return [np.delete(alerts, j, axis=0) for j in range(len(alerts))]


def direct(queries, E, first, last, alphas):
    return np.array([[reference.distance(q, E[f:l + 1], alphas) for f, l in zip(first, last)] for q in queries])


def assert_same_ranking(got, want):
    for g, w in zip(got, want):
        assert np.array_equal(np.argsort(g, kind="stable"), np.argsort(w, kind="stable"))


def sliding(n, length):
    last = np.arange(length - 1, n)
    return last - (length - 1), last


def drop_case(name):
    rng = np.random.default_rng(len(name))
    alphas = [0.1, 0.5]
    if name == "forty alerts":
        A, E = rng.normal(size=(40, 64)) * 0.15, rng.normal(size=(300, 64)) * 0.15
        first, last = sliding(len(E), 40)
    elif name == "two alerts, one left per drop":
        A, E = rng.normal(size=(2, 5)), rng.normal(size=(60, 5))
        first, last = sliding(len(E), 3)
    elif name == "windows at the series ends":
        A, E = rng.normal(size=(6, 3)), rng.normal(size=(50, 3))
        first = np.array([0, 0, 0, 49, 46, 20, 0, 10])
        last = np.array([0, 5, 49, 49, 49, 20, 1, 48])
    elif name == "a repeated alert":
        A, E = rng.normal(size=(7, 4)), rng.normal(size=(80, 4))
        A[4] = A[1]
        first, last = sliding(len(E), 7)
    elif name == "a NaN database row":
        A, E = rng.normal(size=(8, 4)), rng.normal(size=(80, 4))
        E[30] = np.nan
        first, last = sliding(len(E), 8)
    elif name == "a NaN alert":
        A, E = rng.normal(size=(8, 4)), rng.normal(size=(80, 4))
        A[2, 1] = np.nan
        first, last = sliding(len(E), 8)
    elif name == "an infinite database row":
        # inf against a row with a positive first entry gives a NaN distance,
        # against one with a negative first entry a kernel value of 0: the
        # window total over all alerts is NaN, the drop of the first alert is not.
        A, E = np.array([[1.0, 0.5, 0.0], [-1.0, 0.2, 0.3], [-0.5, 0.1, 0.9]]), rng.normal(size=(40, 3))
        E[20] = [np.inf, 0.0, 0.0]
        E[19, 0] = E[21, 0] = -0.5
        first, last = np.array([19, 20, 10, 0]), np.array([21, 21, 12, 39])
    elif name == "gamma 0 and a negative gamma":
        A, E = rng.normal(size=(9, 3)) * 0.3, rng.normal(size=(70, 3)) * 0.3
        first, last = sliding(len(E), 9)
        alphas = [0.0, -0.2]
    return A, E, first, last, alphas


DROP_CASES = ["forty alerts", "two alerts, one left per drop", "windows at the series ends", "a repeated alert",
              "a NaN database row", "a NaN alert", "an infinite database row", "gamma 0 and a negative gamma"]


@pytest.mark.parametrize("name", DROP_CASES)
def test_drop_sets_match_direct_per_drop(vr, kernel_path, name):
    A, E, first, last, alphas = drop_case(name)
    queries = drops(A)
    got = vr._mmd_window_distances(queries, E, first, last, alphas)
    if name == "an infinite database row":
        # numpy's k(y, y) of an infinite row is NaN; the scan takes every row's
        # kernel value with itself as 1. Each drop alone is the direct form here.
        want = np.vstack([vr._mmd_window_distances([q], E, first, last, alphas) for q in queries])
    else:
        want = direct(queries, E, first, last, alphas)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-14)
    assert_same_ranking(got, want)
    if name == "a NaN database row":
        holds = (first <= 30) & (30 <= last)
        assert np.isnan(got[:, holds]).all() and np.isfinite(got[:, ~holds]).all()
    if name == "a NaN alert":
        assert np.isfinite(got[2]).all() and np.isnan(np.delete(got, 2, axis=0)).all()
    if name == "an infinite database row":
        assert np.isfinite(got[0, :2]).all() and np.isnan(got[1:, :2]).all()


def test_equal_windows_tie_exactly(vr, kernel_path):
    """A database that repeats itself: equal windows at any place score equal
    distances bit for bit, so the ranking keeps them in scan order."""
    rng = np.random.default_rng(4)
    E = np.tile(rng.normal(size=(7, 16)) * 0.3, (60, 1))
    A = rng.normal(size=(10, 16)) * 0.3
    first, last = sliding(len(E), 10)
    queries = drops(A)
    got = vr._mmd_window_distances(queries, E, first, last, [0.1, 0.5])
    for phase in range(7):
        same = got[:, first % 7 == phase]
        assert (same == same[:, :1]).all()
    want = direct(queries, E, first, last, [0.1, 0.5])
    np.testing.assert_allclose(got, want, rtol=1e-9)
    assert_same_ranking(got, want)


@pytest.mark.parametrize("gammas", [[0.1, 0.5, 3.0], [0.0, 0.2], [-0.1]])
@pytest.mark.parametrize("kind", ["drops", "drops with a repeated row", "drops with a NaN row", "mixed"])
def test_rbf_mmd_of_sets_sharing_rows(kernel_path, gammas, kind):
    """The within-set means of sets that share rows (from the Gram of their
    distinct rows) and the cross means, against numpy set by set."""
    rng = np.random.default_rng(7)
    A = rng.normal(size=(6, 5)) * 0.4
    if kind == "drops with a repeated row":
        A[3] = A[0]
    if kind == "drops with a NaN row":
        A[5, 0] = np.nan
    X = drops(A)
    if kind == "mixed":
        X = X + [A, A[:1], rng.normal(size=(3, 5)) * 0.4, np.vstack([A, A[:2]])]
    Y = [rng.normal(size=(n, 5)) * 0.4 for n in (1, 4, 9)]
    got = mmd.rbf_mmd(X=X, Y=Y, gammas=gammas, squared=True, n_jobs=1, ret_X_diag=False)
    np.testing.assert_allclose(got, numpy_mmd(X, Y, gammas), rtol=1e-9, atol=1e-14)


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except OSError:
        return False


@pytest.mark.skipif(not has_avx2(), reason="only the portable kernel on this processor")
def test_search_distances_follow_the_kernel_setting(vr, monkeypatch):
    """VELMAR_MMD_KERNEL chooses the instruction set of the search's distances:
    the portable path (std::exp) differs from the vector paths in the last
    bits, and every path agrees with the direct form."""
    rng = np.random.default_rng(9)
    A = rng.normal(size=(12, 24)) * 0.3
    E = rng.normal(size=(600, 24)) * 0.3
    first, last = sliding(len(E), 12)
    want = direct(drops(A), E, first, last, [0.1, 0.5])
    results = {}
    for path in ("avx512", "avx2", "portable"):
        monkeypatch.setenv("VELMAR_MMD_KERNEL", path)
        results[path] = vr._mmd_window_distances(drops(A), E, first, last, [0.1, 0.5])
        np.testing.assert_allclose(results[path], want, rtol=1e-12)
    assert not np.array_equal(results["portable"], results["avx2"])


def test_negative_gamma_past_the_exponent_range_on_every_path(kernel_path):
    # gamma -1 against squared distances of 650 to 715: kernel values from
    # e^650 to past the largest double, +inf there on every path.
    squares = np.array([650.0, 705.0, 709.5, 709.9, 715.0])
    X = [np.zeros((1, 1))]
    Y = [np.sqrt(squares[i : i + 1]).reshape(1, 1) for i in range(len(squares))]
    with np.errstate(over="ignore"):
        got = mmd.rbf_mmd(X=X, Y=Y, gammas=[-1.0], squared=True, n_jobs=1, ret_X_diag=False)[0, 0]
        want = 2.0 - 2.0 * np.exp(squares)
    np.testing.assert_allclose(got, want, rtol=1e-12)


# ------------------------------------------------------------------- gammas
# A bandwidth is a setting: NaN and infinite ones are refused wherever the
# gammas are used (rbf_mmd, the searches' mmd_alphas, the window sums), the
# bad value named; any finite one is taken, however large.

def gamma_entry(entry, vr, build, alphas):
    rng = np.random.default_rng(3)
    A, E = rng.normal(size=(6, 4)), rng.normal(size=(40, 4))
    first, last = sliding(len(E), 6)
    if entry == "rbf_mmd":
        return mmd.rbf_mmd([A], [E[:6]], alphas, squared=True)
    if entry == "_mmd_v2":
        return vr.VectorRetrieval._mmd_v2([A], [E[:6]], alphas)
    if entry == "window sums":
        return vr._mmd_window_distances(drops(A), E, first, last, alphas)
    if entry == "window block":
        qoff = np.arange(0, 31, 5)
        return vr._rbf_window_block(np.vstack(drops(A)), qoff, np.zeros(6 * len(alphas)), E, first, last,
                                    np.asarray(alphas, float))
    r = build(300, alert_kw=dict(width=4), mmd_alphas=alphas)
    if entry == "search":
        return r.search(1_000_000 + 200 * 60, 5 * 60, None)
    return r.search_drop_each(1_000_000 + 200 * 60, 5 * 60)


GAMMA_ENTRIES = ["rbf_mmd", "_mmd_v2", "window sums", "window block", "search", "search_drop_each"]


@pytest.mark.parametrize("entry", GAMMA_ENTRIES)
@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_non_finite_gammas_are_refused(vr, build, entry, bad, shown):
    name = {"rbf_mmd": "gammas", "_mmd_v2": "gammas", "window sums": "alphas", "window block": "gammas"}.get(
        entry, "mmd_alphas")
    with pytest.raises(ValueError, match=rf"^{name} must be finite numbers, got {shown} \({name}\[1\]\)$"):
        gamma_entry(entry, vr, build, [0.1, bad, 0.5])


@pytest.mark.parametrize("entry", ["rbf_mmd", "window sums", "search", "search_drop_each"])
def test_a_huge_finite_gamma_gives_the_limit(vr, build, kernel_path, entry):
    """A finite gamma is taken however large. Past about 1e4 every kernel value
    of two distinct rows here is 0, so 1e308 gives what 1e4 gives, on every
    path (the AVX-512 exp gave NaN once gamma times a distance passed about
    1e17)."""
    got = gamma_entry(entry, vr, build, [0.1, 1e308])
    want = gamma_entry(entry, vr, build, [0.1, 1e4])
    if entry == "rbf_mmd":
        assert got[1, 0, 0] == pytest.approx(1 / 6 + 1 / 6, rel=1e-15)  # only the diagonals count
    elif entry == "search":
        got, want = [m[0] for m in got[0]], [m[0] for m in want[0]]
    elif entry == "search_drop_each":
        got = [m[0] for j in range(6) for m in got[f"dropped_alert_{j}"]["scores"]]
        want = [m[0] for j in range(6) for m in want[f"dropped_alert_{j}"]["scores"]]
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.size > 0 and np.isfinite(got).all()
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
