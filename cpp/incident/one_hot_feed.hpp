// Symbol-code arrays turned into one-hot feed arrays, segment by segment,
// through the compiled kernel (GIL released while it runs).
#pragma once

#include "core/pyclass.hpp"
#include "kernels/one_hot.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// A float64 array of the given shape filled with zeros. Large arrays take
// fresh anonymous pages (zero by construction, huge pages where the system
// offers them), so that encoding only writes the ones; `zeroed` tells which.
inline py::array_t<double> zero_buffer(const std::vector<py::ssize_t>& shape, bool& zeroed) {
    size_t count = 1;
    for (py::ssize_t d : shape) count *= static_cast<size_t>(d);
    const size_t bytes = count * sizeof(double);
    zeroed = false;
    if (bytes >= (size_t(4) << 20)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
            madvise(p, bytes, MADV_HUGEPAGE);
#endif
            auto* region = new std::pair<void*, size_t>(p, bytes);
            py::capsule owner(region, [](void* r) {
                auto* reg = static_cast<std::pair<void*, size_t>*>(r);
                munmap(reg->first, reg->second);
                delete reg;
            });
            zeroed = true;
            return py::array_t<double>(shape, static_cast<double*>(p), owner);
        }
    }
    return py::array_t<double>(shape);
}

// One segment: the codes at element offset `offset` of `codes`, `stride_n`
// and `stride_t` elements apart, into a new float64 array of shape
// (n_samples, n_steps, card) or, when `two_d`, (n_samples, card). Returns
// an empty object with `fault` set when a code is out of range.
inline py::object encode_segment(const py::array& codes, int64_t offset, int64_t stride_n, int64_t stride_t,
                                 int64_t n_samples, int64_t n_steps, int64_t card, bool two_d,
                                 vk::CodeRangeFault& fault) {
    bool zeroed = false;
    py::array_t<double> out = two_d ? zero_buffer({n_samples, card}, zeroed)
                                    : zero_buffer({n_samples, n_steps, card}, zeroed);
    double* dst = out.mutable_data();
    const char kind = codes.dtype().kind();
    const auto size = codes.dtype().itemsize();
    const void* base = codes.data();
    bool ok = true;
    {
        py::gil_scoped_release unlocked;
        if (kind == 'f' && size == 8)
            ok = vk::one_hot_segment(static_cast<const double*>(base) + offset, stride_n, stride_t, n_samples, n_steps,
                                     card, dst, zeroed, fault);
        else if (kind == 'f')
            ok = vk::one_hot_segment(static_cast<const float*>(base) + offset, stride_n, stride_t, n_samples, n_steps,
                                     card, dst, zeroed, fault);
        else if (size == 8)
            ok = vk::one_hot_segment(static_cast<const int64_t*>(base) + offset, stride_n, stride_t, n_samples,
                                     n_steps, card, dst, zeroed, fault);
        else
            ok = vk::one_hot_segment(static_cast<const int32_t*>(base) + offset, stride_n, stride_t, n_samples,
                                     n_steps, card, dst, zeroed, fault);
    }
    if (!ok) return py::object();
    return std::move(out);
}

// The smallest and largest code of a fault as Python integers (exact also
// for large float codes), for the range message.
inline std::pair<py::object, py::object> fault_bounds(const vk::CodeRangeFault& f) {
    if (!f.is_float) return {py::int_(f.lo), py::int_(f.hi)};
    return {py::reinterpret_steal<py::object>(PyLong_FromDouble(f.flo)),
            py::reinterpret_steal<py::object>(PyLong_FromDouble(f.fhi))};
}

// A cardinality as numpy's zeros() reads a dimension.
inline int64_t cardinality_of(py::handle card) {
    PyObject* idx = PyNumber_Index(card.ptr());
    if (!idx) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        vl::raise(PyExc_TypeError, "'" + py::str(py::type::of(card).attr("__name__")).cast<std::string>() +
                                       "' object cannot be interpreted as an integer");
    }
    int64_t k = py::reinterpret_steal<py::int_>(idx).cast<int64_t>();
    if (k < 0) vl::raise(PyExc_ValueError, "negative dimensions are not allowed");
    return k;
}

}  // namespace incident
