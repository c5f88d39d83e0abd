// Symbol-code arrays turned into one-hot feed arrays, segment by segment,
// through the compiled kernel (GIL released while it runs).
#pragma once

#include "core/pyclass.hpp"
#include "kernels/one_hot.hpp"

#include <cstdint>
#include <string>

namespace incident {
namespace py = pybind11;

// The codes as an array the kernel reads in place: float64, float32, int64
// or int32; anything else (other integer widths, booleans) is converted to
// float64 first.
inline py::array code_array(py::handle X) {
    py::object np = py::module_::import("numpy");
    py::array a = np.attr("asarray")(X);
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    bool native = (kind == 'f' && (size == 8 || size == 4)) || (kind == 'i' && (size == 8 || size == 4));
    if (native && a.dtype().attr("isnative").cast<bool>()) {
        for (py::ssize_t d = 0; d < a.ndim(); ++d)
            if (a.strides(d) % size != 0) native = false;
    } else {
        native = false;
    }
    if (!native) a = np.attr("ascontiguousarray")(a, py::arg("dtype") = np.attr("float64"));
    return a;
}

// One segment: the codes at element offset `offset` of `codes`, `stride_n`
// and `stride_t` elements apart, into a new float64 array of shape
// (n_samples, n_steps, card) or, when `two_d`, (n_samples, card). Returns
// None-like (an empty object) with `fault` set when a code is out of range.
inline py::object encode_segment(const py::array& codes, int64_t offset, int64_t stride_n, int64_t stride_t,
                                 int64_t n_samples, int64_t n_steps, int64_t card, bool two_d,
                                 vk::CodeRangeFault& fault) {
    py::array_t<double> out = two_d ? py::array_t<double>({n_samples, card})
                                    : py::array_t<double>({n_samples, n_steps, card});
    double* dst = out.mutable_data();
    const char kind = codes.dtype().kind();
    const auto size = codes.dtype().itemsize();
    const void* base = codes.data();
    bool ok = true;
    {
        py::gil_scoped_release unlocked;
        if (kind == 'f' && size == 8)
            ok = vk::one_hot_segment(static_cast<const double*>(base) + offset, stride_n, stride_t, n_samples, n_steps,
                                     card, dst, fault);
        else if (kind == 'f')
            ok = vk::one_hot_segment(static_cast<const float*>(base) + offset, stride_n, stride_t, n_samples, n_steps,
                                     card, dst, fault);
        else if (size == 8)
            ok = vk::one_hot_segment(static_cast<const int64_t*>(base) + offset, stride_n, stride_t, n_samples,
                                     n_steps, card, dst, fault);
        else
            ok = vk::one_hot_segment(static_cast<const int32_t*>(base) + offset, stride_n, stride_t, n_samples,
                                     n_steps, card, dst, fault);
    }
    if (!ok) return py::object();
    return std::move(out);
}

// A cardinality as numpy's zeros() reads a dimension.
inline int64_t cardinality_of(py::handle card) {
    PyObject* idx = PyNumber_Index(card.ptr());
    if (!idx) {
        PyErr_Clear();
        vl::raise(PyExc_TypeError, "'" + py::str(py::type::of(card).attr("__name__")).cast<std::string>() +
                                       "' object cannot be interpreted as an integer");
    }
    int64_t k = py::reinterpret_steal<py::int_>(idx).cast<int64_t>();
    if (k < 0) vl::raise(PyExc_ValueError, "negative dimensions are not allowed");
    return k;
}

}  // namespace incident
