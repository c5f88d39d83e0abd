// Helpers shared by the families of stand-in classes built from the table in
// catalogue.cpp.
#pragma once

#include "core/pyclass.hpp"

#include <string>

namespace catalogue {
namespace py = pybind11;

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

inline constexpr auto& np = vl::numpy;

using vl::class_name;
using vl::value_error;

using vl::not_fitted;

// A class attribute of the instance's class (the family and variant of a
// table entry live there).
inline int class_int(const py::object& self, const char* name) {
    return py::type::of(self).attr(name).cast<int>();
}

// A parameter that must be a whole number at least `minimum` (bool refused).
inline long long int_param(const py::object& self, const char* name, long long minimum) {
    py::object v = self.attr(name);
    if (!PyIndex_Check(v.ptr()) || py::isinstance<py::bool_>(v))
        value_error(self, std::string(name) + " must be an integer, got " + py::repr(v).cast<std::string>());
    long long out = py::int_(v).cast<long long>();
    if (out < minimum)
        value_error(self, std::string(name) + " must be at least " + std::to_string(minimum) + ", got " +
                              std::to_string(out));
    return out;
}

// A parameter that must be a real number within [lo, hi].
inline double real_param(const py::object& self, const char* name, double lo, double hi) {
    py::object v = self.attr(name);
    if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) ||
                                          PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr())))
        value_error(self, std::string(name) + " must be a number, got " + py::repr(v).cast<std::string>());
    double d = py::float_(v).cast<double>();
    if (!(d >= lo && d <= hi))
        value_error(self, std::string(name) + " must lie in [" + py::repr(py::float_(lo)).cast<std::string>() + ", " +
                              py::repr(py::float_(hi)).cast<std::string>() + "], got " + py::repr(v).cast<std::string>());
    return d;
}

// Runs scikit-learn fits with its ConvergenceWarning silenced: the small
// iteration budgets of the stand-ins stop early on purpose.
class QuietConvergence : public vl::QuietWarnings {
public:
    QuietConvergence() : vl::QuietWarnings(vl::import_from("sklearn.exceptions", "ConvergenceWarning")) {}
};

}  // namespace catalogue
