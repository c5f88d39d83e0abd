// Window transformers: each turns a table (rows in time order) into lookback
// windows and their targets. A window of L rows (L = the span of
// lookback_win) ending just before row i gives the targets of rows
// i .. i+pred_win-1, so n rows give n - L - pred_win + 1 windows.
//
// Flatten: one sample per window, the raw values of the feature columns
// (column by column, each in time order), then the future values of the
// look-ahead columns; targets step-major (step 1 of every target column, then
// step 2, ...).
// The stacked kinds give one sample per (window, target column), the samples
// of a window consecutive in target order: the target's own window segment,
// then one segment per feature column that is not a target column, then (the
// X kinds) the future values of the look-ahead columns. Targets are that
// column's pred_win future values in the scale of its own segment:
//   DifferenceFlatten(X)         consecutive differences
//   LocalizedFlatten(X)          values minus the window's last value
//   NormalizedFlatten            values standardised by the window's mean and deviation
//   DifferenceNormalizedFlatten  differences standardised by the window's
//                                difference mean and deviation
// transform records each sample's scale; inverse_transform maps predictions
// made for the samples of the latest transform back to the target scale.
// A target_col_index of None means column 0, a feature_col_index of None the
// target columns; a per-feature lookback list spans its largest entry for
// every column.
#include "core/pyclass.hpp"
#include "kernels/window_cut.hpp"
#include "standins/lookback_span.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Index = std::vector<int64_t>;

using vl::class_name;
using vl::value_error;

Index columns(const py::object& self, const char* name, py::handle value, int64_t n_cols) {
    Index out;
    if (value.is_none()) return out;
    if (PyIndex_Check(value.ptr()) || py::isinstance<py::str>(value))
        value_error(self, std::string(name) + " must be a list of column indices");
    for (py::handle item : value) {
        if (!PyIndex_Check(item.ptr()) || py::isinstance<py::bool_>(item))
            value_error(self, std::string(name) + " must hold integer column indices, got " +
                                  py::repr(item).cast<std::string>());
        int64_t c = py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>();
        int64_t resolved = c < 0 ? c + n_cols : c;
        if (resolved < 0 || resolved >= n_cols)
            value_error(self, std::string(name) + " holds column " + std::to_string(c) + ", but the data has " +
                                  std::to_string(n_cols) + " columns");
        out.push_back(resolved);
    }
    return out;
}

py::object attr_or_none(const py::object& obj, const char* name) {
    return vl::attr_or(obj, name, py::none());
}

// a * b + c for non-negative counts, or -1 when it does not fit in 64 bits.
int64_t mul_add(int64_t a, int64_t b, int64_t c) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (a != 0 && b > kMax / a) return -1;
    return a * b > kMax - c ? -1 : a * b + c;
}

// The segment mode of the class; a subclass with a mode the kernels do not
// know is refused rather than handed an unfilled buffer.
int window_mode(const py::object& self) {
    py::object mode = py::type::of(self).attr("_window_mode");
    if (!PyLong_CheckExact(mode.ptr()))
        value_error(self, "unknown window mode " + py::repr(mode).cast<std::string>());
    const long long m = mode.cast<long long>();
    if (m != vk::kRaw && m != vk::kDifference && m != vk::kLocalized && m != vk::kNormalized &&
        m != vk::kDifferenceNormalized)
        value_error(self, "unknown window mode " + std::to_string(m));
    return static_cast<int>(m);
}

struct Plan {
    Index feat, tgt, extra, ahead;
    int64_t L = 0, pw = 0, n_rows = 0, n_cols = 0, n_windows = 0;
    int mode = vk::kRaw;
    bool stacked = false;
    // Values per sample, or -1 when that count overflows.
    int64_t width() const {
        const int64_t ahead_width = mul_add(int64_t(ahead.size()), pw, 0);
        if (ahead_width < 0) return -1;
        if (!stacked) return mul_add(int64_t(feat.size()), L, ahead_width);
        return mul_add(int64_t(1 + extra.size()), vk::segment_width(mode, L), ahead_width);
    }
};

Plan make_plan(const py::object& self, const Array& X) {
    if (X.ndim() != 2)
        value_error(self, "expected a 2-D array (rows by columns), got " + std::to_string(X.ndim()) + " dimension(s)");
    Plan p;
    p.n_rows = X.shape(0);
    p.n_cols = X.shape(1);
    py::object cls = py::type::of(self);
    p.mode = window_mode(self);
    p.stacked = cls.attr("_stacked").cast<bool>();

    py::object pred_win = self.attr("pred_win");
    if (!PyIndex_Check(pred_win.ptr()) || py::isinstance<py::bool_>(pred_win))
        value_error(self, "pred_win must be an integer, got " + py::repr(pred_win).cast<std::string>());
    p.pw = standins::row_count("pred_win", pred_win);
    if (p.pw < 1) value_error(self, "pred_win must be at least 1, got " + std::to_string(p.pw));
    p.L = standins::lookback_span(self.attr("lookback_win"));
    if (p.L < 1) value_error(self, "lookback_win must span at least one row, got " + std::to_string(p.L));

    py::object target = self.attr("target_col_index");
    // None means column 0, which must exist as it must when named.
    p.tgt = columns(self, "target_col_index", target.is_none() ? py::object(py::make_tuple(0)) : target, p.n_cols);
    if (p.tgt.empty()) value_error(self, "target_col_index holds no column");
    py::object feature = self.attr("feature_col_index");
    p.feat = feature.is_none() ? p.tgt : columns(self, "feature_col_index", feature, p.n_cols);
    p.ahead = columns(self, "look_ahead_fcol_index", attr_or_none(self, "look_ahead_fcol_index"), p.n_cols);
    for (int64_t f : p.feat)
        if (std::find(p.tgt.begin(), p.tgt.end(), f) == p.tgt.end() &&
            std::find(p.extra.begin(), p.extra.end(), f) == p.extra.end())
            p.extra.push_back(f);
    // A sample row must stay addressable in bytes.
    constexpr int64_t kMaxValues = std::numeric_limits<int64_t>::max() / int64_t(sizeof(double));
    const int64_t width = p.width(), y_width = mul_add(p.pw, int64_t(p.tgt.size()), 0);
    if (width < 0 || width > kMaxValues || y_width < 0 || y_width > kMaxValues)
        value_error(self, "lookback_win " + std::to_string(p.L) + " and pred_win " + std::to_string(p.pw) +
                              " make a window too wide to represent");
    if (width == 0)
        value_error(self, p.stacked ? "a window of " + std::to_string(p.L) +
                                          " row(s) gives no feature values; use a lookback_win of at least 2"
                                    : std::string("no feature or look-ahead column gives the windows any values"));
    // n_rows - L - pw + 1 windows, written so that no term overflows.
    p.n_windows = p.L > p.n_rows || p.pw > p.n_rows - p.L ? 0 : p.n_rows - p.L - p.pw + 1;
    return p;
}

// Complex values are refused: converting them would drop the imaginary part.
void refuse_complex(const py::object& self, const py::array& a, const char* what) {
    if (a.dtype().kind() == 'c')
        value_error(self, std::string(what) + " holds complex values; only real numbers are supported");
}

Array checked_table(const py::object& self, const py::object& given) {
    py::object X = given;
    if (!py::isinstance<py::array>(X)) {
        // Tables and lists are read as numpy reads them; what numpy cannot
        // read is refused below.
        try {
            X = py::module_::import("numpy").attr("asarray")(given);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (py::isinstance<py::array>(X)) refuse_complex(self, py::reinterpret_borrow<py::array>(X), "X");
    Array a = Array::ensure(X);
    if (!a) value_error(self, "X must be a numeric array");
    return a;
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    Array X = checked_table(self, c["X"]);
    Plan p = make_plan(self, X);
    if (p.n_windows < 1)
        value_error(self, "fitting needs at least lookback_win + pred_win = " +
                              std::to_string(uint64_t(p.L) + uint64_t(p.pw)) +
                              " rows, got " + std::to_string(p.n_rows));
    self.attr("n_features_in_") = py::int_(p.n_cols);
    return self;
}

py::object transform(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "n_features_in_")) {
        vl::not_fitted(self);
    }
    Array X = checked_table(self, c["X"]);
    Plan p = make_plan(self, X);
    const int64_t width = p.width();
    const int64_t n_samples = p.stacked ? p.n_windows * int64_t(p.tgt.size()) : p.n_windows;
    const int64_t y_width = p.stacked ? p.pw : p.pw * int64_t(p.tgt.size());
    Array Xt({n_samples, width});
    Array yt({n_samples, y_width});
    const double* src = X.data();
    double* xt = Xt.mutable_data();
    double* y = yt.mutable_data();
    if (p.stacked) {
        Array stats({n_samples, int64_t(3)});
        double* st = stats.mutable_data();
        {
            py::gil_scoped_release release;
            vk::stacked_windows(src, p.n_rows, p.n_cols, p.n_windows, p.L, p.pw, p.mode, p.tgt.data(),
                                int64_t(p.tgt.size()), p.extra.data(), int64_t(p.extra.size()), p.ahead.data(),
                                int64_t(p.ahead.size()), xt, y, st);
        }
        self.attr("window_stats_") = stats;
    } else {
        py::gil_scoped_release release;
        vk::flat_windows(src, p.n_rows, p.n_cols, p.n_windows, p.L, p.pw, p.feat.data(), int64_t(p.feat.size()),
                         p.ahead.data(), int64_t(p.ahead.size()), p.tgt.data(), int64_t(p.tgt.size()), xt, y);
    }
    self.attr("n_windows_") = py::int_(p.n_windows);
    py::object targets = y_width == 1 ? py::object(yt.attr("reshape")(-1)) : py::object(yt);
    return py::make_tuple(Xt, targets);
}

py::object fit_transform(vl::Call& c) {
    const py::object& self = c.self();
    self.attr("fit")(c["X"], c["y"]);
    return self.attr("transform")(c["X"]);
}

py::object inverse_transform(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (!py::type::of(self).attr("_stacked").cast<bool>()) return np.attr("asarray")(c["y"]);
    if (!vl::has_attr(self, "window_stats_")) {
        py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
        PyErr_SetObject(err.ptr(), py::str(class_name(self) + ": inverse_transform needs a transform first").ptr());
        throw py::error_already_set();
    }
    Array stats = Array::ensure(self.attr("window_stats_"));
    // One (anchor, mean, scale) row per sample, as transform records them.
    if (!stats || stats.ndim() != 2 || stats.shape(1) != 3)
        value_error(self, "window_stats_ must be a numeric (samples, 3) array of (anchor, mean, scale) rows, as "
                          "transform records it");
    py::object given = np.attr("asarray")(c["y"]);
    refuse_complex(self, py::array(given), "y");
    Array values = Array::ensure(given);
    if (!values) value_error(self, "inverse_transform needs numeric predictions");
    const int64_t n_samples = stats.shape(0);
    const int64_t pw = standins::row_count("pred_win", self.attr("pred_win"));
    const int64_t expected = pw < 1 ? -1 : mul_add(n_samples, pw, 0);
    if (expected < 0 || values.size() != expected)
        value_error(self, "inverse_transform expected " +
                              (expected < 0 ? std::to_string(n_samples) + " x " + std::to_string(pw)
                                            : std::to_string(expected)) +
                              " predicted values (samples x pred_win of the latest transform), got " +
                              std::to_string(values.size()));
    const int mode = window_mode(self);
    Array out(values.size());
    {
        const double* st = stats.data();
        const double* v = values.data();
        double* o = out.mutable_data();
        py::gil_scoped_release release;
        vk::stacked_inverse(mode, st, n_samples, pw, v, o);
    }
    return out.attr("reshape")(given.attr("shape"));
}

py::object adjust_indices(vl::Call& c) {
    py::object target = c["target_columns"], feature = c["feature_columns"];
    c.self().attr("target_col_index") = target.is_none() ? py::list() : target;
    c.self().attr("feature_col_index") = feature.is_none() ? py::list() : feature;
    return py::none();
}

template <bool LookAhead>
py::object init(vl::Call& c) {
    for (const char* k : {"feature_col_index", "target_col_index", "lookback_win", "pred_win"})
        c.self().attr(k) = c[k];
    if (LookAhead) c.self().attr("look_ahead_fcol_index") = c["look_ahead_fcol_index"];
    return py::none();
}

void define(py::module_& m, py::object base, const char* name, int mode, bool stacked, bool look_ahead,
            const char* doc) {
    vl::Class cls(m, name, py::make_tuple(base), doc);
    cls.attr("_window_mode", py::int_(mode)).attr("_stacked", py::bool_(stacked));
    if (look_ahead)
        cls.method("__init__",
                   "feature_col_index=None, target_col_index=None, lookback_win=5, pred_win=1, "
                   "look_ahead_fcol_index=None",
                   init<true>);
    else
        cls.method("__init__", "feature_col_index=None, target_col_index=None, lookback_win=5, pred_win=1",
                   init<false>);
    cls.method("fit", "X, y=None", fit)
        .method("transform", "X", transform, "Returns (windows, targets) for the rows of X.")
        .method("fit_transform", "X, y=None", fit_transform)
        .method("inverse_transform", "y", inverse_transform,
                "Maps predictions for the samples of the latest transform back to the target scale.")
        .method("_adjust_indices", "target_columns=None, feature_columns=None", adjust_indices);
}

}  // namespace

VL_MODULE(ts_transformer, m) {
    vl::imports(m, {
        "import numpy as np",
        "from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer",
    });
    py::object base = m.attr("TargetTransformer");
    define(m, base, "Flatten", vk::kRaw, false, true,
           "Raw lookback windows of the feature columns and future look-ahead values; step-major targets.");
    define(m, base, "DifferenceFlatten", vk::kDifference, true, false,
           "Stacked per-target windows of consecutive differences.");
    define(m, base, "LocalizedFlatten", vk::kLocalized, true, false,
           "Stacked per-target windows relative to the window's last value.");
    define(m, base, "DifferenceFlattenX", vk::kDifference, true, true,
           "DifferenceFlatten with exogenous feature columns and future look-ahead values.");
    define(m, base, "LocalizedFlattenX", vk::kLocalized, true, true,
           "LocalizedFlatten with exogenous feature columns and future look-ahead values.");
    define(m, base, "NormalizedFlatten", vk::kNormalized, true, false,
           "Stacked per-target windows standardised by the window's mean and deviation.");
    define(m, base, "DifferenceNormalizedFlatten", vk::kDifferenceNormalized, true, false,
           "Stacked per-target windows of standardised consecutive differences.");
}
