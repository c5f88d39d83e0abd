import numpy as np
import pytest

from velmar_ts_libs.transforms.imputers import VelmarTSImputer, previous

GAPS = np.array([[np.nan, 1.0], [2.0, np.nan], [np.nan, np.nan]])


@pytest.mark.parametrize("default_value, lead", [(None, np.nan), (0, 0.0), (np.float32(2.5), 2.5)])
def test_gaps_take_the_last_value_above_or_the_default(default_value, lead):
    X = GAPS.copy()
    out = previous(default_value=default_value).fit_transform(X)
    np.testing.assert_array_equal(out, [[lead, 1], [2, 1], [2, 1]])
    np.testing.assert_array_equal(X, GAPS)  # the input is left as it was


@pytest.mark.parametrize("X", [np.array([["a", "b"]]), [[1.0, "x"]], [[1.0, 2.0], [3.0]]])
def test_non_numeric_input_is_refused_clearly(X):
    imputer = previous()
    for method in (imputer.fit, imputer.transform):
        with pytest.raises(ValueError, match="X must be a numeric array"):
            method(X)


@pytest.mark.parametrize("default_value", ["x", True, [0.0]])
def test_default_value_must_be_none_or_a_real_number(default_value):
    # stored unchecked, as clone and set_params expect; fit and transform refuse it
    imputer = VelmarTSImputer(default_value=default_value)
    assert imputer.get_params()["default_value"] is default_value
    for method in (imputer.fit, imputer.transform):
        with pytest.raises(TypeError, match="default_value must be None or a real number"):
            method(GAPS)
