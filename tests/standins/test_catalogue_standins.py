"""The stand-ins of the outside classes named by the catalogues, made from
one table: parameters, clone and pickle for every class, the statistical
series models' forecasts, and clear errors for bad input."""
import copy
import importlib
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

catalogue = pytest.importorskip("velmar_ts_libs._standins.catalogue")
from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator  # noqa: E402

TABLE = catalogue.table()
MODELS = "velmar_ts_libs.deps.zorvik.time_series.models."


def cls_of(path, name):
    return getattr(importlib.import_module(path), name)


@pytest.mark.parametrize("path, name, params, scores", TABLE, ids=[row[1] for row in TABLE])
def test_every_table_class(path, name, params, scores):
    cls = cls_of(path, name)
    assert cls.__module__ == path and cls.__qualname__ == name
    sig = inspect.signature(cls)
    assert str(sig) == "(" + params + ")"
    # Non-default values survive get_params, clone, repr, pickle and deepcopy.
    values = {p: ("x", 3) for p in sig.parameters}
    est = cls(**values)
    assert est.get_params(deep=False) == values
    for other in (clone(est), pickle.loads(pickle.dumps(est)), copy.deepcopy(est)):
        assert type(other) is cls and other.get_params(deep=False) == values
    for method in scores.split():
        assert callable(getattr(cls, method))
    assert importlib.import_module(path).__dict__[name] is cls


def test_no_op_passes_everything_through():
    NoOp = cls_of("velmar_ts_libs.deps.zorvik.utils.no_op", "NoOp")
    X = np.arange(6.0).reshape(3, 2)
    step = NoOp()
    assert step.fit(X) is step and step.transform(X) is X and step.fit_transform(X, X) is X
    assert step.inverse_transform(X) is X


def series(name, **kw):
    module = {"ARIMAModel": "arima", "SARIMAModel": "sarima", "T2RForecaster": "T2RForecaster",
              "MT2RForecaster": "MT2RForecaster", "MeanModel": "mean", "ZeroModel": "zero"}[name]
    return cls_of(MODELS + module, name)(**kw)


T = np.arange(48.0)
LINEAR = np.c_[2.0 * T + 1.0, 5.0 - 0.5 * T]
SEASONAL = np.c_[10.0 + 3.0 * np.sin(2 * np.pi * T / 12)]


@pytest.mark.parametrize("name, data, kw, expected", [
    ("ARIMAModel", LINEAR, {}, np.c_[[97.0, 99.0, 101.0], [-19.0, -19.5, -20.0]]),
    ("T2RForecaster", LINEAR, {}, np.c_[[97.0, 99.0, 101.0]]),
    ("MT2RForecaster", LINEAR, {}, np.c_[[97.0, 99.0, 101.0], [-19.0, -19.5, -20.0]]),
    ("SARIMAModel", SEASONAL, {}, 10.0 + 3.0 * np.sin(2 * np.pi * np.arange(48, 51)[:, None] / 12)),
    ("MeanModel", LINEAR, {}, np.tile(LINEAR.mean(axis=0), (3, 1))),
    ("ZeroModel", LINEAR, {}, np.tile(LINEAR[-1], (3, 1))),
])
def test_series_models_forecast(name, data, kw, expected):
    model = series(name, pred_win=3, **kw).fit(data)
    assert isinstance(model, StateSpaceEstimator)
    np.testing.assert_allclose(model.predict(), expected, atol=1e-6)
    # New rows continue the fitted ones: the forecast moves past them.
    if name != "MeanModel":
        moved = model.predict(data[:4] * 0 + data[-4:] + (data[-1] - data[-5]))
        assert not np.allclose(moved, expected)


def test_prediction_types_follow_the_state_space_layout():
    model = series("ARIMAModel", pred_win=2).fit(LINEAR[:40])
    rest = LINEAR[40:]
    sliding = model.predict(rest, prediction_type="sliding")
    rolling = model.predict(rest, prediction_type="rolling")
    assert sliding.shape == (7, 4) and rolling.shape == (9, 4)
    # Row r: the two steps from row r on, step-major (both targets of step 1, then of step 2).
    np.testing.assert_allclose(sliding, np.hstack([rest[:7], rest[1:8]]), atol=1e-6)
    np.testing.assert_allclose(rolling[:7], sliding)
    np.testing.assert_allclose(rolling[-1], [97.0, -19.0, 99.0, -19.5], atol=1e-6)
    training = model.predict(rest, prediction_type="training")
    assert training.shape == (7, 4)
    # From the rows of X alone: an order-1 model on differences needs two rows.
    assert np.isnan(training[:2]).all() and np.allclose(training[2:], sliding[2:])


@pytest.mark.parametrize("name, kw, call, match", [
    ("ARIMAModel", {"d": 2}, lambda m: m.fit(LINEAR), "d must be 0 or 1"),
    ("ARIMAModel", {"p": -1}, lambda m: m.fit(LINEAR), "p must be at least 0"),
    ("SARIMAModel", {"seasonal_period": 12}, lambda m: m.fit(LINEAR[:12]), "needs more rows"),
    ("MeanModel", {"target_columns": [5]}, lambda m: m.fit(LINEAR), "holds column 5"),
    ("MeanModel", {}, lambda m: m.fit(np.array([[1.0], [np.nan]])), "NaN or infinite"),
    ("ZeroModel", {"pred_win": 0}, lambda m: m.fit(LINEAR), "pred_win must be at least 1"),
    ("ZeroModel", {}, lambda m: m.fit(LINEAR).predict(LINEAR, prediction_type="later"), "unknown prediction_type"),
    ("ZeroModel", {}, lambda m: m.fit(LINEAR).predict(LINEAR[:, :1]), "target column 1"),
    ("MeanModel", {}, lambda m: m.fit([["a"], ["b"]]), "must hold numbers"),
])
def test_series_model_errors(name, kw, call, match):
    with pytest.raises(ValueError, match=match):
        call(series(name, **kw))


def test_series_model_unfitted():
    with pytest.raises(NotFittedError):
        series("ARIMAModel").predict()


ALG = "velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms."


@pytest.mark.parametrize("path, name, kw, match", [
    ("gmm_outlier", "GMMOutlier", {"method": "median"}, "method must be 'quantile' or 'stddev'"),
    ("bayesian_gmm_outlier", "BayesianGMMOutlier", {"method": None}, "method must be"),
    ("negative_sample_anomaly", "NSA", {"sample_ratio": 0.0}, "sample_ratio must be positive"),
    ("neural_network_nsa", "NeuralNetworkNSA", {"dropout": 1.5}, r"dropout must lie in \[0.0, 1.0\]"),
    ("oob", "OOB", {"lower_quantile": 0.9, "upper_quantile": 0.1}, "lower_quantile must be below"),
    ("spad", "SPAD", {"n_bins": 0}, "n_bins must be at least 1"),
    ("cusum", "CUSUM", {"slack": "wide"}, "slack must be a number"),
])
def test_anomaly_parameter_errors(path, name, kw, match):
    X = np.random.RandomState(0).normal(size=(30, 2))
    with pytest.raises(ValueError, match=match):
        cls_of(ALG + path, name)(**kw).fit(X)


def test_anomaly_input_errors():
    HBOS = cls_of(ALG + "hbos", "HBOS")
    X = np.random.RandomState(0).normal(size=(30, 2))
    with pytest.raises(NotFittedError):
        HBOS().decision_function(X)
    with pytest.raises(ValueError, match="NaN|infinity"):
        HBOS().fit(np.array([[1.0, np.nan], [2.0, 3.0]]))
    with pytest.raises(ValueError, match="X has 3 columns, but the estimator was fitted with 2"):
        HBOS().fit(X).decision_function(np.zeros((4, 3)))
    with pytest.raises(ValueError, match="minimum of 2 is required"):
        HBOS().fit(X[:1])


def test_graphical_model_window_averages_trailing_scores():
    GGM = cls_of("velmar_ts_libs.deps.zorvik.anomaly_detection.gaussian_graphical_anomaly_model",
                 "GaussianGraphicalModel")
    X = np.random.RandomState(1).normal(size=(40, 3))
    single = GGM().fit(X).predict(X)
    windowed = GGM(sliding_window_size=3).fit(X).predict(X)
    expected = [single[max(0, i - 2):i + 1].mean() for i in range(40)]
    np.testing.assert_allclose(windowed, expected)


def test_predict_only_ensembler_votes():
    Ens = cls_of(ALG + "anomaly_ensembler", "AnomalyEnsembler")
    X = np.random.RandomState(2).normal(size=(60, 2))
    votes = Ens(predict_only=True, random_state=0).fit(X).anomaly_score(np.vstack([X, [[8.0, 8.0]]]))
    assert set(np.unique(votes)) <= {0.0, 0.5, 1.0} and votes[-1] == 1.0


ANOMALY = [row for row in TABLE if row[3]]


@pytest.mark.parametrize("table_name, X", [
    ("one column", np.random.RandomState(3).normal(size=(40, 1))),
    ("constant column", np.c_[np.random.RandomState(3).normal(size=40), np.full(40, 2.5)]),
    ("one-dimensional", np.random.RandomState(3).normal(size=40)),
])
@pytest.mark.parametrize("path, name, params, scores", ANOMALY, ids=[row[1] for row in ANOMALY])
def test_anomaly_standins_score_narrow_and_degenerate_tables(path, name, params, scores, table_name, X):
    est = cls_of(path, name)().fit(X)
    for method in scores.split():
        values = np.asarray(getattr(est, method)(X), dtype=float)
        assert values.shape == (40,) and np.isfinite(values).all()
