import collections
import subprocess
import sys

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from velmar_ts_libs.deps.zorvik.utils.clone_helpers import deeper_copy
from model_utils_nets import build_classifier, build_functional, build_regressor


def assert_same_weights(a, b):
    wa, wb = a.get_weights(), b.get_weights()
    assert len(wa) == len(wb)
    for x, y in zip(wa, wb):
        np.testing.assert_array_equal(x, y)


def test_step_tuple_of_a_plain_estimator(data):
    X, y = data
    est = LinearRegression().fit(X, y)
    name, copy = deeper_copy(("lr", est))
    assert name == "lr"
    assert copy is not est
    np.testing.assert_array_equal(copy.coef_, est.coef_)


@pytest.mark.parametrize(
    "option, expected",
    [
        (("a", [1, 2], "dropped"), ("a", [1, 2])),
        (collections.namedtuple("Step", "name est")("n", {"k": 1}), ("n", {"k": 1})),
        ([("a", 1)], [("a", 1)]),
    ],
)
def test_tuples_yield_name_and_copy_other_objects_are_copied_whole(option, expected):
    out = deeper_copy(option)
    assert out == expected and type(out) is type(expected)
    assert out is not option


@pytest.mark.parametrize("step", [(), ("only a name",)])
def test_tuple_without_an_estimator_fails(step):
    with pytest.raises(ValueError, match=r"a step must be a \(name, estimator\) pair, got a tuple of"):
        deeper_copy(step)


def test_pipeline_is_deep_copied_without_descending_into_steps(data, fitted_regressor):
    X, y = data
    pipe = Pipeline([("s", StandardScaler().fit(X)), ("nn", fitted_regressor)])
    out = deeper_copy(pipe)
    assert type(out) is Pipeline
    assert out.steps[0][1] is not pipe.steps[0][1]
    # The wrapper inside is copied by the standard deep copy: still fitted,
    # with its own parameters, not rebuilt around a build function.
    inner = out.steps[1][1]
    assert inner is not fitted_regressor
    assert inner.model is build_regressor and inner.epochs == 2
    np.testing.assert_allclose(inner.predict(X), fitted_regressor.predict(X), rtol=1e-6)


@pytest.mark.parametrize("build", [build_regressor, build_functional], ids=["sequential", "functional"])
@pytest.mark.parametrize("model_type", ["regression", "classification"])
def test_bare_network_is_cloned_with_weights_loss_and_no_metrics(tf, data, build, model_type):
    X, y = data
    net = build()
    net.fit(X, y, epochs=1, verbose=0)
    copy = deeper_copy(net, model_type)
    assert copy is not net and type(copy) is type(net)
    assert_same_weights(copy, net)
    assert copy.loss == net.loss
    assert copy.compiled_metrics is None or not copy.compiled_metrics._user_metrics
    assert type(copy.optimizer) is type(net.optimizer)
    assert copy.optimizer.get_config() == net.optimizer.get_config()
    np.testing.assert_allclose(copy.predict(X, verbose=0), net.predict(X, verbose=0), rtol=1e-6)


def test_uncompiled_network_is_copied_uncompiled(tf, data):
    net = tf.keras.Sequential([tf.keras.Input((data[0].shape[1],)), tf.keras.layers.Dense(1)])
    copy = deeper_copy(net)
    assert copy is not net and copy.optimizer is None
    assert_same_weights(copy, net)


def test_cloned_network_trains_after_its_source_has_trained(tf, data, trained_network):
    # The clone gets an optimizer of its own: a Keras optimizer that has
    # trained one network refuses to update another one's variables.
    X, y = data
    copy = deeper_copy(trained_network)
    assert copy.optimizer is not trained_network.optimizer
    before = [w.copy() for w in copy.get_weights()]
    copy.fit(X, y, epochs=1, verbose=0)
    assert any(not np.array_equal(a, b) for a, b in zip(before, copy.get_weights()))
    trained_network.fit(X, y, epochs=1, verbose=0)


@pytest.mark.parametrize(
    "model_type, expected",
    [("regression", "KerasRegressor"), ("classification", "KerasClassifier"), ("neither", None)],
)
def test_fitted_wrapper_is_rebuilt_around_a_clone_of_its_network(tf, data, fitted_regressor, model_type, expected):
    X, y = data
    copy = deeper_copy(fitted_regressor, model_type=model_type)
    source_net = fitted_regressor.model_
    if expected is None:
        net = copy
        assert isinstance(net, tf.keras.Model)
    else:
        assert type(copy).__name__ == expected and type(copy).__module__ == "scikeras.wrappers"
        assert not hasattr(copy, "model_")
        assert copy.model is None and copy.epochs == 1  # only build_fn is carried over
        net = copy.build_fn()
        assert copy.build_fn() is net
    assert net is not source_net
    assert_same_weights(net, source_net)
    assert net.optimizer is not source_net.optimizer


def test_rebuilt_regressor_predicts_like_its_source_and_trains(tf, data, fitted_regressor):
    X, y = data
    copy = deeper_copy(fitted_regressor)
    copy.initialize(X, y)
    np.testing.assert_allclose(copy.predict(X), fitted_regressor.predict(X), rtol=1e-6)
    with pytest.warns(UserWarning, match="build_fn"):
        copy.fit(X, y, epochs=1, verbose=0)
    fitted_regressor.fit(X, y)


def test_step_tuple_of_a_fitted_classifier(tf, data):
    from scikeras.wrappers import KerasClassifier

    X, y = data
    labels = (y > np.median(y)).astype(int)
    clf = KerasClassifier(model=build_classifier, loss="sparse_categorical_crossentropy", epochs=1, verbose=0)
    clf.fit(X, labels)
    name, copy = deeper_copy(("clf", clf), "classification")
    assert name == "clf" and type(copy) is KerasClassifier
    assert_same_weights(copy.build_fn(), clf.model_)


def test_unfitted_wrapper_is_deep_copied(tf):
    from scikeras.wrappers import KerasRegressor

    wrapper = KerasRegressor(model=build_regressor, epochs=7)
    copy = deeper_copy(wrapper)
    assert type(copy) is KerasRegressor and copy is not wrapper
    assert copy.model is build_regressor and copy.epochs == 7 and copy.build_fn is None


def test_non_keras_objects_copy_without_tensorflow_and_scikeras():
    code = (
        "import sys\n"
        "for name in ('tensorflow', 'keras', 'scikeras', 'scikeras.wrappers'):\n"
        "    sys.modules[name] = None\n"
        "from velmar_ts_libs.deps.zorvik.utils.clone_helpers import deeper_copy\n"
        "from sklearn.linear_model import LinearRegression\n"
        "name, est = deeper_copy(('lr', LinearRegression(fit_intercept=False)))\n"
        "assert name == 'lr' and est.fit_intercept is False\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ok"

