"""Speed of the series diagnostics against the best ordinary numpy / scipy /
statsmodels forms of the same work.

Prints, in one run, with one thread and with all CPUs (ratio = other time /
compiled time; above 1.0 the compiled side is faster):
- acf(x, k) at 10^6 values against numpy's centre-and-dot;
- seasonality_test against an FFT autocorrelation with the same formula on
  an hourly year (8,766 points, ppy 8,766) and on 10^5 points with ppy
  8,766: the headline peer is scipy's real FFT at a fast length
  (next_fast_len, the strongest ordinary form), beside statsmodels'
  acf(fft=True) (which pads to a power of two and does more around it), after checking that
  the autocorrelations are within 1e-12 of the direct sums and the answers
  agree; the answers on the statsmodels series (sunspots, co2, nile, elnino)
  against the direct sums;
- the lag table of lookback_feature_importance (scorers stubbed out on both
  sides) against numpy building the same 3,000 sampled rows from a sliding
  window view; lookback_feature_importance and recommend_lookback end to end
  against the same work with that numpy table (n_jobs 1 with one thread,
  all workers with all CPUs).
"""
import argparse
import math
import os

# Workers of the process pool start with default warning filters.
os.environ.setdefault("PYTHONWARNINGS", "ignore")
import warnings

import numpy as np
import pandas as pd
from joblib import Parallel, delayed
from numpy.lib.stride_tricks import sliding_window_view
from scipy import fft as sp_fft
from scipy import signal
from sklearn.ensemble import RandomForestRegressor
from sklearn.feature_selection import f_regression, mutual_info_regression
from sklearn.model_selection import cross_val_score

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh
try:
    from velmar_ts_libs._testing import lag_probe
except ImportError:  # an install without the test probes
    lag_probe = None
from measure import Table, best_of, best_of_both, modes, same

# ------------------------------------------------------ plain numpy forms --


def np_acf(x, k):
    c = x - x.mean()
    return float(np.dot(c[k:], c[:len(c) - k]) / np.dot(c, c))


def seasonal_answer(r, ppy, n):
    """The test's formula on autocorrelations r[0..ppy]."""
    r = np.concatenate([r, np.zeros(max(0, ppy + 1 - len(r)))])  # lags past the series have no terms
    s = r[1] + np.sum(r[2:ppy] ** 2)
    return bool(abs(r[ppy]) > 1.645 * math.sqrt((1 + 2 * s) / n))


def fft_autocorrelation(x, nlags):
    c = x - x.mean()
    n = len(c)
    size = sp_fft.next_fast_len(n + nlags, real=True)  # no lag up to nlags wraps around
    f = sp_fft.rfft(c, size)
    ac = sp_fft.irfft(f.real ** 2 + f.imag ** 2, size)[:nlags + 1]
    return ac / np.dot(c, c)


def np_seasonality(x, ppy):
    return seasonal_answer(fft_autocorrelation(x, ppy), ppy, len(x))


def sm_seasonality(x, ppy):
    from statsmodels.tsa.stattools import acf

    return seasonal_answer(acf(x, nlags=ppy, fft=True), ppy, len(x))


def direct_autocorrelation(x, nlags):
    c = x - x.mean()
    n = len(c)
    den = np.dot(c, c)
    return np.array([np.dot(c[k:], c[:n - k]) / den if k < n else 0.0 for k in range(nlags + 1)])


def np_lag_table(ts, lookback=1, step_ahead=1):
    """The lag table of the complete rows (newest value first, then the
    target), the same 3000 rows drawn when there are more."""
    width = max(lookback, 1)
    x = np.asarray(ts, dtype=float)
    rows = np.arange(width - 1, len(x))
    rows = rows[(rows + step_ahead >= 0) & (rows + step_ahead < len(x))]
    windows = sliding_window_view(x, width)
    nan_before = np.concatenate([[0], np.cumsum(np.isnan(x))])  # NaN among x[:i]
    nan_free = nan_before[rows + 1] == nan_before[rows + 1 - width]
    rows = rows[nan_free & ~np.isnan(x[rows + step_ahead])]
    if len(rows) > 3000:
        rows = rows[np.random.RandomState(1).choice(len(rows), size=3000, replace=False)]
    return windows[rows - width + 1][:, ::-1], x[rows + step_ahead]


def np_feature_importance(ts, lookback=1, step_ahead=1):
    X, y = np_lag_table(ts, lookback, step_ahead)
    try:
        f_test = np.max(f_regression(X, y)[0])
    except Exception:
        f_test = np.nan
    try:
        mi = np.max(mutual_info_regression(X, y, random_state=0))
    except Exception:
        mi = np.nan
    rf = RandomForestRegressor(n_estimators=20, max_depth=4, random_state=0)
    score = np.mean(cross_val_score(rf, X, y, cv=5, scoring="neg_mean_absolute_error"))
    return [f_test, mi, score, step_ahead, lookback]


def np_order_lookback(X, data_column, rec_lookback, n_jobs=-1):
    if n_jobs == -1:
        n_jobs = os.cpu_count() - 1
    if n_jobs <= 0:
        n_jobs = 1
    rec_lookback = [x for x in rec_lookback if x <= 800]
    column = X[:, data_column].astype(float)
    results = Parallel(n_jobs=n_jobs)(delayed(np_feature_importance)(column, lookback=x) for x in rec_lookback)
    if not results:
        return rec_lookback
    df = pd.DataFrame(results).replace([np.inf, -np.inf], np.nan).dropna()
    if df.empty:
        return rec_lookback
    for col in (0, 1, 2):
        df[col] = df[col].rank()
    df["avg"] = df[[0, 1, 2]].mean(axis=1)
    df.sort_values("avg", ascending=False, inplace=True)
    return list(df[4].values)


def np_zero_crossing(sig):
    c = sig - np.mean(sig)
    k = np.nonzero((c[1:] >= 0) & (c[:-1] < 0))[0]
    return np.mean(np.diff(k - c[k] / (c[k + 1] - c[k])))


def np_spectrum(sig, fs):
    c = sig - np.mean(sig)
    f, p = signal.periodogram(c, fs=fs, window="hann", scaling="spectrum")
    j = np.argsort(np.abs(p))[::-1][1:2]
    if len(j) == 0:
        return None
    j = j[0]
    if f[j] == 0:
        f[j] = f[j + 1]
    return 1 / f[j]


def np_recommend_lookback(X, value_column, time_column=None, max_lookback=200, n_jobs=-1):
    if isinstance(X, pd.DataFrame):
        X = X.values
    periods = [365, 30, 7, 1]
    if time_column is not None:
        periods = sh.recommend_seasonal_period(X[:, time_column].flatten())
    lookback = []
    v1 = np_zero_crossing(X[:, value_column].astype(float))
    if not (np.isnan(v1) or np.isinf(v1)):
        lookback.append(round(v1))
    for period in periods:
        v2 = np_spectrum(X[:, value_column].astype(float), period)
        if v2 is not None and not (np.isnan(v2) or np.isinf(v2)):
            lookback.append(round(v2))
        if period > 1.0:
            lookback.append(int(period))
    lookback = [v for v in sorted(set(lookback)) if v < X.shape[0]]
    if len(lookback) >= 2:
        lookback = [v for v in lookback if v not in (0, 1)]
    if lookback and max(lookback) > max_lookback > 0:
        lookback = [v for v in lookback if v <= max_lookback]
    if lookback:
        ranked = np_order_lookback(X, value_column, lookback, n_jobs=n_jobs)
        if ranked:
            return ranked
    return [8]


# -------------------------------------------------------------- benchmarks --


def hourly(n, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return (np.sin(2 * np.pi * t / 24) + 0.5 * np.sin(2 * np.pi * t / 168) + 0.0001 * t
            + 0.3 * rng.normal(size=n))


def bench_autocorrelation():
    table = Table("other", width=50)
    x = hourly(1_000_000)
    for k in (1, 24, 8766):
        same(f"acf lag {k}", sh.acf(x, k), np_acf(x, k), rtol=1e-12, atol=1e-12)
    for mode, limit in modes():
        with limit:
            t_ours, t_np = best_of_both(lambda: sh.acf(x, 24), lambda: np_acf(x, 24), 15)
        table.row("acf(x, 24), 10^6 values vs numpy centre+dot", mode, t_ours, t_np)

    for n, ppy in ((8766, 8766), (100_000, 8766)):
        x = hourly(n)
        # The autocorrelations the test sums, through the compiled path, against the direct sums.
        direct = direct_autocorrelation(x, ppy)
        note = "lag values not checked: no probe module"
        if lag_probe is not None:
            c = x - x.mean()
            ours = lag_probe.lagged_products(c, ppy - 1) / np.dot(c, c)
            gap = same(f"autocorrelations n={n}", ours, direct[1:ppy], rtol=0, atol=1e-12)
            note = f"lags 1..{ppy - 1} within {gap:.1e} of direct sums"
        answer = sh.seasonality_test(x, ppy)
        assert answer == seasonal_answer(direct, ppy, n) == np_seasonality(x, ppy) == sm_seasonality(x, ppy)
        for mode, limit in modes():
            with limit:
                t_ours, t_np = best_of_both(lambda: sh.seasonality_test(x, ppy), lambda: np_seasonality(x, ppy), 9)
                t_ours2, t_sm = best_of_both(lambda: sh.seasonality_test(x, ppy), lambda: sm_seasonality(x, ppy), 9)
            table.row(f"seasonality n={n} ppy={ppy} vs scipy fast FFT", mode, t_ours, t_np,
                      "headline; " + note)
            table.row(f"seasonality n={n} ppy={ppy} vs statsmodels", mode, t_ours2, t_sm)

    import statsmodels.api as sm

    cases = [("sunspots", sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"], 11),
             ("co2", sm.datasets.co2.load_pandas().data["co2"].ffill(), 52),
             ("nile", sm.datasets.nile.load_pandas().data["volume"], 10),
             ("elnino", sm.datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy().ravel(), 12)]
    answers = []
    for name, series, ppy in cases:
        x = np.asarray(series, dtype=float)
        ours = sh.seasonality_test(x, ppy)
        assert ours == seasonal_answer(direct_autocorrelation(x, ppy), ppy, len(x)), name
        answers.append(f"{name} (ppy {ppy}): {ours}")
    print("same answers as the direct sums: " + ", ".join(answers))


def stubbed(fn):
    """Runs fn with the scorers replaced by stubs on both sides."""
    def stub_scores(X, y, **kw):
        return np.zeros(X.shape[1])

    def stub_cv(model, X, y, **kw):
        return np.zeros(5)
    stubs = {"f_regression": lambda X, y: (stub_scores(X, y), None), "mutual_info_regression": stub_scores,
             "cross_val_score": stub_cv}
    saved = {name: (getattr(sh, name), globals()[name]) for name in stubs}
    try:
        for name, stub in stubs.items():
            setattr(sh, name, stub)
            globals()[name] = stub
        return fn()
    finally:
        for name, (ours, plain) in saved.items():
            setattr(sh, name, ours)
            globals()[name] = plain


def bench_lag_table():
    table = Table("numpy", width=50)
    x = hourly(50_000)
    x[100] = np.nan
    for lookback in (24, 168, 800):
        captured = {}

        def capture(X, y, **kw):
            captured["X"], captured["y"] = X, y
            return np.zeros(X.shape[1]), None
        saved = sh.f_regression
        sh.f_regression = capture
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                sh.lookback_feature_importance(x, lookback)
        finally:
            sh.f_regression = saved
        X, y = np_lag_table(x, lookback)
        same("lag table", captured["X"], X)
        same("lag targets", captured["y"], y)
        for mode, limit in modes():
            with limit, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t_vl, _ = stubbed(lambda: best_of(lambda: sh.lookback_feature_importance(x, lookback), 9))
                t_np, _ = stubbed(lambda: best_of(lambda: np_feature_importance(x, lookback), 9))
            table.row(f"lag table 3000 of 50000 rows, lookback {lookback}", mode, t_vl, t_np)
    x = hourly(50_000)
    for lookback in (24, 168):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a, b = sh.lookback_feature_importance(x, lookback), np_feature_importance(x, lookback)
            same(f"scores lookback {lookback}", a[:3], b[:3], rtol=1e-12)
            for mode, limit in modes():
                with limit:
                    t_vl, _ = best_of(lambda: sh.lookback_feature_importance(x, lookback), 1)
                    t_np, _ = best_of(lambda: np_feature_importance(x, lookback), 1)
                table.row(f"lookback_feature_importance lookback {lookback}", mode, t_vl, t_np)


def bench_recommend():
    table = Table("numpy", unit="s", scale=1, width=50)
    cpus = max(1, (os.cpu_count() or 1) - 1)
    for rows in (10_000, 50_000):
        frame = pd.DataFrame({"time": pd.date_range("2020-01-01", periods=rows, freq="H"),
                              "value": hourly(rows, seed=rows)})
        for (mode, limit), n_jobs in zip(modes(), (1, -1)):
            with limit, warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t_vl, r_vl = best_of(lambda: sh.recommend_lookback(frame, 1, time_column=0, n_jobs=n_jobs), 1)
                t_np, r_np = best_of(lambda: np_recommend_lookback(frame, 1, time_column=0, n_jobs=n_jobs), 1)
            assert list(r_vl) == [int(v) for v in r_np], (r_vl, r_np)
            label = "n_jobs=1" if n_jobs == 1 else f"{cpus} workers"
            table.row(f"recommend_lookback {rows} rows, {label}", mode, t_vl, t_np, f"windows {list(r_vl)}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--skip-recommend", action="store_true", help="only the autocorrelation benchmarks")
    args = parser.parse_args()
    bench_autocorrelation()
    if not args.skip_recommend:
        bench_lag_table()
        bench_recommend()
