"""Forecasts of the lookback estimator's compiled forecast path: the same
values as the stored results and as the step-by-step route through the
estimator's own methods, whatever the rows given and the horizon."""
import warnings

import numpy as np
import pytest

import forecast_cases as fc
from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import ZorvikTimeSeriesEstimator


@pytest.fixture(scope="module")
def stored():
    with np.load(fc.STORED) as data:
        return {name: data[name] for name in data.files}


@pytest.fixture(scope="module")
def computed():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {name: run() for name, run in fc.all_cases()}


def test_forecasts_match_the_stored_ones(stored, computed):
    assert sorted(computed) == sorted(stored)
    for name, expected in stored.items():
        np.testing.assert_allclose(computed[name], expected, rtol=1e-12, atol=0, err_msg=name)


class StepByStep(ZorvikTimeSeriesEstimator):
    """The estimator forecasting through its own methods one by one (a
    subclass that replaces a prediction step takes that route)."""

    def _predict(self, X, num_predictions=-1):
        return super()._predict(X, num_predictions)


def both_routes(scheme, role, **settings):
    data = fc.table()
    if role == "target":
        data = data[:, :1]
    routes = []
    for cls in (ZorvikTimeSeriesEstimator, StepByStep):
        est = fc.estimator(scheme, role)
        est.__class__ = cls
        est.set_params(**settings)
        routes.append(est.fit(data[:fc.TRAIN]))
    return data, routes


@pytest.mark.parametrize("scheme", fc.SCHEMES)
@pytest.mark.parametrize("role", fc.ROLES)
def test_typed_forecast_is_the_step_by_step_forecast(scheme, role):
    data, (typed, general) = both_routes(scheme, role)
    supporting = data[200:201, 1:] if role == "look_ahead" else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for rows in (None, data[fc.TRAIN:fc.TRAIN + 30], data[fc.TRAIN:fc.TRAIN + 1], data[:fc.TRAIN]):
            a = typed.predict(rows, supporting_features=supporting)
            b = general.predict(rows, supporting_features=supporting)
            # Same layout, element types and values, NaN included.
            assert a.dtype == b.dtype == object and a.shape == b.shape
            assert [type(v) for v in a.ravel()] == [type(v) for v in b.ravel()]
            np.testing.assert_array_equal(a.astype(float), b.astype(float))
            if scheme is not None and scheme.startswith("mean"):
                np.testing.assert_array_equal(typed.mean_clm, general.mean_clm)
                assert typed.mean_clm_index == general.mean_clm_index


@pytest.mark.parametrize("settings", [dict(multistep_prediction_strategy="recursive", multistep_prediction_win=4),
                                      dict(data_transformation_scheme="mean_division",
                                           multistep_prediction_strategy="recursive", multistep_prediction_win=3)])
def test_multi_step_forecasts_from_assembled_rows_are_the_step_by_step_ones(settings):
    data, (typed, general) = both_routes(None, "target", **settings)
    for rows in (None, data[fc.TRAIN:fc.TRAIN + 20]):
        np.testing.assert_array_equal(np.asarray(typed.predict(rows), dtype=float),
                                      np.asarray(general.predict(rows), dtype=float))


def test_predictions_of_other_types_and_infinities_come_back_as_the_step_by_step_route_gives_them():
    data, (typed, general) = both_routes(None, "target")

    class Fixed:
        def __init__(self, out):
            self.out = out

        def predict(self, X):
            return self.out.copy()

    for out in (np.array([np.inf]), np.array([-np.inf], dtype=np.float32), np.array([3]), np.array([[2.5]])):
        typed.estimator, general.estimator = Fixed(out), Fixed(out)
        a, b = typed.predict(None), general.predict(None)
        assert a.dtype == b.dtype and a.shape == b.shape
        assert [type(v) for v in a.ravel()] == [type(v) for v in b.ravel()]
        np.testing.assert_array_equal(a.astype(float), b.astype(float))


def fitted_target_estimator():
    data = fc.table()[:, :1]
    return fc.estimator(None, "target").fit(data[:fc.TRAIN]), data


def test_a_nan_written_into_rows_checked_before_is_found():
    est, data = fitted_target_estimator()
    rows = data[fc.TRAIN:].copy()
    est.predict(rows)
    rows[3, 0] = np.nan
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(rows)


def test_read_only_rows_are_checked_again_only_where_new():
    est, data = fitted_target_estimator()
    owner = data[fc.TRAIN:].copy()
    owner[-1, 0] = np.nan
    owner.flags.writeable = False
    # The first rows are free of NaN; a longer view reaches the NaN.
    est.predict(owner[:40])
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(owner)
    # Another read-only table at another place is checked whole.
    other = owner.copy()
    other[-1, 0] = 1.0
    other[0, 0] = np.nan
    other.flags.writeable = False
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(other)
    # A read-only view of a writeable table is checked every time.
    base = data[fc.TRAIN:].copy()
    view = base[:]
    view.flags.writeable = False
    est.predict(view)
    base[0, 0] = np.nan
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(view)


@pytest.mark.parametrize("given", [True, False], ids=["rows given", "history only"])
def test_long_chain_forecasts_leave_the_rows_and_give_a_writeable_result(given):
    data = fc.table()[:, :1]
    chain = StageChain([("model", fc.estimator(None, "target"))], feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    rows = data[fc.TRAIN:].copy() if given else None
    before = None if rows is None else rows.copy()
    out = chain.predict(rows, forecast_window=9)
    assert out.shape == (9, 1) and out.flags.writeable
    out[0, 0] = 0.0
    if given:
        np.testing.assert_array_equal(rows, before)
        assert rows.flags.writeable


def test_a_chain_of_several_steps_runs_its_transformers_in_long_loops():
    from sklearn.preprocessing import FunctionTransformer

    data = fc.table()[:, :1]
    seen = []

    def record(X):
        seen.append(len(X))
        return X

    chain = StageChain([("record", FunctionTransformer(record)), ("model", fc.estimator(None, "target"))],
                       feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    seen.clear()
    chain.predict(data[fc.TRAIN:fc.TRAIN + 10], forecast_window=4)
    assert seen == [10, 11, 12, 13]


def test_a_forecast_step_does_not_grow_with_the_rows_given():
    import time

    est, data = fitted_target_estimator()
    big = np.tile(data, (4000, 1)).copy()  # a million rows
    big.flags.writeable = False
    small = big[-50:].copy()
    small.flags.writeable = False

    def best(rows):
        est.predict(rows)  # the first call checks every row
        times = []
        for _ in range(7):
            start = time.perf_counter()
            est.predict(rows)
            times.append(time.perf_counter() - start)
        return min(times)

    # Reading every row costs milliseconds here, a forecast step tens of microseconds.
    assert best(big) < 4 * best(small)


def test_a_long_chain_forecast_step_does_not_grow_with_the_rows_given():
    data = fc.table()[:, :1]
    chain = StageChain([("model", fc.estimator(None, "target"))], feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    big = np.tile(data, (4000, 1))  # a million rows
    small = big[-50:].copy()

    def best(rows):
        return min(_timed(lambda: chain.predict(rows, forecast_window=400)) for _ in range(3))

    # Only the first two steps read every row (checking and copying them).
    assert best(big) < 3 * best(small)


def _timed(fn):
    import time

    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def test_long_chain_forecasts_are_the_same_with_metadata_routing():
    import sklearn

    data = fc.table()[:, :1]
    chain = StageChain([("model", fc.estimator(None, "target"))], feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    plain = chain.predict(data[fc.TRAIN:], forecast_window=5)
    with sklearn.config_context(enable_metadata_routing=True):
        routed = chain.predict(data[fc.TRAIN:], forecast_window=5)
    np.testing.assert_array_equal(routed.astype(float), plain.astype(float))
