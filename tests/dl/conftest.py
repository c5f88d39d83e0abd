import numpy as np
import pytest


@pytest.fixture(scope="session")
def tf():
    import tensorflow

    tensorflow.get_logger().setLevel("ERROR")
    return tensorflow


@pytest.fixture
def seeded(tf):
    tf.keras.utils.set_random_seed(0)
    return tf


@pytest.fixture(scope="session")
def mervo():
    import velmar_ts_libs.deps.mervo as mervo

    return mervo


@pytest.fixture(scope="session")
def make_config():
    from velmar_ts_libs.deps.mervo.ml.dl.config import Config

    def make(layers=(), **top):
        return Config().from_json_dict({"layers": [dict(rec) for rec in layers], **top})

    return make


def lstm(units, **extra):
    return {"type": "LSTM", "units": units, **extra}


def series(mervo, values, start=0, step=1, key=None):
    values = np.asarray(values, dtype=float)
    return mervo.TimeSeries(start + step * np.arange(len(values)), values, key=key)
