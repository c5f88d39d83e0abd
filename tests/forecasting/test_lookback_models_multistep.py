"""Recursive and multi-step sliding-window prediction, prediction intervals,
copies of fitted estimators and an end-to-end forecast."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from lookback_helpers import FAST, flatten_estimator, message, seasonal
from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm


class SerialParallel:
    """joblib.Parallel run in this process, recording the worker count."""
    seen = []
    lazy = []

    def __init__(self, n_jobs):
        SerialParallel.seen.append(n_jobs)

    def __call__(self, jobs):
        SerialParallel.lazy.append(iter(jobs) is jobs)
        return [fn(*args, **kw) for fn, args, kw in jobs]


@pytest.fixture
def serial(monkeypatch):
    SerialParallel.seen, SerialParallel.lazy = [], []
    monkeypatch.setattr(lm, "Parallel", SerialParallel)
    return SerialParallel


def recursive_estimator(lookback=3, steps=2, **kw):
    return flatten_estimator(lookback=lookback, multistep_prediction_strategy="recursive",
                             multistep_prediction_win=steps, **kw)


# ------------------------------------------------------------ recursive forecast --

def test_recursive_forecast_rows_and_fed_back_zeros():
    X = np.column_stack([seasonal(80)[:, 0], np.ones(80)])
    est = flatten_estimator(lookback=4, columns=(0, 1), multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3)
    est.target_columns = [0]
    est.fit(X)
    window = np.concatenate([X[-4:], np.zeros((1, 2))])
    seen = []
    original = est.predict_sliding_window
    est.predict_sliding_window = lambda rows: seen.append(rows.copy()) or original(rows)
    out = est._recursive_predict_helper(window)
    assert out.shape == (3, 1)
    est.is_recursive_multi_step_sliding = True
    np.testing.assert_array_equal(est._recursive_predict_helper(window), out[:1])
    # The fed-back rows carry the forecast in the target column and 0.0 elsewhere.
    assert seen[1][3, 0] == out[0, 0] and seen[1][3, 1] == 0.0
    assert np.array_equal(seen[1][:3], X[-3:])


def test_recursive_forecast_through_predict_tracks_the_series():
    X = seasonal(200, noise=0.0)
    est = recursive_estimator(lookback=12, steps=6, store_lookback_history=True).fit(X[:188])
    out = est.predict()
    assert out.shape == (6, 1)
    np.testing.assert_allclose(out.astype(float), X[188:194], atol=1e-6)


@pytest.mark.parametrize("rows, pred_win, steps, feats, expected", [
    (4, 2, 2, [0], "VELMARTSLIBS0048E"),     # row count checked before pred_win
    (3, 2, 2, [0], "VELMARTSLIBS0049E"),
    (3, 1, 2, [1, 0], "VELMARTSLIBS0050E"),
])
def test_recursive_window_checks(rows, pred_win, steps, feats, expected):
    est = recursive_estimator(lookback=3, steps=steps, columns=(0, 1)).fit(seasonal(40, columns=2))
    est.pred_win, est.feature_columns = pred_win, feats
    values = ("3", str(rows)) if expected == "VELMARTSLIBS0048E" else ()
    with pytest.raises(Exception) as info:
        est.predit_recursive_multi_step(np.ones((rows, 2)))
    assert info.value.args == (message(expected, *values),)


def test_recursive_window_one_step_and_unchanged_input():
    X = seasonal(60)
    est = recursive_estimator(lookback=3, steps=1).fit(X)
    est.feature_columns = [0, 0]
    window = X[-3:].copy()
    np.testing.assert_array_equal(est.predit_recursive_multi_step(window), est.predict(window))
    est.feature_columns, est.multistep_prediction_win = [0], 0
    with pytest.raises(ValueError, match="multistep_prediction_win"):
        est.predit_recursive_multi_step(window)
    np.testing.assert_array_equal(window, X[-3:])


# ----------------------------------------------- multi-step sliding window --

def test_recursive_sliding_windows_cover_the_rows(serial):
    X = seasonal(10)
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(60))
    windows = []
    est.predit_recursive_multi_step = lambda w: windows.append(w) or np.full((2, 1), float(len(windows)))
    out = est.predict_multi_step_sliding_window(X)
    assert out.shape == (12, 1) and len(windows) == 6
    np.testing.assert_array_equal(windows[0], X[0:3])
    np.testing.assert_array_equal(windows[-1], X[5:8])
    assert est.is_recursive_multi_step_sliding is False


def test_jobs_are_handed_to_joblib_lazily(serial):
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(60))
    est.predict_multi_step_sliding_window(seasonal(10))
    assert serial.lazy == [True]


@pytest.mark.parametrize("rows, windows", [(4, 0), (5, 1)])
def test_recursive_sliding_with_few_rows(serial, rows, windows):
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(60))
    out = est.predict_multi_step_sliding_window(seasonal(rows))
    assert out.shape == (2 * windows, 1)
    assert est.is_recursive_multi_step_sliding is False


def test_recursive_sliding_one_step_predictions_match_forecasts(serial):
    X = seasonal(60)
    est = recursive_estimator(lookback=3, steps=1).fit(X)
    out = est.predict_multi_step_sliding_window(X[:10])
    assert out.shape == (7, 1)
    np.testing.assert_allclose(out[0].astype(float), est.predict(X[:3])[0].astype(float))


def test_flag_is_cleared_when_a_job_fails_and_workers_never_zero(serial, monkeypatch):
    monkeypatch.setattr(lm, "cpu_count", lambda: 1)
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(60))
    est.pred_win = 2
    with pytest.raises(Exception) as info:
        est.predict_multi_step_sliding_window(seasonal(10))
    assert info.value.args == (message("VELMARTSLIBS0049E"),)
    assert est.is_recursive_multi_step_sliding is False
    assert serial.seen == [1]


def test_recursive_sliding_in_worker_processes():
    X = seasonal(40)
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(80))
    out = est.predict_multi_step_sliding_window(X[:8])
    assert out.shape == (8, 1) and est.is_recursive_multi_step_sliding is False
    est.is_recursive_multi_step_sliding = True       # as inside the jobs
    reference = est.predit_recursive_multi_step(X[:3])
    np.testing.assert_allclose(out[:2].astype(float), reference.astype(float), rtol=1e-12)


@pytest.mark.parametrize("call, rows, setting", [
    ("_recursive_predict_helper", 4, {"multistep_prediction_win": 2.0}),
    ("predit_recursive_multi_step", 3, {"multistep_prediction_win": 2.0}),
    ("_use_parallel_version_of_multi_step_sliding_window", 8, {"multistep_prediction_win": 2.0}),
    ("_use_parallel_version_of_multi_step_sliding_window", 8, {"lookback_win": 3.0, "look_ahead_fcolumns": None}),
])
def test_step_and_window_counts_must_be_integers(serial, call, rows, setting):
    est = recursive_estimator(lookback=3, steps=2).fit(seasonal(60))
    for name, value in setting.items():
        setattr(est, name, value)
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        getattr(est, call)(seasonal(rows))


@pytest.mark.parametrize("strategy, lookback", [(None, 3), ("Recursive", 3), ("multioutput", 0)])
def test_multi_step_dispatch_errors(strategy, lookback):
    est = flatten_estimator(lookback=3).fit(seasonal(40))
    est.multistep_prediction_strategy, est.lookback_win = strategy, lookback
    with pytest.raises(Exception) as info:
        est.predict_multi_step_sliding_window(seasonal(10))
    assert info.value.args == (message("VELMARTSLIBS0051E"),)


def test_multioutput_equals_sliding_window():
    X = seasonal(60, columns=2)
    est = flatten_estimator(lookback=5, pred_win=3, columns=(0, 1), multistep_prediction_strategy="multioutput",
                            multistep_prediction_win=3).fit(X)
    out = est.predict_multi_step_sliding_window(X[-20:])
    np.testing.assert_array_equal(out, est.predict_sliding_window(X[-20:]))
    assert out.shape == ((20 - 5 - 3 + 1) * 3, 2)
    forecast = est.predict(X[-5:])
    assert forecast.shape == (3, 2)


# ---------------------------------------------------------- prediction intervals --

class Interrupting(EnsembleRegressor):
    def predict_proba(self, X):
        raise KeyboardInterrupt


class Broken(EnsembleRegressor):
    def predict_proba(self, X):
        raise ValueError("no bounds")


def preset(cls=lm.FlattenAutoEnsembler, lookback=6, pred_win=1, targets=(0,), **kw):
    cols = list(targets)
    return cls(cols, cols, lookback, pred_win, **FAST, **kw)


def test_intervals_need_an_ensemble():
    est = flatten_estimator(lookback=3, multistep_prediction_strategy="recursive").fit(seasonal(40))
    with pytest.raises(Exception) as info:
        est.predict_proba(seasonal(10))
    assert info.value.args == (message("VELMARTSLIBS0053E"),) and not hasattr(est, "recursive_cnt")


def test_one_step_intervals_shape_and_order():
    X = seasonal(120)
    est = preset().fit(X)
    bounds = est.predict_proba(X[-20:])
    assert bounds.shape == (1, 20 + 1 - 6, 2)
    assert (bounds[..., 0] <= bounds[..., 1]).all()


@pytest.mark.parametrize("cls", [lm.FlattenAutoEnsembler, lm.DifferenceFlattenAutoEnsembler])
def test_multi_step_intervals_are_step_major_rows_around_the_predictions(cls):
    X = seasonal(120, columns=2)
    est = preset(cls, lookback=6, pred_win=3, targets=(0, 1), multistep_prediction_strategy="multioutput",
                 multistep_prediction_win=3).fit(X)
    bounds = est.predict_proba(X[-20:])
    windows = 20 + 3 - 6 - 3 + 1                     # three zero rows follow the given rows
    assert bounds.shape == (6, windows, 2)
    rows = np.concatenate([X[-20:], np.zeros((3, 2))])
    points = est._predict(rows).astype(float)        # one step-major row per window
    assert points.shape == (windows, 6)
    assert ((bounds[..., 0].T <= points + 1e-9) & (points <= bounds[..., 1].T + 1e-9)).all()


def test_zero_rows_follow_the_step_count_unless_recursive():
    X = seasonal(120)
    est = preset(multistep_prediction_win=5).fit(X)
    seen = []
    original = est._input_data_transformation
    est._input_data_transformation = lambda rows: seen.append(rows.shape) or original(rows)
    est.predict_proba(X[-10:])
    assert seen[0] == (15, 1)


def test_recursive_intervals_slide_one_window_and_drop_the_counter():
    X = seasonal(120)
    est = preset(multistep_prediction_strategy="recursive", multistep_prediction_win=4).fit(X)
    bounds = est.predict_proba(X[-6:])
    assert bounds.shape == (4, 1, 2) and not hasattr(est, "recursive_cnt")
    forecast = est.predict(X[-6:]).astype(float)
    assert ((bounds[:, 0, 0] <= forecast[:, 0] + 1e-9) & (forecast[:, 0] <= bounds[:, 0, 1] + 1e-9)).all()
    with pytest.raises(Exception) as info:
        est.predict_proba(X[-9:])
    assert info.value.args == (message("VELMARTSLIBS0048E", "6", "9"),)
    assert not hasattr(est, "recursive_cnt")
    est.multistep_prediction_win = 1
    assert est.predict_proba(X[-9:]).shape == (1, 4, 2)


@pytest.mark.parametrize("final, error", [(Broken, "VELMARTSLIBS0052E"), (Interrupting, KeyboardInterrupt)])
def test_only_ordinary_errors_become_the_interval_message(final, error):
    X = seasonal(80)
    est = preset().fit(X)
    broken = final(**est.estimator.get_params())
    broken.__dict__.update({k: v for k, v in est.estimator.__dict__.items() if k.endswith("_")})
    est.estimator = broken
    if error is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            est.predict_proba(X[-10:])
        return
    with pytest.raises(Exception) as info:
        est.predict_proba(X[-10:])
    assert info.value.args == (message(error),)
    assert isinstance(info.value.__context__, ValueError)


def test_transformer_helper_groups_blocks_by_step():
    est = preset(targets=(0, 1))
    y = np.arange(14.0).reshape(7, 2)
    out = est._transformer_helper(y)
    assert out.shape == (3, 4)
    np.testing.assert_array_equal(out[1], [y[2, 0], y[3, 0], y[2, 1], y[3, 1]])
    np.testing.assert_array_equal(est._transformer_helper(np.arange(5.0)), [[0, 1], [2, 3]])


def test_interval_coverage_on_noise():
    rng = np.random.default_rng(3)
    n = 600
    X = (np.sin(2 * np.pi * np.arange(n) / 12) + 0.2 * rng.standard_normal(n)).reshape(-1, 1)
    est = preset(lookback=12).fit(X[:400])
    bounds = est.predict_proba(X[400:])[0]          # windows of the held-out rows
    truth = X[400 + 12:, 0]
    inside = (bounds[:-1, 0] <= truth) & (truth <= bounds[:-1, 1])
    assert 0.8 <= inside.mean() <= 0.97


# ------------------------------------------------------- copies and end to end --

@pytest.mark.parametrize("cls", [lm.FlattenAutoEnsembler, lm.LocalizedFlattenAutoEnsembler])
def test_copies_of_a_fitted_preset_predict_the_same(cls):
    X = seasonal(150)
    est = preset(cls, lookback=12, store_lookback_history=True, data_transformation_scheme="mean_substraction")
    est.fit(X)
    expected = est.predict(X[-30:], prediction_type="sliding")
    forecast = est.predict()
    copies = [pickle.loads(pickle.dumps(est)), copy.deepcopy(est), clone(est).fit(X)]
    for other in copies:
        np.testing.assert_array_equal(other.predict(X[-30:], prediction_type="sliding"), expected)
        np.testing.assert_array_equal(other.predict(), forecast)


def test_seasonal_forecast_error_is_close_to_the_noise():
    noise = 0.1
    rng = np.random.default_rng(7)
    n = 700
    t = np.arange(n)
    clean = 2.0 + np.sin(2 * np.pi * t / 24) + 0.5 * np.cos(2 * np.pi * t / 12)
    X = (clean + noise * rng.standard_normal(n)).reshape(-1, 1)
    est = lm.FlattenAutoEnsembler([0], [0], 24, 1, total_execution_time=0.05, dag_granularity="tiny", n_jobs=1,
                                  store_lookback_history=True).fit(X[:500])
    errors = []
    for i in range(500, n):
        est.lookback_data_X = X[i - 24:i]
        errors.append(float(est.predict()[0, 0]) - X[i, 0])
    rmse = float(np.sqrt(np.mean(np.square(errors))))
    assert noise * 0.8 < rmse < noise * 1.3
