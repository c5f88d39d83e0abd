// Small helpers shared by the parts of the lookback forecasting estimator:
// Python truth and comparisons, slices, catalogue errors and array layout
// helpers. Included only by lookback_models.cpp.
#pragma once

#include "core/pyclass.hpp"

#include <initializer_list>
#include <string>

namespace lookback {
namespace py = pybind11;
using vl::Call;

using vl::truthy;

// a == b, and a OP b against an integer.
inline constexpr auto& py_eq = vl::equals;
inline constexpr bool (&py_cmp)(py::handle, long long, int) = vl::compare;

using vl::as_index;
using vl::builtin;
using vl::is_str;
using vl::slice_of;

inline py::object format_value(py::handle v) { return builtin("format")(v); }

// Raises a plain Exception whose argument is the catalogue text of `id`,
// formatted with the positional values.
[[noreturn]] inline void fail(Call& c, const char* id, std::initializer_list<py::object> values = {}) {
    py::tuple args(values.size());
    size_t i = 0;
    for (const py::object& v : values) args[i++] = v;
    py::object text = c.global("Messages").attr("get_message")(*args, py::arg("message_id") = id);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(text);
    PyErr_SetObject(PyExc_Exception, exc.ptr());
    throw py::error_already_set();
}

// As fail(), with `cause` recorded as the context of the new exception, as
// when raising inside an except block.
[[noreturn]] inline void fail_from(Call& c, const char* id, py::error_already_set& cause,
                                   std::initializer_list<py::object> values = {}) {
    py::object caught = cause.value();
    py::tuple args(values.size());
    size_t i = 0;
    for (const py::object& v : values) args[i++] = v;
    py::object text = c.global("Messages").attr("get_message")(*args, py::arg("message_id") = id);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_Exception)(text);
    PyException_SetContext(exc.ptr(), caught.release().ptr());
    PyErr_SetObject(PyExc_Exception, exc.ptr());
    throw py::error_already_set();
}

using vl::assertions_enabled;

inline void check_assertion(bool ok, const char* message) {
    if (!ok && assertions_enabled()) vl::raise(PyExc_AssertionError, message);
}

// Regroups `y` (blocks of `group` consecutive entries along the first axis)
// into one row per whole block: each block with all its axes reversed, then
// flattened. Entries after the last whole block are dropped; no whole block
// gives an empty 1-D array.
inline py::object rows_by_step(py::object np, py::object y, py::handle group_obj) {
    long long group = as_index(group_obj);
    long long n = py::len(y);
    if (group == 0) vl::raise(PyExc_ZeroDivisionError, "division by zero");
    long long blocks = static_cast<long long>(static_cast<double>(n) / static_cast<double>(group));
    if (blocks <= 0) return np.attr("array")(py::list());
    py::object arr = np.attr("asarray")(y);
    arr = slice_of(arr, py::none(), py::int_(blocks * group));
    py::tuple shape = arr.attr("shape");
    long long ndim = static_cast<long long>(shape.size());
    if (ndim == 1) return np.attr("array")(arr.attr("reshape")(blocks, group));
    py::list new_shape;
    new_shape.append(blocks);
    new_shape.append(group);
    for (long long d = 1; d < ndim; ++d) new_shape.append(shape[d]);
    py::object blocked = arr.attr("reshape")(py::tuple(new_shape));
    py::list axes;
    axes.append(0);
    for (long long d = ndim; d >= 1; --d) axes.append(d);
    py::object moved = np.attr("ascontiguousarray")(blocked.attr("transpose")(py::tuple(axes)));
    return moved.attr("reshape")(blocks, -1);
}

}  // namespace lookback
