"""Forecasts of the lookback estimator's compiled forecast path: the same
values as the stored results and as the step-by-step route through the
estimator's own methods, whatever the rows given and the horizon."""
import ctypes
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


def _plant(rows, r, value):
    """Writes value at row r of the array that owns rows' values, leaving its
    flag as it was."""
    owner = rows
    while owner.base is not None:
        owner = owner.base
    flag = owner.flags.writeable
    owner.flags.writeable = True
    owner[r, 0] = value
    owner.flags.writeable = flag


def _plant_behind(X, r, value):
    """Writes value at row r, column 0 of X's memory behind numpy's back: the
    chain's rows can be changed by no Python route, so only this shows which
    rows a step reads."""
    ctypes.memmove(X.ctypes.data + r * X.strides[0], np.array([value], dtype=X.dtype).ctypes.data, X.itemsize)


class PlantingEstimator(ZorvikTimeSeriesEstimator):
    """The estimator, keeping the typed route, that records the rows it is
    handed at each step and, at one step, writes NaN into some rows of them
    before forecasting."""

    def predict(self, X=None, **kwargs):
        self.seen.append(X)
        if len(self.seen) == self.plant_at:
            for r in self.plant_rows(len(X)):
                _plant_behind(X, r, np.nan)
        return super().predict(X, **kwargs)


def planting_chain(plant_at=0, plant_rows=lambda n: ()):
    data = fc.table()[:, :1]
    est = fc.estimator(None, "target")
    est.__class__ = PlantingEstimator
    est.seen, est.plant_at, est.plant_rows = [], plant_at, plant_rows
    chain = StageChain([("model", est)], feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    return chain, est, data


def test_a_long_chain_forecast_step_reads_only_its_new_rows_and_copies_none():
    chain, est, data = planting_chain()
    big = np.tile(data, (4000, 1))  # a million rows
    chain.predict(big, forecast_window=6)
    # From the second step on, every step is handed a longer read-only view
    # of one buffer: the rows are copied once, not at every step.
    steps = est.seen[1:]
    owners = {id(_owner(X)) for X in steps}
    starts = {X.__array_interface__["data"][0] for X in steps}
    assert len(owners) == 1 and len(starts) == 1
    assert [len(X) for X in steps] == list(range(len(big) + 1, len(big) + 6))
    assert not any(X.flags.writeable for X in steps)

    # NaN written at a later step into rows of that buffer read before (and
    # out of the lookback window) is not read again: a step does not scan
    # the million rows ...
    chain, est, _ = planting_chain(plant_at=4, plant_rows=lambda n: (0, n // 2, n - 1000))
    chain.predict(big, forecast_window=6)
    # ... while the row new to the step is read.
    chain, est, _ = planting_chain(plant_at=4, plant_rows=lambda n: (n - 1,))
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        chain.predict(big, forecast_window=6)


def _owner(X):
    while isinstance(X.base, np.ndarray):
        X = X.base
    return X


def test_no_array_given_by_a_caller_is_trusted_to_keep_rows_read_before():
    # The same million rows in a caller's read-only array are read whole at
    # every step: a NaN planted in an old row is found.
    est, data = fitted_target_estimator()
    big = np.tile(data, (4000, 1))
    big.flags.writeable = False
    est.predict(big[:-1])
    _plant(big, 0, np.nan)
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(big)
    # Nor is a read-only array of a class of the caller's own.
    class Rows(np.ndarray):
        pass

    rows = np.tile(data, (10, 1)).view(Rows).copy()
    rows.flags.writeable = False
    est.predict(rows.view(np.ndarray)[:-1])
    _plant(rows, 0, np.nan)
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(rows.view(np.ndarray))


def _write_nan_through_bases(X, r):
    """Writes NaN into row r of X through the first array among X and the
    arrays its bases lead to whose write flag can be set; whether one could."""
    a = X
    while isinstance(a, np.ndarray):
        try:
            a.flags.writeable = True
        except ValueError:
            a = a.base
            continue
        a[r] = np.nan
        a.flags.writeable = False
        return True
    return False


class PlantingThroughViews(ZorvikTimeSeriesEstimator):
    """The estimator that, at its third step in a chain, writes NaN into a row
    of its lookback window that the second step checked, through whatever
    the rows handed to it lead to."""

    def predict(self, X=None, **kwargs):
        self.steps_seen += 1
        if self.steps_seen == 3:
            self.planted = _write_nan_through_bases(X, len(X) - 3)
        return super().predict(X, **kwargs)


class PlantingThroughViewsStepByStep(PlantingThroughViews):
    def _predict(self, X, num_predictions=-1):
        return super()._predict(X, num_predictions)


@pytest.mark.parametrize("role", ["target", "look_ahead"])
@pytest.mark.parametrize("route", [PlantingThroughViews, PlantingThroughViewsStepByStep], ids=["typed", "general"])
def test_a_nan_written_into_a_chain_steps_rows_after_a_check_is_never_forecast(route, role):
    data = fc.table()
    if role == "target":
        data = data[:, :1]
    est = fc.estimator(None, role)
    est.__class__ = route
    est.steps_seen, est.planted = 0, None
    chain = StageChain([("model", est)], feature_columns=list(range(data.shape[1])), target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    supporting = data[fc.TRAIN + 40:fc.TRAIN + 45, 1:] if role == "look_ahead" else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = chain.predict(data[fc.TRAIN:fc.TRAIN + 20], forecast_window=5, supporting_features=supporting)
        except Exception as error:
            # Written: the NaN is found as any NaN in the rows is.
            assert est.planted and "VELMARTSLIBS0067E" in str(error)
        else:
            # Or no route to the rows lets anyone write them.
            assert est.planted is False, "a NaN written into checked rows was forecast"
            assert np.isfinite(out.astype(float)).all()


@pytest.mark.parametrize("role", ["target", "look_ahead"])
@pytest.mark.parametrize("route", [ZorvikTimeSeriesEstimator, StepByStep], ids=["typed", "general"])
def test_a_read_only_array_is_not_trusted_for_what_its_class_carries(route, role):
    class Rows(np.ndarray):
        _velmar_chain_rows = True

    data = fc.table()
    if role == "target":
        data = data[:, :1]
    est = fc.estimator(None, role)
    est.__class__ = route
    est.fit(data[:fc.TRAIN])
    supporting = data[200:201, 1:] if role == "look_ahead" else None
    owner = data[fc.TRAIN:].view(Rows).copy()
    owner.flags.writeable = False
    rows = owner.view(np.ndarray)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.predict(rows, supporting_features=supporting)
        owner.flags.writeable = True
        owner[-2] = np.nan
        owner.flags.writeable = False
        with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
            est.predict(rows, supporting_features=supporting)


def _read_only_with_writeable_view(rows):
    owner = rows.copy()
    view = owner[:]
    owner.flags.writeable = False
    return owner, view


def _read_only_made_writeable_again(rows):
    owner = rows.copy()
    owner.flags.writeable = False
    return owner, None


@pytest.mark.parametrize("role", ["target", "look_ahead"])
@pytest.mark.parametrize("make", [_read_only_with_writeable_view, _read_only_made_writeable_again],
                         ids=["writeable view kept", "flag set back and forth"])
def test_a_nan_written_into_a_read_only_array_checked_before_is_refused(role, make):
    data = fc.table()
    if role == "target":
        data = data[:, :1]
    est = fc.estimator(None, role).fit(data[:fc.TRAIN])
    supporting = data[200:201, 1:] if role == "look_ahead" else None
    owner, view = make(data[fc.TRAIN:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est.predict(owner, supporting_features=supporting)
        if view is not None:
            view[0, 0] = np.nan
        else:
            owner.flags.writeable = True
            owner[0, 0] = np.nan
            owner.flags.writeable = False
        with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
            est.predict(owner, supporting_features=supporting)


def _misaligned(rows):
    """A float64 copy of rows whose values start one byte past an aligned address."""
    raw = bytearray(rows.size * 8 + 1)
    out = np.frombuffer(raw, dtype=np.float64, count=rows.size, offset=1).reshape(rows.shape)
    out[...] = rows
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("read_only", [False, True])
def test_misaligned_rows_are_read_as_aligned_ones(read_only):
    est, data = fitted_target_estimator()
    rows = data[fc.TRAIN:]
    odd = _misaligned(rows)
    odd.flags.writeable = not read_only
    np.testing.assert_array_equal(est.predict(odd).astype(float), est.predict(rows.copy()).astype(float))
    with_nan = _misaligned(rows)
    with_nan[-1, 0] = np.nan
    with_nan.flags.writeable = not read_only
    with pytest.raises(Exception, match="VELMARTSLIBS0067E"):
        est.predict(with_nan)


def test_infinities_of_a_misaligned_prediction_become_nan():
    data, (typed, general) = both_routes(None, "target")

    class Misaligned:
        def predict(self, X):
            return _misaligned(np.array([[np.inf]]))

    typed.estimator, general.estimator = Misaligned(), Misaligned()
    a, b = typed.predict(None), general.predict(None)
    assert np.isnan(a.astype(float)[-1, 0])
    np.testing.assert_array_equal(a.astype(float), b.astype(float))


def test_long_chain_forecasts_are_the_same_with_metadata_routing():
    import sklearn

    data = fc.table()[:, :1]
    chain = StageChain([("model", fc.estimator(None, "target"))], feature_columns=[0], target_columns=[0])
    chain.fit(data[:fc.TRAIN])
    plain = chain.predict(data[fc.TRAIN:], forecast_window=5)
    with sklearn.config_context(enable_metadata_routing=True):
        routed = chain.predict(data[fc.TRAIN:], forecast_window=5)
    np.testing.assert_array_equal(routed.astype(float), plain.astype(float))
