// Stand-in for the outside imputer module: a forward-filling imputer and the
// `previous` factory that builds one.
#include "core/pyclass.hpp"
#include "kernels/fill.hpp"

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::object transform(vl::Call& c) {
    Array X = Array::ensure(c["X"]);
    if (!X) throw py::error_already_set();
    if (X.ndim() != 2) vl::raise(PyExc_ValueError, "Expected a 2-D array, got " + std::to_string(X.ndim()) + "-D");
    Array out(std::vector<py::ssize_t>{X.shape(0), X.shape(1)});
    std::copy(X.data(), X.data() + X.size(), out.mutable_data());
    py::object dv = c.self().attr("default_value");
    double leading = dv.is_none() ? std::nan("") : dv.cast<double>();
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
        .method("fit", "X, y=None", [](vl::Call& c) -> py::object { return c.self(); })
        .method("transform", "X", transform);

    vl::function(m, "previous", "default_value=None", [](vl::Call& c) -> py::object {
        return c.global("VelmarTSImputer")("previous", c["default_value"]);
    }, "An imputer that carries the last valid value forward.");
}
