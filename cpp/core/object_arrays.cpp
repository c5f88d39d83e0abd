/*
 * Converts between float64 arrays and numpy object arrays by walking the raw buffers. boxed_floats
 * fills a fresh object array slot by slot with new Python floats. unboxed_floats reads each item
 * pointer through the strides, accepts only floats and ints, and otherwise gives up with a null
 * object.
 */
#include "core/object_arrays.hpp"

#include <cstdint>
#include <vector>

namespace vl {

py::object boxed_floats(const py::array_t<double>& X) {
    py::module_ np = py::module_::import("numpy");
    py::tuple shape(X.ndim());
    for (py::ssize_t d = 0; d < X.ndim(); ++d) shape[d] = py::int_(X.shape(d));
    // A non-contiguous X is copied to C order, so flat index i here matches the C order of `out`.
    py::array contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(X);
    if (!contiguous) throw py::error_already_set();
    // numpy fills a new object array with references to None; each of these is released as its
    // slot is overwritten below.
    py::array out = np.attr("empty")(shape, py::arg("dtype") = py::module_::import("builtins").attr("object"));
    const double* src = static_cast<const double*>(contiguous.data());
    PyObject** dst = static_cast<PyObject**>(out.mutable_data());
    const py::ssize_t n = contiguous.size();
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyFloat_FromDouble(src[i]);
        if (!v) throw py::error_already_set();
        PyObject* old = dst[i];
        dst[i] = v;
        Py_XDECREF(old);
    }
    return std::move(out);
}

static bool read_number(PyObject* o, double& v) {
    // PyFloat_Check also accepts float subclasses such as numpy.float64.
    if (PyFloat_Check(o)) {
        v = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_Check(o)) {
        // bools pass PyLong_Check and read as 1.0 or 0.0. An int beyond the double range, such as
        // 10**400, raises OverflowError; it is cleared so that numpy decides instead.
        v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

py::object unboxed_floats(const py::object& X) {
    py::module_ np = py::module_::import("numpy");
    if (!py::isinstance<py::array>(X)) return py::object();
    py::array a = py::reinterpret_borrow<py::array>(X);
    if (a.dtype().kind() != 'O' || a.ndim() > 2) return py::object();
    // A 0-d array reads as one item, and a 1-d array of shape (3,) as 3 rows of one column, each
    // with zero column stride.
    const py::ssize_t rows = a.ndim() == 0 ? 1 : a.shape(0);
    const py::ssize_t cols = a.ndim() == 2 ? a.shape(1) : 1;
    const py::ssize_t rs = a.ndim() >= 1 ? a.strides(0) : 0;
    const py::ssize_t cs = a.ndim() == 2 ? a.strides(1) : 0;
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array_t<double> out(shape);
    double* dst = out.mutable_data();
    const char* base = static_cast<const char*>(a.data());
    for (py::ssize_t r = 0; r < rows; ++r)
        for (py::ssize_t c = 0; c < cols; ++c) {
            // Offsets are in bytes, so strided views work; the output index r*cols+c is C order.
            PyObject* o = *reinterpret_cast<PyObject* const*>(base + r * rs + c * cs);
            if (!o || !read_number(o, dst[r * cols + c])) return py::object();
        }
    return std::move(out);
}

}  // namespace vl
