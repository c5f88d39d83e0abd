"""The incident pipeline modules import each other by bare name: their
directory goes on the module search path, as when its scripts run."""
import os
import sys

import pytest

import velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline

PIPELINE_DIR = os.path.dirname(pipeline.__file__)
if PIPELINE_DIR not in sys.path:
    sys.path.insert(0, PIPELINE_DIR)

PACKAGE = pipeline.__name__


@pytest.fixture
def descr():
    return [("discrete", 5), ("discrete", 3)]


@pytest.fixture
def codes(descr):
    rng = np.random.default_rng(7)
    return np.stack([rng.integers(0, k, size=(40, 6)) for _, k in descr], axis=-1).astype(np.float64)


import numpy as np  # noqa: E402
