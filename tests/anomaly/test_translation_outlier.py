"""TranslationOutlier: one regressor per target column from the other targets, scored by mean squared error."""
import sys
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.neural_network import MLPRegressor

from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms import TranslationOutlier as module
from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.TranslationOutlier import TranslationOutlier

DNN_MODULE = "velmar_ts_libs.deps.zorvik.deep_learning.regressor"


class Recorder:
    """A linear regressor that remembers the blocks it was fitted on; predicts 1-D or n x 1."""

    def __init__(self, column=False):
        self.column = column

    def fit(self, X, y):
        self.fit_X, self.fit_y = X.copy(), y.copy()
        self.model = LinearRegression().fit(X, y)
        return "fit-result"

    def predict(self, X):
        p = self.model.predict(X).reshape(-1, 1)
        return p if self.column else p.ravel()


def with_recorders(model, column=False):
    model._covariate_model = lambda src, tgt: (lambda r: (r, r.fit(src, tgt)))(Recorder(column))
    return model


@pytest.fixture
def table():
    rng = np.random.default_rng(1)
    a = rng.normal(size=200)
    b = rng.normal(size=200)
    X = np.column_stack([a, rng.normal(size=200), a + b, 2 * a - b])  # column 1 is not a target
    return X


@pytest.fixture
def no_dnn(monkeypatch):
    monkeypatch.setitem(sys.modules, DNN_MODULE, None)


def test_graph_keys_sources_and_target_order(table):
    m = with_recorders(TranslationOutlier(target_columns=[3, 0, 2]))
    assert m.fit(table) is m
    assert list(m.graph) == [3, 0, 2]
    np.testing.assert_array_equal(m.graph[0][0].fit_X, table[:, [3, 2]])
    np.testing.assert_array_equal(m.graph[0][0].fit_y, table[:, [0]])
    assert m.graph[3][1] == "fit-result"
    # Linear relations among the targets: every row is predicted (almost) exactly.
    scores = m.predict(table)
    assert scores.shape == (200,) and scores.dtype == float
    assert np.all(scores >= 0) and scores.max() < 1e-20


def test_scores_are_the_mean_squared_prediction_error(table):
    m = with_recorders(TranslationOutlier(target_columns=[2, 0, 3])).fit(table)
    X = table.copy()
    X[5, 0] += 3.0
    preds = np.column_stack([m.graph[t][0].predict(X[:, [c for c in [2, 0, 3] if c != t]]) for t in [2, 0, 3]])
    expected = ((X[:, [2, 0, 3]] - preds) ** 2).mean(axis=1)
    np.testing.assert_allclose(m.predict(X), expected)
    np.testing.assert_array_equal(m.anomaly_score(X), m.predict(X))
    assert np.argmax(m.predict(X)) == 5


def test_column_shaped_predictions_score_like_flat_ones(table):
    flat = with_recorders(TranslationOutlier(target_columns=[0, 2, 3])).fit(table)
    col = with_recorders(TranslationOutlier(target_columns=[0, 2, 3]), column=True).fit(table)
    X = table + np.random.default_rng(2).normal(scale=0.1, size=table.shape)
    np.testing.assert_allclose(flat.predict(X), col.predict(X))


def test_non_target_and_feature_columns_change_nothing(table):
    m = with_recorders(TranslationOutlier(target_columns=[0, 2, 3])).fit(table)
    before = m.predict(table)
    X = table.copy()
    X[:, 1] = 1e6
    m.feature_columns = [1]
    np.testing.assert_array_equal(m.predict(X), before)


def test_failed_fit_keeps_the_earlier_graph(table):
    m = with_recorders(TranslationOutlier(target_columns=[0, 2])).fit(table)
    graph = m.graph
    calls = []

    def failing(src, tgt):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("regressor failed")
        return Recorder().fit(src, tgt), None

    m._covariate_model = failing
    with pytest.raises(RuntimeError, match="regressor failed"):
        m.fit(table)
    assert m.graph is graph


def test_fallback_to_the_perceptron_without_the_deep_regressor(no_dnn, table, capsys):
    m = TranslationOutlier(target_columns=[0, 2, 3])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(table[:60])
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 3 and all("import" in line for line in printed)
    for t in [0, 2, 3]:
        reg, fitted = m.graph[t]
        assert type(reg) is MLPRegressor and fitted is reg
    assert m.predict(table[:10]).shape == (10,)


def test_fallback_when_the_deep_regressor_cannot_be_built(monkeypatch, table, capsys):
    import types

    fake = types.ModuleType(DNN_MODULE)

    def DNNRegressor(**kw):
        raise ValueError(f"cannot build {sorted(kw)} {kw['input_dimension']}")

    fake.DNNRegressor = DNNRegressor
    monkeypatch.setitem(sys.modules, DNN_MODULE, fake)
    m = TranslationOutlier(target_columns=[0, 2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(table[:40])
    assert capsys.readouterr().out == "cannot build ['input_dimension', 'output_dimension'] (1,)\n" * 2
    assert all(type(m.graph[t][0]) is MLPRegressor for t in [0, 2])


def test_interrupt_while_building_the_deep_regressor_propagates(monkeypatch, table):
    import types

    fake = types.ModuleType(DNN_MODULE)

    def DNNRegressor(**kw):
        raise KeyboardInterrupt

    fake.DNNRegressor = DNNRegressor
    monkeypatch.setitem(sys.modules, DNN_MODULE, fake)
    with pytest.raises(KeyboardInterrupt):
        TranslationOutlier(target_columns=[0, 2]).fit(table[:40])


def test_deep_regressor_is_used_when_available(table):
    pytest.importorskip("scikeras")
    R = pytest.importorskip(DNN_MODULE)
    m = TranslationOutlier(target_columns=[0, 2])
    m.fit(table[:64])
    reg, fitted = m.graph[0]
    assert isinstance(reg, R.DNNRegressor) and reg.input_dimension == (1,) and reg.output_dimension == 1
    assert fitted is reg
    scores = m.predict(table[:16])
    assert scores.shape == (16,) and np.all(np.isfinite(scores)) and np.all(scores >= 0)


@pytest.mark.parametrize(
    "targets, method, error",
    [
        (None, "fit", TypeError),
        (None, "predict", TypeError),
        ((0, 2), "fit", AttributeError),
        (np.array([0, 2]), "fit", AttributeError),
        ([0, 9], "fit", IndexError),
        ([0, 2], "predict", AttributeError),  # never fitted: no graph
    ],
)
def test_bad_settings_raise(targets, method, error, table):
    m = TranslationOutlier(target_columns=targets)
    with pytest.raises(error):
        getattr(m, method)(table)


def test_one_target_and_no_targets(no_dnn, table):
    with pytest.raises(ValueError):
        TranslationOutlier(target_columns=[2]).fit(table)
    m = TranslationOutlier(target_columns=[]).fit(table)
    assert m.graph == {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = m.predict(table[:4])
    assert out.shape == (4,) and np.all(np.isnan(out))


@pytest.mark.parametrize("targets, text", [([0, 0], "names column 0 more than once"),
                                           ([2, 0, 2], "names column 2 more than once")])
def test_repeated_targets_are_refused(no_dnn, table, targets, text):
    m = TranslationOutlier(target_columns=targets)
    with pytest.raises(ValueError, match=text):
        m.fit(table)
    assert not hasattr(m, "graph")
    # A fitted model whose target list is changed afterwards is refused alike.
    m = TranslationOutlier(target_columns=[0, 2]).fit(table[:40])
    m.target_columns = targets
    with pytest.raises(ValueError, match=text):
        m.predict(table[:4])


def test_nan_rows_are_refused_by_the_regressor(no_dnn, table):
    X = table[:40].copy()
    X[3, 2] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        TranslationOutlier(target_columns=[0, 2]).fit(X)


def test_estimator_protocol():
    import copy
    import inspect
    import pickle

    m = TranslationOutlier([1], target_columns=[0, 2])
    assert str(inspect.signature(TranslationOutlier)) == "(feature_columns=None, target_columns=None)"
    assert m.get_params() == {"feature_columns": [1], "target_columns": [0, 2]}
    assert clone(m).get_params() == m.get_params()
    assert pickle.loads(pickle.dumps(m)).target_columns == [0, 2]
    assert copy.deepcopy(m).feature_columns == [1]
    assert set(vars(module)) >= {"BaseEstimator", "MLPRegressor", "np", "TranslationOutlier"}
