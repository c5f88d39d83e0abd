"""The self-test of the recurrent graph, run by pytest and by unittest."""
import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

import recurrent_codec
from recurrent_codec_trial import TestRecurrent_codec  # collected and run by pytest


def test_mock_data_layout():
    case = TestRecurrent_codec("test_get_model_graph")
    raw, out, descr = case._generate_mock_data(100, 10, [5, 3])
    assert raw.shape == (100, 10, 2) and raw.dtype == np.float64
    assert set(np.unique(raw[..., 0])) <= set(range(5)) and set(np.unique(raw[..., 1])) <= set(range(3))
    np.testing.assert_array_equal(out, raw)
    assert not np.shares_memory(out, raw)
    assert descr == [("discrete", 5), ("discrete", 3)]
    raw1, _, descr1 = case._generate_mock_data(4, 2, 7)
    assert raw1.shape == (4, 2, 1) and descr1 == [("discrete", 7)]


class _Boom(RuntimeError):
    pass


def test_training_test_removes_its_directory_when_training_fails(monkeypatch):
    fixed = uuid.UUID(int=0x1234)
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    checkpointdir = "/tmp/%s" % fixed
    real = recurrent_codec.recurrent_codec

    class Failing(real):
        def get_model_graph(self, *args, **kwargs):
            model, graph = real.get_model_graph(self, *args, **kwargs)
            os.makedirs(kwargs["checkpoint_path"].rsplit("/", 1)[0])

            class Model:
                def fit(self, *a, **k):
                    raise _Boom("training failed")

            return Model(), graph

    monkeypatch.setattr(recurrent_codec, "recurrent_codec", Failing)
    case = TestRecurrent_codec("test_fit")
    with pytest.raises(_Boom):
        case.test_fit()
    assert not os.path.exists(checkpointdir)


def test_runs_under_unittest_by_module_name():
    PIPELINE_DIR = os.path.dirname(recurrent_codec.__file__)
    env = dict(os.environ, PYTHONPATH=PIPELINE_DIR, TF_CPP_MIN_LOG_LEVEL="2")
    run = subprocess.run([sys.executable, "-m", "unittest", "recurrent_codec_trial"], cwd=PIPELINE_DIR, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "Ran 3 tests" in run.stderr and "OK" in run.stderr
