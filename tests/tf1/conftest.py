import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# tflearn 0.5.0 still calls nest.is_sequence, which TensorFlow 2.13 renamed.
import tensorflow.python.util.nest as _nest  # noqa: E402

if not hasattr(_nest, "is_sequence"):
    _nest.is_sequence = _nest.is_nested
