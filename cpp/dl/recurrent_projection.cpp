// RecurrentProjection: a compiled Keras Sequential model built from a Config,
// a stack of LSTM or bidirectional LSTM layers followed by one of four heads
// ("ad", "classification", "value", "distribution"), with thin operations
// around it. Inputs are batches of sequences (batch, steps, features); Keras
// fixes the input shape from the first data the model sees.
#include "core/pyclass.hpp"
#include "dl/dl_support.hpp"

namespace py = pybind11;

namespace {

using vdl::equals;

// Dropout and recurrent dropout default to 0.0 when the record leaves them None. Every layer but
// the last returns its whole sequence, so the next recurrent layer gets (batch, steps, units); the
// last returns only its final output, which the Dense head takes.
py::object get_layer(vl::Call& c) {
    py::object layer = c["layer"];
    py::object layers = c.global("layers");
    py::object dropout = layer.attr("dropout"), rec_dropout = layer.attr("recurrent_dropout");
    if (dropout.is_none()) dropout = py::float_(0.0);
    if (rec_dropout.is_none()) rec_dropout = py::float_(0.0);
    const bool last = vl::truthy(c["last"]);
    auto lstm = [&]() {
        if (last)
            return layers.attr("LSTM")(layer.attr("units"), py::arg("dropout") = dropout,
                                       py::arg("recurrent_dropout") = rec_dropout);
        return layers.attr("LSTM")(layer.attr("units"), py::arg("return_sequences") = true,
                                   py::arg("dropout") = dropout, py::arg("recurrent_dropout") = rec_dropout);
    };
    py::object type = layer.attr("type");
    if (equals(type, py::str("LSTM"))) return lstm();
    // The bidirectional wrapper runs the same LSTM forwards and backwards, and its output combines
    // both directions.
    if (equals(type, py::str("BidirectionalLSTM"))) return layers.attr("Bidirectional")(lstm());
    return py::none();
}

// One recurrent layer per record, found through the class's __get_layer__, with only the last
// marked last = True; then the head named by prediction_type, then compile. An empty record list
// raises IndexError and an unknown record type TypeError, both before any head is added.
py::object build_model(vl::Call& c) {
    py::object config = c["config"];
    py::object layers = c.global("layers");
    py::object get = c.global("RecurrentProjection").attr("__get_layer__");
    py::object model = c.global("tf").attr("keras").attr("Sequential")();
    py::object records = config.attr("layers");
    const size_t n = py::len(records);
    if (n == 0) vl::raise(PyExc_IndexError, "the configuration holds no layer records");
    for (size_t i = 0; i < n; ++i) {
        py::object record = records[py::int_(i)];
        py::object layer = i + 1 < n ? get(record) : get(record, py::arg("last") = true);
        if (layer.is_none()) vdl::unknown_layer(i, record);
        model.attr("add")(layer);
    }
    py::object type = config.attr("prediction_type");
    if (equals(type, py::str("ad"))) {
        // Two sigmoid units with binary cross-entropy, each an independent probability.
        model.attr("add")(layers.attr("Dense")(2, py::arg("activation") = "sigmoid"));
        model.attr("compile")(py::arg("optimizer") = "adam", py::arg("loss") = "binary_crossentropy",
                              py::arg("metrics") = py::list(py::make_tuple("accuracy")));
    } else if (equals(type, py::str("classification"))) {
        model.attr("add")(layers.attr("Dense")(config.attr("num_classes"), py::arg("activation") = "softmax"));
        model.attr("compile")(py::arg("optimizer") = "adam", py::arg("loss") = "categorical_crossentropy",
                              py::arg("metrics") = py::list(py::make_tuple("accuracy")));
    } else if (equals(type, py::str("value"))) {
        // For num_features 3 and prediction_length 1 the Dense has 3 units and the output is (1,
        // 3), the rank-3 shape with num_features last that RecurrentPredictor.predict checks for.
        py::object features = config.attr("num_features"), length = config.attr("prediction_length");
        model.attr("add")(layers.attr("Dense")(features * length, py::arg("activation") = "linear"));
        model.attr("add")(layers.attr("Reshape")(py::make_tuple(length, features)));
        model.attr("compile")(py::arg("optimizer") = "adam", py::arg("loss") = "mse");
    } else if (equals(type, py::str("distribution"))) {
        py::object features = config.attr("num_features"), length = config.attr("prediction_length");
        py::object buckets = config.attr("distribution_buckets");
        // Softmax acts on the last axis after the reshape, so each feature at each step gets a
        // distribution over its buckets: 2 features, 10 buckets and 1 step give 20 Dense units
        // reshaped to (1, 2, 10).
        model.attr("add")(layers.attr("Dense")(features * buckets * length));
        model.attr("add")(layers.attr("Reshape")(py::make_tuple(length, features, buckets)));
        model.attr("add")(layers.attr("Activation")("softmax"));
        model.attr("compile")(py::arg("optimizer") = "adam", py::arg("loss") = "categorical_crossentropy");
    } else {
        vl::raise(PyExc_ValueError, "Please specify a valid prediction type (one of : {ad, value, distribution}");
    }
    return model;
}

py::object init(vl::Call& c) {
    // Built through the instance's __build_model__, so the compiled model exists from construction
    // and train only fits it.
    c.self().attr("model") = c.self().attr("__build_model__")(c["config"]);
    return py::none();
}

py::object train(vl::Call& c) {
    py::object batch_size = vdl::checked_batch_size(c["batch_size"]);
    // batch_size and epochs follow x and y positionally, in Keras fit's parameter order; a None
    // batch size leaves the choice to Keras.
    c.self().attr("model").attr("fit")(c["x"], c["y"], batch_size, c["epochs"], py::arg("shuffle") = c["shuffle"]);
    return py::none();
}

py::object predict(vl::Call& c) { return c.self().attr("model").attr("predict")(c["x"]); }

py::object eval(vl::Call& c) {
    py::object batch_size = vdl::checked_batch_size(c["batch_size"]);
    return c.self().attr("model").attr("evaluate")(c["x"], c["y"], batch_size);
}

py::object save(vl::Call& c) {
    c.self().attr("model").attr("save")(c["path"]);
    return py::none();
}

// A RecurrentProjection around the model saved at `path`.
py::object load(vl::Call& c) {
    py::object cls = c.global("RecurrentProjection");
    py::object loaded = c.global("models").attr("load_model")(c["path"]);
    // object.__new__ skips __init__, so no Config is needed and no model is built; the instance
    // holds only model, the attribute every other method reads.
    py::object out = py::module_::import("builtins").attr("object").attr("__new__")(cls);
    out.attr("model") = loaded;
    return out;
}

py::object get_model(vl::Call& c) { return c.self().attr("model"); }

}  // namespace

VL_MODULE(recurrent_projection, m) {
    vl::imports(m, {
        "import tensorflow as tf",
        "import tensorflow.keras.layers as layers",
        "import tensorflow.keras.models as models",
    });

    vl::Class(m, "RecurrentProjection", vl::bases({"builtins:object"}),
              "An LSTM or bidirectional-LSTM stack with one prediction head, built and compiled from a Config.\n\n"
              "x holds input feature vectors and y label vectors, both normalized to zero mean and unit\n"
              "variance; the shape of y and of a prediction depends on config.prediction_type.")
        .method("__init__", "config", init)
        .static_method("__build_model__", "config", build_model, "The compiled, untrained Keras model of a Config.")
        .method("train", "x, y, batch_size, epochs, shuffle=True", train,
                "Trains the model on feature vectors x and label vectors y.")
        .method("predict", "x", predict, "The model's prediction for the feature vectors x.")
        .method("eval", "x, y, batch_size", eval, "The model's evaluation on x and y.")
        .method("save", "path", save, "Saves the model at path (Keras chooses the format from the path).")
        .static_method("load", "path", load, "Loads a saved model into a new RecurrentProjection.")
        .method("get_model", "", get_model, "The Keras model itself.")
        .static_method("__get_layer__", "layer, last=False", get_layer,
                       "The recurrent layer of a layer record (None for an unknown type); only the last "
                       "layer returns its final output alone.");
}
