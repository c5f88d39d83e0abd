import sys

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from velmar_ts_libs.deps.zorvik.utils import model_helpers as mh

scikeras_wrappers = pytest.importorskip("scikeras.wrappers")
tf = pytest.importorskip("tensorflow")


def _network(meta=None):
    model = tf.keras.Sequential([tf.keras.layers.Input((3,)), tf.keras.layers.Dense(1)])
    model.compile(loss="mse", optimizer="sgd")
    return model


class MyRegressor(scikeras_wrappers.KerasRegressor):
    pass


@pytest.fixture
def fitted_regressor():
    X = np.random.default_rng(0).random((8, 3))
    return scikeras_wrappers.KerasRegressor(model=_network, epochs=1, verbose=0).fit(X, X.sum(axis=1))


@pytest.fixture
def no_scikeras(monkeypatch):
    monkeypatch.setitem(sys.modules, "scikeras.wrappers", None)


@pytest.mark.parametrize(
    "make, is_dl, is_estimator",
    [
        (lambda: scikeras_wrappers.KerasRegressor(model=_network), True, True),
        (lambda: scikeras_wrappers.KerasClassifier(model=_network), True, True),
        (lambda: MyRegressor(model=_network), True, True),
        (lambda: _network(), False, False),
        (lambda: LinearRegression(), False, True),
        (lambda: Pipeline([("s", StandardScaler()), ("r", LinearRegression())]), False, True),
        (lambda: None, False, False),
        (lambda: "estimator", False, False),
    ],
    ids=["regressor", "classifier", "subclass", "bare-network", "linear", "pipeline", "none", "str"],
)
def test_checks(make, is_dl, is_estimator):
    obj = make()
    assert mh.check_model_type_is_dl(obj) is is_dl
    assert mh.check_model_type_is_dl(model=obj) is is_dl
    assert mh.check_object_is_estimator(obj) is is_estimator


def test_checks_on_fitted_wrapper(fitted_regressor):
    assert mh.check_model_type_is_dl(fitted_regressor) is True
    assert mh.check_object_is_estimator(fitted_regressor) is True


def test_without_scikeras_dl_check_is_false_and_estimator_check_raises(no_scikeras):
    assert mh.check_model_type_is_dl(LinearRegression()) is False
    assert mh.check_model_type_is_dl(object()) is False
    with pytest.raises(ImportError):
        mh.check_object_is_estimator(LinearRegression())


def test_missing_wrapper_name_counts_as_missing_scikeras(monkeypatch):
    monkeypatch.delattr(scikeras_wrappers, "KerasClassifier")
    assert mh.check_model_type_is_dl(LinearRegression()) is False
    with pytest.raises(ImportError, match="KerasClassifier"):
        mh.check_object_is_estimator(LinearRegression())


def test_other_import_errors_propagate(monkeypatch):
    class Boom:
        def __getattr__(self, name):
            raise RuntimeError("broken install")

    monkeypatch.setitem(sys.modules, "scikeras.wrappers", Boom())
    with pytest.raises(RuntimeError, match="broken install"):
        mh.check_model_type_is_dl(LinearRegression())


@pytest.mark.parametrize("call", ["check_model_type_is_dl", "check_object_is_estimator", "get_estimator_meta_attributes"])
def test_functions_take_exactly_one_argument(call):
    with pytest.raises(TypeError):
        getattr(mh, call)()
    with pytest.raises(TypeError):
        getattr(mh, call)(1, 2)


def test_meta_attributes_of_linear_regression():
    X = np.arange(12.0).reshape(6, 2) ** 1.5
    meta = mh.get_estimator_meta_attributes(LinearRegression().fit(X, X @ [1.0, 2.0] + 3))
    assert list(meta) == ["coef_", "intercept_"]
    assert isinstance(meta["coef_"], list) and meta["coef_"] == pytest.approx([1.0, 2.0])
    assert meta["intercept_"] == pytest.approx(3.0)

    meta2 = mh.get_estimator_meta_attributes(LinearRegression().fit(X, np.c_[X[:, 0], X[:, 1]]))
    assert isinstance(meta2["coef_"][0], list) and isinstance(meta2["intercept_"], list)


def test_meta_attributes_of_decision_tree_keep_objects_and_scalars():
    X = np.arange(20.0).reshape(10, 2)
    tree = DecisionTreeRegressor(random_state=0).fit(X, X[:, 0])
    meta = mh.get_estimator_meta_attributes(tree)
    assert list(meta) == ["tree_", "feature_importances_", "n_outputs_"]
    assert meta["tree_"] is tree.tree_
    assert isinstance(meta["feature_importances_"], list)
    assert meta["n_outputs_"] == 1 and type(meta["n_outputs_"]) is type(tree.n_outputs_)


def test_meta_attributes_numpy_scalar_stays_numpy_and_failing_reads_are_skipped():
    class Odd:
        alpha_ = np.float32(0.5)

        @property
        def lambda_(self):
            raise ValueError("not fitted")

    meta = mh.get_estimator_meta_attributes(Odd())
    assert meta == {"alpha_": np.float32(0.5)} and isinstance(meta["alpha_"], np.float32)


@pytest.mark.parametrize("obj", [LinearRegression(), "text", None])
def test_meta_attributes_none_when_nothing_found(obj):
    assert mh.get_estimator_meta_attributes(obj) is None


def test_build_fn_wrapper():
    calls = []

    def build(*args, **kwargs):
        calls.append((args, kwargs))
        return "model"

    w = mh.BuildFnWrapper(build)
    assert w(1, k=2) == "model" and calls == [((1,), {"k": 2})]
    assert w.__call__ is build and w.func is build and callable(w)
    w.func = lambda: "other"
    assert w() == "other"
    assert mh.BuildFnWrapper.__bases__ == (object,)
    assert isinstance(mh.BuildFnWrapper.__dict__["__call__"], property)
    with pytest.raises(TypeError):
        mh.BuildFnWrapper()
    with pytest.raises(TypeError):
        mh.BuildFnWrapper(build, build)


def test_build_fn_wrapper_pickles_and_copies_by_default_protocol():
    import copy
    import pickle

    w = mh.BuildFnWrapper(len)
    for clone in (pickle.loads(pickle.dumps(w)), copy.deepcopy(w)):
        assert type(clone) is mh.BuildFnWrapper and clone.func is len and clone([1, 2]) == 2
    empty = mh.BuildFnWrapper.__new__(mh.BuildFnWrapper)
    with pytest.raises(AttributeError):
        empty.__call__


def test_module_surface():
    from sklearn.base import BaseEstimator

    assert mh.np is np and mh.BaseEstimator is BaseEstimator


def test_module_imports_without_scikeras_or_tensorflow():
    import subprocess

    code = (
        "import sys\n"
        "sys.modules['scikeras'] = sys.modules['tensorflow'] = None\n"
        "from velmar_ts_libs.deps.zorvik.utils import model_helpers as mh\n"
        "assert mh.check_model_type_is_dl(1) is False\n"
        "assert 'tensorflow' not in [m for m in sys.modules if sys.modules[m] is not None]\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
