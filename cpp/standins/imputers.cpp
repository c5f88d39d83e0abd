// Stand-in for the outside imputer module: a forward-filling imputer and the
// `previous` factory that builds one.
#include "core/pyclass.hpp"
#include "kernels/fill.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The fill value for leading gaps: NaN for a default_value of None.
double leading_value(const py::object& self) {
    py::object dv = self.attr("default_value");
    if (dv.is_none()) return std::nan("");
    if (py::isinstance<py::bool_>(dv) || !py::isinstance(dv, vl::import_from("numbers", "Real")))
        vl::raise(PyExc_TypeError, "VelmarTSImputer: default_value must be None or a real number, got " +
                                       py::repr(dv).cast<std::string>());
    return dv.cast<double>();
}

// A float64 copy of X; input that is not a numeric 2-D table is refused.
Array table(const py::object& X) {
    // ensure() swallows numpy's conversion error, so it is raised anew here.
    Array a = Array::ensure(X);
    if (!a) vl::raise(PyExc_ValueError, "VelmarTSImputer: X must be a numeric array, got " +
                                            py::str(py::type::of(X).attr("__name__")).cast<std::string>() +
                                            " that does not convert to float64");
    if (a.ndim() != 2) vl::raise(PyExc_ValueError, "Expected a 2-D array, got " + std::to_string(a.ndim()) + "-D");
    return a;
}

py::object fit(vl::Call& c) {
    table(c["X"]);
    leading_value(c.self());
    return c.self();
}

py::object transform(vl::Call& c) {
    Array X = table(c["X"]);
    const double leading = leading_value(c.self());
    Array out(std::vector<py::ssize_t>{X.shape(0), X.shape(1)});
    std::copy(X.data(), X.data() + X.size(), out.mutable_data());
    {
        py::gil_scoped_release release;
        vk::forward_fill(out.mutable_data(), out.shape(0), out.shape(1), leading);
    }
    return std::move(out);
}

}  // namespace

VL_MODULE(imputers, m) {
    vl::Class(m, "VelmarTSImputer", vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"}),
              "Fills missing values of a time-ordered 2-D array from the last valid value above them; "
              "values with none above take default_value.")
        .method("__init__", "method='previous', default_value=None", [](vl::Call& c) -> py::object {
            if (py::str(c["method"]).cast<std::string>() != "previous")
                vl::raise(PyExc_ValueError, "Only the 'previous' imputation method is available");
            c.self().attr("method") = c["method"];
            c.self().attr("default_value") = c["default_value"];
            return py::none();
        })
        .method("fit", "X, y=None", fit)
        .method("transform", "X", transform);

    vl::function(m, "previous", "default_value=None", [](vl::Call& c) -> py::object {
        return c.global("VelmarTSImputer")("previous", c["default_value"]);
    }, "An imputer that carries the last valid value forward.");
}
