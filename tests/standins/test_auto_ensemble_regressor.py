import pickle
import time

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from sklearn.linear_model import Ridge

from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor


def synthetic(n=1500, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 0.0]) + np.sin(2 * X[:, 0]) + rng.normal(scale=0.5, size=n)
    return X, y


@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_accuracy_and_interval_coverage_out_of_sample(ensemble_type):
    X, y = synthetic()
    model = EnsembleRegressor(ensemble_type=ensemble_type).fit(X[:1000], y[:1000])
    pred = model.predict(X[1000:])
    # noise of deviation 0.5 has a mean absolute value of about 0.4
    assert np.mean(np.abs(pred - y[1000:])) < 0.5
    bounds = model.predict_proba(X[1000:])
    assert bounds.shape == (500, 2)
    assert np.all(bounds[:, 0] <= pred) and np.all(pred <= bounds[:, 1])
    coverage = np.mean((y[1000:] >= bounds[:, 0]) & (y[1000:] <= bounds[:, 1]))
    assert 0.85 <= coverage <= 0.95  # nominal 90 %


def test_interval_coverage_holds_on_short_series():
    # 70 samples leave 21 validation residuals: the bounds are their extremes
    covered = []
    for seed in range(30):
        X, y = synthetic(270, seed)
        bounds = EnsembleRegressor(dag_granularity="tiny").fit(X[:70], y[:70]).predict_proba(X[70:])
        covered.append(np.mean((y[70:] >= bounds[:, 0]) & (y[70:] <= bounds[:, 1])))
    assert np.mean(covered) >= 0.87  # at least 90 % in expectation


@pytest.mark.parametrize("n, infinite", [(6, True), (63, True), (64, False)])
def test_bounds_need_19_validation_residuals_and_always_hold_the_prediction(n, infinite):
    X = np.random.default_rng(0).normal(size=(n, 3))
    y = np.arange(n, dtype=float)  # a trend the features do not explain: validation residuals are all positive
    model = EnsembleRegressor(dag_granularity="tiny").fit(X, y)
    pred, bounds = model.predict(X), model.predict_proba(X)
    assert np.all(bounds[:, 0] <= pred) and np.all(pred <= bounds[:, 1])
    assert np.isinf(bounds).all() if infinite else np.isfinite(bounds).all()


def test_multi_output_shapes_and_per_output_bounds():
    X, y = synthetic(600)
    Y = np.c_[y, 10 * y]
    model = EnsembleRegressor(dag_granularity="tiny").fit(X[:400], Y[:400])
    assert model.predict(X[400:]).shape == (200, 2)
    bounds = model.predict_proba(X[400:])
    assert bounds.shape == (2, 200, 2)  # (outputs, samples, lower/upper)
    # lower bounds at index 0 of the transpose, upper at index 1, as the estimator reads them
    lower, upper = bounds.transpose()[0], bounds.transpose()[1]
    assert lower.shape == (200, 2) and np.all(lower < upper)
    width = (upper - lower).mean(axis=0)
    assert width[1] > 5 * width[0]  # each output keeps its own residual scale


def test_column_vector_target_keeps_two_dimensions():
    X, y = synthetic(300)
    model = EnsembleRegressor(dag_granularity="tiny").fit(X, y.reshape(-1, 1))
    assert model.predict(X[:5]).shape == (5, 1)
    assert model.predict_proba(X[:5]).shape == (1, 5, 2)


def test_leaders_are_the_best_candidates_on_the_held_out_tail():
    X, y = synthetic(400)
    model = EnsembleRegressor(n_leaders_for_ensemble=2).fit(X, y)
    board = [row for row in model.leaderboard_ if "validation_mae" in row]
    assert {row["name"] for row in model.leaderboard_} >= {"ridge", "linear", "extra_trees", "random_forest"}
    best = sorted(board, key=lambda row: row["validation_mae"])[:2]
    assert [name for name, _ in model.estimators_] == [row["name"] for row in best]
    assert [row.get("refitted") for row in best] == [True, True]
    np.testing.assert_allclose(model.weights_, [[0.5, 0.5]])


def test_stacked_weights_are_a_convex_combination():
    X, y = synthetic(400)
    model = EnsembleRegressor(ensemble_type="stacked").fit(X, y)
    assert np.all(model.weights_ >= 0)
    np.testing.assert_allclose(model.weights_.sum(axis=1), 1.0)


def test_total_time_budget_stops_the_search_after_the_first_candidate():
    X, y = synthetic(200)
    model = EnsembleRegressor(total_execution_time=1e-9).fit(X, y)
    statuses = [row["status"] for row in model.leaderboard_]
    assert statuses[0] == "ok"
    assert all(s.startswith("skipped") for s in statuses[1:]) and len(statuses) > 1
    assert len(model.estimators_) == 1
    # no time is left for the refit: the leader fitted on the first 70 % is kept
    assert model.leaderboard_[0]["refitted"] is False
    np.testing.assert_allclose(model.estimators_[0][1].coef_, Ridge().fit(X[:140], y[:140]).coef_)


def test_search_and_refit_stay_near_a_short_time_budget():
    # on 20,000 x 48 one forest alone takes several times the budget of 1.8 s
    X = np.random.default_rng(0).normal(size=(20000, 48))
    y = X[:, :3].sum(axis=1)
    start = time.perf_counter()
    model = EnsembleRegressor(total_execution_time=0.03, n_jobs=1).fit(X, y)
    assert time.perf_counter() - start < 0.03 * 60 * 3 + 5
    assert any(row["status"].startswith("skipped") for row in model.leaderboard_)
    assert model.predict(X[:3]).shape == (3,)


def test_candidates_over_the_per_pipeline_budget_are_kept_only_when_nothing_else_is_left():
    X, y = synthetic(200)
    model = EnsembleRegressor(execution_time_per_pipeline=1e-12, dag_granularity="tiny").fit(X, y)
    assert all(row["status"].startswith("over") for row in model.leaderboard_)
    assert len(model.estimators_) == 3


def test_n_jobs_reaches_the_parallel_candidates():
    X, y = synthetic(200)
    model = EnsembleRegressor(n_jobs=2, n_leaders_for_ensemble=10).fit(X, y)
    parallel = [est for name, est in model.estimators_ if name in ("k_neighbors", "extra_trees", "random_forest")]
    assert len(parallel) == 3 and all(est.n_jobs == 2 for est in parallel)


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(ensemble_type="bagging"), "ensemble_type"),
        (dict(dag_granularity="huge"), "dag_granularity"),
        (dict(n_leaders_for_ensemble=0), "n_leaders_for_ensemble"),
        (dict(n_estimators_for_pred_interval=2.5), "n_estimators_for_pred_interval"),
        (dict(max_samples_for_pred_interval=1.5), "max_samples_for_pred_interval"),
        (dict(max_samples_for_pred_interval=0), "max_samples_for_pred_interval"),
        (dict(total_execution_time=0), "total_execution_time"),
        (dict(execution_time_per_pipeline="1"), "execution_time_per_pipeline"),
    ],
)
def test_bad_settings_are_refused_at_fit(params, message):
    X, y = synthetic(50)
    with pytest.raises(ValueError, match=message):
        EnsembleRegressor(**params).fit(X, y)


def test_bad_data():
    X, y = synthetic(50)
    with pytest.raises(ValueError, match="at least 3 samples"):
        EnsembleRegressor().fit(X[:2], y[:2])
    X[3, 1] = np.nan
    with pytest.raises(ValueError):
        EnsembleRegressor().fit(X, y)
    with pytest.raises(NotFittedError):
        EnsembleRegressor().predict(X)


@pytest.mark.parametrize("max_samples", [0.5, 40])
def test_bootstrap_sample_size_settings(max_samples):
    X, y = synthetic(300)
    model = EnsembleRegressor(
        dag_granularity="tiny", n_estimators_for_pred_interval=5, max_samples_for_pred_interval=max_samples
    ).fit(X, y)
    lower, upper = model.residual_bounds_
    assert lower[0] < 0 < upper[0]


def test_pickle_round_trip_predicts_the_same():
    X, y = synthetic(200)
    model = EnsembleRegressor(dag_granularity="tiny").fit(X, y)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    assert model.score(X, y) > 0.8
