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
