"""Forecaster: fitting, the deep-learning sizing and the interval regressor."""
import numpy as np
import pytest
from forecaster_helpers import ConstantModel, Recorder, linear_table, windowed
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

from velmar_ts_libs.deps.zorvik.estimators.interval_regressor import SplitConformalRegressor
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import Flatten, TimeTensorTransformer
from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator
from velmar_ts_libs.deps.zorvik.time_series.pipeline import _forecaster as fm
from velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster import Forecaster


class FakeDeep(RegressorMixin, BaseEstimator):
    """Declares the deep-learning dimensions; records what fit received."""

    def __init__(self, input_dimension=(1,), output_dimension=1, output_type="flatten"):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.output_type = output_type

    def fit(self, X, y):
        self.fit_y_shape_ = np.shape(y)
        self.model_ = LinearRegression().fit(np.asarray(X).reshape(len(X), -1), y)
        return self

    def predict(self, X):
        return self.model_.predict(np.asarray(X).reshape(len(X), -1))


class FakeDeepPlain(FakeDeep):
    def __init__(self, input_dimension=(1,), output_dimension=1):
        super().__init__(input_dimension, output_dimension, None)
        del self.output_type


@pytest.fixture
def deep(monkeypatch):
    monkeypatch.setattr(fm, "check_model_type_is_dl", lambda model: isinstance(model, FakeDeep))


def two_target(final, window=Flatten, pred_win=3, lookback=4):
    return Forecaster([("window", window()), ("model", final)], feature_columns=[0, 1], target_columns=[0, 1],
                      lookback_win=lookback, pred_win=pred_win)


def test_fit_returns_self_and_fits_the_steps():
    f = windowed(lookback=3)
    assert f.fit(linear_table()) is f
    assert hasattr(f.steps[-1][1], "coef_") and f.steps[0][1].n_features_in_ == 2


def test_fit_needs_a_lookback_window():
    f = Forecaster([("rec", Recorder()), ("model", ConstantModel())], feature_columns=[0], target_columns=[0])
    with pytest.raises(Exception, match="^Set the lookback window to integer value$"):
        f.fit(np.ones((5, 1)))
    assert not hasattr(f.steps[0][1], "fit_rows_")
    with pytest.raises(Exception, match="^Set the lookback window$"):
        f._get_fit_X_y(np.ones((5, 1)))


def test_a_zero_window_is_accepted():
    f = Forecaster([("model", ConstantModel())], feature_columns=[0], target_columns=[0], lookback_win=0)
    f.fit(np.ones((3, 1)))


@pytest.mark.parametrize("out_type, out_dim, y_shape", [("flatten", 6, (n := 120 - 4 - 3 + 1, 6)),
                                                        ("structured", (3, 2), (n, 6))])
def test_deep_final_estimator_is_sized_from_the_data(deep, out_type, out_dim, y_shape):
    final = FakeDeep(output_type=out_type)
    f = two_target(final)
    f.fit(linear_table())
    assert final.input_dimension == (8,) and final.output_dimension == out_dim
    assert final.fit_y_shape_ == y_shape


def test_flatten_reshapes_stacked_targets_to_one_row_per_sample(deep):
    from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import DifferenceFlatten

    final = FakeDeep(output_type="flatten")
    f = Forecaster([("window", DifferenceFlatten()), ("model", final)], feature_columns=[0], target_columns=[0],
                   lookback_win=4, pred_win=2)
    f.fit(linear_table()[:, :1])
    assert final.output_dimension == 2 and final.fit_y_shape_ == (120 - 4 - 2 + 1, 2)


def test_deep_final_estimator_without_output_type(deep):
    final = FakeDeepPlain()
    two_target(final).fit(linear_table())
    assert final.output_dimension == 6 and final.fit_y_shape_ == (114, 6)


def test_two_axis_input_dimension_takes_the_window_axes(deep):
    final = FakeDeep(input_dimension=(1, 1))
    f = two_target(final, window=TimeTensorTransformer)
    f.fit(linear_table())
    assert final.input_dimension == (4, 2)
    with pytest.raises(ValueError, match="only 2 axes"):
        two_target(FakeDeep(input_dimension=(1, 1))).fit(linear_table())


def test_unknown_output_type_stops_the_fit(deep):
    final = FakeDeep(output_type="sequence")
    with pytest.raises(Exception, match="^Output Dimension is not set properly$"):
        two_target(final).fit(linear_table())
    assert final.input_dimension == (1,) and not hasattr(final, "model_")


def test_dimensions_untouched_when_not_deep_learning():
    final = FakeDeep()
    two_target(final).fit(linear_table())
    assert final.input_dimension == (1,) and final.output_dimension == 1


def test_get_fit_x_y_prepares_without_fitting_the_final_estimator(deep):
    final = FakeDeep(output_type="flatten")
    f = two_target(final)
    f.store_lookback_history = True
    Xt, yt = f._get_fit_X_y(linear_table())
    assert Xt.shape == (114, 8) and yt.shape == (114, 6)
    assert not hasattr(final, "model_") and final.output_dimension == 1
    assert f.lookback_data_X.shape == (4, 2)


def test_interval_regressor_is_fitted_around_a_copy():
    final = LinearRegression()
    reg = SplitConformalRegressor()
    f = windowed(lookback=3, final=final, pred_interval_regressor=reg)
    f.fit(linear_table())
    assert reg.estimator is not final and reg.estimator.get_params() == final.get_params()
    assert hasattr(reg, "estimator_") and not hasattr(final, "coef_")


class Falsy(SplitConformalRegressor):
    def __bool__(self):
        return False


def test_a_falsy_interval_regressor_is_not_used_for_fitting():
    reg = Falsy()
    f = windowed(lookback=3, pred_interval_regressor=reg)
    f.fit(linear_table())
    assert hasattr(f.steps[-1][1], "coef_") and not hasattr(reg, "estimator_")


def test_state_space_final_estimator_needs_no_window_and_stores_no_history():
    model = StateSpaceEstimator(pred_win=2)
    f = Forecaster([("model", model)], feature_columns=[0, 1], target_columns=[0, 1], store_lookback_history=True,
                   pred_win=2)
    f.fit(linear_table())
    assert not hasattr(f, "lookback_data_X") and model.target_columns == [0, 1]
    np.testing.assert_allclose(f.predict(None), linear_table(122)[120:])


def test_state_space_final_estimator_with_an_interval_regressor_is_fitted_itself():
    # The interval regressor is never consulted for a state-space model, so
    # the model itself must be fitted to predict at all.
    model = StateSpaceEstimator()
    f = Forecaster([("model", model)], feature_columns=[0], target_columns=[0], pred_win=1,
                   pred_interval_regressor=SplitConformalRegressor())
    f.fit(linear_table()[:, :1])
    np.testing.assert_allclose(f.predict(None), [[5.0 + 2.0 * 120]])
    with pytest.raises(ValueError, match="StateSpaceEstimator final estimator gives no prediction intervals"):
        f.predict_interval(None)


def test_refit_replaces_the_history_and_forgets_old_look_ahead_means():
    X = linear_table()
    f = windowed(lookback=3, targets=[0], features=[0, 1], store_lookback_history=True, look_ahead_columns=[1])
    f.fit(X)
    np.testing.assert_allclose(f.look_ahead_mean, [[X[-3:, 1].mean()]])
    f.set_params(store_lookback_history=False).fit(X[:60])
    assert not hasattr(f, "look_ahead_mean")
    with pytest.raises(AttributeError, match="pass supporting_features"):
        f.predict(X[:10])
    f.set_params(store_lookback_history=True).fit(X[:60])
    np.testing.assert_allclose(f.look_ahead_mean, [[X[57:60, 1].mean()]])


def fit_transform_raising(error):
    """A pass-through step whose fit_transform fails when it is read."""

    class Step(Recorder):
        @property
        def fit_transform(self):
            raise error("while reading fit_transform")

    return Step()


@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError, AttributeError])
def test_only_an_absent_fit_transform_sends_a_step_to_fit_and_transform(error):
    step = fit_transform_raising(error)
    f = windowed(lookback=3)
    f.steps.insert(0, ("rec", step))
    if error is AttributeError:
        f.fit(linear_table())
        np.testing.assert_array_equal(step.fit_rows_, linear_table())
        np.testing.assert_array_equal(step.seen_, step.fit_rows_)
    else:
        with pytest.raises(error, match="^while reading fit_transform$"):
            f.fit(linear_table())
        assert not hasattr(step, "fit_rows_")  # not fitted by fit and transform instead
