"""Small Keras networks for the model-utility tests; module-level so that they pickle by reference."""


def build_regressor():
    """A small compiled regression network (module level, so it pickles by reference)."""
    import tensorflow as tf

    tf.keras.utils.set_random_seed(1)
    net = tf.keras.Sequential([tf.keras.layers.Dense(4, activation="relu", input_shape=(3,)), tf.keras.layers.Dense(1)])
    net.compile(optimizer="adam", loss="mse", metrics=["mae"])
    return net


def build_functional():
    import tensorflow as tf

    tf.keras.utils.set_random_seed(2)
    inputs = tf.keras.Input(shape=(3,))
    outputs = tf.keras.layers.Dense(1)(tf.keras.layers.Dense(4)(inputs))
    net = tf.keras.Model(inputs, outputs)
    net.compile(optimizer="sgd", loss="mae")
    return net


def build_classifier():
    import tensorflow as tf

    tf.keras.utils.set_random_seed(3)
    net = tf.keras.Sequential([tf.keras.layers.Dense(2, activation="softmax", input_shape=(3,))])
    net.compile(optimizer="adam", loss="sparse_categorical_crossentropy")
    return net


def local_build_fn():
    """A build function that cannot be pickled (a closure), as search code often makes."""

    def build():
        return build_regressor()

    return build
