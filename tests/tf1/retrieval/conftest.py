import os
import sys

import pytest

import embedder_kit as kit

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "retrieval"))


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
    import json
    parent, _ = package
    path = os.path.join(str(parent), "alerts.json")
    with open(path, "w") as f:
        json.dump(history, f)
    return path


@pytest.fixture
def in_package_dir(package):
    with kit.working_directory(package[0]):
        yield
