"""StageChain end to end with a lookback preset as its final step."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from velmar_ts_libs.utils.stage_chain import StageChain
from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import FlattenAutoEnsembler

FAST = dict(total_execution_time=1e-6, execution_time_per_pipeline=1e-6, dag_granularity="tiny", n_jobs=1)
TRAIN = 280


@pytest.fixture(scope="module")
def series():
    t = np.arange(320)
    exogenous = np.sin(2 * np.pi * t / 24)
    clean = 2 * exogenous
    target = clean + 0.1 * np.random.default_rng(0).standard_normal(len(t))
    return np.column_stack([target, exogenous]), clean


@pytest.fixture(scope="module")
def fitted(series):
    data, _ = series
    preset = FlattenAutoEnsembler([0, 1], [0], 6, 2, look_ahead_fcolumns=[1], store_lookback_history=True,
                                  multistep_prediction_strategy="multioutput", multistep_prediction_win=2, **FAST)
    chain = StageChain([("model", preset)], feature_columns=[0, 1], target_columns=[0], prediction_horizon=2)
    return chain.fit(data[:TRAIN])


def forecast(chain, window, supporting=None):
    return np.asarray(chain.predict(forecast_window=window, supporting_features=supporting), dtype=float)


@pytest.mark.parametrize("window", [1, 2, 6])
def test_forecasts_with_future_exogenous_values_follow_the_signal(fitted, series, window):
    data, clean = series
    out = forecast(fitted, window, data[TRAIN : TRAIN + window, 1:])
    assert out.shape == (window, 1)
    assert np.max(np.abs(out[:, 0] - clean[TRAIN : TRAIN + window])) < 0.3


@pytest.mark.parametrize("window", [1, 2, 6])
def test_missing_future_values_are_the_last_known_ones(fitted, series, window):
    data, _ = series
    last_known = np.full((window, 1), data[TRAIN - 1, 1])
    np.testing.assert_array_equal(forecast(fitted, window), forecast(fitted, window, last_known))


def test_missing_rows_and_values_fill_from_the_newest_supplied_value(fitted, series):
    data, _ = series
    future = data[TRAIN : TRAIN + 3, 1:].copy()
    future[1, 0] = np.nan
    filled = np.vstack([future[:1], future[:1], future[2:], future[2:], future[2:], future[2:]])
    np.testing.assert_array_equal(forecast(fitted, 6, future), forecast(fitted, 6, filled))


def test_fitted_chain_copies_forecast_the_same(fitted, series):
    data, _ = series
    future = data[TRAIN : TRAIN + 6, 1:]
    expected = forecast(fitted, 6, future)
    for other in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted), clone(fitted).fit(data[:TRAIN])):
        np.testing.assert_allclose(forecast(other, 6, future), expected)


def test_old_pickled_chain_restores_from_its_final_step(fitted, series):
    data, _ = series
    state = fitted.__getstate__()
    for name in ("is_exogenous_pipeline_", "exogenous_state_", "feature_columns",
                 "target_columns", "prediction_horizon", "future_exogenous_cache_"):
        del state[name]
    old = StageChain.__new__(StageChain)
    old.__setstate__(state)
    assert old.target_columns == [0] and old.feature_columns is old.target_columns
    assert old.prediction_horizon == 2 and old.is_exogenous_pipeline_ is False and old.exogenous_state_ is None
    assert forecast(old, 2).shape == (2, 1)


class PaddedStep:
    """A final step that predicts the newest row plus one as an object array
    (as estimators that pad their output with None give it) and records the
    dtype of the observations it is handed."""

    def __init__(self, items=float):
        self.items = items
        self.seen = []

    def fit(self, X, y=None):
        return self

    def predict(self, X, **kwargs):
        self.seen.append(np.asarray(X).dtype)
        row = np.empty((1, np.shape(X)[1]), dtype=object)
        row[0, :] = [self.items(v + 1.0) for v in np.asarray(X, dtype=float)[-1]]
        return row


@pytest.mark.parametrize("given", [True, False], ids=["rows given", "no rows"])
def test_object_predictions_of_floats_grow_float_observations(given):
    X = np.arange(12.0).reshape(6, 2)
    step = PaddedStep()
    chain = StageChain([("f", step)], feature_columns=[0, 1], target_columns=[0, 1])
    chain.fit(X)
    if not given:
        step.predict = lambda X=None, _f=step.predict, **kw: _f(X if X is not None else np.zeros((1, 2)), **kw)
    out = chain.predict(X if given else None, forecast_window=5)
    # As stacking object rows gives them: an object array of floats.
    assert out.dtype == object and all(type(v) is float for v in out.ravel())
    start = X[-1] if given else np.zeros(2)
    np.testing.assert_array_equal(out.astype(float), start + np.arange(1.0, 6.0)[:, None])
    # Every step after the first reads float observations, never an object array.
    assert all(d == np.float64 for d in step.seen[1 if not given else 0:])


def test_object_predictions_of_other_items_keep_stacking_as_objects():
    X = np.arange(12.0).reshape(6, 2)
    step = PaddedStep(items=lambda v: np.float32(v))
    chain = StageChain([("f", step)], feature_columns=[0, 1], target_columns=[0, 1]).fit(X)
    out = chain.predict(X, forecast_window=3)
    assert out.dtype == object and isinstance(out[0, 0], np.float32)
    assert step.seen[-1] == object
    np.testing.assert_array_equal(out.astype(float), X[-1] + np.arange(1.0, 4.0)[:, None])
