// Fitting and scoring of the lookback estimator, and the checks made before
// a fit, a score or a prediction (a 2-D real table, a fitted estimator).
#include "forecasting/lookback_models_impl.hpp"

#include <string>

namespace lookback {

// Refuses a table that is not 2-D (rows by columns) or holds complex values.
void check_table(Call& c, py::handle X, const char* what) {
    py::object np = c.global("np");
    long long ndim = py::int_(np.attr("ndim")(X)).cast<long long>();
    if (ndim != 2)
        vl::raise(PyExc_ValueError, std::string(what) + " must be a 2-D array (rows by columns), got " +
                                        std::to_string(ndim) + " dimension(s); a single series is X.reshape(-1, 1)");
    if (truthy(np.attr("iscomplexobj")(X)))
        vl::raise(PyExc_ValueError, std::string(what) + " holds complex values; only real numbers are supported");
}

// Raises scikit-learn's NotFittedError before a prediction or a score of an
// estimator that was never fitted.
void require_fitted(Call& c) {
    if (!c.self().attr("transformer_steps").is_none()) return;
    py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
    std::string name = py::str(py::type::of(c.self()).attr("__name__"));
    PyErr_SetObject(err.ptr(), py::str("This " + name +
                                       " instance is not fitted yet. Call 'fit' with appropriate arguments before "
                                       "using this estimator.").ptr());
    throw py::error_already_set();
}

// ------------------------------------------------------------ fitting --

py::object fit_impl(Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    check_table(c, X, "X");
    // A scheme that "auto" chose is chosen again from the new data.
    py::dict attrs = self.attr("__dict__");
    if (attrs.contains(kAutoChoice) && attrs.contains("data_transformation_scheme") &&
        py_eq(attrs["data_transformation_scheme"], attrs[kAutoChoice]))
        self.attr("data_transformation_scheme") = py::str("auto");
    if (truthy(self.attr("store_lookback_history"))) keep_lookback_history(c, X);
    // hook: subclasses may override
    X = self.attr("_input_data_transformation")(X);
    split_steps(c);
    // hook: subclasses may override
    auto [Xt, yt] = unpack_pair(self.attr("_data_fit_transform")(X, c["y"]));
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::tuple post_shape = Xt.attr("shape");
    if (self.attr("cv").is_none()) {
        py::object splitter = vl::import_from("velmar_ts_libs.zorvik.joint_optimizers.cv.time_series_splits",
                                              "TimeSeriesTrainTestSplit");
        long long n_test = static_cast<long long>(static_cast<double>(py::len(Xt)) * 0.3);
        self.attr("cv") = splitter(py::arg("n_test_size") = n_test);
    }
    py::object est = self.attr("estimator");
    if (vl::has_attr(est, "set_params") && PyCallable_Check(est.attr("set_params").ptr()) &&
        est.attr("get_params")().contains("input_dimension") && truthy(c.global("check_model_type_is_dl")(est))) {
        py::object in_dim = est.attr("get_params")()["input_dimension"];
        py::object new_dim = py::len(in_dim) >= 2 ? py::make_tuple(post_shape[1], in_dim[py::int_(1)])
                                                  : py::make_tuple(post_shape[1]);
        est.attr("set_params")(py::arg("input_dimension") = new_dim);
    }
    est.attr("fit")(Xt, yt);
    self.attr("is_automate_run") = py::bool_(true);
    return self;
}

py::object score_impl(Call& c) {
    py::object self = c.self();
    require_fitted(c);
    check_table(c, c["X"], "X");
    // hook: subclasses may override
    py::object X = self.attr("_input_data_transformation")(c["X"]);
    auto [Xt, yt] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = c["y"]));
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::dict params;
    if (!c.is_none("sample_weight")) params["sample_weight"] = c["sample_weight"];
    return self.attr("scoring")(self.attr("estimator"), Xt, yt, **params);
}

}  // namespace lookback
