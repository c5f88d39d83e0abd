"""Speed of the series diagnostics against plain Python / numpy / pandas forms.

Prints, in one run:
- acf and seasonality_test on an hourly series of one year (8,766 points,
  seasonal lag of one year in points) against a plain Python transcription
  and a numpy dot-of-slices form, with the largest difference of values;
- recommend_lookback end to end on 10,000 and 50,000 rows, with n_jobs 1 and
  with all workers, against a plain pandas + scikit-learn transcription (one
  pandas shift per lag).

The plain Python seasonality test evaluates about 115 million Python-level
terms; by default its time is extrapolated from a sample of lags (each lag's
cost is linear in its number of terms). Pass --full to run it whole.
"""
import argparse
import math
import os

# Workers of the process pool start with default warning filters; pandas'
# fragmentation warnings of the one-shift-per-lag form would flood the output.
os.environ.setdefault("PYTHONWARNINGS", "ignore")
import time
import warnings

import numpy as np
import pandas as pd
from joblib import Parallel, delayed
from scipy import signal
from sklearn.ensemble import RandomForestRegressor
from sklearn.feature_selection import f_regression, mutual_info_regression
from sklearn.model_selection import cross_val_score

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh

# ----------------------------------------------------- plain transcriptions --


def py_acf(x, k):
    m = np.mean(x)
    num = 0
    for i in range(k, len(x)):
        num += (x[i] - m) * (x[i - k] - m)
    den = 0
    for i in range(len(x)):
        den += (x[i] - m) ** 2
    return float(num / den)


def py_seasonality(x, ppy):
    s = py_acf(x, 1)
    for i in range(2, ppy):
        s = s + py_acf(x, i) ** 2
    limit = 1.645 * math.sqrt((1 + 2 * s) / len(x))
    return abs(py_acf(x, ppy)) > limit


def np_acf(x, k):
    c = np.asarray(x, dtype=float) - np.mean(x)
    return float(np.dot(c[k:], c[:len(c) - k]) / np.dot(c, c)) if k < len(c) else 0.0


def np_seasonality(x, ppy):
    c = np.asarray(x, dtype=float) - np.mean(x)
    n, den = len(c), np.dot(c, c)

    def r(k):
        return np.dot(c[k:], c[:n - k]) / den if k < n else 0.0
    s = r(1)
    for i in range(2, ppy):
        s = s + r(i) ** 2
    return abs(r(ppy)) > 1.645 * math.sqrt((1 + 2 * s) / n)


def pd_feature_importance(ts, lookback=1, step_ahead=1):
    df = pd.DataFrame({"signal": ts})
    cols = ["signal"]
    for i in range(1, lookback):
        cols.append("signal_" + str(i))
        df["signal_" + str(i)] = df["signal"].shift(i)
    df["y"] = df["signal"].shift(-1 * step_ahead)
    df = df.dropna()
    if len(df) > 3000:
        df = df.sample(n=3000, random_state=1)
    y, X = df["y"], df[cols].values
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


def pd_order_lookback(X, data_column, rec_lookback, n_jobs=-1):
    if n_jobs == -1:
        n_jobs = os.cpu_count() - 1
    if n_jobs <= 0:
        n_jobs = 1
    rec_lookback = [x for x in rec_lookback if x <= 800]
    # float: an object-typed table (one with a time column) fails the F-test
    column = X[:, data_column].astype(float)
    results = Parallel(n_jobs=n_jobs)(delayed(pd_feature_importance)(column, lookback=x) for x in rec_lookback)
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


def pd_zero_crossing(sig):
    c = sig - np.mean(sig)
    k = np.nonzero((c[1:] >= 0) & (c[:-1] < 0))[0]
    return np.mean(np.diff(k - c[k] / (c[k + 1] - c[k])))


def pd_spectrum(sig, fs):
    c = sig - np.mean(sig)
    f, p = signal.periodogram(c, fs=fs, window="hann", scaling="spectrum")
    j = np.argsort(np.abs(p))[::-1][1:2]
    if len(j) == 0:
        return None
    j = j[0]
    if f[j] == 0:
        f[j] = f[j + 1]
    return 1 / f[j]


def pd_recommend_lookback(X, value_column, time_column=None, max_lookback=200, n_jobs=-1):
    if isinstance(X, pd.DataFrame):
        X = X.values
    periods = [365, 30, 7, 1]
    if time_column is not None:
        periods = sh.recommend_seasonal_period(X[:, time_column].flatten())
    lookback = []
    v1 = pd_zero_crossing(X[:, value_column].astype(float))
    if not (np.isnan(v1) or np.isinf(v1)):
        lookback.append(round(v1))
    for period in periods:
        v2 = pd_spectrum(X[:, value_column].astype(float), period)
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
        ranked = pd_order_lookback(X, value_column, lookback, n_jobs=n_jobs)
        if ranked:
            return ranked
    return [8]


# -------------------------------------------------------------- benchmarks --


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def hourly(n, seed=0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return (np.sin(2 * np.pi * t / 24) + 0.5 * np.sin(2 * np.pi * t / 168) + 0.0001 * t
            + 0.3 * rng.normal(size=n))


def bench_autocorrelation(full):
    n = ppy = 8766
    x = hourly(n)
    lags = [1, 24, 168, 4383, 8765]
    worst = max(max(abs(sh.acf(x, k) - py_acf(x, k)), abs(sh.acf(x, k) - np_acf(x, k))) for k in lags)
    t_vl, _ = best_of(lambda: [sh.acf(x, k) for k in lags], 20)
    t_np, _ = best_of(lambda: [np_acf(x, k) for k in lags], 20)
    t_py, _ = best_of(lambda: [py_acf(x, k) for k in lags], 1)
    print(f"acf, {len(lags)} lags of a {n}-point series: compiled {t_vl * 1e3:.2f} ms, numpy {t_np * 1e3:.2f} ms, "
          f"plain Python {t_py * 1e3:.0f} ms")
    print(f"  ratio vs plain Python {t_py / t_vl:.0f}x, vs numpy {t_np / t_vl:.1f}x, largest difference {worst:.1e}")

    t_vl, r_vl = best_of(lambda: sh.seasonality_test(x, ppy), 5)
    t_np, r_np = best_of(lambda: np_seasonality(x, ppy), 3)
    if full:
        t_py, r_py = best_of(lambda: py_seasonality(x, ppy), 1)
        how = "measured"
    else:
        # Each plain acf call costs a + b * (terms); fit on sampled lags.
        sample = [1, 2000, 4000, 6000, 8765]
        costs = []
        for k in sample:
            t0 = time.perf_counter()
            py_acf(x, k)
            costs.append(time.perf_counter() - t0)
        terms = np.array([2 * n - k for k in sample], dtype=float)
        b, a = np.polyfit(terms, costs, 1)
        t_py = sum(a + b * (2 * n - k) for k in range(1, ppy + 1))
        r_py, how = r_vl, "extrapolated from 5 lags"
    # Every autocorrelation the test uses, compiled against the numpy form.
    c = x - x.mean()
    den = c @ c
    worst = max(abs(sh.acf(x, k) - np.dot(c[k:], c[:n - k]) / den) for k in range(1, ppy + 1))
    print(f"seasonality_test, ppy={ppy}: compiled {t_vl * 1e3:.1f} ms, numpy {t_np * 1e3:.1f} ms, "
          f"plain Python {t_py:.1f} s ({how})")
    print(f"  ratio vs plain Python {t_py / t_vl:.0f}x, vs numpy {t_np / t_vl:.1f}x, "
          f"answers {r_vl} / {r_np} / {r_py}, largest acf difference over lags 1..{ppy} {worst:.1e}")


def bench_recommend():
    cpus = max(1, (os.cpu_count() or 1) - 1)
    for rows in (10_000, 50_000):
        frame = pd.DataFrame({"time": pd.date_range("2020-01-01", periods=rows, freq="H"),
                              "value": hourly(rows, seed=rows)})
        for n_jobs, label in ((1, "n_jobs=1"), (-1, f"all workers ({cpus})")):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t_vl, r_vl = best_of(lambda: sh.recommend_lookback(frame, 1, time_column=0, n_jobs=n_jobs), 1)
                t_pd, r_pd = best_of(lambda: pd_recommend_lookback(frame, 1, time_column=0, n_jobs=n_jobs), 1)
            print(f"recommend_lookback {rows} rows, {label}: compiled {t_vl:.2f} s, pandas {t_pd:.2f} s, "
                  f"ratio {t_pd / t_vl:.2f}x, same windows: {list(r_vl) == [int(v) for v in r_pd]} {r_vl}")


def bench_lag_table():
    x = hourly(50_000)
    for lookback in (24, 168):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t_vl, a = best_of(lambda: sh.lookback_feature_importance(x, lookback), 1)
            t_pd, b = best_of(lambda: pd_feature_importance(x, lookback), 1)
        print(f"lookback_feature_importance 50000 rows, lookback {lookback}: compiled {t_vl:.2f} s, "
              f"pandas {t_pd:.2f} s, ratio {t_pd / t_vl:.2f}x, equal scores: {np.allclose(a[:3], b[:3], rtol=1e-12)}")

    # The lag table alone: the scorers replaced by stubs in both forms.
    def stub_scores(X, y, **kw):
        return np.zeros(X.shape[1])

    def stub_cv(model, X, y, **kw):
        return np.zeros(5)
    saved = {name: (getattr(sh, name), globals()[name])
             for name in ("f_regression", "mutual_info_regression", "cross_val_score")}
    try:
        for name, stub in (("f_regression", lambda X, y: (stub_scores(X, y), None)),
                           ("mutual_info_regression", stub_scores), ("cross_val_score", stub_cv)):
            setattr(sh, name, stub)
            globals()[name] = stub
        for lookback in (24, 168, 800):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t_vl, _ = best_of(lambda: sh.lookback_feature_importance(x, lookback), 5)
                t_pd, _ = best_of(lambda: pd_feature_importance(x, lookback), 2)
            print(f"lag table only, 50000 rows, lookback {lookback}: compiled strided copy {t_vl * 1e3:.1f} ms, "
                  f"pandas shifts {t_pd * 1e3:.0f} ms, ratio {t_pd / t_vl:.0f}x")
    finally:
        for name, (ours, plain) in saved.items():
            setattr(sh, name, ours)
            globals()[name] = plain


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="run the plain Python seasonality test whole")
    parser.add_argument("--skip-recommend", action="store_true", help="only the autocorrelation benchmarks")
    args = parser.parse_args()
    bench_autocorrelation(args.full)
    if not args.skip_recommend:
        bench_lag_table()
        bench_recommend()
