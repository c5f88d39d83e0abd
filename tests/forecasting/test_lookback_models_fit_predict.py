"""Fitting, the transformation chain, scoring, the windowed prediction core,
lookback history and the prediction entry of the lookback forecasting
estimator."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression, Ridge

from lookback_helpers import PairTransformer, Recorder, WithFitTransform, flatten_estimator, message, seasonal
from velmar_ts_libs.zorvik.estimators.time_series.models import lookback_models as lm
from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer
from velmar_ts_libs.zorvik.transformers.preprocessing import ts_transformer as tt

Z = lm.ZorvikTimeSeriesEstimator


def raises_message(message_id, *values):
    return pytest.raises(Exception, match="^" + __import__("re").escape(message(message_id, *values)) + "$")


# ------------------------------------------------------------------ fitting --

@pytest.mark.parametrize("transformers, y, expected_y_shape", [
    ([WithFitTransform(form="pair")], None, (6, 1)),          # targets from the chain
    ([PairTransformer(form="pair")], None, (6, 1)),           # fit then transform
    ([PairTransformer(form="triple")], None, (6, 1)),         # extra items ignored
    ([PairTransformer(form="array")], "seed", None),          # y passes through
    ([PairTransformer(form="pair"), PairTransformer(form="array")], None, (6, 1)),
])
def test_chain_takes_pairs_and_arrays(transformers, y, expected_y_shape):
    final = Recorder()
    est = Z([(f"t{i}", t) for i, t in enumerate(transformers)] + [("m", final)], [0], [0])
    X = np.arange(6.0).reshape(-1, 1)
    assert est.fit(X, y) is est
    Xt, yt = final.fit_args_
    np.testing.assert_array_equal(Xt, X + len(transformers))
    if expected_y_shape is None:
        assert yt == y
    else:
        assert yt.shape == expected_y_shape
    if isinstance(transformers[0], WithFitTransform):
        assert transformers[0].used_fit_transform_


@pytest.mark.parametrize("rows, test_size", [(10, 3), (9, 2), (3, 0)])
def test_default_split_sized_from_the_windows(rows, test_size):
    est = Z([("t", PairTransformer()), ("m", Recorder())], [0], [0])
    est.fit(np.ones((rows, 1)))
    assert est.cv.n_test_size == test_size
    est.fit(np.ones((40, 1)))
    assert est.cv.n_test_size == test_size
    kept = Z([("t", PairTransformer()), ("m", Recorder())], [0], [0]).set_cross_validation(5)
    assert kept.fit(np.ones((10, 1))).cv == 5


class DeepLike(BaseEstimator):
    def __init__(self, input_dimension=(5,)):
        self.input_dimension = input_dimension

    def fit(self, X, y):
        self.fitted_with_ = self.input_dimension
        return self

    def predict(self, X):
        return np.zeros(len(X))


@pytest.mark.parametrize("is_dl, given, expected", [
    (True, (5,), (3,)),
    (True, (5, 7, 9), (3, 7)),
    (False, (5,), (5,)),
])
def test_deep_learning_input_dimension(monkeypatch, is_dl, given, expected):
    monkeypatch.setattr(lm, "check_model_type_is_dl", lambda e: is_dl)
    model = DeepLike(given)
    Z([("t", PairTransformer()), ("m", model)], [0, 1, 2], [0]).fit(np.ones((4, 3)))
    assert model.fitted_with_ == expected


def test_input_dimension_check_skipped_without_the_key(monkeypatch):
    def fail(_):
        raise AssertionError("must not be called")

    monkeypatch.setattr(lm, "check_model_type_is_dl", fail)
    Z([("t", PairTransformer()), ("m", LinearRegression())], [0], [0]).fit(np.ones((4, 1)))


def test_score_calls_the_scorer_with_three_arguments_and_weights():
    calls = []

    def scorer(*args, **kw):
        calls.append((args, kw))
        return 1.5

    est = Z([("t", PairTransformer()), ("m", Recorder())], [0], [0]).fit(np.ones((4, 1)))
    est.set_scoring(scorer)
    assert est.score(np.ones((4, 1))) == 1.5
    assert len(calls[0][0]) == 3 and calls[0][1] == {}
    est.score(np.ones((4, 1)), sample_weight=[1, 2, 3, 4])
    assert calls[1][1] == {"sample_weight": [1, 2, 3, 4]}


def test_score_default_is_negative_mean_absolute_error():
    X = seasonal(80)
    est = flatten_estimator(lookback=6).fit(X)
    assert -0.2 < est.score(X) <= 0


def test_display_transformations_matches_the_fitted_chain():
    est = Z([("t", PairTransformer()), ("m", Recorder())], [0], [0]).fit(np.ones((4, 1)))
    a = est._display_transformations(np.zeros((3, 1)))
    b = est._data_fit_transform(np.zeros((3, 1)))
    for left, right in zip(a, b):
        np.testing.assert_array_equal(left, right)


# ------------------------------------------------------ windowed prediction --

class CountingWindows(TargetTransformer):
    """Makes `windows` samples whatever it is given; inverse keeps values."""

    def __init__(self, windows=6):
        self.windows = windows

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.ones((self.windows, 2)), None

    def inverse_transform(self, y):
        return np.asarray(y)


class StackedDifference(CountingWindows, tt.DifferenceFlatten):
    pass


class StackedLocalizedX(CountingWindows, tt.LocalizedFlattenX):
    pass


class FlattenLike(CountingWindows, tt.Flatten):
    pass


def core(transformer, output, targets=(0,), pred_win=1, look_ahead=()):
    est = Z([("t", transformer), ("m", Recorder(output))], list(targets), list(targets), pred_win=pred_win,
            look_ahead_fcolumns=list(look_ahead))
    return est.fit(np.ones((10, len(targets))))


@pytest.mark.parametrize("num_predictions, none_rows, tail", [
    (-1, 4, [1, 2, 3, 4, 5, 6]),
    (0, 4, [1, 2, 3, 4, 5, 6]),
    (2, 8, [5, 6]),
    (20, 0, [1, 2, 3, 4, 5, 6]),
])
def test_front_padding(num_predictions, none_rows, tail):
    est = core(CountingWindows(6), [1.0, 2, 3, 4, 5, 6])
    out = est._predict(np.ones((10, 1)), num_predictions=num_predictions)
    assert out.dtype == object and out.shape == (none_rows + len(tail), 1)
    assert all(v is None for v in out[:none_rows, 0])
    assert list(out[none_rows:, 0]) == tail


def test_prediction_count_must_be_an_integer():
    est = core(CountingWindows(6), [1.0, 2, 3, 4, 5, 6])
    assert est._predict(np.ones((10, 1)), num_predictions=np.int64(2)).shape == (10, 1)
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        est._predict(np.ones((10, 1)), num_predictions=2.5)


def test_two_targets_pad_with_rows_of_none():
    est = core(CountingWindows(6), np.arange(12.0), targets=(0, 1))
    out = est.predict_sliding_window(np.ones((10, 2)))
    assert out.shape == (10, 2) and list(out[3]) == [None, None]
    assert list(out[4]) == [0.0, 1.0] and list(out[9]) == [10.0, 11.0]


def test_horizon_reordering_to_step_major_rows():
    output = np.arange(24.0).reshape(8, 3)      # 4 windows x 2 targets, 3 steps each
    est = core(StackedDifference(8), output, targets=(0, 1), pred_win=3)
    out = est._predict(np.ones((10, 2)), num_predictions=2)
    assert out.shape == (4, 6)
    # window 0: target rows [0,1,2] and [3,4,5] -> steps interleaved by target
    np.testing.assert_array_equal(out[0], [0, 3, 1, 4, 2, 5])
    np.testing.assert_array_equal(out[3], [18, 21, 19, 22, 20, 23])
    sliding = est.predict_sliding_window(np.ones((10, 2)))
    np.testing.assert_array_equal(sliding[:3], [[0, 3], [1, 4], [2, 5]])


@pytest.mark.parametrize("transformer, look_ahead, reordered", [
    (FlattenLike(8), [], False),
    (CountingWindows(8), [], False),
    (StackedLocalizedX(8), None, False),
    (StackedLocalizedX(8), [], True),
])
def test_which_kinds_are_reordered(transformer, look_ahead, reordered):
    output = np.arange(24.0).reshape(8, 3)
    est = core(transformer, output, targets=(0, 1), pred_win=3)
    est.look_ahead_fcolumns = look_ahead
    out = est._predict(np.ones((10, 2)))
    assert out.shape == ((4, 6) if reordered else (8, 3))


@pytest.mark.parametrize("output, expected_kind", [
    ([1.0, np.inf, -np.inf], "f"),
    ([1, 2, 3], "i"),          # integer predictions hold no infinities
])
def test_infinities_become_nan(output, expected_kind):
    est = core(CountingWindows(3), output)
    out = est._predict(np.ones((5, 1)))
    values = out[2:, 0]
    if expected_kind == "f":
        assert values[0] == 1.0 and np.isnan(values[1]) and np.isnan(values[2])
    else:
        assert list(values) == [1, 2, 3]


def test_reordering_without_targets_divides_by_zero():
    est = core(StackedDifference(4), np.ones((4, 3)), targets=(0,), pred_win=3)
    est.target_columns = []
    with pytest.raises(ZeroDivisionError):
        est._predict(np.ones((6, 1)))


# ----------------------------------------------------------- lookback history --

def history_estimator(lookback=3, pred_win=1, look_ahead=(), store=True):
    return Z([("t", PairTransformer()), ("m", Recorder())], [0], [0], lookback_win=lookback, pred_win=pred_win,
             look_ahead_fcolumns=list(look_ahead), store_lookback_history=store)


def test_history_is_a_view_of_the_last_rows_with_look_ahead_means():
    X = np.array([[1.0, 10.0], [2.0, np.nan], [3.0, 30.0], [4.0, 50.0]])
    est = history_estimator(lookback=3, pred_win=2, look_ahead=[1])
    est._store_lookback_history_X(X)
    np.testing.assert_array_equal(est.lookback_data_X, X[1:])
    assert np.shares_memory(est.lookback_data_X, X)
    np.testing.assert_array_equal(est.look_ahead_mean, [[40.0], [40.0]])
    few = history_estimator(lookback=9)
    few._store_lookback_history_X(X)
    assert few.lookback_data_X.shape == (4, 2) and not hasattr(few, "look_ahead_mean")


def test_zero_window_stores_no_history():
    est = history_estimator(lookback=0, look_ahead=[1])
    est._store_lookback_history_X(np.ones((3, 2)))
    assert est.lookback_data_X is None and not hasattr(est, "look_ahead_mean")
    X = np.ones((2, 2))
    assert est._add_lookback_history_to_X(None) is None and est._add_lookback_history_to_X(X) is X


def test_adding_history_copies_and_concatenates():
    est = history_estimator(lookback=2)
    est._store_lookback_history_X(np.arange(8.0).reshape(4, 2))
    copy = est._add_lookback_history_to_X(None)
    copy[:] = -1
    np.testing.assert_array_equal(est.lookback_data_X, [[4, 5], [6, 7]])
    np.testing.assert_array_equal(est._add_lookback_history_to_X(np.empty((0, 2))), [[4, 5], [6, 7]])
    with pytest.raises(Exception) as info:
        est._add_lookback_history_to_X(np.ones(3))
    assert info.value.args[0].startswith(message("VELMARTSLIBS0055E", "")[:40])
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("method", ["_store_lookback_history_X", "_add_lookback_history_to_X"])
def test_history_methods_need_the_flag(method):
    with raises_message("VELMARTSLIBS0045E"):
        getattr(history_estimator(store=False), method)(np.ones((3, 1)))


def test_exogenous_rows_fill_look_ahead_columns_in_order():
    est = history_estimator(pred_win=2, look_ahead=[2, 0])
    out = est._add_exogenous_to_X(np.zeros((1, 3)), np.array([[1.0, 2.0], [3.0, 4.0]]))
    np.testing.assert_array_equal(out[1:, [2, 0]], [[1, 2], [3, 4]])
    assert np.isnan(out[1:, 1]).all()
    one = history_estimator(pred_win=2, look_ahead=[1])
    np.testing.assert_array_equal(one._add_exogenous_to_X(np.zeros((1, 2)), np.array([5.0, 6.0]))[1:, 1], [5, 6])
    with pytest.raises(ValueError, match="number of rows in exogenous cols should match with pred win."):
        one._add_exogenous_to_X(np.zeros((1, 2)), np.array([5.0]))
    with pytest.raises(ValueError, match="exogenous cols not in proper format."):
        est._add_exogenous_to_X(np.zeros((1, 3)), np.array([5.0, 6.0]))


# -------------------------------------------------------------- predict entry --

@pytest.fixture
def fitted():
    X = seasonal(120)
    return flatten_estimator(lookback=6, store_lookback_history=True).fit(X), X


def test_forecast_from_the_stored_history(fitted):
    est, X = fitted
    a = est.predict()
    b = est.predict(np.empty((0, 1)))
    c = est.predict(X[-6:])
    assert a.shape == (1, 1)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)


def test_forecast_row_check_counts_history(fitted):
    est, X = fitted
    est.store_lookback_history = False
    with raises_message("VELMARTSLIBS0047E", "6", "0"):
        est.predict(np.empty((0, 1)))
    with raises_message("VELMARTSLIBS0047E", "6", "5"):
        est.predict(X[:5])
    with raises_message("VELMARTSLIBS0045E"):
        est.predict()


def test_input_checks_come_first(fitted):
    est, X = fitted
    bad = X[-8:].copy()
    bad[0, 0] = np.nan
    with raises_message("VELMARTSLIBS0067E"):
        est.predict(bad, prediction_type="nonsense")
    inf = X[-8:].copy()
    inf[0, 0] = np.inf
    est.predict(inf)
    with pytest.raises(ValueError, match="X must be a 2-D array"):
        est.predict(X[-8:, 0])


@pytest.mark.parametrize("prediction_type, pred_win, outcome", [
    ("FoReCaSt", 1, "forecast"),
    ("SLIDING", 1, "sliding"),
    ("Sliding", 0, "VELMARTSLIBS0046E"),
    ("Backcast", 1, "VELMARTSLIBS0046E"),
])
def test_prediction_types(fitted, prediction_type, pred_win, outcome):
    est, X = fitted
    est.pred_win = pred_win
    if outcome.startswith("VELMARTSLIBS"):
        with raises_message(outcome, prediction_type):
            est.predict(X[-20:], prediction_type=prediction_type)
    elif outcome == "sliding":
        out = est.predict(X[-20:], prediction_type=prediction_type)
        assert out.shape == (20, 1) and out[5, 0] is None and out[6, 0] is not None
    else:
        assert est.predict(X[-20:], prediction_type=prediction_type).shape == (1, 1)


@pytest.mark.parametrize("strategy, pred_win, steps, zero_rows", [
    (None, 1, 1, 1),
    ("recursive", 3, 2, 3),
    (None, 3, 2, 2),
    ("multioutput", 1, 4, 4),
])
def test_forecast_appends_zero_rows(fitted, strategy, pred_win, steps, zero_rows):
    est, X = fitted
    est.multistep_prediction_strategy, est.pred_win, est.multistep_prediction_win = strategy, pred_win, steps
    seen = []
    est.predict_sliding_window = lambda rows: seen.append(rows) or np.zeros((len(rows), 1))
    est.predict_multi_step_sliding_window = lambda rows: seen.append(rows) or np.zeros((1, 1))
    est.predict(X[-10:])
    rows = seen[0]
    assert rows.shape == (6 + zero_rows, 1)
    np.testing.assert_array_equal(rows[:6], X[-6:])
    assert not rows[6:].any()


@pytest.mark.parametrize("strategy, look_ahead", [(None, False), ("recursive", False), (None, True)])
def test_multi_step_window_forecast_names_the_working_setting(strategy, look_ahead):
    # A one-step forecast of a multi-step window either finds no window or
    # returns the wrong rows; the error says which setting forecasts it.
    if look_ahead:
        X = np.column_stack([seasonal(100)[:, 0], np.arange(100.0)])
        est = look_ahead_estimator(pred_win=3, multistep_prediction_strategy=strategy).fit(X)
        given = {"supporting_features": np.arange(3.0)}
    else:
        X = seasonal(100)
        est = flatten_estimator(lookback=6, pred_win=3, multistep_prediction_strategy=strategy,
                                store_lookback_history=True).fit(X)
        given = {}
    with pytest.raises(ValueError, match='^a forecast of pred_win=3 steps needs multistep_prediction_strategy='
                                         '"multioutput" with multistep_prediction_win=3 '):
        est.predict(**given)
    est.set_params(multistep_prediction_strategy="multioutput", multistep_prediction_win=3)
    assert est.predict(**given).shape == (3, 1)


def look_ahead_estimator(pred_win=1, **kw):
    return Z([("t", tt.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=4, pred_win=pred_win,
                               look_ahead_fcol_index=[1])), ("m", LinearRegression())],
             [0], [0], look_ahead_fcolumns=[1], lookback_win=4, pred_win=pred_win, store_lookback_history=True, **kw)


def test_forecast_with_look_ahead_columns():
    X = np.column_stack([seasonal(100)[:, 0], np.arange(100.0)])
    est = look_ahead_estimator().fit(X)
    np.testing.assert_array_equal(est.look_ahead_mean, [[97.5]])
    seen = []
    original = est.predict_sliding_window
    est.predict_sliding_window = lambda rows: seen.append(rows.copy()) or original(rows)
    assert est.predict().shape == est.predict(supporting_features=np.array([100.0])).shape == (1, 1)
    assert seen[0][-1, 1] == 97.5 and seen[1][-1, 1] == 100.0 and seen[1][-1, 0] == 0.0
    assert est.predict(supporting_features=np.array([[100.0]]), prediction_type="forecast").shape == (1, 1)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_future_values_read_as_one_column():
    X = np.column_stack([seasonal(100)[:, 0], np.arange(100.0)])
    est = look_ahead_estimator(pred_win=2, multistep_prediction_strategy="multioutput",
                               multistep_prediction_win=2).fit(X)
    plain = est.predict(supporting_features=np.array([100.0, 101.0]))
    matrix = est.predict(supporting_features=np.matrix([[100.0], [101.0]]))
    assert plain.shape == (2, 1)
    np.testing.assert_array_equal(plain, matrix)
    with pytest.raises(ValueError):
        est.predict(supporting_features=np.array([100.0]))


def test_forecast_nan_in_history_becomes_zero_only_with_look_ahead_columns():
    est = Z([("t", PairTransformer()), ("m", Recorder())], [0], [0], lookback_win=2, store_lookback_history=True,
            look_ahead_fcolumns=[1])
    est.fit(np.array([[1.0, 1.0], [np.nan, 2.0], [3.0, 3.0]]))
    seen = []
    est.predict_sliding_window = lambda rows: seen.append(rows) or np.zeros((len(rows), 1))
    est.predict()
    np.testing.assert_array_equal(seen[0], [[0.0, 2.0], [3.0, 3.0], [0.0, 2.5]])


def test_forecast_with_pred_win_zero_cuts_one_row_earlier(fitted):
    est, X = fitted
    est.pred_win = 0
    est.predict_sliding_window = lambda rows: np.arange(len(rows) * 1.0).reshape(-1, 1)
    out = est.predict(X[-6:])
    np.testing.assert_array_equal(out, [[5.0]])


def test_estimator_restored_without_look_ahead_uses_the_window_itself(fitted):
    est, X = fitted
    est.look_ahead_fcolumns = None
    assert est.predict(X[-6:]).shape == (1, 1)
    assert not est.is_exogenous_pipeline_
