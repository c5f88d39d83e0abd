"""Value transformation schemes of the lookback forecasting estimator: forward
on the feature and target columns, inverse on predictions."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from lookback_helpers import FAST, PairTransformer, flatten_estimator, message
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm

FISHER_MAX = np.arctanh(0.99999999)


def est(scheme, feats=(0,), targets=(0,)):
    return lm.ZorvikTimeSeriesEstimator([("w", PairTransformer()), ("m", LinearRegression())], list(feats),
                                        list(targets), data_transformation_scheme=scheme)


def log_fn(x):
    return np.where(x >= 0, np.log1p(np.abs(x)), -np.log1p(np.abs(x)))


@pytest.mark.parametrize("scheme, values, expected", [
    ("log", [3.0, -3.0, 0.0], [np.log(4), -np.log(4), 0.0]),
    ("sqrt", [4.0, 2.25, 0.0], [2.0, 1.5, 0.0]),
    ("reciprocal", [0.0, 1.0, -1.0], [1.0, 0.5, np.inf]),
    ("anscombe", [0.0, 1.625], [2 * np.sqrt(0.375), 2 * np.sqrt(2.0)]),
    ("fisher", [0.5, 1.0, 5.0, -7.0], [np.arctanh(0.5), FISHER_MAX, FISHER_MAX, -FISHER_MAX]),
    ("mean_division", [2.0, 4.0, 6.0], [0.5, 1.0, 1.5]),
    ("mean_substraction", [2.0, 4.0, 6.0], [-2.0, 0.0, 2.0]),
    ("mean_division_log", [2.0, 4.0, 6.0], log_fn(np.array([0.5, 1.0, 1.5]))),
    ("mean_substraction_log", [2.0, 4.0, 6.0], log_fn(np.array([-2.0, 0.0, 2.0]))),
])
def test_forward_values(scheme, values, expected):
    with np.errstate(divide="ignore"):
        out = est(scheme)._input_data_transformation(np.array(values).reshape(-1, 1))
    np.testing.assert_allclose(out.ravel(), expected, rtol=1e-14)


@pytest.mark.parametrize("scheme", ["log", "sqrt", "reciprocal", "anscombe", "fisher", "mean_division",
                                    "mean_substraction", "mean_division_log", "mean_substraction_log"])
def test_inverse_undoes_forward_on_targets(scheme):
    x = np.array([[0.1, 0.5], [0.4, 0.7], [0.7, 0.2], [0.2, 0.9]])
    e = est(scheme, feats=[0, 1], targets=[0, 1])
    forward = e._input_data_transformation(x)
    back = e._output_data_transformation(forward.reshape(1, -1))
    np.testing.assert_allclose(back.reshape(x.shape), x, rtol=1e-12)


def test_none_returns_the_table_itself_and_log_copies():
    x = np.array([[1, 2], [3, 4]])
    assert est(None)._input_data_transformation(x) is x
    assert est(None)._output_data_transformation(x) is x
    out = est("log", feats=[1], targets=[1])._input_data_transformation(x)
    assert out.dtype == np.float64 and out is not x
    np.testing.assert_array_equal(out[:, 0], [1.0, 3.0])
    np.testing.assert_allclose(out[:, 1], np.log1p([2.0, 4.0]))
    np.testing.assert_array_equal(x, [[1, 2], [3, 4]])


def test_only_feature_and_target_columns_are_transformed_once():
    x = np.array([[4.0, 9.0, 16.0], [4.0, 25.0, 36.0]])
    out = est("sqrt", feats=[1, 2], targets=[2])._input_data_transformation(x)
    np.testing.assert_array_equal(out, [[4.0, 3.0, 4.0], [4.0, 5.0, 6.0]])


def test_unknown_scheme_refuses_tables_and_passes_outputs_through():
    e = est("Log")
    assert e._output_data_transformation([1.0]) == [1.0]
    for table in (np.ones((2, 1)), pd.DataFrame({"a": [1.0, 2.0]}), [[1.0], [2.0]]):
        with pytest.raises(Exception) as info:
            e._input_data_transformation(table)
        assert info.value.args == (message("VELMARTSLIBS0042E"),)
    y = np.ones(3)
    assert e._output_data_transformation(y) is y


@pytest.mark.parametrize("table, chosen", [
    (np.array([[1.0, 0.0], [2.0, 3.0]]), None),       # a zero in a column that is not transformed counts
    (np.array([[1.0, np.nan], [2.0, 3.0]]), "log"),   # NaN never counts
    (np.array([[1.0, -2.0], [2.0, 3.0]]), None),
])
def test_auto_resolves_once_from_the_first_table(table, chosen):
    e = est("auto", feats=[0], targets=[0])
    e._input_data_transformation(table)
    assert e.data_transformation_scheme == chosen
    assert e.algorithm == "_auto"
    e._input_data_transformation(-np.ones((2, 2)))
    assert e.data_transformation_scheme == chosen


def test_auto_inverse_before_resolution_and_one_dimensional_input():
    e = est("auto")
    y = np.ones(2)
    assert e._output_data_transformation(y) is y
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        e._input_data_transformation(np.ones(3))


def test_mean_division_replaces_zero_mean_and_stores_means():
    x = np.array([[2.0, -1.0, 7.0], [4.0, 1.0, 7.0], [6.0, 0.0, 7.0]])
    e = est("mean_division", feats=[0, 1], targets=[0, 1])
    out = e._input_data_transformation(x)
    assert e.mean_clm_index == [0, 1]
    np.testing.assert_array_equal(e.mean_clm, [4.0, 1.0])
    np.testing.assert_array_equal(out[:, 1], [-1.0, 1.0, 0.0])
    np.testing.assert_array_equal(out[:, 2], [7.0, 7.0, 7.0])


@pytest.mark.parametrize("scheme, op", [("mean_division", np.multiply), ("mean_substraction", np.add)])
def test_mean_inverse_groups_values_by_target(scheme, op):
    e = est(scheme, feats=[0, 1], targets=[0, 1])
    e._input_data_transformation(np.array([[2.0, 10.0], [4.0, 30.0]]))
    m0, m1 = 3.0, 20.0
    out = e._output_data_transformation(np.array([[1.0, 2.0, 3.0, 4.0]]))
    np.testing.assert_allclose(out, [[op(1.0, m0), op(2.0, m1), op(3.0, m0), op(4.0, m1)]])
    with pytest.raises(ValueError):
        e._output_data_transformation(np.ones(3))


def test_mean_inverse_follows_target_order_and_ignores_exogenous_means():
    # Targets listed as [2, 0] with an exogenous feature column 1: each
    # predicted value is rescaled with the mean of its own target column.
    x = np.array([[1.0, 100.0, 10.0], [3.0, 300.0, 30.0]])
    e = est("mean_division", feats=[0, 1, 2], targets=[2, 0])
    e._input_data_transformation(x)
    out = e._output_data_transformation(np.array([[1.0, 1.0], [2.0, 2.0]]))
    np.testing.assert_allclose(out, [[20.0, 2.0], [40.0, 4.0]])
    one = est("mean_substraction", feats=[0, 1], targets=[1])
    one._input_data_transformation(np.array([[0.0, 5.0], [0.0, 7.0]]))
    np.testing.assert_allclose(one._output_data_transformation(np.zeros((2, 3))), np.full((2, 3), 6.0))


def test_mean_scheme_on_a_target_that_is_not_column_zero():
    x = np.array([[0.0, 2.0], [1.0, 4.0], [2.0, 6.0]])
    e = est("mean_substraction_log", feats=[1], targets=[1])
    out = e._input_data_transformation(x)
    np.testing.assert_array_equal(e.mean_clm, [4.0])
    np.testing.assert_array_equal(out[:, 0], x[:, 0])
    np.testing.assert_allclose(e._output_data_transformation(out[:, 1]), [2.0, 4.0, 6.0])


def level_series(n=300):
    """A seasonal series far from zero, where a wrong mean shows at once."""
    rng = np.random.default_rng(0)
    t = np.arange(n)
    return (100 + 10 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.1, n)).reshape(-1, 1)


MEAN_SCHEMES = ["mean_division", "mean_substraction", "mean_division_log", "mean_substraction_log"]


@pytest.mark.parametrize("scheme", MEAN_SCHEMES)
@pytest.mark.parametrize("settings", [{}, dict(multistep_prediction_strategy="recursive", multistep_prediction_win=3)])
def test_forecast_means_come_from_the_known_rows(scheme, settings):
    # The rows a forecast appends after the window are not data: the means
    # are those of the window, and the forecast matches the unscaled one.
    X = level_series()
    plain = flatten_estimator(lookback=12, **settings).fit(X[:250])
    est = flatten_estimator(lookback=12, data_transformation_scheme=scheme, **settings).fit(X[:250])
    np.testing.assert_allclose(est.predict(X[238:250]).astype(float), plain.predict(X[238:250]).astype(float),
                               rtol=5e-3)
    if not settings:
        np.testing.assert_allclose(est.mean_clm, X[238:250].mean(axis=0))
        # Inside given rows every row is data.
        est.predict(X[230:250], prediction_type="sliding")
        np.testing.assert_allclose(est.mean_clm, X[230:250].mean(axis=0))


def test_look_ahead_forecast_and_intervals_take_means_from_the_known_rows():
    X = np.column_stack([level_series(120)[:, 0], 50.0 + np.arange(120.0)])
    est = lm.ZorvikTimeSeriesEstimator(
        [("t", lm.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=4, look_ahead_fcol_index=[1])),
         ("m", LinearRegression())], [0], [0], look_ahead_fcolumns=[1], lookback_win=4, store_lookback_history=True,
        data_transformation_scheme="mean_division").fit(X)
    est.predict(supporting_features=np.array([500.0]))
    np.testing.assert_allclose(est.mean_clm, X[-4:, :1].mean(axis=0))
    ens = lm.FlattenAutoEnsembler([0], [0], 6, 1, data_transformation_scheme="mean_division", **FAST).fit(X[:, :1])
    bounds = ens.predict_proba(X[-6:, :1])
    np.testing.assert_allclose(ens.mean_clm, X[-6:, :1].mean(axis=0))
    assert bounds[0, 0, 0] <= ens.predict(X[-6:, :1])[0, 0] <= bounds[0, 0, 1]


@pytest.mark.parametrize("feats, targets", [([0], [1.0]), ([np.float64(0.0)], [0]), (["a"], ["a"])])
def test_column_indices_that_are_not_integers_fail_as_numpy_indexing(feats, targets):
    e = est("mean_division", feats=feats, targets=targets)
    with pytest.raises(IndexError, match=r"^only integers, slices .* are valid indices$"):
        e._input_data_transformation(np.ones((3, 2)))


def test_mean_inverse_before_any_forward_call():
    with pytest.raises(AttributeError):
        est("mean_division")._output_data_transformation(np.ones(2))


def test_out_of_domain_values_give_ieee_results_without_errors():
    x = np.array([[-4.0], [np.nan], [-1.0]])
    with np.errstate(invalid="ignore", divide="ignore"):
        sq = est("sqrt")._input_data_transformation(x)
        rec = est("reciprocal")._input_data_transformation(x)
    assert np.isnan(sq).all()
    assert np.isnan(rec[1, 0]) and rec[2, 0] == np.inf
    with np.errstate(over="ignore"):
        big = est("log")._output_data_transformation(np.array([800.0, -800.0]))
    np.testing.assert_array_equal(big, [np.inf, -np.inf])
    fisher = est("fisher")
    np.testing.assert_allclose(fisher._output_data_transformation(np.array([FISHER_MAX, 0.0])), [0.99999999, 0.0])


def test_empty_tables_are_transformed_without_error():
    out = est("log")._input_data_transformation(np.empty((0, 1)))
    assert out.shape == (0, 1)


def test_numpy_scalar_inverse_stays_a_scalar():
    out = est("sqrt")._output_data_transformation(np.float64(3.0))
    assert np.ndim(out) == 0 and out == 9.0


WIDE = np.concatenate([np.linspace(-40.0, 40.0, 200_001), np.logspace(-300, 300, 6001), -np.logspace(-300, 300, 6001),
                       [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 0.99999999, 1 - 1e-12, -1 + 1e-12]])


def reference(scheme, x, inverse):
    with np.errstate(all="ignore"):
        if scheme == "log":
            return np.sign(x) * np.expm1(np.abs(x)) if inverse else np.sign(x) * np.log1p(np.abs(x))
        if scheme == "fisher":
            return np.tanh(x) if inverse else np.arctanh(np.clip(x, -0.99999999, 0.99999999))
        if scheme == "sqrt":
            return np.square(x) if inverse else np.sqrt(x)
        if scheme == "reciprocal":
            return np.reciprocal(x) - 1.0 if inverse else np.reciprocal(x + 1.0)
        return np.square(x) / 4.0 - 0.375 if inverse else 2.0 * np.sqrt(x + 0.375)


def has_avx512f():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx512f" in f.read()
    except OSError:
        return False


# The schemes have AVX-512 blocks beside the portable ones; "portable" asks
# for the portable blocks whatever the processor has.
@pytest.fixture(params=["default", "portable"])
def kernel_path(request, monkeypatch):
    if request.param == "portable":
        monkeypatch.setenv("VELMAR_VALUE_KERNEL", "portable")
    else:
        monkeypatch.delenv("VELMAR_VALUE_KERNEL", raising=False)
    return request.param


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("scheme", ["log", "fisher", "sqrt", "reciprocal", "anscombe"])
def test_compiled_schemes_match_numpy_over_a_wide_range(scheme, inverse, kernel_path):
    e = est(scheme)
    with np.errstate(all="ignore"):
        out = (e._output_data_transformation(WIDE) if inverse
               else e._input_data_transformation(WIDE.reshape(-1, 1)).ravel())
    expected = reference(scheme, WIDE, inverse)
    np.testing.assert_allclose(out, expected, rtol=2e-15, atol=0, equal_nan=True)


@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction", "mean_division_log",
                                    "mean_substraction_log"])
def test_mean_schemes_of_wide_tables_match_numpy(scheme):
    # 7 columns and 1001 rows: blocks of rows that do not divide the table evenly.
    x = np.random.default_rng(5).uniform(-3.0, 9.0, size=(1001, 7))
    e = est(scheme, feats=range(7), targets=range(7))
    m = x.mean(axis=0)
    shifted = x / m if "division" in scheme else x - m
    expected = log_fn(shifted) if scheme.endswith("log") else shifted
    out = e._input_data_transformation(x)
    np.testing.assert_allclose(out, expected, rtol=2e-15, atol=1e-15)
    back = e._output_data_transformation(out)
    np.testing.assert_allclose(back, x, rtol=1e-13, atol=1e-13)
    # A flat run of predictions ending in a partial group of targets is refused.
    with pytest.raises(ValueError):
        e._output_data_transformation(out.ravel()[:-1])


@pytest.mark.parametrize("scheme, inverse", [("sqrt", False), ("log", True), ("fisher", True), ("fisher", False)])
def test_signed_zeros_and_specials_keep_their_sign(scheme, inverse, kernel_path):
    # 15 rows of two columns, 30 values: rows 0-7 fall in a step of two
    # vectors, rows 8-11 in a step of one and rows 12-14 in the masked tail.
    values = np.array([0.0, -0.0, np.inf, np.nan, 5e-324, 1e-310, 4.0, 0.25, -0.0, np.inf, 1e-300, 2.0, -0.0, np.nan,
                       0.0])
    x = np.column_stack([values, values])
    e = est(scheme, feats=[0, 1], targets=[0, 1])
    with np.errstate(all="ignore"):
        out = e._output_data_transformation(x) if inverse else e._input_data_transformation(x)
        ref = reference(scheme, x, inverse)
    np.testing.assert_allclose(out, ref, rtol=2e-15, atol=0, equal_nan=True)
    zeros = values == 0
    assert np.array_equal(np.signbit(out[zeros]), np.signbit(x[zeros]))


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="needs a long double wider than double")
def test_fisher_pair_stays_close_to_the_exact_values(kernel_path):
    # Units in the last place against long-double tanh and artanh, over every
    # branch of both directions: within 2 for the AVX-512 blocks, 2.5 for the
    # portable ones, which round a little further.
    bound = 2.0 if kernel_path == "default" and has_avx512f() else 2.5
    rng = np.random.default_rng(7)
    x = np.concatenate([rng.uniform(-1, 1, 300_000), rng.uniform(-0.4, 0.4, 100_000),
                        np.tanh(rng.uniform(-20, 20, 100_000))])
    y = np.concatenate([rng.uniform(-1.5, 1.5, 300_000), rng.uniform(-25, 25, 100_000),
                        10.0 ** rng.uniform(-300, 0, 100_000)])
    e = est("fisher")
    forward = e._input_data_transformation(x.reshape(-1, 1)).ravel()
    inverse = e._output_data_transformation(y)
    for got, exact in ((forward, np.arctanh(np.clip(x, -0.99999999, 0.99999999).astype(np.longdouble))),
                       (inverse, np.tanh(y.astype(np.longdouble)))):
        ulps = np.abs(got.astype(np.longdouble) - exact) / np.spacing(np.abs(exact).astype(np.float64))
        assert ulps.max() <= bound
