"""Float tables reach the package's window steps as they are, with the same
predictions, intervals and scores as through the object conversion; other
steps keep receiving the converted object array."""
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from forecaster_helpers import Recorder
from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster


def table(n=300):
    rng = np.random.default_rng(3)
    t = np.arange(n)
    return np.column_stack([np.sin(t / 7) + 0.1 * rng.standard_normal(n), np.cos(t / 11),
                            rng.standard_normal(n)])


def pipeline(**kw):
    return Forecaster([("window", Flatten()), ("model", LinearRegression())], feature_columns=[0, 1, 2],
                      target_columns=[0, 1], lookback_win=8, pred_win=2, **kw)


class AsObjects(np.ndarray):
    """A float table that is not a plain numpy array: it takes the conversion."""


@pytest.mark.parametrize("kind", ["forecast", "rolling", "training", "sliding"])
@pytest.mark.parametrize("store", [False, True])
def test_float_rows_predict_as_the_converted_rows_do(kind, store):
    X = table()
    fitted = pipeline(store_lookback_history=store).fit(X[:250])
    rows = X[250:]
    converted = rows.view(AsObjects)
    np.testing.assert_array_equal(fitted.predict(rows, prediction_type=kind),
                                  fitted.predict(converted, prediction_type=kind))


def test_float_rows_give_the_intervals_and_score_of_the_converted_rows():
    X = table()
    plain = pipeline().fit(X[:250])
    interval = pipeline(pred_interval_regressor=SplitConformalRegressor()).fit(X[:250])
    rows = X[250:]
    for kind in ("forecast", "sliding"):
        np.testing.assert_array_equal(interval.predict_interval(rows, prediction_type=kind),
                                      interval.predict_interval(rows.view(AsObjects), prediction_type=kind))
    assert plain.score(rows) == plain.score(rows.view(AsObjects))


def test_other_steps_still_receive_the_object_array():
    X = table()
    recorder = Recorder()
    fitted = Forecaster([("record", recorder), ("window", Flatten()), ("model", LinearRegression())],
                        feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_win=8, pred_win=2).fit(X[:250])
    fitted.predict(X[250:], prediction_type="sliding")
    assert recorder.seen_.dtype == object


@pytest.mark.parametrize("rows", [None, slice(250, 253), slice(250, 300)], ids=["history only", "few", "many"])
def test_forecast_from_history_and_float_rows_is_the_general_forecast(rows):
    X = table()
    fitted = pipeline(store_lookback_history=True).fit(X[:250])
    given = None if rows is None else X[rows]
    general = Forecaster([("window", Flatten()), ("model", fitted.steps[-1][1])], feature_columns=[0, 1, 2],
                         target_columns=[0, 1], lookback_win=8, pred_win=2, store_lookback_history=True)
    general.steps[0] = fitted.steps[0]
    general.lookback_data_X = fitted.lookback_data_X
    expected = general.predict(None if given is None else given.view(AsObjects))
    np.testing.assert_array_equal(fitted.predict(given), expected)
    assert fitted.predict(given).shape == (2, 2)


def _misaligned(rows):
    raw = bytearray(rows.size * 8 + 1)
    out = np.frombuffer(raw, dtype=np.float64, count=rows.size, offset=1).reshape(rows.shape)
    out[...] = rows
    return out


@pytest.mark.parametrize("layout", [np.asfortranarray, lambda a: a[::-1][::-1], lambda a: np.repeat(a, 2, 0)[::2],
                                    lambda a: np.repeat(a, 2, 1)[:, ::2], _misaligned],
                         ids=["fortran", "reversed twice", "every other row", "every other column", "misaligned"])
@pytest.mark.parametrize("store", [False, True])
def test_forecast_rows_of_any_layout_are_those_of_contiguous_rows(layout, store):
    X = table()
    fitted = pipeline(store_lookback_history=store).fit(X[:250])
    rows = np.ascontiguousarray(X[250:290])
    expected = fitted.predict(rows)
    odd = layout(rows)
    np.testing.assert_array_equal(odd, rows)
    np.testing.assert_array_equal(fitted.predict(odd), expected)
    if store:
        # A stored history of another layout, and the history alone.
        history = np.ascontiguousarray(fitted.lookback_data_X)
        alone = fitted.predict(None)
        fitted.lookback_data_X = layout(history)
        np.testing.assert_array_equal(fitted.predict(None), alone)
        np.testing.assert_array_equal(fitted.predict(odd), expected)
