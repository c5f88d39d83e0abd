// Conversions between float64 arrays and numpy object arrays of Python
// floats, in one pass each (numpy's own casts go through a generic per-item
// path several times slower). Both need the GIL: they create or read Python
// objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vl {
namespace py = pybind11;

// A new object array of X's shape whose items are Python floats holding X's
// values. X: any float64 array (C-contiguous or not).
py::object boxed_floats(const py::array_t<double>& X);

// A new C-contiguous float64 array holding the values of an object array of
// at most two dimensions whose items are all Python floats or ints (numpy
// float64 items included). Returns a null object, with no Python error set,
// for any other input or item: the caller then converts with numpy, which
// gives numpy's own results and errors for the other cases.
py::object unboxed_floats(const py::object& X);

}  // namespace vl
