"""Speed of the lookback forecasting estimator against plain numpy forms.

1. Value transformation schemes on a table of 10^6 values (100,000 rows by
   10 columns, every column transformed): the estimator's compiled forward
   and inverse transformations against the same scheme through
   np.vectorize and through the best whole-array numpy form.
2. End to end: FlattenAutoEnsembler fit and forecast on 10,000 rows against
   the same regressor (the "tiny" search, one worker) fitted on windows cut
   with plain numpy, so the estimator's own overhead shows.

Prints ratios measured in this run (> 1 means the estimator is faster).
"""
import time

import numpy as np

from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import (
    FlattenAutoEnsembler,
    ZorvikTimeSeriesEstimator,
)
from velmar_ts_libs.zorvik.estimators.utils.time_series import prepare_regressor


def best_of(fn, repeat=20):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# Whole-array numpy forms: (forward, inverse) on a float64 block.
def _log(x):
    return np.sign(x) * np.log1p(np.abs(x))


def _inv_log(y):
    return np.sign(y) * np.expm1(np.abs(y))


NUMPY_FORMS = {
    "log": (_log, _inv_log),
    "sqrt": (np.sqrt, np.square),
    "reciprocal": (lambda x: np.reciprocal(x + 1.0), lambda y: np.reciprocal(y) - 1.0),
    "anscombe": (lambda x: 2.0 * np.sqrt(x + 0.375), lambda y: np.square(y) / 4.0 - 0.375),
    "fisher": (lambda x: np.arctanh(np.clip(x, -0.99999999, 0.99999999)), np.tanh),
    "mean_division": (lambda x: x / x.mean(axis=0), None),
    "mean_substraction": (lambda x: x - x.mean(axis=0), None),
    "mean_division_log": (lambda x: _log(x / x.mean(axis=0)), None),
    "mean_substraction_log": (lambda x: _log(x - x.mean(axis=0)), None),
}

SCALAR_FORMS = {
    "log": lambda d: np.log(1 + d) if d >= 0 else -np.log(-d + 1),
    "sqrt": lambda d: np.sqrt(d),
    "reciprocal": lambda d: np.reciprocal(d + 1),
    "anscombe": lambda d: 2 * np.sqrt(d + 0.375),
    "fisher": lambda d: np.arctanh(np.clip(d, -0.99999999, 0.99999999)),
}


def numpy_forward(table, columns, fn):
    if len(columns) == table.shape[1]:  # every column transformed: one whole-array call
        return fn(table)
    out = table.astype(np.float64, copy=True)
    out[:, columns] = fn(out[:, columns])
    return out


def bench_value_schemes():
    rng = np.random.default_rng(0)
    table = rng.uniform(0.1, 0.9, size=(100_000, 10))
    columns = list(range(10))
    print("value transformation schemes, 10^6 values (ratio = other time / compiled time)")
    print(f"{'scheme':24s}{'vs np.vectorize':>18s}{'vs numpy forward':>18s}{'vs numpy inverse':>18s}")
    for scheme, (fwd, inv) in NUMPY_FORMS.items():
        est = ZorvikTimeSeriesEstimator(steps=[], feature_columns=columns, target_columns=columns,
                                        data_transformation_scheme=scheme)
        t_ours = best_of(lambda: est._input_data_transformation(table))
        t_np = best_of(lambda: numpy_forward(table, columns, fwd))
        vec = None
        if scheme in SCALAR_FORMS:
            vec_fn = np.vectorize(SCALAR_FORMS[scheme])
            small = table[:10_000]  # np.vectorize is timed on 1% of the values and scaled up
            vec = best_of(lambda: numpy_forward(small, columns, vec_fn), repeat=2) * 100 / t_ours
        inv_ratio = ""
        if inv is not None:
            y = est._input_data_transformation(table)
            t_inv = best_of(lambda: est._output_data_transformation(y))
            t_np_inv = best_of(lambda: inv(y))
            inv_ratio = f"{t_np_inv / t_inv:18.2f}"
        vec_txt = f"{vec:18.1f}" if vec is not None else f"{'-':>18s}"
        print(f"{scheme:24s}{vec_txt}{t_np / t_ours:18.2f}{inv_ratio}")


def bench_end_to_end():
    rng = np.random.default_rng(1)
    n, lookback = 10_000, 24
    t = np.arange(n)
    series = np.sin(2 * np.pi * t / 24) + 0.1 * rng.standard_normal(n)
    X = series.reshape(-1, 1)

    def ours():
        est = FlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=lookback, pred_win=1,
                                   total_execution_time=2, dag_granularity="tiny", store_lookback_history=True, n_jobs=1)
        est.fit(X)
        return est.predict()

    def plain():
        _, reg = prepare_regressor(dag_granularity="tiny", total_execution_time=2, execution_time_per_pipeline=1,
                                   r_type="AutoEnsemble", execution_platform="spark_node_random_search",
                                   n_leaders_for_ensemble=5, n_estimators_for_pred_interval=30,
                                   max_samples_for_pred_interval=1.0, ensemble_type="voting", n_jobs=1)
        windows = np.lib.stride_tricks.sliding_window_view(series, lookback + 1)
        reg.fit(windows[:, :-1].copy(), windows[:, -1].copy())
        return reg.predict(series[-lookback:].reshape(1, -1))

    t_ours = best_of(ours, repeat=2)
    t_plain = best_of(plain, repeat=2)
    print()
    print("end to end, FlattenAutoEnsembler fit + forecast on 10,000 rows")
    print(f"  estimator {t_ours:.3f} s, plain numpy windowing with the same regressor {t_plain:.3f} s, "
          f"ratio {t_plain / t_ours:.2f} (overhead of the estimator {t_ours - t_plain:+.3f} s)")


if __name__ == "__main__":
    bench_value_schemes()
    bench_end_to_end()
