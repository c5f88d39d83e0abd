// Attention layers over the output sequence of a recurrent stack, as Keras
// layers. Both score every time step, turn the scores into weights by a
// softmax over the unmasked steps (a masked step gets weight exactly 0) and
// return the weighted sum of the step vectors:
//   LSTMAttention(units):   score_t = v . tanh(h_t W + b), W of `units` columns;
//                           returns (context, weights);
//   BiLSTMAttention(return_attention=False):
//                           score_t = tanh(h_t . w + b); returns
//                           (context, weights) when return_attention is set,
//                           the context alone otherwise.
// Inputs are (batch, steps, features), contexts (batch, features) and weights
// (batch, steps). Both layers are registered as Keras serializable objects, so
// saved models that hold them load again.
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

// Python's two-argument super() for the class named cls in the module globals and the current
// instance, so base Layer methods run on this layer.
py::object super_of(vl::Call& c, const char* cls) {
    return py::module_::import("builtins").attr("super")(c.global(cls), c.self());
}

// Softmax of scores (batch, steps) over the unmasked steps.
py::object masked_softmax(py::object tf, py::object scores, py::object mask) {
    // Without a mask every step takes part in a plain softmax.
    if (mask.is_none()) return tf.attr("nn").attr("softmax")(scores, py::arg("axis") = -1);
    py::object keep = tf.attr("cast")(mask, scores.attr("dtype"));
    // Masked steps read -1e9 here, so they never become the row maximum.
    py::object floor = tf.attr("fill")(tf.attr("shape")(scores), py::float_(-1e9));
    py::object on = tf.attr("cast")(mask, "bool");
    // top is the maximum over unmasked steps; e.g. scores [2, 5, 1] with mask [1, 0, 1] give top
    // 2, e about [1, 0, 0.368] and weights about [0.731, 0, 0.269].
    py::object top = tf.attr("reduce_max")(tf.attr("where")(on, scores, floor), py::arg("axis") = -1,
                                           py::arg("keepdims") = true);
    // Masked steps are scored at the maximum, so that no exponential (nor its
    // gradient) overflows, and then weighted 0.
    py::object e = tf.attr("exp")(tf.attr("where")(on, scores, top + tf.attr("zeros_like")(scores)) - top) * keep;
    // A row without any unmasked step gets no weight at all.
    return tf.attr("math").attr("divide_no_nan")(
        e, tf.attr("reduce_sum")(e, py::arg("axis") = -1, py::arg("keepdims") = true));
}

// The weights (batch, steps) broadcast over the feature axis as (batch, steps, 1), and summing
// over steps gives (batch, features).
py::object context_of(py::object tf, py::object inputs, py::object weights) {
    return tf.attr("reduce_sum")(inputs * tf.attr("expand_dims")(weights, -1), py::arg("axis") = 1);
}

// Accepts anything TensorShape accepts; the rank must be known and 3, and the last dimension known
// because it sizes the weights; returns that width.
py::object check_sequence_input(const char* layer, py::object input_shape) {
    py::object shape = py::module_::import("tensorflow").attr("TensorShape")(input_shape);
    py::object rank = shape.attr("rank");
    if (rank.is_none() || rank.cast<int>() != 3)
        vl::raise(PyExc_ValueError, std::string(layer) +
                                        " expects a batch of sequences (batch, steps, features), got shape " +
                                        py::str(shape).cast<std::string>());
    py::object width = shape[py::int_(-1)];
    if (width.is_none())
        vl::raise(PyExc_ValueError, std::string(layer) + " needs a known feature width, got shape " +
                                        py::str(shape).cast<std::string>());
    return width;
}

// ------------------------------------------------------------ LSTMAttention --

py::object lstm_init(vl::Call& c) {
    // bool is refused explicitly since it is an int subclass; PyIndex_Check also admits numpy
    // integers, and units is stored as a plain int.
    py::object units = c["units"];
    if (!PyIndex_Check(units.ptr()) || py::isinstance<py::bool_>(units) || py::int_(units).cast<long long>() < 1)
        vl::raise(PyExc_ValueError, "LSTMAttention: units must be a positive integer, got " +
                                        py::repr(units).cast<std::string>());
    // The remaining keyword arguments, such as name or dtype, go to the Keras base class before
    // the layer's own attributes are set.
    super_of(c, "LSTMAttention").attr("__init__")(**c.varkw());
    c.self().attr("units") = py::int_(units);
    // Lets Keras pass the incoming mask on to call.
    c.self().attr("supports_masking") = true;
    return py::none();
}

py::object lstm_build(vl::Call& c) {
    const py::object& self = c.self();
    py::object width = check_sequence_input("LSTMAttention", c["input_shape"]);
    py::object units = self.attr("units");
    // For a feature width of 64 and 32 units: W is 64 x 32, b has 32 entries and v is 32 x 1, 2112
    // weights in all.
    self.attr("W") = self.attr("add_weight")(py::arg("name") = "W", py::arg("shape") = py::make_tuple(width, units),
                                             py::arg("initializer") = "glorot_uniform", py::arg("trainable") = true);
    self.attr("b") = self.attr("add_weight")(py::arg("name") = "b", py::arg("shape") = py::make_tuple(units),
                                             py::arg("initializer") = "zeros", py::arg("trainable") = true);
    self.attr("v") = self.attr("add_weight")(py::arg("name") = "v", py::arg("shape") = py::make_tuple(units, 1),
                                             py::arg("initializer") = "glorot_uniform", py::arg("trainable") = true);
    // The base build marks the layer as built.
    super_of(c, "LSTMAttention").attr("build")(c["input_shape"]);
    return py::none();
}

py::object lstm_call(vl::Call& c) {
    py::object tf = c.global("tf");
    const py::object& self = c.self();
    py::object h = c["inputs"];
    // tensordot over one axis contracts the feature axis: (batch, steps, width) by (width, units)
    // gives (batch, steps, units).
    py::object hidden = tf.attr("tanh")(tf.attr("tensordot")(h, self.attr("W"), 1) + self.attr("b"));
    // Scoring by v gives (batch, steps, 1); the squeeze leaves (batch, steps) for the softmax.
    py::object scores = tf.attr("squeeze")(tf.attr("tensordot")(hidden, self.attr("v"), 1), -1);
    py::object weights = masked_softmax(tf, scores, c["mask"]);
    return py::make_tuple(context_of(tf, h, weights), weights);
}

py::object lstm_get_config(vl::Call& c) {
    py::dict config = super_of(c, "LSTMAttention").attr("get_config")();
    // units is added so that a layer rebuilt from its config passes it back to __init__.
    config["units"] = c.self().attr("units");
    return config;
}

// ---------------------------------------------------------- BiLSTMAttention --

py::object bi_init(vl::Call& c) {
    super_of(c, "BiLSTMAttention").attr("__init__")(**c.varkw());
    // Stored as a Python bool so that the config holds a plain value.
    c.self().attr("return_attention") = py::bool_(vl::truthy(c["return_attention"]));
    c.self().attr("supports_masking") = true;
    return py::none();
}

py::object bi_build(vl::Call& c) {
    const py::object& self = c.self();
    py::object width = check_sequence_input("BiLSTMAttention", c["input_shape"]);
    // One weight per feature plus a scalar bias of shape ().
    self.attr("w") = self.attr("add_weight")(py::arg("name") = "w", py::arg("shape") = py::make_tuple(width, 1),
                                             py::arg("initializer") = "glorot_uniform", py::arg("trainable") = true);
    self.attr("b") = self.attr("add_weight")(py::arg("name") = "b", py::arg("shape") = py::make_tuple(),
                                             py::arg("initializer") = "zeros", py::arg("trainable") = true);
    super_of(c, "BiLSTMAttention").attr("build")(c["input_shape"]);
    return py::none();
}

py::object bi_call(vl::Call& c) {
    py::object tf = c.global("tf");
    const py::object& self = c.self();
    py::object h = c["inputs"];
    // tanh keeps scores in (-1, 1), so the weights of two unmasked steps differ by at most a
    // factor of e^2, about 7.4.
    py::object scores =
        tf.attr("tanh")(tf.attr("squeeze")(tf.attr("tensordot")(h, self.attr("w"), 1), -1) + self.attr("b"));
    py::object weights = masked_softmax(tf, scores, c["mask"]);
    py::object context = context_of(tf, h, weights);
    // The number of outputs follows return_attention and must agree with compute_mask.
    if (vl::truthy(self.attr("return_attention"))) return py::make_tuple(context, weights);
    return context;
}

py::object bi_get_config(vl::Call& c) {
    py::dict config = super_of(c, "BiLSTMAttention").attr("get_config")();
    config["return_attention"] = c.self().attr("return_attention");
    return config;
}

// Neither output keeps the time axis, so no mask goes on.
py::object no_mask(vl::Call& c) {
    // LSTMAttention has no return_attention, so attr_or_null gives null and a pair of None masks
    // covers its two outputs; BiLSTMAttention returns a single None when it outputs the context
    // alone.
    py::object pair = vl::attr_or_null(c.self(), "return_attention");
    if (pair && !vl::truthy(pair)) return py::none();
    return py::make_tuple(py::none(), py::none());
}

void finish(py::module_& m, vl::Class& cls) {
    py::object cls_obj = cls.obj();
    // Registers the class with Keras under the package name, so a saved model refers to it as
    // velmar_ts_libs>ClassName and loading can resolve it.
    py::object registered = py::module_::import("tensorflow")
                                .attr("keras")
                                .attr("utils")
                                .attr("register_keras_serializable")(py::arg("package") = "velmar_ts_libs")(cls_obj);
    // The module attribute is bound to what the registration returns.
    m.attr(cls_obj.attr("__name__")) = registered;
}

}  // namespace

VL_MODULE(attention, m) {
    // Puts tf into the module globals, where the call methods fetch it with c.global.
    vl::imports(m, {"import tensorflow as tf"});

    vl::Class lstm(m, "LSTMAttention", vl::bases({"tensorflow.keras.layers:Layer"}),
                   "Additive attention over the steps of a sequence; returns (context, weights).");
    lstm.method("__init__", "units, **kwargs", lstm_init)
        .method("build", "input_shape", lstm_build)
        .method("call", "inputs, mask=None", lstm_call)
        .method("compute_mask", "inputs, mask=None", no_mask)
        .method("get_config", "", lstm_get_config);
    finish(m, lstm);

    vl::Class bi(m, "BiLSTMAttention", vl::bases({"tensorflow.keras.layers:Layer"}),
                 "Attention of one scoring vector over the steps of a sequence; returns (context, weights) "
                 "when return_attention is set, else the context.");
    bi.method("__init__", "return_attention=False, **kwargs", bi_init)
        .method("build", "input_shape", bi_build)
        .method("call", "inputs, mask=None", bi_call)
        .method("compute_mask", "inputs, mask=None", no_mask)
        .method("get_config", "", bi_get_config);
    finish(m, bi);
}
