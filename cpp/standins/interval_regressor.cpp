// SplitConformalRegressor: point predictions with prediction intervals.
// fit(X, y) keeps the last calibration_size share of the samples (in time
// order) aside, fits a clone of `estimator` on the rest and records the
// absolute residuals on the kept samples, per output; it then refits a clone
// on all samples for the point predictions. predict(X, alpha) returns
// (predictions, intervals): intervals has shape (samples, 2, outputs), [:, 0]
// the lower and [:, 1] the upper bounds, prediction -/+ the
// ceil((m + 1)(1 - alpha))-th smallest of the m calibration residuals of that
// output (infinite when m is too small for alpha), which covers at least
// 1 - alpha of exchangeable new samples.
#include "core/pyclass.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Prefixes every message with the class name, so errors raised in fit and predict name the
// estimator; it never returns.
[[noreturn]] void value_error(const std::string& what) { vl::raise(PyExc_ValueError, "SplitConformalRegressor: " + what); }

// Stores both constructor arguments unchanged under the same names. calibration_size is checked
// only when fit runs, and an estimator of None is resolved later by base_estimator.
py::object init(vl::Call& c) {
    c.self().attr("estimator") = c["estimator"];
    c.self().attr("calibration_size") = c["calibration_size"];
    return py::none();
}

// Falls back to a new LinearRegression when no estimator was given. fit clones whatever this
// returns, so the object the user passed is not itself fitted here.
py::object base_estimator(const py::object& self) {
    py::object est = self.attr("estimator");
    if (est.is_none()) return vl::import_from("sklearn.linear_model", "LinearRegression")();
    return est;
}

// Turns targets or predictions into a C-ordered float64 matrix of (rows, outputs). A 1-D target of
// m values becomes m x 1, so the flat index i * outputs + j addresses row i, output j.
Array as_outputs(const py::object& np, const py::object& values, int64_t rows) {
    return Array::ensure(np.attr("ascontiguousarray")(np.attr("asarray")(values, py::arg("dtype") = np.attr("float64")).attr("reshape")(rows, -1)));
}

int64_t length(const py::object& a) { return py::len(a); }

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object clone = vl::import_from("sklearn.base", "clone");
    if (c.is_none("y")) value_error("fit needs targets y");
    py::object X = c["X"], y = np.attr("asarray")(c["y"]);
    const int64_t n = length(X);
    if (length(y) != n) value_error("X and y must hold the same number of samples");
    const double share = py::float_(self.attr("calibration_size")).cast<double>();
    if (!(share > 0.0 && share < 1.0)) value_error("calibration_size must lie in (0, 1), got " + std::to_string(share));
    // With n = 10 and share 0.2, m = floor(2.0) = 2: the last 2 samples calibrate and the first 8
    // train. A product that rounds down to 0 is raised to 1, and the next check then needs at
    // least one training sample left.
    int64_t m = int64_t(std::floor(double(n) * share));
    if (m < 1) m = 1;
    if (n - m < 1) value_error("fitting needs at least 2 samples, got " + std::to_string(n));
    // The split keeps time order with no shuffling: head is every sample before the last m, tail
    // is the last m.
    py::object head = vl::slice(py::none(), py::int_(n - m)), tail = vl::slice(py::int_(n - m), py::none());
    py::object first = clone(base_estimator(self));
    first.attr("fit")(X.attr("__getitem__")(head), y.attr("__getitem__")(head));
    Array truth = as_outputs(np, y.attr("__getitem__")(tail), m);
    Array pred = as_outputs(np, first.attr("predict")(X.attr("__getitem__")(tail)), m);
    // Only element counts are compared, so predictions of another shape but equal size pass. The
    // residual matrix takes its output count from the targets.
    if (pred.size() != truth.size()) value_error("the estimator's predictions do not match the shape of y");
    Array resid({m, truth.shape(1)});
    double* r = resid.mutable_data();
    const double *t = truth.data(), *q = pred.data();
    for (int64_t i = 0; i < truth.size(); ++i) r[i] = std::fabs(t[i] - q[i]);
    // Each output column is sorted on its own in ascending order, which predict relies on to read
    // a quantile by direct row index.
    self.attr("residuals_") = np.attr("sort")(resid, py::arg("axis") = 0);
    // The point-prediction model is a second clone refit on all n samples, calibration samples
    // included.
    py::object full = clone(base_estimator(self));
    full.attr("fit")(X, y);
    self.attr("estimator_") = full;
    self.attr("n_outputs_") = py::int_(truth.shape(1));
    return self;
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    // The presence of estimator_ marks a completed fit. Without it, sklearn's NotFittedError is
    // raised, as for other unfitted scikit-learn estimators.
    if (!vl::has_attr(self, "estimator_")) {
        py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
        PyErr_SetObject(err.ptr(), py::str("SplitConformalRegressor is not fitted yet: call fit first").ptr());
        throw py::error_already_set();
    }
    const double alpha = py::float_(c["alpha"]).cast<double>();
    if (!(alpha > 0.0 && alpha < 1.0)) value_error("alpha must lie in (0, 1), got " + std::to_string(alpha));
    py::object point = np.attr("asarray")(self.attr("estimator_").attr("predict")(c["X"]));
    const int64_t n = length(point);
    Array p = as_outputs(np, point, n);
    Array resid = Array::ensure(self.attr("residuals_"));
    const int64_t m = resid.shape(0), k = resid.shape(1);
    if (p.shape(1) != k) value_error("the estimator now predicts a different number of outputs than at fit");
    // With m = 9 residuals and alpha = 0.1, rank = ceil(10 * 0.9) = 9, the largest residual. With
    // alpha = 0.05, rank = ceil(9.5) = 10 > m, so the half-width becomes infinite.
    const double rank = std::ceil(double(m + 1) * (1.0 - alpha));
    Array pis({n, int64_t(2), k});
    const double inf = std::numeric_limits<double>::infinity();
    const double* values = p.data();
    const double* sorted = resid.data();
    double* bounds = pis.mutable_data();
    for (int64_t j = 0; j < k; ++j) {
        // Row rank - 1 of the sorted residuals gives output j's half-width, and every sample of
        // that output uses the same width.
        const double q = rank > double(m) ? inf : sorted[(int64_t(rank) - 1) * k + j];
        for (int64_t i = 0; i < n; ++i) {
            const double v = values[i * k + j];
            // Bounds are laid out as (sample, lower/upper, output): the lower bound sits at (2i)k
            // + j and the upper one block of k further on.
            bounds[(i * 2) * k + j] = v - q;
            bounds[(i * 2 + 1) * k + j] = v + q;
        }
    }
    // The point predictions are returned in the estimator's own shape, while the intervals always
    // carry an explicit output axis.
    return py::make_tuple(point, pis);
}

}  // namespace

VL_MODULE(interval_regressor, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class(m, "SplitConformalRegressor", vl::bases({"sklearn.base:RegressorMixin", "sklearn.base:BaseEstimator"}),
              "Point predictions of an estimator with split-conformal prediction intervals.")
        .method("__init__", "estimator=None, calibration_size=0.2", init)
        .method("fit", "X, y", fit)
        .method("predict", "X, alpha=0.05", predict,
                "Returns (predictions, intervals); intervals[:, 0] lower and intervals[:, 1] upper bounds.");
}
