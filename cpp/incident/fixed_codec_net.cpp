// The feed-forward autoencoder graph over the one-hot segments of single
// alerts: class `static_autoencoder_oh`, its losses and its one-hot feed list.
//
// Importing the module switches TensorFlow to version-1 behaviour for the
// whole process, lowers its log level to errors and registers the
// graph-collection key BOTTLENECK ("bottleneck") on tf.GraphKeys.
#include "core/pyclass.hpp"
#include "incident/one_hot_feed.hpp"
#include "incident/pipeline_support.hpp"

#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;
using vl::Call;
using namespace incident;

namespace {

// Builds a feed-forward autoencoder graph over single alerts whose segments are discrete symbols,
// plus the one-hot feed list it trains on. `__init__` stores the segment description and clears
// `inputs`; `get_model_graph` builds one placeholder per segment, stores their concatenation as
// `inputs` and wires in one of the two losses. Both losses read `self.inputs`, so they only work
// inside a graph built by `get_model_graph`. The static `create_input_feed_list` turns codes into
// one one-hot array per segment, in the same segment order as the placeholders.
py::object init(Call& c) {
    py::object self = c.self();
    py::object descr = c["input_descr"];
    self.attr("input_descr") = descr;
    self.attr("inputs") = py::none();
    check(py::isinstance<py::list>(descr) && py::len(descr) > 0);
    return py::none();
}

// The mean is taken over every element of the squared difference between the predictions and the
// concatenated one-hot input; the second argument of the method is ignored.
py::object mean_square_autoloss(Call& c) {
    py::object tf = c.global("tf");
    return with(tf.attr("name_scope")("MeanSquare"), [&](py::object) {
        py::object diff = binop(c["preds"], c.self().attr("inputs"), PyNumber_Subtract);
        return tf.attr("reduce_mean")(tf.attr("square")(diff));
    });
}

py::object cross_entropy(Call& c) {
    py::object tf = c.global("tf");
    return with(tf.attr("name_scope")("CE"), [&](py::object) {
        // The concatenated input has one hot position per segment, so dividing by the segment
        // count makes each row sum to 1, as softmax cross entropy expects of labels; with 3
        // segments each hot position becomes 1/3.
        py::object labels = binop(c.self().attr("inputs"), py::int_(py::len(c.self().attr("input_descr"))),
                                  PyNumber_TrueDivide);
        return tf.attr("reduce_mean")(tf.attr("nn").attr("softmax_cross_entropy_with_logits_v2")(
            py::arg("logits") = c["preds"], py::arg("labels") = labels));
    });
}

py::object create_input_feed_list(Call& c) {
    py::object descr = c["input_descr"];
    py::array X = code_array(c["X"]);
    if (X.ndim() != 2)
        vl::raise(PyExc_ValueError, "ERROR: expected symbol codes shaped samples by segments (2 axes), got " +
                                        std::to_string(X.ndim()) + " axes");
    const int64_t item = X.itemsize();
    const int64_t n = X.shape(0), feadim = X.shape(1);
    // Strides are turned into item counts so that the encoding can walk a non-contiguous view of
    // X.
    const int64_t sn = X.strides(0) / item, sc = X.strides(1) / item;
    py::list result;
    int64_t fromdim = 0;
    for (py::handle entry : descr) {
        auto kc = unpack2(entry);
        if (!compare(kc.first, py::str("discrete"), Py_EQ))
            vl::raise(PyExc_RuntimeError, percent("ERROR: unsupported keyword in inp_def (%s)", py::make_tuple(kc.first)));
        // Each segment takes exactly one column of codes, so column i holds the codes of segment
        // i.
        const int64_t todim = fromdim + 1;
        check(todim <= feadim);
        // A description with more segments than X has columns fails here; for example, three
        // entries over two columns fail at the third.
        if (todim > feadim) vl::raise(PyExc_IndexError, "index 0 is out of bounds for axis 1 with size 0");
        const int64_t card = cardinality_of(kc.second);
        // An empty sample axis is refused at the first discrete segment; an empty description
        // returns an empty list instead.
        if (n == 0) vl::raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
        vk::CodeRangeFault fault;
        // Column fromdim starts fromdim*sc items into X. A null result means the column held a bad
        // code, and `fault` says which kind.
        py::object out = encode_segment(X, fromdim * sc, sn, 0, n, 1, card, true, fault);
        // A code that is not a finite number is reported without a range, since there is no range
        // to give.
        if (!out && fault.non_finite)
            vl::raise(PyExc_RuntimeError,
                      percent("ERROR: interpreting input data segment (dims %d:%d) as discrete symbol "
                              "seq.(a code is not a finite number, but vocab is [0,%d])",
                              py::make_tuple(fromdim, todim, card - 1)));
        if (!out) {
            auto [lo, hi] = fault_bounds(fault);
            vl::raise(PyExc_RuntimeError,
                      percent("ERROR: interpreting input data segment (dims %d:%d) as discrete symbol "
                              "seq.(range=%d:%d, but vocab is [0,%d])",
                              py::make_tuple(fromdim, todim, lo, hi, card - 1)));
        }
        result.append(out);
        fromdim = todim;
    }
    return std::move(result);
}

// Each call makes a fresh graph, so that models built one after another share no variables.
py::object get_model_graph(Call& c) {
    py::object self = c.self(), tf = c.global("tf"), np = c.global("np"), tflearn = c.global("tflearn");
    py::object graph = tf.attr("Graph")();
    py::object model = with(graph.attr("as_default")(), [&](py::object) -> py::object {
        py::object which_loss = c["which_loss"];
        py::object loss;
        // The loss is picked as a bound method before anything is built; an unknown name raises
        // inside the new graph's context.
        if (compare(which_loss, py::str("CE"), Py_EQ))
            loss = self.attr("_cross_entropy");
        else if (compare(which_loss, py::str("mean_square"), Py_EQ))
            loss = self.attr("_mean_square_autoloss");
        else
            vl::raise(PyExc_ValueError, percent("ERROR: unknown loss requested (%s)", py::make_tuple(which_loss)));

        py::list placeholders;
        int64_t k = 0;
        for (py::handle entry : self.attr("input_descr")) {
            auto kc = unpack2(entry);
            if (!compare(kc.first, py::str("discrete"), Py_EQ))
                vl::raise(PyExc_RuntimeError, "This implementation does not allow vector input.");
            // The sample axis is left open (None) and the width is the segment's cardinality, so a
            // feed array must be shaped (samples, cardinality).
            py::list shape;
            shape.append(py::none());
            shape.append(kc.second);
            py::object ph = tf.attr("placeholder")(tf.attr("float32"), py::arg("shape") = shape,
                                                  py::arg("name") = percent("seg%d_inputoh", py::make_tuple(k)));
            // The placeholders are kept in INPUTS in segment order, named seg0_inputoh,
            // seg1_inputoh and so on, matching the order of the feed list.
            tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("INPUTS"), ph);
            placeholders.append(ph);
            ++k;
        }
        // The concatenation is as wide as the sum of the cardinalities and is stored on self for
        // the losses.
        py::object inputs = tf.attr("concat")(placeholders, py::arg("axis") = -1);
        self.attr("inputs") = inputs;

        py::object nhidden = c["nhidden"];
        // argmin picks the first smallest width: for [64, 16, 64] the bottleneck is layer 1, and
        // with ties the earliest layer is used.
        py::object bottle_layer_id = np.attr("argmin")(nhidden);
        // A layer of no units builds, but training it aborts the process in
        // the math library; a negative width fails only deep in the graph.
        for (py::handle w : nhidden)
            if (PyIndex_Check(w.ptr()) && compare(w, py::int_(1), Py_LT))
                vl::raise(PyExc_ValueError, "hidden layer widths must be at least 1, got " + py::repr(nhidden).cast<std::string>());
        py::object net = inputs;
        py::object dropoutp = c["dropoutp"];
        // tflearn's dropout takes a keep probability, so a dropout rate of 0.2 becomes 0.8.
        if (!dropoutp.is_none()) net = tflearn.attr("dropout")(net, binop(py::int_(1), dropoutp, PyNumber_Subtract));
        const size_t n_layers = py::len(nhidden);
        for (size_t l = 0; l < n_layers; ++l) {
            net = tflearn.attr("fully_connected")(net, nhidden[py::int_(l)], py::arg("activation") = c["activation"],
                                                  py::arg("regularizer") = "L2", py::arg("weight_decay") = 0.001);
            // Only the output of the bottleneck layer is added to BOTTLENECK; the other hidden
            // layers are not kept in any collection.
            if (compare(py::int_(l), bottle_layer_id, Py_EQ))
                tf.attr("add_to_collection")(tf.attr("GraphKeys").attr("BOTTLENECK"), net);
        }
        // The output layer is linear and as wide as the static last dimension of the input, so
        // that it reconstructs every one-hot position.
        py::object width = py::int_(inputs.attr("get_shape")()[py::int_(-1)]);
        py::object out = tflearn.attr("fully_connected")(net, width, py::arg("activation") = "linear");

        // The loss reaches the regression only through the guard's wrapper, and `regression_call`
        // builds the regression with that same guard.
        auto guard = std::make_shared<LossGuard>();
        py::cpp_function guarded = LossGuard::wrap(guard, loss);
        py::object reg = regression_call(guard, [&] {
            return c.global("regression")(out, py::arg("loss") = guarded, py::arg("optimizer") = "adam",
                                          py::arg("learning_rate") = c["learning_rate"]);
        });
        return tflearn.attr("DNN")(reg, py::arg("tensorboard_verbose") = c["tensorboard_verbose"],
                                   py::arg("tensorboard_dir") = c["tensorboard_dir"],
                                   py::arg("checkpoint_path") = c["checkpoint_path"],
                                   py::arg("max_checkpoints") = c["max_checkpoints"]);
    });
    // The graph is returned with the model, because later feeds and restores must run under this
    // graph and not the default one.
    return py::make_tuple(model, graph);
}

}  // namespace

VL_MODULE(fixed_codec_net, m) {
    m.attr("__doc__") = "\nTensorflow graph of a static autoencoder. Used only for baseline experiments.\n";
    // tflearn (patched for this TensorFlow) and the graph-mode API come first.
    py::object tflearn = import_tflearn();
    py::object tf = import_tf_v1();
    m.attr("tf") = tf;
    vl::imports(m, {"import numpy as np"});
    m.attr("tflearn") = tflearn;
    vl::imports(m, {"from tflearn.layers.estimator import regression"});
    m.attr("DISCRETE_KEYWORD") = "discrete";
    // The key must exist on tf.GraphKeys before `get_model_graph` runs, since that method reads it
    // to collect the bottleneck layer.
    tf.attr("GraphKeys").attr("BOTTLENECK") = "bottleneck";

    // The signature strings give the Python defaults; `get_model_graph` uses the CE loss unless
    // told otherwise.
    vl::Class(m, "static_autoencoder_oh", vl::bases({"builtins:object"}),
              "Feed-forward autoencoder over the one-hot segments of single alerts.")
        .method("__init__", "input_descr", init,
                "input_descr: a list of (\"discrete\", cardinality) pairs, one per segment.")
        .method("_mean_square_autoloss", "preds, _", mean_square_autoloss)
        .method("_cross_entropy", "preds, _", cross_entropy)
        .static_method("create_input_feed_list", "input_descr, X", create_input_feed_list,
                       "Codes shaped (samples, columns), column i for segment i, as one float64\n"
                       "one-hot array per segment, shaped (samples, cardinality).")
        .method("get_model_graph",
                "nhidden, activation=\"tanh\", dropoutp=None, learning_rate=0.001, tensorboard_verbose=0, "
                "tensorboard_dir=\"/tmp/tensorboard_log\", checkpoint_path=None, max_checkpoints=0, which_loss=\"CE\"",
                get_model_graph,
                "Generates TF graph for an MLP autoencoder with one-hot input encoding: hidden\n"
                "layers of widths nhidden (the first smallest is the bottleneck, kept in the\n"
                "collection \"bottleneck\"), a linear output of the input's width, the loss\n"
                "\"CE\" or \"mean_square\". Returns (tflearn DNN, graph); the model is fed the\n"
                "one-hot feed list once.");
}
