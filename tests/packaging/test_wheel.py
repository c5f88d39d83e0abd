"""The wheel installs with the dependencies it declares into a fresh virtual environment,
and each family of modules imports and runs there.

The wheel is built from this checkout (reusing the build folder of scripts/setup.sh) and
installed from the package registry into a new virtual environment, first plainly, then with
every extra, with the versions of requirements.txt as constraints; pip's cache is the
machine's, so what it holds is not fetched again. These tests run in CI (where CI is set) or
with VELMAR_WHEEL_TEST=1, and skip when no package registry can be reached.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    not (os.environ.get("CI") or os.environ.get("VELMAR_WHEEL_TEST") == "1"),
    reason="builds and installs the wheel with its dependencies (a few minutes, about 2 GB): "
           "runs in CI or with VELMAR_WHEEL_TEST=1",
)

# pip's own words when it cannot reach an index (it then goes on to report no matching version).
UNREACHABLE = re.compile(r"Retrying \(Retry\(|NewConnectionError|Failed to establish a new connection|"
                         r"Temporary failure in name resolution|Network is unreachable|ProxyError|ConnectTimeout")


def run(cmd, cwd, timeout=1200, env=None, check=True):
    out = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if check and out.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited with {out.returncode}:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")
    return out


def pip_install(python, *args, cwd):
    env = dict(os.environ, PIP_CONSTRAINT=str(ROOT / "requirements.txt"))
    out = run([python, "-m", "pip", "install", "-q", "--retries", "2", "--timeout", "60", *args],
              cwd=cwd, env=env, check=False)
    said = [line.strip() for line in (out.stdout + out.stderr).splitlines() if UNREACHABLE.search(line)]
    if out.returncode != 0 and said:
        pytest.skip("no package registry reachable: " + said[0][:300])
    if out.returncode != 0:
        pytest.fail(f"pip install {' '.join(args)} failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")


@pytest.fixture(scope="module")
def workdir():
    path = Path(tempfile.mkdtemp(prefix="velmar-wheel-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def wheel(workdir):
    run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", workdir / "dist", ROOT],
        cwd=ROOT)
    (built,) = (workdir / "dist").glob("velmar_ts_libs-*.whl")
    return built


@pytest.fixture(scope="module")
def plain(workdir, wheel):
    """A fresh virtual environment with the plain install, and the distributions it brought."""
    venv = workdir / "venv"
    run([sys.executable, "-m", "venv", venv], cwd=workdir)
    python = venv / "bin" / "python"
    pip_install(python, wheel, cwd=workdir)
    listed = run([python, "-m", "pip", "list", "--format=json"], cwd=workdir).stdout
    return python, {d["name"].lower() for d in json.loads(listed)}


@pytest.fixture(scope="module")
def full(plain, wheel, workdir):
    """The same environment with every extra installed."""
    python = plain[0]
    pip_install(python, f"{wheel}[all]", cwd=workdir)
    return python


def python_run(python, code, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env["TF_CPP_MIN_LOG_LEVEL"] = "3"
    return run([python, "-c", textwrap.dedent(code)], cwd=cwd, env=env).stdout


def test_plain_install_forecasts_and_detects_anomalies_without_the_deep_learning_stack(plain, workdir):
    python, installed = plain
    assert not installed & {"tensorflow", "keras", "tflearn", "scikeras", "h5py", "xgboost-cpu", "lightgbm", "nltk"}
    assert {"numpy", "pandas", "scipy", "scikit-learn", "statsmodels", "joblib"} <= installed

    forecast = python_run(python, """
        import numpy as np
        from sklearn.linear_model import LinearRegression
        from velmar_ts_libs.zorvik.estimators.time_series.models.lookback_models import ZorvikTimeSeriesEstimator
        from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten
        X = np.sin(np.arange(120) / 5).reshape(-1, 1)
        flatten = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=6, pred_win=1)
        est = ZorvikTimeSeriesEstimator([("flatten", flatten), ("model", LinearRegression())], [0], [0],
                                        lookback_win=6, pred_win=1, store_lookback_history=True).fit(X)
        print(float(est.predict()[0, 0]))
        """, workdir)
    assert float(forecast) == pytest.approx(-0.905578362, abs=1e-6)  # sin(120 / 5)

    summary = workdir / "summary.json"
    run([python.parent / "outlier_sweep", "-df", ROOT / "data" / "sample_sensors.csv", "-output_df", summary,
         "-em", "STREAM", "-sp", "48", "-fc", "load", "temperature", "vibration", "-tc", "load", "-tmc", "Time",
         "-al", "WINDOWAD", "-ae", "MIN_COV_DET", "-lb", "1", "-pt", "SLIDING", "-sc", "SLIDING_WINDOW",
         "-ob", "3", "-st", "10"], cwd=workdir)
    result = json.loads(summary.read_text())
    assert "error" not in result and len(result["result"]) == 48

    version = python_run(python, "import velmar_ts_libs; print(velmar_ts_libs.__version__)", workdir).strip()
    assert version == tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]

    unstubbed = python_run(python, """
        import importlib.metadata as md
        files = {str(f) for f in md.files("velmar_ts_libs")}
        modules = [f for f in files if f.endswith(".so")]
        print([m for m in modules if m.split(".cpython-")[0] + ".pyi" not in files]
              + [m for m in ["velmar_ts_libs/py.typed"] if m not in files])
        """, workdir)
    assert unstubbed.strip() == "[]"


def test_extras_bring_the_keras_models_the_incident_graphs_and_the_boosting_candidates(full, workdir):
    keras = python_run(full, """
        import numpy as np
        from velmar_ts_libs.deps.mervo.ml.dl.config import Config
        from velmar_ts_libs.deps.mervo.ml.dl.recurrent_projection import RecurrentProjection
        config = Config().from_json_dict({"layers": [{"type": "LSTM", "units": 3}], "prediction_type": "ad"})
        print(RecurrentProjection(config).predict(np.zeros((5, 4, 2), "float32")).shape)
        """, workdir)
    assert keras.strip().splitlines()[-1] == "(5, 2)"

    incident = python_run(full, """
        import numpy as np
        from velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline import recurrent_codec
        feed = recurrent_codec.recurrent_codec.create_input_feed_list([("discrete", 3)], np.array([[[0], [2]]]))
        print(feed[0].tolist())
        """, workdir)
    assert incident.strip().splitlines()[-1] == "[[[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]]"

    graph = python_run(full, """
        from velmar_ts_libs.deps.zorvik.utils import forecast_graph as g
        print(g.xgboost_installed, g.lgbm_installed, g.tf_installed)
        """, workdir)
    assert graph.strip().splitlines()[-1] == "True True True"
