"""Forecaster: prediction input, prediction types, look-ahead values and intervals."""
import numpy as np
import pytest
from forecaster_helpers import ConstantModel, Recorder, linear_table, windowed
from sklearn.base import BaseEstimator, RegressorMixin

from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing.transformer import Reciprocal
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten, TargetTransformer
from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster

TOO_FEW = "lookback window cannot be greater than the data-set size."


def recorded(lookback=3, pred_win=2, store=False, look_ahead=(), final=None, n_targets=1):
    rec = Recorder()
    f = Forecaster([("rec", rec), ("model", final or ConstantModel(width=pred_win * n_targets))],
                   feature_columns=[0, 1, 2, 3], target_columns=list(range(n_targets)), lookback_win=lookback,
                   pred_win=pred_win, store_lookback_history=store, look_ahead_columns=list(look_ahead))
    return f, rec


def table(rows=10, offset=0.0):
    return np.arange(rows * 4, dtype=float).reshape(rows, 4) + offset


HISTORY = table(10)
NEW = table(2, offset=1000.0)


def fitted(**kw):
    f, rec = recorded(**kw)
    f.fit(HISTORY)
    return f, rec


def rows_fed(f, X, prediction_type):
    return f._get_predict_X(X, prediction_type).astype(float)


@pytest.mark.parametrize(
    "store, X, prediction_type, expected",
    [
        (False, HISTORY, "forecast", np.vstack([HISTORY[7:], np.zeros((2, 4))])),
        (True, None, "forecast", np.vstack([HISTORY[7:], np.zeros((2, 4))])),
        (True, NEW, "forecast", np.vstack([HISTORY[9:], NEW, np.zeros((2, 4))])),
        (True, NEW, "rolling", np.vstack([HISTORY[7:], NEW, np.zeros((2, 4))])),
        (True, NEW, "training", NEW),
        (True, NEW, "sliding", np.vstack([HISTORY[7:], NEW])),
        (True, NEW, "Forecast", np.vstack([HISTORY[7:], NEW])),
        (False, NEW, "rolling", np.vstack([NEW, np.zeros((2, 4))])),
    ],
)
def test_prediction_input_by_type(store, X, prediction_type, expected):
    f, rec = fitted(store=store)
    np.testing.assert_array_equal(rows_fed(f, X, prediction_type), expected)


def test_forecast_needs_enough_rows():
    f, _ = fitted()
    with pytest.raises(Exception, match=TOO_FEW):
        f._get_predict_X(NEW)
    with pytest.raises(Exception, match=TOO_FEW):
        f.predict(NEW)
    g, _ = fitted(store=False)
    assert f._get_predict_X(HISTORY[:3]).shape == (5, 4)


@pytest.mark.parametrize("window, pred_win, rows", [(0, 2, 2), ([2, 5, 1], 1, 6), (3, 0, 3)])
def test_forecast_cut_follows_the_reduced_window(window, pred_win, rows):
    f, _ = fitted(lookback=window, pred_win=pred_win)
    assert f._get_predict_X(HISTORY).shape == (rows, 4)


def test_rolling_with_no_future_steps_keeps_x():
    f, _ = fitted(pred_win=0)
    np.testing.assert_array_equal(rows_fed(f, NEW, "rolling"), NEW)


def test_predict_lays_forecasts_out_as_target_rows():
    final = ConstantModel(width=6)
    f = Forecaster([("window", Flatten()), ("model", final)], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=3)
    f.fit(HISTORY)
    out = f.predict(HISTORY)
    # One window of the last 3 rows: 6 values, laid out as 3 steps of 2 targets.
    assert out.shape == (3, 2) and np.all(out == HISTORY[7:, :2].sum())
    train = f.predict(HISTORY, prediction_type="training")
    assert train.shape == (10 - 3 - 3 + 1, 6)


def test_predict_uses_future_look_ahead_values():
    f, rec = fitted(pred_win=2, look_ahead=[3], store=True)
    known = HISTORY.copy().astype(object)
    known[-1, 1] = np.nan
    f.predict(known, supporting_features=np.array([[5.0], [6.0]]))
    fed = rec.seen_.astype(float)
    assert fed.shape == (5, 4)
    np.testing.assert_array_equal(fed[-2:], [[0, 0, 0, 5.0], [0, 0, 0, 6.0]])
    assert fed[2, 1] == 0.0  # the missing known value became 0.0
    f.predict(None)
    np.testing.assert_array_equal(rec.seen_.astype(float)[-2:, 3], [HISTORY[7:, 3].mean()] * 2)


@pytest.mark.parametrize(
    "values, pred_win, n_ahead, expected",
    [
        (np.matrix([[5.0], [6.0]]), 2, 1, [[5.0], [6.0]]),
        (np.matrix([[5.0, 6.0]]), 2, 1, [[5.0], [6.0]]),
        (np.matrix([[5.0]]), 1, 1, [[5.0]]),
        (np.matrix([[5.0, 6.0]]), 1, 2, [[5.0, 6.0]]),
    ],
    ids=["column", "row as column", "one by one", "one row of two columns"],
)
def test_matrix_future_values(values, pred_win, n_ahead, expected):
    f, rec = fitted(pred_win=pred_win, look_ahead=[2, 3][:n_ahead])
    f.predict(HISTORY, supporting_features=values)
    fed = rec.seen_.astype(float)
    np.testing.assert_array_equal(fed[-pred_win:, [2, 3][:n_ahead]], expected)


def test_wrong_future_values_are_refused():
    f, _ = fitted(pred_win=2, look_ahead=[3])
    with pytest.raises(AssertionError, match="number of rows in exogenous cols should match with pred win."):
        f.predict(HISTORY, supporting_features=np.arange(3.0))
    with pytest.raises(AttributeError):
        f.predict(HISTORY, supporting_features=[[1.0], [2.0]])
    with pytest.raises(AttributeError, match="look_ahead_mean"):
        f.predict(HISTORY)  # no history stored, no future values


def test_rolling_ignores_future_values():
    f, rec = fitted(pred_win=2, look_ahead=[3])
    f.predict(NEW, supporting_features=np.array([9.0, 9.0]), prediction_type="rolling")
    np.testing.assert_array_equal(rec.seen_.astype(float)[-2:], np.zeros((2, 4)))


def test_negative_window_never_cuts_a_future_row():
    f, rec = fitted(lookback=[], pred_win=2, look_ahead=[3])
    f.predict(HISTORY, supporting_features=np.array([7.0, 8.0]))
    np.testing.assert_array_equal(rec.seen_.astype(float), [[0, 0, 0, 7.0], [0, 0, 0, 8.0]])


class TwoItems(SplitConformalRegressor):
    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def predict(self, X, alpha=0.05):
        self.alpha_ = alpha
        point = np.full((len(X), 2), 1.0)
        return point, np.stack([point - 1, point + 1], axis=1)


class ThreeItems(TwoItems):
    def predict(self, X, alpha=0.05):
        return super().predict(X, alpha) + (None,)


def test_interval_regressor_makes_the_point_prediction():
    f, _ = recorded(pred_win=2, n_targets=1, final=ConstantModel(width=2))
    f.pred_interval_regressor = TwoItems(ConstantModel(width=2))
    f.fit(HISTORY)
    np.testing.assert_array_equal(f.predict(HISTORY, prediction_type="training"), np.ones((10, 2)))
    assert f.pred_interval_regressor.alpha_ == 0.05
    f.pred_interval_regressor.__class__ = ThreeItems
    with pytest.raises(ValueError):
        f.predict(HISTORY)


class Doubler(TargetTransformer):
    def inverse_transform(self, y):
        return np.asarray(y) * 2


class Declares(ConstantModel):
    def __init__(self, width=1, output_type="flatten"):
        super().__init__(width)
        self.output_type = output_type


@pytest.mark.parametrize("output_type", ["flatten", "structured", "other"])
def test_predictions_of_an_output_type_estimator_are_inverted_too(output_type):
    f = Forecaster([("double", Doubler()), ("model", Declares(width=1, output_type=output_type))],
                   feature_columns=[0], target_columns=[0], lookback_win=1, pred_win=1)
    f.fit(HISTORY)
    np.testing.assert_array_equal(f.predict(HISTORY[:1]), [[2 * HISTORY[0].sum()], [0.0]])
    f.pred_interval_regressor = TwoItems(Declares(width=1))
    f.fit(HISTORY)
    # TwoItems predicts 1 +- 1 for two outputs per row; the doubling (and its
    # one-target layout) applies to the bounds as to the predictions.
    np.testing.assert_array_equal(f.predict_interval(HISTORY[:1], prediction_type="training"), [[0, 2, 4]] * 2)


def test_state_space_prediction_passes_the_type_on():
    X = linear_table()
    f = Forecaster([("model", StateSpaceEstimator())], feature_columns=[0, 1], target_columns=[0, 1], pred_win=2)
    f.fit(X[:100])
    np.testing.assert_allclose(f.predict(X[100:103]), X[103:105])
    assert f.predict(X[100:110], prediction_type="sliding").shape == (9, 4)
    assert f._get_predict_X(X[:2]).shape == (2, 2)


def test_predict_interval_stacks_lower_prediction_upper():
    f = windowed(lookback=3, pred_win=2, targets=[0, 1], pred_interval_regressor=SplitConformalRegressor(),
                 store_lookback_history=True)
    X = linear_table() + np.random.default_rng(0).normal(scale=0.5, size=(120, 2))
    f.fit(X)
    out = f.predict_interval(None)
    assert out.shape == (2, 6)
    lower, pred, upper = out[:, :2], out[:, 2:4], out[:, 4:]
    np.testing.assert_allclose(pred, f.predict(None))
    assert np.all(lower < pred) and np.all(pred < upper)
    assert f.predict_interval(X[:10], prediction_type="sliding").shape == (9, 12)
    assert f.predict_interval(X[:10], prediction_type="rolling").shape == (11, 12)


@pytest.mark.parametrize("kind", ["nope", "Forecast", None])
@pytest.mark.parametrize("call", ["predict", "predict_interval"])
def test_an_unknown_prediction_type_that_gives_no_rows_is_named(kind, call):
    f = windowed(lookback=3, pred_win=1, targets=[0], pred_interval_regressor=SplitConformalRegressor(),
                 store_lookback_history=True)
    X = linear_table() + np.random.default_rng(0).normal(scale=0.5, size=(120, 2))
    f.fit(X[:100])
    # Read as "sliding": the stored history alone makes no window.
    with pytest.raises(ValueError, match=f"prediction_type {kind!r} is none of .* no rows"):
        getattr(f, call)(None, prediction_type=kind)
    # With rows it is "sliding".
    np.testing.assert_array_equal(getattr(f, call)(X[100:110], prediction_type=kind),
                                  getattr(f, call)(X[100:110], prediction_type="sliding"))


def test_predict_interval_uses_future_look_ahead_values():
    f, rec = fitted(pred_win=2, look_ahead=[3], store=True)
    f.pred_interval_regressor = TwoItems(ConstantModel(width=2))
    f.fit(HISTORY)
    f.predict_interval(HISTORY, supporting_features=np.array([5.0, 6.0]))
    np.testing.assert_array_equal(rec.seen_.astype(float)[-2:, 3], [5.0, 6.0])
    f.predict_interval(None)
    np.testing.assert_array_equal(rec.seen_.astype(float)[-2:, 3], [HISTORY[7:, 3].mean()] * 2)


def test_bounds_stay_ordered_through_a_decreasing_transformation():
    rng = np.random.default_rng(2)
    X = np.column_stack([5 + np.sin(np.arange(400) / 5) + 0.1 * rng.normal(size=400)])
    f = Forecaster([("recip", Reciprocal()), ("window", Flatten()),
                    ("model", __import__("sklearn.linear_model").linear_model.LinearRegression())],
                   feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=1,
                   pred_interval_regressor=SplitConformalRegressor(), store_lookback_history=True)
    f.fit(X)
    out = f.predict_interval(X[:50], prediction_type="sliding")
    assert np.all(out[:, 0] <= out[:, 1]) and np.all(out[:, 1] <= out[:, 2])


def test_predict_interval_needs_an_interval_regressor():
    f, _ = fitted()
    with pytest.raises(ValueError, match="needs an interval regressor"):
        f.predict_interval(HISTORY)
