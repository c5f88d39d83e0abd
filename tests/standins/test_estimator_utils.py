import os
import subprocess
import sys
import types

import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.preprocessing import StandardScaler

from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from velmar_ts_libs.zorvik.estimators.utils import time_series as ts


@pytest.mark.parametrize(
    "lookback, span",
    [(5, 5), (0, 0), (-2, -2), (np.int64(4), 4), ([3, 7, -1], 7), ([[1, 5], 2], 5), ([], 0), ([-1, -3], 0)],
)
def test_get_max_lookback(lookback, span):
    assert ts.get_max_lookback(lookback) == span


@pytest.mark.parametrize("lookback", ["5", 2.5, True, None])
def test_get_max_lookback_refuses_what_is_not_a_row_count(lookback):
    with pytest.raises(TypeError, match="lookback_win"):
        ts.get_max_lookback(lookback)


@pytest.mark.parametrize(
    "obj, expected", [(Ridge(), True), (EnsembleRegressor(), True), (Ridge, False), (StandardScaler(), False), (3, False)]
)
def test_check_object_is_estimator(obj, expected):
    assert ts.check_object_is_estimator(obj) is expected


def test_check_model_type_is_dl_recognises_keras_wrappers(monkeypatch):
    assert ts.check_model_type_is_dl(Ridge()) is False
    wrappers = types.ModuleType("scikeras.wrappers")

    class KerasRegressor:
        pass

    class KerasClassifier:
        pass

    wrappers.KerasRegressor, wrappers.KerasClassifier = KerasRegressor, KerasClassifier
    monkeypatch.setitem(sys.modules, "scikeras.wrappers", wrappers)
    assert ts.check_model_type_is_dl(type("Sub", (KerasRegressor,), {})()) is True
    assert ts.check_model_type_is_dl(KerasClassifier()) is True
    assert ts.check_model_type_is_dl(Ridge()) is False


@pytest.mark.parametrize(
    "cpus, n_jobs, workers",
    [(8, -1, 8), (8, -2, 7), (8, 3, 3), (8, 20, 8), (8, None, 1), (8, -20, 1), (1, -1, 1), (1, -2, 1)],
)
def test_get_optimized_n_jobs(monkeypatch, cpus, n_jobs, workers):
    monkeypatch.setattr(ts, "cpu_count", lambda: cpus)
    assert ts.get_optimized_n_jobs(n_jobs=n_jobs, no_outputs=12) == workers


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_get_optimized_n_jobs_counts_only_the_cpus_the_process_may_use():
    code = (
        "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); import joblib; "
        "from velmar_ts_libs.zorvik.estimators.utils import time_series as ts; "
        "print(ts.get_optimized_n_jobs(n_jobs=-1), joblib.effective_n_jobs(-1))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["1", "1"]


@pytest.mark.parametrize("kw", [dict(n_jobs=0), dict(no_outputs=0), dict(n_jobs=1.5), dict(no_outputs=None)])
def test_get_optimized_n_jobs_refuses_bad_counts(kw):
    with pytest.raises(ValueError):
        ts.get_optimized_n_jobs(**kw)


PRESET_KEYWORDS = dict(
    dag_granularity="tiny",
    total_execution_time=3,
    execution_time_per_pipeline=2,
    r_type="AutoEnsemble",
    execution_platform="spark_node_random_search",
    n_leaders_for_ensemble=2,
    n_estimators_for_pred_interval=10,
    max_samples_for_pred_interval=0.8,
    ensemble_type="stacked",
    n_jobs=2,
)


def test_prepare_regressor_passes_every_setting_on():
    name, regressor = ts.prepare_regressor(**PRESET_KEYWORDS)
    assert name == "EnsembleRegressor" and isinstance(regressor, EnsembleRegressor)
    expected = {k: v for k, v in PRESET_KEYWORDS.items() if k != "r_type"}
    assert regressor.get_params() == expected


def test_prepare_regressor_honours_n_jobs_and_time_budget():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 3))
    y = X.sum(axis=1)
    _, regressor = ts.prepare_regressor(**dict(PRESET_KEYWORDS, n_jobs=3, n_leaders_for_ensemble=5))
    regressor.fit(X, y)
    trees = [est for name, est in regressor.estimators_ if name == "extra_trees"]
    assert trees and trees[0].n_jobs == 3
    _, hurried = ts.prepare_regressor(**dict(PRESET_KEYWORDS, total_execution_time=1e-9))
    hurried.fit(X, y)
    assert len(hurried.estimators_) == 1


def test_prepare_regressor_knows_one_type():
    with pytest.raises(ValueError, match="AutoEnsemble"):
        ts.prepare_regressor(r_type="Stacking")
