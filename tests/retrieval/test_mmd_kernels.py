"""The mmd stand-in, the compiled window sums of the searches on every
instruction-set path, and the window locator."""
import numpy as np
import pytest

import mmd
import reference


def numpy_mmd(X, Y, gammas):
    return np.array([[[reference.mmd2(x, y, g) for y in Y] for x in X] for g in gammas])


@pytest.fixture(params=["avx512", "avx2", "portable"])
def kernel_path(request, monkeypatch):
    monkeypatch.setenv("VELMAR_MMD_KERNEL", request.param)
    return request.param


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


@pytest.mark.parametrize("case", ["nan coordinate", "nan gamma", "no gammas"])
@pytest.mark.parametrize("squared", [True, False])
def test_rbf_mmd_keeps_nan_distances(case, squared):
    # NaN is no distance, least of all a perfect match of 0.
    X = [np.ones((3, 2)), np.ones((2, 2))]
    Y = [np.ones((2, 2))]
    gammas = [0.5]
    if case == "nan coordinate":
        X[1][0, 1] = np.nan
    elif case == "nan gamma":
        gammas = [0.5, np.nan]
    if case == "no gammas":
        with pytest.raises(TypeError, match="gammas must be a number or a list of numbers, got None"):
            mmd.rbf_mmd(X, Y, None, squared=squared)
        return
    got = mmd.rbf_mmd(X, Y, gammas, squared=squared)
    assert got[0, 0, 0] == 0.0  # equal sets
    want_nan = np.zeros(got.shape, bool)
    if case == "nan coordinate":
        want_nan[:, 1, :] = True
    else:
        want_nan[1] = True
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
