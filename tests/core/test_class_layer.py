"""The shared class layer, seen through a small compiled module built with it."""
import copy
import inspect
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from velmar_ts_libs._testing import layer_probe as lp


def test_constructor_signature_drives_the_estimator_protocol():
    sig = inspect.signature(lp.Windower.__init__)
    assert str(sig) == "(self, lookback_win=10, pred_win=1, *, tags=('a', 'b'), fill=nan)"
    w = lp.Windower(3, tags=("x",))
    assert w.get_params() == {"lookback_win": 3, "pred_win": 1, "tags": ("x",), "fill": w.fill}
    assert repr(w) == "Windower(lookback_win=3, tags=('x',))"
    assert w.set_params(pred_win=4) is w and w.pred_win == 4
    twin = clone(w)
    assert twin is not w and twin.get_params()["pred_win"] == 4
    with pytest.raises(ValueError):
        w.set_params(unknown=1)


def test_state_lives_in_instance_dict_and_survives_pickle_and_deepcopy():
    w = lp.Windower(2).fit(np.arange(6.0).reshape(3, 2), tag="t")
    assert vars(w)["mean_"] == 2.5 and vars(w)["fit_params_"] == {"tag": "t"}
    for other in (pickle.loads(pickle.dumps(w)), copy.deepcopy(w)):
        assert type(other) is lp.Windower and pickle.dumps(vars(other)) == pickle.dumps(vars(w))
        assert other.predict(None) == w.predict(None)


def test_setstate_method_fills_attributes_of_older_pickles():
    w = lp.Windower(2)
    state = dict(vars(w))
    del state["pred_win"]
    restored = lp.Windower.__new__(lp.Windower)
    restored.__setstate__(state)
    assert restored.pred_win == 1 and restored.lookback_win == 2


def test_python_subclass_overrides_and_calls_super():
    class Scaled(lp.Windower):
        def __init__(self, lookback_win=10, pred_win=1, *, tags=("a", "b"), fill=np.nan, factor=3):
            super().__init__(lookback_win, pred_win, tags=tags, fill=fill)
            self.factor = factor

        def predict(self, X):
            return super().predict(X) * self.factor

    s = Scaled(factor=5).fit(np.ones((2, 2)))
    assert s.predict(None) == 10.0 and isinstance(s, BaseEstimator)
    assert clone(s).factor == 5 and "factor" in s.get_params()


def test_methods_bind_pickle_and_show_like_python_functions():
    assert str(inspect.signature(lp.Windower)) == "(lookback_win=10, pred_win=1, *, tags=('a', 'b'), fill=nan)"
    assert lp.Windower.fit.__qualname__ == "Windower.fit" and lp.Windower.__init__.__name__ == "__init__"
    for fn in (lp.Windower.fit, lp.Windower.describe, lp.Windower.__init__, lp.scaled):
        assert pickle.loads(pickle.dumps(fn)) is fn
    bound = lp.Windower(3).fit
    assert pickle.loads(pickle.dumps(bound)).__self__.lookback_win == 3
    holder = type("Holder", (), {"f": lp.scaled})()
    with pytest.raises(TypeError):
        holder.f(2)  # binds like a function: the instance becomes x
    assert repr(lp.scaled) == "<function velmar_ts_libs._testing.layer_probe.scaled>"


def test_static_class_methods_attributes_and_properties():
    assert lp.Windower.describe() == "windower:w" and lp.Windower.describe(name="z") == "windower:z"
    made = lp.Windower.from_lookback(7)
    assert type(made) is lp.Windower and made.lookback_win == 7
    assert lp.Windower.kind == "windower" and lp.Windower.__doc__ == "Windowed mean estimator."
    w = lp.Windower(4, 2)
    assert w.window == 6
    with pytest.raises(AttributeError):
        w.window = 1
    w.horizon = 5
    assert w.pred_win == 5 and w.horizon == 5 and lp.Windower.horizon.__doc__ == "The prediction window."
    assert lp.Windower.__module__ == "velmar_ts_libs._testing.layer_probe"
    assert lp.Windower.__qualname__ == "Windower"


def test_call_declared_as_property_forwards_to_held_callable():
    c = lp.Caller(max)
    assert c(3, 9, key=None) == 9 and c.__call__ is max and callable(c)


class Windower:
    """The probe's classes and functions written in Python, for comparing error texts."""

    def __init__(self, lookback_win=10, pred_win=1, *, tags=("a", "b"), fill=np.nan):
        pass

    def fit(self, X, y=None, **fit_params):
        pass

    def predict(self, X, /, *args):
        pass

    @staticmethod
    def describe(name="w"):
        pass


def scaled(x, factor=None):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda ns: ns.Windower(1, 2, 3),
        lambda ns: ns.Windower(1, 2, 3, tags=()),
        lambda ns: ns.Windower(1, 2, 3, nope=1),
        lambda ns: ns.Windower(nope=1),
        lambda ns: ns.Windower(1, lookback_win=2),
        lambda ns: ns.Windower().fit(),
        lambda ns: ns.Windower().predict(X=1),
        lambda ns: ns.Windower().predict(y=1, X=2),
        lambda ns: ns.Windower.fit(),
        lambda ns: ns.Windower.fit(y=2),
        lambda ns: ns.Windower.describe(1, 2),
        lambda ns: ns.scaled(),
        lambda ns: ns.scaled(1, 2, 3),
        lambda ns: ns.scaled(1, factor=2, x=3),
    ],
)
def test_wrong_arguments_raise_the_type_error_python_raises(call):
    with pytest.raises(TypeError) as expected:
        call(sys.modules[__name__])
    with pytest.raises(TypeError) as got:
        call(lp)
    assert str(got.value) == str(expected.value)


def test_errors_of_conversions_inside_methods_are_type_errors():
    with pytest.raises(TypeError, match=r"Windower.window\(\)"):
        lp.Windower(2.5).window


def test_method_signatures_show_to_inspect():
    assert str(inspect.signature(lp.Windower.fit)) == "(self, X, y=None, **fit_params)"
    assert str(inspect.signature(lp.Windower().fit)) == "(X, y=None, **fit_params)"
    assert str(inspect.signature(lp.Windower.predict)) == "(self, X, /, *args)"
    assert str(inspect.signature(lp.scaled)) == "(x, factor=None)"
    assert lp.scaled.__doc__.startswith("Multiplies")


def test_module_globals_are_read_at_call_time(monkeypatch):
    assert lp.scaled(3) == 6.0
    monkeypatch.setattr(lp, "SCALE", 10)
    assert lp.scaled(3) == 30
    assert lp.Windower().fit(np.ones((1, 1))).predict(None) == 10


def test_module_functions_pickle_by_reference_and_run_in_process_workers():
    assert pickle.loads(pickle.dumps(lp.scaled)) is lp.scaled
    assert copy.deepcopy(lp.scaled) is lp.scaled
    from joblib import Parallel, delayed

    out = Parallel(n_jobs=2, backend="loky")(delayed(lp.scaled)(i, factor=3) for i in range(4))
    assert out == [0, 3, 6, 9]
    names = Parallel(n_jobs=2, backend="loky")(delayed(lp.Windower.describe)(n) for n in "ab")
    assert names == ["windower:a", "windower:b"]


def test_module_imports_under_two_names():
    import os

    import velmar_ts_libs._testing as pkg

    code = (
        "import sys, pickle\n"
        f"sys.path.insert(0, {os.path.dirname(pkg.__file__)!r})\n"
        "import layer_probe as bare\n"
        "from velmar_ts_libs._testing import layer_probe as full\n"
        "assert bare.Windower is not full.Windower\n"
        "assert bare.Windower.__module__ == 'layer_probe'\n"
        "assert full.Windower.__module__ == 'velmar_ts_libs._testing.layer_probe'\n"
        "for mod in (bare, full):\n"
        "    w = pickle.loads(pickle.dumps(mod.Windower(3)))\n"
        "    assert type(w) is mod.Windower and w.lookback_win == 3\n"
        "    assert pickle.loads(pickle.dumps(mod.scaled)) is mod.scaled\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_signatures_read_without_following_wrappers():
    # inspect.getfullargspec (and Keras, which inspects a layer's __init__ and
    # call with it) does not follow __wrapped__.
    spec = inspect.getfullargspec(lp.Windower.fit)
    assert spec.args == ["self", "X", "y"] and spec.varkw == "fit_params"
    assert inspect.getfullargspec(lp.Windower().fit).args == ["self", "X", "y"]
    assert inspect.getfullargspec(lp.scaled).defaults == (None,)
def test_defaults_made_at_registration_show_as_themselves():
    sig = inspect.signature(lp.remember)
    first, marker = lp.remember(1)
    second, again = lp.remember(2)
    assert first is second == [1, 2] and marker is again
    assert sig.parameters["into"].default is first and sig.parameters["marker"].default is marker
    assert sig.parameters["into"].kind is inspect.Parameter.KEYWORD_ONLY
    assert str(sig).startswith("(item, *, into=[1, 2], marker=<object object")
