// The forecasting families of the stand-in table: the pass-through step and
// the statistical series models.
#include "kernels/standin_stats.hpp"
#include "standins/catalogue/common.hpp"
#include "standins/catalogue/families.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace catalogue {

// ------------------------------------------------------------ pass-through --
namespace passthrough {
py::object fit(vl::Call& c) { return c.self(); }
py::object transform(vl::Call& c) { return c["X"]; }
py::object inverse(vl::Call& c) { return c["y"]; }
}  // namespace passthrough

// ------------------------------------------------------------ series models --
// State-space forecasters (subclasses of StateSpaceEstimator, with its
// prediction types). Each target column is modelled, after an optional
// seasonal difference at lag s and d plain differences, as intercept
// (+ slope * t) + an autoregression of order p fitted by least squares;
// forecasts run the model forward and undo the differences.

namespace series {

struct Spec {
    int p = 0, d = 0;
    int64_t s = 0;
    bool trend = false, intercept = true;
    int64_t lost() const { return s + d; }  // raw values consumed by the differences
    int coefficients() const { return 1 + (trend ? 1 : 0) + p; }
};

inline Spec spec(const py::object& self) {
    Spec sp;
    switch (class_int(self, "_variant")) {
        case kMean: break;
        case kLast: sp.d = 1; sp.intercept = false; break;
        case kSARIMA: sp.s = int_param(self, "seasonal_period", 2); [[fallthrough]];
        case kARIMA:
            sp.p = int(int_param(self, "p", 0));
            sp.d = int(int_param(self, "d", 0));
            if (sp.d > 1) value_error(self, "d must be 0 or 1, got " + std::to_string(sp.d));
            break;
        case kTrend:
        case kMultiTrend:
            sp.p = int(int_param(self, "p", 0));
            sp.trend = true;
            break;
    }
    return sp;
}

// Differences of raw (seasonal first, then plain): z[j] belongs to raw[j + lost].
inline std::vector<double> differenced(const Spec& sp, const double* raw, int64_t n) {
    std::vector<double> w;
    if (sp.s > 0) {
        for (int64_t t = sp.s; t < n; ++t) w.push_back(raw[t] - raw[t - sp.s]);
    } else {
        w.assign(raw, raw + n);
    }
    if (sp.d == 0) return w;
    std::vector<double> z;
    for (size_t t = 1; t < w.size(); ++t) z.push_back(w[t] - w[t - 1]);
    return z;
}

// The pw values that follow raw[0 .. t), given z, the differences of at
// least those values; NaN while the model lacks the values it needs.
inline void forecast_after(const Spec& sp, const double* coef, const double* raw, const double* z, int64_t t,
                           int64_t pw, double* out, int64_t stride) {
    const int64_t zt = t - sp.lost();
    if (zt < 0 || zt < sp.p) {
        for (int64_t k = 0; k < pw; ++k) out[k * stride] = std::nan("");
        return;
    }
    // Recent raw and differenced values, extended as the forecast runs.
    const int64_t keep_raw = std::min<int64_t>(t, sp.s + sp.d + 1);
    std::vector<double> r(raw + t - keep_raw, raw + t), zz(z + zt - sp.p, z + zt);
    for (int64_t k = 0; k < pw; ++k) {
        double zn = 0.0;
        if (sp.intercept) zn = vk::autoregression_step(coef, sp.p, sp.trend, zz.data() + zz.size(), zt + k);
        const size_t n = r.size();
        double w = zn;
        if (sp.d == 1) w += sp.s > 0 ? r[n - 1] - r[n - 1 - size_t(sp.s)] : r[n - 1];
        const double v = sp.s > 0 ? w + r[n - size_t(sp.s)] : w;
        out[k * stride] = v;
        r.push_back(v);
        zz.push_back(zn);
    }
}

inline std::vector<int64_t> target_columns(const py::object& self, int64_t n_cols) {
    py::object given = self.attr("target_columns");
    std::vector<int64_t> out;
    if (given.is_none()) {
        const int64_t k = class_int(self, "_variant") == kTrend ? 1 : n_cols;
        for (int64_t c = 0; c < k; ++c) out.push_back(c);
        return out;
    }
    if (PyIndex_Check(given.ptr()) || py::isinstance<py::str>(given))
        value_error(self, "target_columns must be a list of column indices");
    for (py::handle item : given) {
        if (!PyIndex_Check(item.ptr()) || py::isinstance<py::bool_>(item))
            value_error(self, "target_columns must hold integer column indices, got " + py::repr(item).cast<std::string>());
        int64_t col = py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>();
        int64_t resolved = col < 0 ? col + n_cols : col;
        if (resolved < 0 || resolved >= n_cols)
            value_error(self, "target_columns holds column " + std::to_string(col) + ", but the data has " +
                                  std::to_string(n_cols) + " columns");
        out.push_back(resolved);
    }
    if (out.empty()) value_error(self, "target_columns holds no column");
    return out;
}

// The target columns of X as a (rows x targets) float table.
inline Array targets_of(const py::object& self, const py::object& X, const std::vector<int64_t>* cols) {
    py::object arr;
    try {
        arr = np().attr("asarray")(X, py::arg("dtype") = np().attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(self, std::string("X must hold numbers: ") + e.what());
    }
    if (py::int_(arr.attr("ndim")).cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    if (py::int_(arr.attr("ndim")).cast<int>() != 2) value_error(self, "X must be a 1-D or 2-D table");
    const int64_t n_cols = vl::cols(arr);
    std::vector<int64_t> picked = cols ? *cols : target_columns(self, n_cols);
    for (int64_t col : picked)
        if (col >= n_cols)
            value_error(self, "X has " + std::to_string(n_cols) + " columns, but target column " +
                                  std::to_string(col) + " was fitted");
    py::list index;
    for (int64_t col : picked) index.append(col);
    Array a = Array::ensure(np().attr("ascontiguousarray")(arr[py::make_tuple(vl::slice(), index)]));
    if (!vl::truthy(np().attr("isfinite")(a).attr("all")())) value_error(self, "X holds NaN or infinite values");
    return a;
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    const Spec sp = spec(self);
    int_param(self, "pred_win", 1);
    py::object given = np().attr("asarray")(c["X"]);
    const int64_t n_cols = vl::attr_as<int>(given, "ndim") == 1 ? 1 : vl::cols(given);
    std::vector<int64_t> cols = target_columns(self, n_cols);
    Array Y = targets_of(self, given, &cols);
    const int64_t n = Y.shape(0), k_tgt = Y.shape(1), m = sp.coefficients();
    Array coef({k_tgt, m});
    std::vector<double> column(n);
    for (int64_t k = 0; k < k_tgt; ++k) {
        for (int64_t i = 0; i < n; ++i) column[i] = Y.at(i, k);
        std::vector<double> z = differenced(sp, column.data(), n);
        double* cf = coef.mutable_data() + k * m;
        std::fill(cf, cf + m, 0.0);
        if (sp.intercept && !vk::autoregression_fit(z.data(), int64_t(z.size()), sp.p, sp.trend, cf))
            value_error(self, "fitting needs more rows: " + std::to_string(n) + " rows leave " +
                                  std::to_string(z.size()) + " differenced values for " + std::to_string(m) +
                                  " coefficients");
    }
    py::list fitted;
    for (int64_t col : cols) fitted.append(col);
    self.attr("coef_") = coef;
    self.attr("history_") = Y;
    self.attr("target_columns_") = fitted;
    self.attr("n_targets_") = py::int_(k_tgt);
    return self;
}

// As StateSpaceEstimator: "forecast" gives the pred_win rows after the
// fitted rows and the rows of X; "sliding" one row of pred_win * targets
// values (step-major) per window start r in 0 .. n - pred_win, forecast after
// the fitted rows and the rows of X before r; "rolling" the same for
// r in 0 .. n; "training" as "sliding" from the rows of X alone.
py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "coef_")) not_fitted(self);
    const Spec sp = spec(self);
    const int64_t pw = int_param(self, "pred_win", 1);
    if (!py::isinstance<py::str>(c["prediction_type"])) value_error(self, "prediction_type must be a string");
    const std::string type = py::str(c["prediction_type"]);
    if (type != "forecast" && type != "sliding" && type != "rolling" && type != "training")
        value_error(self, "unknown prediction_type '" + type + "' (expected forecast, sliding, rolling or training)");
    std::vector<int64_t> cols;
    for (py::handle col : self.attr("target_columns_")) cols.push_back(col.cast<int64_t>());
    Array coef = Array::ensure(self.attr("coef_"));
    Array hist = Array::ensure(self.attr("history_"));
    const int64_t k_tgt = int64_t(cols.size()), m = coef.shape(1);
    const int64_t n_hist = type == "training" ? 0 : hist.shape(0);
    Array Y = c["X"].is_none() ? Array(std::vector<py::ssize_t>{0, py::ssize_t(k_tgt)}) : targets_of(self, c["X"], &cols);
    const int64_t rows = Y.shape(0);
    const int64_t n_out = type == "forecast" ? pw : type == "rolling" ? rows + 1 : std::max<int64_t>(rows - pw + 1, 0);
    const int64_t width = type == "forecast" ? k_tgt : pw * k_tgt;
    Array out({n_out, width});
    std::vector<double> raw;
    for (int64_t k = 0; k < k_tgt; ++k) {
        raw.clear();
        for (int64_t i = 0; i < n_hist; ++i) raw.push_back(hist.at(i, k));
        for (int64_t i = 0; i < rows; ++i) raw.push_back(Y.at(i, k));
        std::vector<double> z = differenced(sp, raw.data(), int64_t(raw.size()));
        const double* cf = coef.data() + k * m;
        double* o = out.mutable_data();
        if (type == "forecast") {
            forecast_after(sp, cf, raw.data(), z.data(), int64_t(raw.size()), pw, o + k, k_tgt);
        } else {
            for (int64_t r = 0; r < n_out; ++r)
                forecast_after(sp, cf, raw.data(), z.data(), n_hist + r, pw, o + r * width + k, k_tgt);
        }
    }
    return out;
}

}  // namespace series
}  // namespace catalogue
