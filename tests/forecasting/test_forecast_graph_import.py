"""Importing forecast_graph with its optional libraries present, missing or
broken: the logged records, the flags, the optional names and the stage
sizes of the graph constants. Each case imports the module in a fresh
interpreter."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

MODULE = "velmar_ts_libs.deps.zorvik.utils.forecast_graph"
REGRESSORS = "velmar_ts_libs.deps.zorvik.deep_learning.regressor"
DL_NAMES = ["DeepCNNRegressor", "DeepDNNRegressor", "DeepLSTMRegressor", "DNNRegressor", "SeriesNetRegressor",
            "SimpleCNNRegressor", "SimpleLSTMRegressor", "WaveNetRegressor"]
MESSAGES = {
    "xgboost": "ImportError in forecast_graph : xgboost is not installed ",
    "lightgbm": "ImportError in forecast_graph : lightgbm is not installed ",
    "tensorflow": "ImportError in forecast_graph : tensorflow is not installed ",
}

# Runs in the child: makes the named modules unimportable (missing) or
# raising RuntimeError while they load (broken), imports the catalogue and
# reports what it saw as JSON on the last line of stdout.
CHILD = textwrap.dedent(
    """
    import importlib.abc, json, logging, sys
    missing, broken, extra = json.loads(sys.argv[1])
    for name in missing:
        sys.modules[name] = None

    class Broken(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            for spec in broken:
                module, _, kind = spec.partition(":")
                if name == module:
                    raise getattr(__builtins__, kind or "RuntimeError")("broken " + name)
            return None

    sys.meta_path.insert(0, Broken())
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.name, record.levelname, record.getMessage(), record.args or None,
                            record.exc_info is not None])

    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    out = {"records": records}
    try:
        fg = __import__("%s", fromlist=["x"])
    except BaseException as e:
        out["error"] = [type(e).__name__, str(e)]
        print(json.dumps(out))
        raise SystemExit(0)
    records[:] = [r for r in records if r[0] == fg.LOGGER.name]
    out["flags"] = [fg.xgboost_installed, fg.lgbm_installed, fg.tf_installed]
    out["flag_types"] = [type(v).__name__ for v in out["flags"]]
    out["names"] = {n: hasattr(fg, n) for n in ["XGBRegressor", "lgb", "tf"] + %r}
    out["sizes"] = {n: [len(s) for s in getattr(fg, n)] for n in
                    ["DL_FORECAST_DAG", "TS_DL_FORECAST_DAG", "Extended_ML_Forecast_DAG"]}
    out["models"] = [s for s, _ in fg.Extended_ML_Forecast_DAG[-1]]
    for name in extra:
        setattr(fg, name, True)
    try:
        for builder in ("get_DL_forcaster_dag", "get_timeseries_DL_forcaster_dag"):
            if extra:
                getattr(fg, builder)()
    except NameError as e:
        out["name_error"] = str(e)
    out["constants_after"] = [len(fg.DL_FORECAST_DAG[-1]), len(fg.TS_DL_FORECAST_DAG[-1])]
    print(json.dumps(out))
    """
    % (MODULE, DL_NAMES)
)


def run_child(missing=(), broken=(), extra=()):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps([list(missing), list(broken), list(extra)])],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "missing, broken, down",
    [
        ((), (), ()),
        (("xgboost",), (), ("xgboost",)),
        (("lightgbm",), (), ("lightgbm",)),
        (("tensorflow",), (), ("tensorflow",)),
        ((), ("xgboost",), ("xgboost",)),
        (("xgboost", "lightgbm", "tensorflow"), (), ("xgboost", "lightgbm", "tensorflow")),
        ((), ("lightgbm", "tensorflow"), ("lightgbm", "tensorflow")),
    ],
    ids=["all-present", "no-xgboost", "no-lightgbm", "no-tensorflow", "xgboost-raises", "none", "others-raise"],
)
def test_guarded_imports(missing, broken, down):
    out = run_child(missing, broken)
    assert "error" not in out, out
    # One error record per failed library, in import order, the fixed text
    # alone (no arguments, no traceback).
    assert out["records"] == [[MODULE, "ERROR", MESSAGES[lib], None, False] for lib in down]
    xgb, lgbm, tf = (lib not in down for lib in ("xgboost", "lightgbm", "tensorflow"))
    assert out["flags"] == [xgb, lgbm, tf]
    assert out["flag_types"] == ["bool"] * 3
    names = out["names"]
    assert (names["XGBRegressor"], names["lgb"], names["tf"]) == (xgb, lgbm, tf)
    assert all(names[n] == tf for n in DL_NAMES)
    sizes = out["sizes"]
    assert sizes["DL_FORECAST_DAG"] == [8, 6, 1, 2 if tf else 0]
    assert sizes["TS_DL_FORECAST_DAG"] == [2, 1, 6 if tf else 0]
    assert sizes["Extended_ML_Forecast_DAG"] == [10, 5, 7 + xgb + lgbm]
    assert out["models"][7:] == [n for n, present in (("xgboost", xgb), ("lightGBM", lgbm)) if present]


def test_flag_set_without_tensorflow_fails_the_deep_builders_and_keeps_the_constants():
    out = run_child(missing=("tensorflow",), extra=("tf_installed",))
    assert out["name_error"] == "name 'DNNRegressor' is not defined"
    assert out["constants_after"] == [0, 0]


def test_an_interrupt_while_a_library_loads_is_not_taken_for_a_missing_library():
    out = run_child(missing=("tensorflow",), broken=("xgboost:KeyboardInterrupt",))
    assert out["error"][0] == "KeyboardInterrupt" and out["records"] == []


def test_missing_regressor_module_fails_the_import_when_tensorflow_imports():
    out = run_child(missing=(REGRESSORS,))
    assert out["error"][0] in ("ImportError", "ModuleNotFoundError")


def test_missing_required_module_fails_the_import():
    out = run_child(missing=("velmar_ts_libs.deps.zorvik.time_series.models.zero", "tensorflow"))
    assert out["error"][0] in ("ImportError", "ModuleNotFoundError")


def test_a_failing_constructor_fails_the_import_with_its_own_error():
    code = textwrap.dedent(
        """
        import sys
        sys.modules["tensorflow"] = None
        import sklearn.linear_model

        class Refuses(sklearn.linear_model.LinearRegression):
            def __init__(self):
                raise ZeroDivisionError("no regressor today")

        sklearn.linear_model.LinearRegression = Refuses
        try:
            import %s
        except ZeroDivisionError as e:
            print("ZeroDivisionError", str(e), "%s" in sys.modules)
        """
        % (MODULE, MODULE)
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.stdout.strip().splitlines()[-1] == "ZeroDivisionError no regressor today False", proc.stderr[-2000:]
