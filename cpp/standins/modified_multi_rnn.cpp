// Stand-in for the sibling module `modified_multi_rnn` of the incident
// pipeline directory: a multi-layer recurrent cell over a list of cells.
//
// MultiRNNCell is TensorFlow's own multi-layer cell (its layers run in
// variable scopes "cell_0", "cell_1", ..., so variable names are the same in
// every build) with one more constructor keyword, `output_is_tuple`, which
// asks for the outputs of all layers instead of the last one. This stand-in
// gives the last layer's output only: a cell made with a true
// `output_is_tuple` refuses to be built into a graph.
#include "core/pyclass.hpp"

namespace py = pybind11;

namespace {

py::object base_class() { return py::module_::import("tensorflow.python.ops.rnn_cell").attr("MultiRNNCell"); }

py::object init(vl::Call& c) {
    base_class().attr("__init__")(c.self(), c["cells"], py::arg("state_is_tuple") = c["state_is_tuple"]);
    c.self().attr("_output_is_tuple") = py::bool_(vl::truthy(c["output_is_tuple"]));
    return py::none();
}

py::object build(vl::Call& c) {
    if (vl::truthy(c.self().attr("_output_is_tuple")))
        vl::raise(PyExc_NotImplementedError,
                  "MultiRNNCell: output_is_tuple (the outputs of all layers) is not available; "
                  "only the last layer's output is");
    return base_class().attr("build")(c.self(), c["inputs_shape"]);
}

}  // namespace

VL_MODULE(modified_multi_rnn, m) {
    py::object base = py::module_::import("tensorflow.python.ops.rnn_cell").attr("MultiRNNCell");
    vl::Class(m, "MultiRNNCell", py::make_tuple(base),
              "Multi-layer recurrent cell: runs its cells in sequence, each layer's output\n"
              "feeding the next, with a tuple of per-layer states.")
        .method("__init__", "cells, state_is_tuple=True, output_is_tuple=False", init)
        .method("build", "inputs_shape", build);
}
