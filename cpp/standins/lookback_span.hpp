// The number of rows a lookback window spans, shared by the stand-ins that
// take a lookback window: an integer is its own span; a per-feature list (of
// integers, or of lists of lags) spans its largest entry, negative entries
// marking look-ahead features that need no past rows.
#pragma once

#include "core/pyclass.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace standins {
namespace py = pybind11;

// An integer (anything with __index__) as a 64-bit count; one beyond that
// range is refused with a ValueError naming the parameter.
inline long long row_count(const char* name, py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) vl::raise(PyExc_ValueError, std::string(name) + " is too large, got " + py::repr(value).cast<std::string>());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

inline long long lookback_span(py::handle lookback) {
    if (py::isinstance<py::bool_>(lookback))
        vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not bool");
    if (py::isinstance<py::str>(lookback) || py::isinstance<py::bytes>(lookback))
        vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not str");
    if (PyIndex_Check(lookback.ptr())) return row_count("lookback_win", lookback);
    if (py::isinstance<py::float_>(lookback)) {
        double v = lookback.cast<double>();
        if (v != std::floor(v))
            vl::raise(PyExc_TypeError, "lookback_win must be a whole number, got " + py::repr(lookback).cast<std::string>());
        // 2**63 is exact as a double; whole numbers below it convert exactly.
        if (!(std::fabs(v) < 9223372036854775808.0))
            vl::raise(PyExc_ValueError, "lookback_win is too large, got " + py::repr(lookback).cast<std::string>());
        return static_cast<long long>(v);
    }
    if (py::isinstance<py::iterable>(lookback)) {
        // Nested lists recurse under Python's recursion limit, so a list that
        // holds itself, or one nested too deep, raises RecursionError instead
        // of overflowing the C stack.
        if (Py_EnterRecursiveCall(" while reading lookback_win")) throw py::error_already_set();
        long long span = 0;
        try {
            for (py::handle item : lookback) span = std::max(span, lookback_span(item));
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return span;
    }
    vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not " +
                                   py::str(py::type::of(lookback).attr("__name__")).cast<std::string>());
}

}  // namespace standins
