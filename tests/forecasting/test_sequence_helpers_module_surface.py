"""Module surface of sequence_helpers, lookback reduction, worker counts and
the model-type checks."""
import inspect
import pickle
import sys

import joblib
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

import velmar_ts_libs.deps.zorvik.utils.sequence_helpers as sh

SIGNATURES = {
    "check_model_type_is_dl": "(model)",
    "check_object_is_estimator": "(model)",
    "get_optimized_n_jobs": "(n_jobs=-1, no_outputs=1)",
    "kpss_stationarity_test": "(series, alpha)",
    "adf_stationarity_test": "(series, alpha)",
    "stationarity_test": "(series, alpha, test_name='kpss')",
    "is_constant": "(x)",
    "diff": "(x)",
    "seasonality_test": "(original_ts, ppy)",
    "acf": "(x, k)",
    "recommend_ndiffs": "(x, alpha=0.05, test_name='kpss', max_d=5)",
    "smape": "(A, F)",
    "update_best_score": "(best_score, score)",
    "check_duplicate": "(rSet, p, d, q)",
    "check_duplicate_all": "(rSet, p, d, q, P, D, Q, s)",
    "find": "(condition)",
    "get_frequency": "(ts)",
    "freq_zero_crossing": "(sig)",
    "frequency_spectrum": "(sig, fs)",
    "lookback_feature_importance": "(ts, lookback=1, step_ahead=1)",
    "order_lookback": "(X, data_column, rec_lookback, n_jobs=-1)",
    "recommend_seasonal_period": "(ts)",
    "recommend_lookback": "(X, value_column, time_column=None, user_lookback=-1, default_val=8, "
    "opt_order=True, max_lookback=200, n_jobs=-1)",
    "recommend_lookback_MTS": "(X, value_columns, time_col=None, user_lookback=-1, default_val=8, "
    "opt_order=True, max_lookback=200, option=1, n_jobs=-1)",
    "get_max_lookback": "(lookback_win)",
}


def test_module_defines_its_functions_with_their_signatures():
    own = {name for name, obj in vars(sh).items() if getattr(obj, "__module__", None) == sh.__name__}
    assert own == set(SIGNATURES)
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(sh, name))) == sig, name


def test_imported_names_are_module_attributes():
    import datetime, math, multiprocessing
    import pandas as pd
    from joblib import Parallel, delayed
    from scipy import signal
    from sklearn.base import BaseEstimator
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.feature_selection import f_regression, mutual_info_regression
    from sklearn.model_selection import cross_val_score
    from sklearn.utils.validation import column_or_1d
    from statsmodels.tsa.stattools import adfuller, kpss

    expected = dict(datetime=datetime, math=math, cpu_count=multiprocessing.cpu_count, np=np, pd=pd,
                    Parallel=Parallel, delayed=delayed, signal=signal, BaseEstimator=BaseEstimator,
                    RandomForestRegressor=RandomForestRegressor, f_regression=f_regression,
                    mutual_info_regression=mutual_info_regression, cross_val_score=cross_val_score,
                    column_or_1d=column_or_1d, adfuller=adfuller, kpss=kpss)
    for name, obj in expected.items():
        assert getattr(sh, name) is obj, name


def test_functions_pickle_by_reference_and_run_in_process_workers():
    assert pickle.loads(pickle.dumps(sh.acf)) is sh.acf
    out = joblib.Parallel(n_jobs=2, backend="loky")(
        joblib.delayed(sh.acf)([1, 2, 3, 4, 5], k) for k in range(3))
    assert out == [1.0, 0.4, pytest.approx(-0.1)]


@pytest.mark.parametrize("win, expected", [
    ([], -1),
    ([3, 7, 2], 7),
    ([[0, 4], 3], 5),
    ([[2]], 3),
    ([-3, -5], -1),
    ([[-4]], -1),
])
def test_get_max_lookback_of_lists(win, expected):
    assert sh.get_max_lookback(win) == expected


def test_get_max_lookback_keeps_first_winner_and_passes_other_forms_through():
    entry3 = 3
    assert sh.get_max_lookback([entry3, [0, 1, 2]]) is entry3
    r = sh.get_max_lookback([5, 5.0])
    assert r == 5 and type(r) is int
    r = sh.get_max_lookback([5.0, 5])
    assert type(r) is float
    arr = np.array([3, 7])
    for win in (12, "auto", None, (3, 7), arr):
        assert sh.get_max_lookback(win) is win

    class MyList(list):
        pass
    assert sh.get_max_lookback(MyList([1, [9]])) == 10


@pytest.mark.parametrize("win, error", [([[]], ValueError), ([None], TypeError), (["a"], TypeError)])
def test_get_max_lookback_errors(win, error):
    with pytest.raises(error):
        sh.get_max_lookback(win)


@pytest.mark.parametrize("cpus, args, expected", [
    (16, (), 1),
    (16, (-1, 8), 8),
    (16, (-1, 32), 15),
    (16, (0, 4), 1),
    (16, (-2, 4), 1),
    (1, (-1, 4), 1),
    (16, (3, 2), 2),
    (16, (4, 0), 0),
    (16, (-1.0, 32), 15),
])
def test_get_optimized_n_jobs(monkeypatch, cpus, args, expected):
    monkeypatch.setattr(sh, "cpu_count", lambda: cpus)
    assert sh.get_optimized_n_jobs(*args) == expected


def test_get_optimized_n_jobs_rejects_none():
    with pytest.raises(TypeError):
        sh.get_optimized_n_jobs(None, 2)


def test_model_type_checks_with_scikeras():
    from scikeras.wrappers import KerasClassifier, KerasRegressor

    reg, clf = KerasRegressor(model=None), KerasClassifier(model=None)
    assert sh.check_model_type_is_dl(reg) is True
    assert sh.check_model_type_is_dl(clf) is False
    assert sh.check_model_type_is_dl(LinearRegression()) is False
    assert sh.check_model_type_is_dl(None) is False
    assert sh.check_object_is_estimator(reg) is True
    assert sh.check_object_is_estimator(Pipeline([("m", LinearRegression())])) is True
    for obj in (object(), 3, None):
        assert sh.check_object_is_estimator(obj) is False


@pytest.mark.parametrize("check", ["check_model_type_is_dl", "check_object_is_estimator"])
def test_model_type_checks_without_scikeras(monkeypatch, check):
    monkeypatch.setitem(sys.modules, "scikeras.wrappers", None)
    with pytest.raises(ImportError):
        getattr(sh, check)(LinearRegression())
