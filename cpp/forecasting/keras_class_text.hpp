// Recognising Keras objects by the text of their class ("<class 'module.Name'>").
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vl::keras_text {
namespace py = pybind11;

inline std::string class_text(py::handle obj) { return py::str(py::type::of(obj)); }

inline bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The network classes of the pinned Keras release (Model, Functional,
// Sequential) live under keras.src.engine, where the older markers
// "keras.engine" and "keras.models" never match.
inline bool is_current_keras_network(const std::string& text) {
    return contains(text, "keras.src.engine.training") || contains(text, "keras.src.engine.functional") ||
           contains(text, "keras.src.engine.sequential");
}

}  // namespace vl::keras_text
