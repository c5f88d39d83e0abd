"""Speed of the lookback forecasting estimator against the best ordinary forms.

1. Value transformation schemes on a table of 10^6 values (100,000 rows by
   10 columns, every column transformed): the estimator's compiled forward
   and inverse transformations against numpy's best whole-array form of the
   same scheme (ufuncs writing with out= into one output buffer allocated
   once, outside the timing, so numpy makes no temporary arrays except the
   shifted or scaled values of the mean-log schemes; the estimator returns a
   fresh array each call). Values are checked to lie within 2 units in the
   last place of numpy's before timing (for the inverse of the mean-subtraction
   schemes, which ends by adding the mean, units in the last place of the
   larger of the value and the mean). Both sides are timed in turns, so a
   busy spell of a shared machine falls on both alike.
2. Recursive forecasts of 200 steps on the weekly CO2 series of statsmodels
   (gaps filled forward), window of 52 weeks, Ridge and a random forest: the
   estimator's forecast against a bare loop of the fitted model's predict on
   a preallocated buffer (equal forecasts); for Ridge also against the
   strongest ordinary forms of a linear recursion, a loop applying the
   fitted coefficients with a dot product on the buffer, and scipy's lfilter
   run as the autoregressive filter the recursion is (the headline: the
   faster of the two here; forecasts within 1e-12); and against skforecast's
   recursive forecaster with the same regressor and lags when skforecast is
   installed (it is not part of the pinned set; the column is skipped with a
   note otherwise).
3. End to end: FlattenAutoEnsembler fit and forecast on 10,000 rows against
   the same regressor fitted on windows cut with plain numpy (budgets that
   let the search fit one candidate, so both forecasts are equal and the
   estimator's own work shows).

Ratios are other time / estimator time (above 1.0 the estimator is faster),
with one thread and with all CPUs.
"""
import sys
import warnings

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import Ridge

from measure import Table, best_of, best_of_both, modes, same
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import (
    FlattenAutoEnsembler,
    ZorvikTimeSeriesEstimator,
)
from velmar_ts_libs.zorvik.estimators.utils.time_series import prepare_regressor
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten

B = 0.99999999


def _log(x, o):
    np.abs(x, out=o)
    np.log1p(o, out=o)
    return np.copysign(o, x, out=o)


def _inv_log(y, o):
    np.abs(y, out=o)
    np.expm1(o, out=o)
    return np.copysign(o, y, out=o)


def _chain(*steps):
    def run(x, o):
        first, *rest = steps
        first(x, o)
        for step in rest:
            step(o, o)
        return o
    return run


# Scheme: (forward(x, out), inverse(y, out) or None), each given the means m.
def numpy_forms(m):
    return {
        "log": (_log, _inv_log),
        "sqrt": (lambda x, o: np.sqrt(x, out=o), lambda y, o: np.square(y, out=o)),
        "reciprocal": (_chain(lambda x, o: np.add(x, 1.0, out=o), lambda a, o: np.reciprocal(a, out=o)),
                       _chain(lambda y, o: np.reciprocal(y, out=o), lambda a, o: np.subtract(a, 1.0, out=o))),
        "anscombe": (_chain(lambda x, o: np.add(x, 0.375, out=o), lambda a, o: np.sqrt(a, out=o),
                            lambda a, o: np.multiply(a, 2.0, out=o)),
                     _chain(lambda y, o: np.square(y, out=o), lambda a, o: np.divide(a, 4.0, out=o),
                            lambda a, o: np.subtract(a, 0.375, out=o))),
        "fisher": (_chain(lambda x, o: np.clip(x, -B, B, out=o), lambda a, o: np.arctanh(a, out=o)),
                   lambda y, o: np.tanh(y, out=o)),
        "mean_division": (lambda x, o: np.divide(x, m(), out=o), lambda y, o: np.multiply(y, m(), out=o)),
        "mean_substraction": (lambda x, o: np.subtract(x, m(), out=o), lambda y, o: np.add(y, m(), out=o)),
        "mean_division_log": (lambda x, o: _log(np.divide(x, m()), o),
                              lambda y, o: np.multiply(_inv_log(y, o), m(), out=o)),
        "mean_substraction_log": (lambda x, o: _log(np.subtract(x, m()), o),
                                  lambda y, o: np.add(_inv_log(y, o), m(), out=o)),
    }


def bench_value_schemes():
    rng = np.random.default_rng(0)
    table = rng.uniform(0.1, 0.9, size=(100_000, 10))
    columns = list(range(10))
    out = np.empty_like(table)
    print("value transformation schemes, 10^6 values; numpy: ufuncs with out= into one buffer")
    t = Table("numpy", width=34)
    forms = numpy_forms(lambda: table.mean(axis=0))
    results = {}
    for scheme, (fwd, inv) in forms.items():
        est = ZorvikTimeSeriesEstimator(steps=[], feature_columns=columns, target_columns=columns,
                                        data_transformation_scheme=scheme)
        y = est._input_data_transformation(table)
        ulp_f = same(scheme, y, fwd(table, out), ulp=2)
        # The mean-subtraction inverse ends by adding the mean: its last
        # rounding is counted against the mean's size.
        scale = table.mean(axis=0) if scheme.startswith("mean_substraction") else None
        ulp_i = same(scheme + " inverse", est._output_data_transformation(y), inv(y, out), ulp=2, scale=scale)
        for mode, limit in modes():
            with limit:
                t_ours, t_np = best_of_both(lambda: est._input_data_transformation(table), lambda: fwd(table, out), 25)
                r_f = t.row(f"{scheme}", mode, t_ours, t_np, f"max {ulp_f:.0f} ulp")
                t_ours, t_np = best_of_both(lambda: est._output_data_transformation(y), lambda: inv(y, out), 25)
                r_i = t.row(f"{scheme} inverse", mode, t_ours, t_np, f"max {ulp_i:.0f} ulp")
            results[(scheme, mode)] = (r_f, r_i)
    worst = min(min(r) for (s, mode), r in results.items() if mode == "one thread")
    print(f"smallest one-thread ratio over all schemes and inverses: {worst:.2f} (target: at least 1.0)")


# ------------------------------------------------------ recursive forecasts --

LAGS, STEPS = 52, 200


def co2_weekly():
    import statsmodels.api as sm

    data = sm.datasets.co2.load_pandas().data["co2"].ffill()
    return data


def recursive_estimator(model):
    return ZorvikTimeSeriesEstimator([("flatten", Flatten(feature_col_index=[0], target_col_index=[0],
                                                          lookback_win=LAGS, pred_win=1)), ("model", model)],
                                     [0], [0], lookback_win=LAGS, pred_win=1, store_lookback_history=True,
                                     multistep_prediction_strategy="recursive", multistep_prediction_win=STEPS)


def bare_loop(model, last):
    buffer = np.empty(LAGS + STEPS)
    buffer[:LAGS] = last
    for i in range(STEPS):
        buffer[LAGS + i] = model.predict(buffer[i:i + LAGS].reshape(1, -1))[0]
    return buffer[LAGS:]


def coefficient_loop(coef, intercept, last):
    buffer = np.empty(LAGS + STEPS)
    buffer[:LAGS] = last
    for i in range(STEPS):
        buffer[LAGS + i] = buffer[i:i + LAGS] @ coef + intercept
    return buffer[LAGS:]


def linear_filter(coef, intercept, last):
    """The recursion y[t] = intercept + sum_j coef[j] * y[t - LAGS + j] as an
    all-pole filter of a constant input, started from the last window."""
    from scipy.signal import lfilter, lfiltic

    a = np.concatenate([[1.0], -coef[::-1]])
    return lfilter([1.0], a, np.full(STEPS, intercept), zi=lfiltic([1.0], a, last[::-1]))[0]


def skforecast_forecaster(model, series):
    try:
        from skforecast.recursive import ForecasterRecursive as Forecaster
    except ImportError:
        try:
            from skforecast.ForecasterAutoreg import ForecasterAutoreg as Forecaster
        except ImportError:
            return None
    import inspect

    lags = list(range(LAGS, 0, -1))
    if "estimator" in inspect.signature(Forecaster.__init__).parameters:
        f = Forecaster(estimator=model, lags=lags)
    else:  # releases before 0.19 call it regressor
        f = Forecaster(regressor=model, lags=lags)
    f.fit(y=series)
    return f


def mirrored_forest(forest):
    """A copy of a fitted forest whose trees read the lags newest first (the
    order skforecast's table has) instead of oldest first."""
    import copy

    mirror = copy.deepcopy(forest)
    for tree in mirror.estimators_:
        state = tree.tree_.__getstate__()
        nodes = state["nodes"].copy()
        inner = nodes["left_child"] != -1
        nodes["feature"][inner] = LAGS - 1 - nodes["feature"][inner]
        state["nodes"] = nodes
        tree.tree_.__setstate__(state)
    return mirror


def bench_recursive():
    series = co2_weekly()
    values = series.to_numpy().reshape(-1, 1)
    print()
    print(f"recursive forecast, {STEPS} steps, weekly CO2 ({len(values)} weeks), window {LAGS}")
    t = Table("other", unit="us/step", scale=1e6 / STEPS, width=40)
    summary = []
    for name, model in (("Ridge", Ridge(alpha=1.0)),
                        ("RandomForest", RandomForestRegressor(n_estimators=100, max_depth=8, random_state=0))):
        est = recursive_estimator(model).fit(values)
        fitted = est.estimator
        ours = lambda: est.predict()
        bare = lambda: bare_loop(fitted, values[-LAGS:, 0])
        same(name, np.asarray(ours(), dtype=float).ravel(), bare(), rtol=1e-12, atol=1e-12)
        linear = []
        if name == "Ridge":
            coef, intercept, last = np.ravel(fitted.coef_), float(fitted.intercept_), values[-LAGS:, 0].copy()
            linear = [("lfilter", lambda: linear_filter(coef, intercept, last)),
                      ("coefficient dot loop", lambda: coefficient_loop(coef, intercept, last))]
            for form, fn in linear:
                same(f"{name} {form}", np.asarray(ours(), dtype=float).ravel(), fn(), rtol=1e-12, atol=1e-12)
        sk = skforecast_forecaster(type(model)(**model.get_params()), series)
        if sk is not None and name == "RandomForest":
            # skforecast orders its lag columns newest first, so its own forest
            # grows other trees: it predicts with the estimator's trees instead.
            slot = "estimator" if hasattr(sk, "estimator") else "regressor"
            setattr(sk, slot, mirrored_forest(fitted))
        if sk is not None:
            sk_fn = lambda: sk.predict(steps=STEPS)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                skf = np.asarray(sk_fn())
            rtol = 1e-9 if name == "Ridge" else 1e-12
            try:
                same(name + " skforecast", np.asarray(ours(), dtype=float).ravel(), skf, rtol=rtol, atol=rtol)
                sk_note = "equal forecasts"
            except AssertionError as e:
                sk_note = "forecasts differ: " + str(e).splitlines()[0]
        for mode, limit in modes():
            with limit:
                for form, fn in linear:
                    t_ours, t_lin = best_of_both(ours, fn, 15)
                    t.row(f"{name} vs {form}", mode, t_ours, t_lin, "headline" if form == "lfilter" else "")
                t_ours, t_bare = best_of_both(ours, bare, 7)
                t.row(f"{name} vs bare predict loop", mode, t_ours, t_bare)
                if sk is not None:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        t_sk, _ = best_of(sk_fn, 7)
                    r = t.row(f"{name} vs skforecast", mode, t_ours, t_sk, sk_note)
                    summary.append(f"{name} {mode}: ours / skforecast per step {1 / r:.2f} (target at most 2.0)")
                else:
                    print(f"{name + ' vs skforecast':<40} {mode:<12} skipped: skforecast is not installed")
                summary.append(f"{name} {mode}: the estimator's whole step, model included, {t_ours / STEPS * 1e6:.1f} us "
                               f"(target: its own overhead under 10 us; the bare loop's step {t_bare / STEPS * 1e6:.1f} us)")
    for line in summary:
        print("  " + line)


def bench_end_to_end():
    rng = np.random.default_rng(1)
    n, lookback = 10_000, 24
    steps = np.arange(n)
    series = np.sin(2 * np.pi * steps / 24) + 0.1 * rng.standard_normal(n)
    X = series.reshape(-1, 1)
    # Budgets so small that the search fits its first candidate only: both
    # sides then fit the same model and forecast the same value.
    budget = dict(total_execution_time=1e-6, execution_time_per_pipeline=1e-6)

    def ours():
        est = FlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=lookback, pred_win=1,
                                   dag_granularity="tiny", store_lookback_history=True, n_jobs=1, **budget)
        est.fit(X)
        return est.predict()

    def plain():
        _, reg = prepare_regressor(dag_granularity="tiny", r_type="AutoEnsemble",
                                   execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                                   n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                                   ensemble_type="voting", n_jobs=1, **budget)
        windows = np.lib.stride_tricks.sliding_window_view(series, lookback + 1)
        reg.fit(windows[:, :-1], windows[:, -1])
        return reg.predict(series[-lookback:].reshape(1, -1))

    same("end to end", np.asarray(ours(), dtype=float).ravel(), plain(), rtol=1e-12, atol=1e-12)
    print()
    print("end to end, FlattenAutoEnsembler fit + forecast on 10,000 rows (the search fits one candidate)")
    t = Table("plain", width=40)
    for mode, limit in modes():
        with limit:
            t_ours, _ = best_of(ours, 5)
            t_plain, _ = best_of(plain, 5)
        t.row("fit + forecast", mode, t_ours, t_plain)


if __name__ == "__main__":
    parts = sys.argv[1:] or ["schemes", "recursive", "end_to_end"]
    if "schemes" in parts:
        bench_value_schemes()
    if "recursive" in parts:
        bench_recursive()
    if "end_to_end" in parts:
        bench_end_to_end()
