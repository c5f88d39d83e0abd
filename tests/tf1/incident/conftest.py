"""Fixtures of the incident modules' tests under TensorFlow version-1 behaviour.

The incident pipeline modules import each other by bare name: their
directory goes on the module search path, as when its scripts run."""
import json
import os
import sys
import types

import numpy as np
import pytest

import velmar_ts_libs.deps.mervo.ml.causal_modeling.examples.public_cloud_IA_pipeline as pipeline

PIPELINE_DIR = os.path.dirname(pipeline.__file__)
if PIPELINE_DIR not in sys.path:
    sys.path.insert(0, PIPELINE_DIR)

PACKAGE = pipeline.__name__

import embedder_kit as kit  # noqa: E402
from codec_training_sets import last_checkpoint, trainer_argv, write_training_set  # noqa: E402

# The per-window reference of the searches (reference.py) is shared with tests/incident.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "incident"))


# --- The autoencoder graphs (recurrent_codec, fixed_codec_net) ---

@pytest.fixture
def descr():
    return [("discrete", 5), ("discrete", 3)]


@pytest.fixture
def codes(descr):
    rng = np.random.default_rng(7)
    return np.stack([rng.integers(0, k, size=(40, 6)) for _, k in descr], axis=-1).astype(np.float64)


# --- The trainer and the packager (recurrent_codec_console, bundle_vectorizer): one real
# training run, shared by their tests ---

@pytest.fixture(scope="session")
def trained(tmp_path_factory):
    """The trainer module, imported once with the command line of a tiny training run (one
    epoch over 200 windows), that run's folder, and the run settings as the import left them
    (later main(argv) calls rebind the module's)."""
    base = tmp_path_factory.mktemp("trained")
    data = write_training_set(base / "set1.h5")
    (base / "set1.h5.dicts.json").write_text("{}")
    saved = sys.argv
    sys.argv = ["recurrent_codec_console",
                *trainer_argv(data, base, "-infofn_exploc", str(base / "where.txt"), "-maxcpt", "3")]
    try:
        import recurrent_codec_console
    finally:
        sys.argv = saved
    return recurrent_codec_console, base, types.SimpleNamespace(**vars(recurrent_codec_console))


@pytest.fixture
def checkpoint(trained):
    """The checkpoint base name the training run left (run dir + "-" + last step)."""
    return last_checkpoint(trained[2].run_dir)


# --- The run-time embedders (span_codec_service, fixed_codec_service) ---

@pytest.fixture(scope="session")
def train_alerts():
    return kit.make_alerts(400, seed=1)


@pytest.fixture(scope="session")
def span_package(tmp_path_factory, train_alerts):
    """(parent directory, decoded config.json) of a tiny trained package."""
    parent = tmp_path_factory.mktemp("packages")
    return parent, kit.write_span_package(parent, train_alerts, name="emb1")


@pytest.fixture(scope="session")
def span_service(span_package):
    from span_codec_service import SpanCodecService
    parent, config = span_package
    with kit.working_directory(parent):
        return SpanCodecService(**kit.span_service_kwargs(config))


@pytest.fixture(scope="session")
def static_model(tmp_path_factory, train_alerts):
    """(static embedder config, embeddings of the training alerts by the trained graph)."""
    return kit.write_static_model(tmp_path_factory.mktemp("static"), train_alerts)


@pytest.fixture(scope="session")
def fixed_service(static_model):
    from fixed_codec_service import FixedCodecService
    config, _ = static_model
    return FixedCodecService(verbose=False, timefield="updateTime", **config)


# --- The alert embedding search with the real embedders (vector_retrieval) ---

@pytest.fixture(scope="session")
def history():
    """Alerts of two datacenters; the first 400 train the embedders."""
    alerts = kit.make_alerts(900, seed=4)
    for i, a in enumerate(alerts):
        a["datacenter"] = ("dal10", "fra02")[i % 2]
    return alerts


@pytest.fixture(scope="session")
def package(tmp_path_factory, history):
    parent = tmp_path_factory.mktemp("retrieval_packages")
    config = kit.write_span_package(parent, history[:400], name="emb1", timefield="updateTime")
    return parent, config


@pytest.fixture(scope="session")
def static_config(tmp_path_factory, history):
    config, _ = kit.write_static_model(tmp_path_factory.mktemp("retrieval_static"), history[:400])
    return config


@pytest.fixture(scope="session")
def alerts_path(package, history):
    parent, _ = package
    path = os.path.join(str(parent), "alerts.json")
    with open(path, "w") as f:
        json.dump(history, f)
    return path


@pytest.fixture
def in_package_dir(package):
    with kit.working_directory(package[0]):
        yield
