import os

import pytest

# Keep TensorFlow's C++ start-up chatter out of test output.
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")


# Fixtures shared by the deep-learning tests of several folders (tests/dl,
# tests/forecasting, tests/standins); each imports what it needs when asked for.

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
