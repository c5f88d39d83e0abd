"""Window transformers and the lookback span under input that used to crash or read past a buffer."""
import subprocess
import sys

import numpy as np
import pytest

from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt

KINDS = ["Flatten", "DifferenceFlatten", "LocalizedFlatten", "DifferenceFlattenX", "LocalizedFlattenX",
         "NormalizedFlatten", "DifferenceNormalizedFlatten"]

# Each snippet runs in a process of its own: before the fix these ended the interpreter.
DEEP = "deep = 1\nfor _ in range(200_000):\n    deep = [deep]\n"
SELF = "deep = [1]\ndeep.append(deep)\n"
CALLS = {
    "get_max_lookback": "from velmar_ts_libs.zorvik.estimators.utils.time_series import get_max_lookback\n"
                        "get_max_lookback(deep)",
    "transformer": "import numpy as np\nfrom velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer"
                   " as tt\nfor kind in %r:\n    try:\n        getattr(tt, kind)(lookback_win=deep).fit(np.ones((10, 1)))\n"
                   "    except RecursionError:\n        print('RecursionError', kind)\n"
                   "raise RecursionError" % (KINDS,),
    "estimator": "import numpy as np\nfrom sklearn.linear_model import LinearRegression\n"
                 "from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm\n"
                 "from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt\n"
                 "lm.ZorvikTimeSeriesEstimator([('w', tt.Flatten()), ('m', LinearRegression())], [0], [0],"
                 " lookback_win=deep, store_lookback_history=True).fit(np.ones((10, 1)))",
    "preset": "import numpy as np\n"
              "from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm\n"
              "lm.FlattenAutoEnsembler([0], [0], deep, 1, n_jobs=1).fit(np.ones((10, 1)))",
}


@pytest.mark.parametrize("nesting", [DEEP, SELF], ids=["nested 200000 deep", "holds itself"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_lookback_lists_nested_too_deep_raise_recursion_error(nesting, call):
    script = nesting + "try:\n" + "".join("    " + line + "\n" for line in CALLS[call].splitlines()) + \
        "except RecursionError:\n    print('RecursionError')\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[-1] == "RecursionError"
    if call == "transformer":
        assert lines[:-1] == [f"RecursionError {kind}" for kind in KINDS]


def test_moderately_nested_lookback_lists_still_work():
    from velmar_ts_libs.zorvik.estimators.utils.time_series import get_max_lookback

    nested = 7
    for _ in range(50):
        nested = [nested, 2]
    assert get_max_lookback(nested) == 7


@pytest.mark.parametrize("kind", KINDS)
def test_table_without_columns_is_refused(kind):
    with pytest.raises(ValueError, match="target_col_index holds column 0, but the data has 0 columns"):
        getattr(tt, kind)().fit_transform(np.empty((12, 0)))
    fitted = getattr(tt, kind)(lookback_win=2).fit(np.ones((12, 1)))
    with pytest.raises(ValueError, match="the data has 0 columns"):
        fitted.transform(np.empty((12, 0)))


@pytest.mark.parametrize("mode", [5, -1, 99, "raw", 1.0])
def test_subclass_with_an_unknown_window_mode_is_refused(mode):
    base_mode = tt.DifferenceFlatten._window_mode
    Odd = type("Odd", (tt.DifferenceFlatten,), {"_window_mode": mode})
    t = Odd(lookback_win=3)
    with pytest.raises(ValueError, match="unknown window mode"):
        t.fit_transform(np.arange(20.0).reshape(-1, 1))
    # A known mode still inverts what it made.
    t = type("Known", (tt.DifferenceFlatten,), {"_window_mode": base_mode})(lookback_win=3)
    Xt, yt = t.fit_transform(np.arange(20.0).reshape(-1, 1))
    np.testing.assert_allclose(t.inverse_transform(yt), np.arange(3.0, 20.0))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("as_input", [np.asarray, lambda a: a.tolist()], ids=["array", "list"])
def test_complex_values_are_refused(kind, as_input):
    X = np.arange(24.0).reshape(-1, 2) + 1j
    with pytest.raises(ValueError, match="complex values"):
        getattr(tt, kind)(lookback_win=2).fit_transform(as_input(X))


def test_complex_predictions_are_refused_by_the_inverse():
    t = tt.LocalizedFlatten(lookback_win=3)
    t.fit_transform(np.arange(20.0).reshape(-1, 1))
    with pytest.raises(ValueError, match="complex values"):
        t.inverse_transform(np.ones(17) + 1j)
