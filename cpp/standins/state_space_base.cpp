// StateSpaceEstimator: the base of the state-space forecasters, here a local
// linear trend model filtered by Holt's smoothing (one independent series per
// target column; smoothing_level and smoothing_trend are the filter gains).
// fit(X) filters the target columns of X (all columns when target_columns is
// None) and keeps the final level and trend. predict(X, prediction_type):
//   "forecast"  the pred_win steps after the rows of X, which continue the
//               fitted data (X None or empty: right after it); pred_win rows
//               of one value per target.
//   "sliding"   for each r in 0 .. n - pred_win, the pred_win steps from row r
//               on, forecast after rows < r (continuing the fitted data); one
//               row of pred_win * targets values (step-major) per window.
//   "rolling"   as "sliding", plus the window after the last row (n + 1 rows).
//   "training"  as "sliding", with the filter restarted at the first row of X.
#include "core/pyclass.hpp"
#include "kernels/holt.hpp"
#include "standins/lookback_span.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

using vl::class_name;
using vl::value_error;

// The target columns of X as a float (rows x targets) table.
Array targets_of(const py::object& self, const py::object& np, const py::object& Xin) {
    py::object X = np.attr("asarray")(Xin);
    const int nd = X.attr("ndim").cast<int>();
    if (nd == 1) X = X.attr("reshape")(-1, 1);
    else if (nd != 2) value_error(self, "expected a 1-D or 2-D array, got " + std::to_string(nd) + " dimension(s)");
    py::object tc = self.attr("target_columns");
    py::object sub = tc.is_none() ? X : X.attr("__getitem__")(py::make_tuple(vl::slice(), py::list(tc)));
    try {
        return Array::ensure(np.attr("ascontiguousarray")(sub, py::arg("dtype") = np.attr("float64")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(self, std::string("the target columns must hold numbers: ") + e.what());
    }
}

void gains(const py::object& self, double& alpha, double& beta) {
    alpha = py::float_(self.attr("smoothing_level")).cast<double>();
    beta = py::float_(self.attr("smoothing_trend")).cast<double>();
    if (!(alpha > 0.0 && alpha <= 1.0)) value_error(self, "smoothing_level must lie in (0, 1], got " + std::to_string(alpha));
    if (!(beta >= 0.0 && beta <= 1.0)) value_error(self, "smoothing_trend must lie in [0, 1], got " + std::to_string(beta));
}

py::object init(vl::Call& c) {
    for (const char* k : {"target_columns", "time_column", "pred_win", "smoothing_level", "smoothing_trend"})
        c.self().attr(k) = c[k];
    return py::none();
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    double alpha, beta;
    gains(self, alpha, beta);
    Array Y = targets_of(self, np, c["X"]);
    const int64_t rows = Y.shape(0), cols = Y.shape(1);
    if (rows < 1 || cols < 1) value_error(self, "fitting needs at least one row of at least one target column");
    Array level(cols), trend(cols);
    vk::holt_initial_state(Y.data(), rows, cols, level.mutable_data(), trend.mutable_data());
    vk::holt_filter(Y.data(), rows, cols, alpha, beta, level.mutable_data(), trend.mutable_data());
    self.attr("level_") = level;
    self.attr("trend_") = trend;
    self.attr("n_targets_") = py::int_(cols);
    return self;
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (!vl::has_attr(self, "level_")) {
        vl::not_fitted(self);
    }
    double alpha, beta;
    gains(self, alpha, beta);
    const int64_t cols = self.attr("n_targets_").cast<int64_t>();
    const int64_t pw = standins::row_count("pred_win", self.attr("pred_win"));
    if (pw < 1) value_error(self, "pred_win must be at least 1, got " + std::to_string(pw));
    Array Y = c.is_none("X") ? Array(std::vector<py::ssize_t>{0, py::ssize_t(cols)}) : targets_of(self, np, c["X"]);
    if (Y.shape(1) != cols)
        value_error(self, "X has " + std::to_string(Y.shape(1)) + " target columns, but the model was fitted on " +
                              std::to_string(cols));
    const int64_t rows = Y.shape(0);
    Array level = Array::ensure(np.attr("array")(self.attr("level_"), py::arg("dtype") = np.attr("float64")));
    Array trend = Array::ensure(np.attr("array")(self.attr("trend_"), py::arg("dtype") = np.attr("float64")));
    const std::string type = py::str(c["prediction_type"]).cast<std::string>();
    if (!py::isinstance<py::str>(c["prediction_type"]))
        value_error(self, "prediction_type must be a string");
    if (type == "forecast") {
        vk::holt_filter(Y.data(), rows, cols, alpha, beta, level.mutable_data(), trend.mutable_data());
        Array out({pw, cols});
        vk::holt_forecast_rows(Y.data(), 0, cols, alpha, beta, level.data(), trend.data(), pw, 1, out.mutable_data());
        return out;
    }
    int64_t n_out;
    if (type == "sliding" || type == "training") {
        n_out = rows - pw + 1 > 0 ? rows - pw + 1 : 0;
        if (type == "training") vk::holt_initial_state(Y.data(), rows, cols, level.mutable_data(), trend.mutable_data());
    } else if (type == "rolling") {
        n_out = rows + 1;
    } else {
        value_error(self, "unknown prediction_type '" + type + "' (expected forecast, sliding, rolling or training)");
    }
    Array out({n_out, pw * cols});
    {
        py::gil_scoped_release release;
        vk::holt_forecast_rows(Y.data(), rows, cols, alpha, beta, level.data(), trend.data(), pw, n_out,
                               out.mutable_data());
    }
    return out;
}

}  // namespace

VL_MODULE(base, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class(m, "StateSpaceEstimator", vl::bases({"sklearn.base:RegressorMixin", "sklearn.base:BaseEstimator"}),
              "Local linear trend state-space forecaster (Holt's smoothing), one series per target column.")
        .method("__init__",
                "target_columns=None, time_column=None, pred_win=1, smoothing_level=0.5, smoothing_trend=0.1", init)
        .method("fit", "X, y=None", fit)
        .method("predict", "X=None, prediction_type=\"forecast\"", predict,
                "Forecasts by prediction type: forecast, sliding, rolling or training.");
}
