// Helpers shared by the deep-learning sequence models.
#pragma once

#include "core/pyclass.hpp"

#include <string>

namespace vdl {
namespace py = pybind11;

using vl::equals;
using vl::is_int;
using vl::repr_of;

// A batch size given by the caller: None (the framework's default) or a
// positive integer. Keras reads 0 as "use the default", which would silently
// train with another batch size than the one asked for.
inline py::object checked_batch_size(py::object batch_size) {
    if (batch_size.is_none()) return batch_size;
    if (!is_int(batch_size) || py::int_(batch_size).cast<long long>() < 1)
        vl::raise(PyExc_ValueError, "batch_size must be a positive integer, got " + repr_of(batch_size));
    return batch_size;
}

// The default batch size: int(rows / per_batch), at least 1.
inline py::object default_batch_size(long long rows, double per_batch) {
    long long b = static_cast<long long>(double(rows) / per_batch);
    return py::int_(b < 1 ? 1 : b);
}

// The recurrent layer of a layer record for the attention networks: an LSTM
// (or a bidirectional one) that returns its whole sequence; None for another
// type.
inline py::object sequence_layer(py::object layers, py::handle record) {
    py::object type = record.attr("type");
    if (equals(type, py::str("LSTM")))
        return layers.attr("LSTM")(record.attr("units"), py::arg("return_sequences") = true);
    if (equals(type, py::str("BidirectionalLSTM")))
        return layers.attr("Bidirectional")(layers.attr("LSTM")(record.attr("units"), py::arg("return_sequences") = true));
    return py::none();
}

[[noreturn]] inline void unknown_layer(size_t position, py::handle record) {
    vl::raise(PyExc_TypeError, "layer record " + std::to_string(position) + " has type " +
                                   repr_of(record.attr("type")) +
                                   ", which gives no layer; the known types are 'LSTM' and 'BidirectionalLSTM'");
}

// The __get_layer__(layer) static method of the attention networks: the
// sequence layer of a layer record, from the module's `layers`.
inline py::object get_layer(vl::Call& c) { return sequence_layer(c.global("layers"), c["layer"]); }

// The attention layer a configuration asks for.
inline py::object attention_layer(const vl::Call& c, py::handle config) {
    py::object configs = config.attr("configs");
    if (configs.contains("attention_units"))
        return c.global("LSTMAttention")(py::arg("units") = configs["attention_units"]);
    return c.global("BiLSTMAttention")(py::arg("return_attention") = true);
}

// The (output, weights) pair of an attention layer's result.
inline std::pair<py::object, py::object> unpack_pair(py::object result) {
    py::tuple items;
    try {
        items = py::tuple(result);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vl::raise(PyExc_ValueError, "the attention layer must return the pair (output, attention weights)");
    }
    if (items.size() != 2)
        vl::raise(PyExc_ValueError, "the attention layer must return the pair (output, attention weights), got " +
                                        std::to_string(items.size()) + " values");
    return {items[0], items[1]};
}

// The recurrent stack of a configuration's layer records (each made by
// `get_layer`), then its attention layer and a Dropout of 0.5, applied to x.
inline py::object attention_stack(const vl::Call& c, py::handle get_layer, py::handle config, py::object x) {
    py::object records = config.attr("layers");
    const size_t n = py::len(records);
    for (size_t i = 0; i < n; ++i) {
        py::object record = records[py::int_(i)];
        py::object layer = get_layer(record);
        if (layer.is_none()) unknown_layer(i, record);
        x = layer(x);
    }
    x = unpack_pair(attention_layer(c, config)(x)).first;
    return c.global("layers").attr("Dropout")(0.5)(x);
}

// The sub-model from a network's input to its attention layer (the layer
// list without its last `tail` layers); its second output is the attention
// weights.
inline py::object attention_submodel(const vl::Call& c, py::object model, int tail) {
    py::list all = model.attr("layers");
    py::ssize_t keep = py::len(all) - tail;
    if (keep < 1)
        vl::raise(PyExc_IndexError, "the network has " + std::to_string(py::len(all)) +
                                        " layers; an attention network has its input, its attention layer and " +
                                        std::to_string(tail) + " layers after it");
    return c.global("keras").attr("Model")(all[0].attr("input"), all[keep - 1].attr("output"));
}

}  // namespace vdl
