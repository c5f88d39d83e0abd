// Shared by the time-series stand-ins: reading a series' arrays and cutting
// prediction windows into records (key, label values, feature values).
#pragma once

#include "core/pyclass.hpp"
#include "kernels/time_grid.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace standins {
namespace py = pybind11;

inline bool is_integer(py::handle v) {
    return PyIndex_Check(v.ptr()) && !py::isinstance<py::bool_>(v);
}

inline bool is_number(py::handle v) {
    if (py::isinstance<py::bool_>(v)) return false;
    return PyIndex_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
           py::isinstance(v, py::module_::import("numpy").attr("floating"));
}

inline double number(const char* what, py::handle v) {
    if (!is_number(v))
        vl::raise(PyExc_TypeError, std::string(what) + " must be a number, got " + py::repr(v).cast<std::string>());
    double d = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    if (!std::isfinite(d)) vl::raise(PyExc_ValueError, std::string(what) + " must be finite");
    return d;
}

// A (low, high) pair of numbers.
inline std::pair<py::object, py::object> bounds(const char* what, py::handle v) {
    py::object seq = py::reinterpret_borrow<py::object>(v);
    if (py::isinstance<py::str>(seq) || !vl::has_attr(seq, "__len__") || py::len(seq) != 2)
        vl::raise(PyExc_ValueError, std::string(what) + " must be a pair (low, high), got " +
                                        py::repr(v).cast<std::string>());
    py::object lo = seq[py::int_(0)], hi = seq[py::int_(1)];
    number(what, lo);
    number(what, hi);
    return {lo, hi};
}

// Window records of one series, appended to `out`. A window starts
// left_delta ticks before its anchor observation and spans
// left_delta + right_delta ticks; the feature and label values are the
// observations whose offsets from the window start lie in the (inclusive)
// ranges, cut to the window's span. Anchors whose window would start before
// the first observation give no record.
inline void append_window_records(py::list& out, py::handle key, py::handle series, py::handle left_delta,
                                  py::handle right_delta, std::pair<py::object, py::object> label,
                                  std::pair<py::object, py::object> feature) {
    py::module_ np = py::module_::import("numpy");
    py::object ticks_obj = series.attr("time_ticks");
    py::object values = series.attr("values");
    const int64_t n = py::len(ticks_obj);
    std::vector<int64_t> ranges(5 * std::max<int64_t>(n, 1));
    int64_t count = 0;
    const bool integral = np.attr("issubdtype")(ticks_obj.attr("dtype"), np.attr("integer")).cast<bool>() &&
                          is_integer(left_delta) && is_integer(right_delta) && is_integer(label.first) &&
                          is_integer(label.second) && is_integer(feature.first) && is_integer(feature.second);
    if (integral) {
        auto ticks = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ticks_obj);
        auto i64 = [](py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<int64_t>(); };
        const int64_t span = i64(left_delta) + i64(right_delta);
        py::gil_scoped_release nogil;
        count = vk::window_ranges<int64_t>(ticks.data(), n, i64(left_delta), i64(feature.first),
                                           std::min(i64(feature.second), span), i64(label.first),
                                           std::min(i64(label.second), span), ranges.data());
    } else {
        auto ticks = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(ticks_obj);
        const double ld = number("left_delta", left_delta), span = ld + number("right_delta", right_delta);
        const double f0 = number("feature_range", feature.first), f1 = number("feature_range", feature.second);
        const double l0 = number("label_range", label.first), l1 = number("label_range", label.second);
        py::gil_scoped_release nogil;
        count = vk::window_ranges<double>(ticks.data(), n, ld, f0, std::min(f1, span), l0, std::min(l1, span),
                                          ranges.data());
    }
    for (int64_t w = 0; w < count; ++w) {
        const int64_t* r = ranges.data() + 5 * w;
        py::object labels = values[vl::slice(py::int_(r[3]), py::int_(r[4]))].attr("tolist")();
        py::object features = values[vl::slice(py::int_(r[1]), py::int_(r[2]))].attr("tolist")();
        out.append(py::make_tuple(key, labels, features));
    }
}

// Records of a series, or of every member of a multi-series (series after
// series, each in time order), keyword arguments as the callers pass them.
inline py::object prepare_predictions(vl::Call& c) {
    py::object data = c["data_time_series"];
    py::object left_delta = c["left_delta"], right_delta = c["right_delta"];
    if (number("left_delta", left_delta) < 0 || number("right_delta", right_delta) < 0)
        vl::raise(PyExc_ValueError, "left_delta and right_delta must not be negative");
    auto label = bounds("label_range", c["label_range"]);
    auto feature = bounds("feature_range", c["feature_range"]);
    py::list out;
    if (vl::has_attr(data, "time_ticks") && vl::has_attr(data, "values")) {
        append_window_records(out, data.attr("key"), data, left_delta, right_delta, label, feature);
    } else if (vl::has_attr(data, "keys")) {
        for (py::handle key : data.attr("keys")())
            append_window_records(out, key, data[key], left_delta, right_delta, label, feature);
    } else {
        vl::raise(PyExc_TypeError, "data_time_series must be a time series or a multi-series, got " +
                                       py::repr(py::type::of(data)).cast<std::string>());
    }
    return out;
}

}  // namespace standins
