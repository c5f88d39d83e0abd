"""EchoDetector construction, parameter push and the forward data transformations."""
import copy
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.preprocessing import StandardScaler

from echo_helpers import Fixed, Recorder, Shift
from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TimeTensorTransformer
from velmar_ts_libs.deps.zorvik.time_series.pipeline import _echo_detector as module
from velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector import EchoDetector

PARAMS = {
    "feature_columns": None, "target_columns": None, "lookback_win": None, "time_column": None, "pred_win": 0,
    "store_lookback_history": True, "distance_metric": None, "observation_window": 10, "scoring_method": "iid",
    "scoring_threshold": 10, "scoring_noise_adjustment": None, "reverse_windowing": False,
}


def test_constructor_parameters_and_estimator_protocol():
    steps = [("m", Shift())]
    ed = EchoDetector(steps)
    assert ed.steps is steps
    params = ed.get_params(deep=False)
    assert params == {"steps": steps, **PARAMS}
    assert list(inspect.signature(EchoDetector).parameters) == ["steps", *PARAMS]
    with pytest.raises(TypeError):
        EchoDetector(steps, [0])
    ed.set_params(scoring_method="Q-Score", m__shift=2.0)
    assert ed.scoring_method == "Q-Score" and ed.steps[0][1].shift == 2.0
    twin = clone(ed)
    assert twin.get_params(deep=False)["scoring_method"] == "Q-Score" and twin.steps[0][1] is not steps[0][1]
    fitted = EchoDetector([("m", Shift())], lookback_win=0).fit(np.ones((4, 2)))
    for other in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted)):
        np.testing.assert_array_equal(other.training_error_, fitted.training_error_)
    assert module.LOGGER.name == module.__name__


def test_push_sets_declared_names_in_one_call_per_step():
    first, plain, last = Recorder(), StandardScaler(), Recorder()
    ed = EchoDetector([("a", first), ("b", plain), ("c", last)], lookback_win=7, time_column=None,
                      target_columns=[1], feature_columns=[0, 1], distance_metric="l2")
    ed._set_steps_for_fit()
    # Exactly one call with the pipeline's values, None included; the last step is pushed into too.
    assert first.pushes == [{"lookback_win": 7, "time_column": None}]
    assert last.pushes == [{"lookback_win": 7, "time_column": None}]
    assert first.lookback_win == 7 and first.time_column is None


def test_window_tensor_steps_get_a_prediction_window_of_zero():
    class Other(BaseEstimator):
        def __init__(self, pred_win=5):
            self.pred_win = pred_win

        def fit(self, X, y=None):
            return self

        def transform(self, X):
            return X

    tensor = TimeTensorTransformer(pred_win=5)
    other = Other()
    ed = EchoDetector([("o", other), ("t", tensor), ("m", Shift())], lookback_win=2, pred_win=9)
    ed.fit(np.arange(20.0).reshape(10, 2))
    assert tensor.pred_win == 0 and other.pred_win == 5
    assert tensor.lookback_win == 2 and ed.pred_win == 9


def test_single_step_transformations_return_a_copy():
    ed = EchoDetector([("m", Shift())])
    X = np.arange(6.0).reshape(3, 2)
    for out in (ed._forward_fit_data_transformation(X), ed._forward_data_transformation(X, False, 0)):
        np.testing.assert_array_equal(out, X)
        assert out is not X


def test_transform_keywords_follow_the_signature():
    class Both(BaseEstimator):
        def fit(self, X, y=None):
            return self

        def transform(self, X, is_lookback_appended=None, lookback_win=None):
            self.got = (is_lookback_appended, lookback_win)
            return X

    class Neither(BaseEstimator):
        def fit(self, X, y=None):
            return self

        def transform(self, X, **kw):
            self.got = kw
            return X

    rec, both, neither = Recorder(), Both(), Neither()
    ed = EchoDetector([("r", rec), ("b", both), ("n", neither), ("m", Shift())])
    ed._forward_data_transformation(np.ones((3, 1)), is_lookback_appended=True, lookback_win=4)
    assert rec.seen == [4] and both.got == (True, 4) and neither.got == {}


def test_fitting_transformation_passes_targets_and_uses_fit_then_transform():
    class Pair(BaseEstimator):
        def fit_transform(self, X, y=None):
            return X + 1, "target"

    class FitOnly:
        def get_params(self, deep=True):
            return {}

        def fit(self, X, y=None):
            self.y = y
            return Fixed(out=X * 10)

    fit_only = FitOnly()
    ed = EchoDetector([("p", Pair()), ("f", fit_only), ("m", Shift())])
    out = ed._forward_fit_data_transformation(np.ones((2, 2)))
    assert fit_only.y == "target"
    np.testing.assert_array_equal(out, np.full((2, 2), 20.0))


def test_steps_that_do_not_unpack_fail():
    ed = EchoDetector([("a", Recorder(), "extra"), ("m", Shift())])
    with pytest.raises(ValueError, match="unpack"):
        ed._forward_data_transformation(np.ones((2, 1)), False, 0)
