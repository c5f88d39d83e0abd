import os

import numpy as np
import pytest

from model_utils_nets import build_regressor


@pytest.fixture(scope="session")
def data():
    rng = np.random.default_rng(0)
    X = rng.random((48, 3)).astype("float32")
    y = X @ np.array([1.0, -2.0, 3.0], dtype="float32") + 0.5
    return X, y


@pytest.fixture
def fitted_regressor(tf, data):
    from scikeras.wrappers import KerasRegressor

    X, y = data
    return KerasRegressor(model=build_regressor, epochs=2, verbose=0).fit(X, y)


@pytest.fixture
def trained_network(tf, data):
    X, y = data
    net = build_regressor()
    net.fit(X, y, epochs=2, verbose=0)
    return net


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """Routes tempfile's directories into a folder of the test, so leftovers can be seen."""
    import tempfile

    root = tmp_path / "temp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture(scope="session")
def s3_endpoint():
    """An S3-compatible server on the loopback address, with one bucket, and a boto3 client for it."""
    import boto3
    from moto.server import ThreadedMotoServer

    saved = {k: os.environ.get(k) for k in ("NO_PROXY", "no_proxy")}
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        client = boto3.client(
            "s3",
            endpoint_url=f"http://{host}:{port}",
            region_name="us-east-1",
            aws_access_key_id="testing",
            aws_secret_access_key="testing",
        )
        client.create_bucket(Bucket="pipelines")
        yield client
    finally:
        server.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
