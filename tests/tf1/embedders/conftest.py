import pytest

import embedder_kit as kit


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
