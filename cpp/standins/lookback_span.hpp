// The number of rows a lookback window spans, shared by the stand-ins that
// take a lookback window: an integer is its own span; a per-feature list (of
// integers, or of lists of lags) spans its largest entry, negative entries
// marking look-ahead features that need no past rows.
#pragma once

#include "core/pyclass.hpp"

#include <algorithm>
#include <string>

namespace standins {
namespace py = pybind11;

inline long long lookback_span(py::handle lookback) {
    if (py::isinstance<py::bool_>(lookback))
        vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not bool");
    if (py::isinstance<py::str>(lookback) || py::isinstance<py::bytes>(lookback))
        vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not str");
    if (PyIndex_Check(lookback.ptr())) return py::int_(py::reinterpret_borrow<py::object>(lookback)).cast<long long>();
    if (py::isinstance<py::float_>(lookback)) {
        double v = lookback.cast<double>();
        if (v != static_cast<double>(static_cast<long long>(v)))
            vl::raise(PyExc_TypeError, "lookback_win must be a whole number, got " + py::repr(lookback).cast<std::string>());
        return static_cast<long long>(v);
    }
    if (py::isinstance<py::iterable>(lookback)) {
        long long span = 0;
        for (py::handle item : lookback) span = std::max(span, lookback_span(item));
        return span;
    }
    vl::raise(PyExc_TypeError, "lookback_win must be an integer or a list of integers, not " +
                                   py::str(py::type::of(lookback).attr("__name__")).cast<std::string>());
}

}  // namespace standins
