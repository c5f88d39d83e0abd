"""The window transformers and the ensemble used together, as a preset does:
windows in, predictions and bounds mapped back through the first transformer."""
import numpy as np
import pytest

from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten, LocalizedFlatten

NOISE = 0.3


def seasonal(n=900, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    a = 10 + 3 * np.sin(2 * np.pi * t / 24) + rng.normal(scale=NOISE, size=n)
    b = 50 + 0.01 * t + 2 * np.cos(2 * np.pi * t / 24) + rng.normal(scale=NOISE, size=n)
    return np.c_[a, b]


@pytest.mark.parametrize("kind", [Flatten, LocalizedFlatten])
def test_one_step_forecasts_reach_the_noise_level_and_bounds_cover(kind):
    X = seasonal()
    train, test = X[:600], X[600 - 24 :]
    tr = kind(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=24, pred_win=1)
    Xt, yt = tr.fit_transform(train, None)
    model = EnsembleRegressor(dag_granularity="tiny").fit(Xt, yt)

    Xt_test, _ = tr.transform(test)
    pred = tr.inverse_transform(model.predict(Xt_test).reshape(-1, 2)).reshape(-1, 2)
    truth = test[24:]
    assert pred.shape == truth.shape
    # Gaussian noise of deviation 0.3 has a mean absolute value of about 0.24
    assert np.mean(np.abs(pred - truth)) < 2 * NOISE

    bounds = model.predict_proba(Xt_test).transpose()
    lower = tr.inverse_transform(bounds[0]).reshape(-1, 2)
    upper = tr.inverse_transform(bounds[1]).reshape(-1, 2)
    coverage = np.mean((truth >= lower) & (truth <= upper))
    assert 0.8 <= coverage <= 0.97
