"""The glue kit's import table, seen through the probe module's preamble, and
its attribute probes, seen through compiled functions that use them."""
import math
import os
import subprocess
import sys
import types
import xml.dom

import numpy as np
import pytest
from sklearn.preprocessing import FunctionTransformer

from velmar_ts_libs._testing import layer_probe as lp
from velmar_ts_libs.deps.zorvik.utils import model_helpers as mh
from velmar_ts_libs.utils.score import Score
from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.utils import time_series as estimator_utils


def test_import_table_binds_names_as_python_import_statements_do():
    assert lp.np is np
    assert lp.os is os  # `import os.path` binds the top package
    assert lp.dom is xml.dom
    assert lp.total is math.fsum
    assert not hasattr(lp, "path") and not hasattr(lp, "fsum")


def test_from_import_finds_a_submodule_not_yet_imported():
    # In a fresh interpreter xml.dom is not loaded before the probe imports it.
    code = (
        "import sys\n"
        "assert 'xml.dom' not in sys.modules\n"
        "from velmar_ts_libs._testing import layer_probe as lp\n"
        "import xml.dom\n"
        "assert lp.dom is xml.dom\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ------------------------------------------------------------ attribute probes

def lazy_module(name, target, error):
    """A module that makes `target` on first use (as packages that import
    their submodules lazily do) and fails with `error` while doing so."""
    module = types.ModuleType(name)

    def __getattr__(attr):
        if attr == target:
            raise error
        raise AttributeError(f"module {name!r} has no attribute {attr!r}")

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError, AttributeError])
def test_only_an_absent_name_fails_a_lazy_from_import_as_import_error(monkeypatch, error):
    # check_model_type_is_dl runs `from scikeras.wrappers import KerasRegressor`
    # per call and answers False when that import fails with ImportError.
    monkeypatch.setitem(sys.modules, "scikeras.wrappers",
                        lazy_module("scikeras.wrappers", "KerasRegressor", error("while importing")))
    if error is AttributeError:
        assert mh.check_model_type_is_dl(object()) is False
        with pytest.raises(ImportError, match="^cannot import name 'KerasRegressor' from 'scikeras.wrappers'$"):
            mh.check_object_is_estimator(object())
    else:
        with pytest.raises(error, match="^while importing$"):
            mh.check_model_type_is_dl(object())


def raising(name, error):
    """An object whose attribute `name` is a property raising `error`; as a
    pipeline, its final step has the target columns [3]."""
    def read(self):
        raise error("while reading " + name)

    final = types.SimpleNamespace(target_columns=[3])
    return type("Raising", (), {name: property(read), "steps": [("final", final)]})()


def target_columns(obj):
    return Score.get_target_columns(obj)


def is_estimator(obj):
    return estimator_utils.check_object_is_estimator(obj)


def adjust_step_indices(step):
    chain = StageChain([("first", FunctionTransformer()), ("step", step)], feature_columns=[0], target_columns=[0])
    chain._adjust_indices()
    return chain.target_columns


# One compiled function for each kind of probe: hasattr (a pipeline's own
# target columns, else its final step's), getattr with a default (whether an
# object has a callable fit) and getattr that tells an absent attribute apart
# (a pipeline step's index hook). Only AttributeError means absent.
PROBES = [
    pytest.param(target_columns, "target_columns", [3], id="hasattr"),
    pytest.param(is_estimator, "fit", False, id="getattr-default"),
    pytest.param(adjust_step_indices, "_adjust_indices", [], id="getattr-or-absent"),
]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, ValueError, AttributeError])
@pytest.mark.parametrize("call, name, absent", PROBES)
def test_only_attribute_error_makes_an_attribute_absent(call, name, absent, error):
    obj = raising(name, error)
    if error is AttributeError:
        assert call(obj) == absent
    else:
        with pytest.raises(error, match="^while reading " + name + "$"):
            call(obj)
