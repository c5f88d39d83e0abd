// Window transformers of the forecasting pipelines, as the pipelines
// configure them: columns as `feature_columns`, `target_columns` and
// `look_ahead_columns`, windows as `lookback_win` and `pred_win`. They are
// the window transformers of the lookback estimator (same windows, same
// compiled kernels, all of them TargetTransformers) under these parameter
// names, with three differences:
//  - a table whose unused columns do not hold numbers (a time column, an
//    identifier column) is read through its used columns only;
//  - Flatten's inverse_transform gives one row per (window, target) of
//    pred_win values, the layout of the stacked kinds, so that every kind
//    hands a pipeline its predictions in the same form;
//  - the window feature extractors replace each feature column's window by
//    statistics of it (the look-ahead values follow unchanged), and
//    TimeTensorTransformer returns (windows, lookback, features) tensors.
// With pred_win 0 (as a reconstruction pipeline sets it) TimeTensorTransformer
// gives each row from the lookback_win-th on one window of that row and the
// lookback_win rows before it, so n rows give n - lookback_win windows of
// lookback_win + 1 steps (lookback_win 0: every row alone), and no targets.
#include "core/object_arrays.hpp"
#include "core/pyclass.hpp"
#include "kernels/forecast_layout.hpp"
#include "kernels/window_cut.hpp"
#include "standins/lookback_span.hpp"

#include <vector>

#include <string>

namespace py = pybind11;

namespace {

// The values of the `_features` class attribute. kNone returns the parent's output unchanged,
// kTensor can take the target-free path, and the others replace each window by statistics.
enum Features : int { kNone, kSummary, kAdvanced, kHigherOrder, kFFT, kWavelet, kTensor };

using vl::class_name;
using vl::value_error;

// `_window_base` is the imported window class whose `fit` and `transform` are called unbound with
// this instance, even for the statistics classes, which derive from this module's Flatten.
py::object parent_of(const py::object& self) { return py::type::of(self).attr("_window_base"); }

// Stored under the constructor's own names, so scikit-learn's `get_params` and `clone` find them.
py::object init(vl::Call& c) {
    for (const char* k : {"feature_columns", "target_columns", "lookback_win", "pred_win", "look_ahead_columns"})
        c.self().attr(k) = c[k];
    return py::none();
}

// X as a float table. When some column does not hold numbers, only the
// feature, target and look-ahead columns are read; the others become NaN.
py::object numeric(const py::object& self, const py::object& np, const py::object& Xin) {
    py::object X = np.attr("asarray")(Xin);
    // Float tables pass through, and any table that converts whole is returned converted.
    if (X.attr("dtype").attr("kind").cast<std::string>() == "f") return X;
    if (py::object fast = vl::unboxed_floats(X)) return fast;
    try {
        return np.attr("asarray")(X, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        // Non-2-D input cannot be read column by column, so the original conversion error is
        // raised again.
        if (X.attr("ndim").cast<int>() != 2) throw;
    }
    py::list used;
    for (const char* k : {"feature_columns", "target_columns", "look_ahead_columns"}) {
        py::object cols = self.attr(k);
        if (!cols.is_none())
            for (py::handle col : cols) used.append(col);
    }
    // Without `target_columns`, column 0 is read too, since `tensor_plan` falls back to column 0
    // when neither column list is set.
    if (self.attr("target_columns").is_none()) used.append(0);
    // For example, with a text time column 0, feature columns [1, 2] and target [1], column 0
    // becomes NaN while columns 1 and 2 are converted.
    py::object out = np.attr("full")(X.attr("shape"), np.attr("nan"));
    py::object key = py::make_tuple(vl::slice(), used);
    try {
        out.attr("__setitem__")(key, np.attr("asarray")(X.attr("__getitem__")(key), py::arg("dtype") = np.attr("float64")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(self, std::string("the feature, target and look-ahead columns must hold numbers: ") + e.what());
    }
    return out;
}

// ------------------------------------------- tensors without targets --

bool whole_windows_only(const py::object& self) {
    // Only TimeTensorTransformer qualifies, and only with an integer (not bool) `pred_win` that
    // `row_count` reads as 0.
    if (py::type::of(self).attr("_features").cast<int>() != kTensor) return false;
    py::object pw = self.attr("pred_win");
    return PyIndex_Check(pw.ptr()) && !py::isinstance<py::bool_>(pw) && standins::row_count("pred_win", pw) == 0;
}

using Table = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Shared input of the target-free fit and transform: the float table, the resolved column indices,
// the lookback L and the number of windows.
struct TensorPlan {
    Table X;
    std::vector<int64_t> cols;
    int64_t L = 0, n_windows = 0;
};

TensorPlan tensor_plan(const py::object& self, const py::object& np, const py::object& Xin) {
    TensorPlan p;
    py::object X = numeric(self, np, Xin);
    if (X.attr("ndim").cast<int>() != 2)
        value_error(self, "expected a 2-D array (rows by columns), got " + std::to_string(X.attr("ndim").cast<int>()) +
                              " dimension(s)");
    p.X = Table::ensure(X);
    if (!p.X) value_error(self, "X must be a numeric array");
    const int64_t n_rows = p.X.shape(0), n_cols = p.X.shape(1);
    // Returns the resolved lookback span; a negative span is rejected just below.
    p.L = standins::lookback_span(self.attr("lookback_win"));
    if (p.L < 0) value_error(self, "lookback_win must be 0 or more, got " + std::to_string(p.L));
    py::object cols = self.attr("feature_columns");
    // Columns fall back from `feature_columns` to `target_columns` and then to column 0.
    if (cols.is_none()) cols = self.attr("target_columns");
    if (cols.is_none()) cols = py::make_tuple(0);
    // A single index or a string is rejected explicitly, before iterating it as a list of columns.
    if (PyIndex_Check(cols.ptr()) || py::isinstance<py::str>(cols))
        value_error(self, "feature_columns must be a list of column indices");
    for (py::handle item : cols) {
        if (!PyIndex_Check(item.ptr()) || py::isinstance<py::bool_>(item))
            value_error(self, "feature_columns must hold integer column indices, got " + py::repr(item).cast<std::string>());
        const int64_t col = py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>();
        const int64_t resolved = col < 0 ? col + n_cols : col;
        if (resolved < 0 || resolved >= n_cols)
            value_error(self, "column " + std::to_string(col) + " is out of range for data with " +
                                  std::to_string(n_cols) + " columns");
        p.cols.push_back(resolved);
    }
    if (p.cols.empty()) value_error(self, "no feature column gives the windows any values");
    // Each window spans L + 1 rows, so n rows give n - L windows: 10 rows with L 3 give 7 windows
    // of 4 steps, and with L 0 every row is its own window.
    p.n_windows = n_rows > p.L ? n_rows - p.L : 0;
    return p;
}

py::object tensor_fit(const py::object& self, const py::object& np, const py::object& X) {
    TensorPlan p = tensor_plan(self, np, X);
    // Fitting requires at least one whole window; transform allows zero windows and returns an
    // empty tensor.
    if (p.n_windows < 1)
        value_error(self, "fitting needs at least lookback_win + 1 = " + std::to_string(p.L + 1) + " rows, got " +
                              std::to_string(p.X.shape(0)));
    self.attr("n_features_in_") = py::int_(p.X.shape(1));
    return self;
}

py::object tensor_transform(const py::object& self, const py::object& np, const py::object& X) {
    if (!vl::has_attr(self, "n_features_in_")) {
        vl::not_fitted(self);
    }
    TensorPlan p = tensor_plan(self, np, X);
    const int64_t n_sel = int64_t(p.cols.size());
    // The output is shaped (windows, L + 1 steps, selected columns).
    Table out(std::vector<py::ssize_t>{py::ssize_t(p.n_windows), py::ssize_t(p.L + 1), py::ssize_t(n_sel)});
    {
        // The kernel touches only the raw buffers of `p.X`, `p.cols` and `out`, which outlive this
        // block, so the GIL can be dropped.
        py::gil_scoped_release release;
        vk::tensor_windows(p.X.data(), p.X.shape(1), p.cols.data(), n_sel, p.L + 1, p.n_windows, out.mutable_data());
    }
    // The targets slot is None because no prediction window follows the rows.
    return py::make_tuple(out, py::none());
}

py::object fit(vl::Call& c) {
    if (whole_windows_only(c.self())) return tensor_fit(c.self(), c.global("np"), c["X"]);
    // The parent receives a float table and the original y and fits itself on this instance.
    parent_of(c.self()).attr("fit")(c.self(), numeric(c.self(), c.global("np"), c["X"]), c["y"]);
    return c.self();
}

int64_t count(const py::object& cols) { return cols.is_none() ? 0 : int64_t(py::len(cols)); }

py::object features(const py::object& self, const py::object& np, int kind, py::object Xw) {
    const int64_t L = standins::lookback_span(self.attr("lookback_win"));
    const int64_t pw = standins::row_count("pred_win", self.attr("pred_win"));
    const int64_t n_w = Xw.attr("shape").attr("__getitem__")(0).cast<int64_t>();
    const int64_t width = Xw.attr("shape").attr("__getitem__")(1).cast<int64_t>();
    // The parent's row layout is the windows of every feature column followed by look-ahead
    // values, `pw` per look-ahead column. For example, 2 features, L 5 and 1 look-ahead column
    // with `pw` 1 give width 11, of which 10 are window values.
    const int64_t window_part = width - count(self.attr("look_ahead_columns")) * pw;
    const int64_t n_feat = window_part / L;
    // Viewed as (windows, features, L), so every reduction along the last axis acts on one
    // feature's window.
    py::object seg = Xw.attr("__getitem__")(py::make_tuple(vl::slice(), vl::slice(py::none(), py::int_(window_part))))
                         .attr("reshape")(n_w, n_feat, L);
    py::object ahead = Xw.attr("__getitem__")(py::make_tuple(vl::slice(), vl::slice(py::int_(window_part), py::none())));
    // On this path (`pred_win` not 0) the tensor is (windows, L, features), and the look-ahead
    // values are dropped.
    if (kind == kTensor) return np.attr("ascontiguousarray")(seg.attr("transpose")(0, 2, 1));
    py::list parts;
    auto stat = [&](const char* fn, py::object extra = py::none()) {
        py::object r = extra.is_none() ? np.attr(fn)(seg, py::arg("axis") = -1)
                                       : np.attr(fn)(seg, extra, py::arg("axis") = -1);
        // The statistic gets a trailing axis of length 1, so all parts concatenate per feature and
        // each feature's statistics end up adjacent after the reshape at the end.
        parts.append(r.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::none())));
    };
    if (kind == kSummary || kind == kAdvanced) {
        stat("mean");
        stat("std");
        stat("min");
        stat("max");
        if (kind == kAdvanced) {
            stat("median");
            stat("percentile", py::int_(25));
            stat("percentile", py::int_(75));
            // The slice keeps the axis, giving the last value of each window as one more column
            // per feature.
            parts.append(seg.attr("__getitem__")(py::make_tuple(py::ellipsis(), vl::slice(py::int_(-1), py::none()))));
        }
    } else if (kind == kHigherOrder) {
        // Uses population moments. Where the variance is 0, skewness and kurtosis are set to 0,
        // and `safe` avoids a division by zero because `np.where` computes both branches.
        py::object centred = seg - np.attr("mean")(seg, py::arg("axis") = -1, py::arg("keepdims") = true);
        py::object var = np.attr("mean")(centred * centred, py::arg("axis") = -1);
        py::object m3 = np.attr("mean")(centred * centred * centred, py::arg("axis") = -1);
        py::object m4 = np.attr("mean")(centred * centred * centred * centred, py::arg("axis") = -1);
        py::object safe = np.attr("where")(var.attr("__gt__")(0.0), var, 1.0);
        py::object zero = var.attr("__gt__")(0.0);
        py::object skew = np.attr("where")(zero, m3 / np.attr("power")(safe, 1.5), 0.0);
        py::object kurt = np.attr("where")(zero, m4 / (safe * safe) - py::float_(3.0), 0.0);
        parts.append(skew.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::none())));
        parts.append(kurt.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::none())));
    } else if (kind == kFFT) {
        // A window of L values gives L // 2 + 1 magnitudes per feature.
        parts.append(np.attr("abs")(np.attr("fft").attr("rfft")(seg, py::arg("axis") = -1)));
    } else if (kind == kWavelet) {
        if (L < 2) value_error(self, "wavelet features need a lookback_win of at least 2");
        // For odd L the first value is dropped so the values pair up: L 5 uses values 1 to 4,
        // paired as (1, 2) and (3, 4).
        py::object even = seg.attr("__getitem__")(py::make_tuple(py::ellipsis(), vl::slice(py::int_(L % 2), py::none())));
        py::object a = even.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::module_::import("builtins").attr("slice")(0, py::none(), 2)));
        py::object b = even.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::module_::import("builtins").attr("slice")(1, py::none(), 2)));
        // 1/√2, the Haar normalisation, applied to the pairwise sums (approximation) and
        // differences (detail).
        const double r = 0.7071067811865476;
        parts.append((a + b) * py::float_(r));
        parts.append((a - b) * py::float_(r));
    }
    // Per window, the statistics of feature 0 come first, then those of feature 1, and so on, with
    // the look-ahead values last.
    py::object feats = np.attr("concatenate")(parts, py::arg("axis") = -1).attr("reshape")(n_w, -1);
    return np.attr("hstack")(py::make_tuple(feats, ahead));
}

py::object transform(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (whole_windows_only(self)) return tensor_transform(self, np, c["X"]);
    py::object out = parent_of(self).attr("transform")(self, numeric(self, np, c["X"]));
    const int kind = py::type::of(self).attr("_features").cast<int>();
    // The raw kinds, including the stacked ones, return the parent's output untouched. The others
    // keep the parent's targets and replace only the windows.
    if (kind == kNone) return out;
    py::tuple t = py::reinterpret_borrow<py::tuple>(out);
    return py::make_tuple(features(self, np, kind, t[0]), t[1]);
}

// Flatten-style (window, step-major targets) predictions regrouped to one row
// of pred_win values per (window, target).
py::object flat_inverse(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object y = np.attr("asarray")(c["y"]);
    const int64_t pw = standins::row_count("pred_win", self.attr("pred_win"));
    py::object tc = self.attr("target_columns");
    // Without `target_columns`, one target is assumed.
    const int64_t nt = tc.is_none() ? 1 : int64_t(py::len(tc));
    const int64_t size = y.attr("size").cast<int64_t>();
    if (pw < 1 || nt < 1 || size % (pw * nt) != 0)
        value_error(self, "inverse_transform expects whole windows of pred_win x targets = " +
                              std::to_string(pw * nt) + " values, got " + std::to_string(size));
    using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    if (y.attr("dtype").attr("kind").cast<std::string>() == "f") {
        Array values = Array::ensure(y);
        if (!values) throw py::error_already_set();
        // For example, `pw` 2, 3 targets and 12 values give 2 windows. Each window's step-major
        // values s0t0 s0t1 s0t2 s1t0 … become three rows (t, s0) (t, s1), so the output is 6 rows
        // by 2.
        const int64_t windows = size / (pw * nt);
        Array out(std::vector<py::ssize_t>{py::ssize_t(windows * nt), py::ssize_t(pw)});
        // Each window's (step, target) values become (target, step) rows.
        vk::regroup_blocks(values.data(), windows, pw, nt, out.mutable_data());
        return std::move(out);
    }
    // Non-float predictions take the same regrouping through numpy reshape and transpose.
    return y.attr("reshape")(-1, pw, nt).attr("transpose")(0, 2, 1).attr("reshape")(-1, pw);
}

// These properties map the older `*_index` names onto the attributes `init` sets, for reading and
// assignment.
py::object getter_feature(vl::Call& c) { return c.self().attr("feature_columns"); }
py::object getter_target(vl::Call& c) { return c.self().attr("target_columns"); }
py::object getter_ahead(vl::Call& c) { return c.self().attr("look_ahead_columns"); }
py::object setter_feature(vl::Call& c) { c.self().attr("feature_columns") = c["value"]; return py::none(); }
py::object setter_target(vl::Call& c) { c.self().attr("target_columns") = c["value"]; return py::none(); }
py::object setter_ahead(vl::Call& c) { c.self().attr("look_ahead_columns") = c["value"]; return py::none(); }

// Creates a class `name` deriving from `base`. Methods are attached only when `base` is the window
// class itself; the statistics classes derive from this module's Flatten, so they inherit its
// methods and differ only by `_features`.
py::object define(py::module_& m, py::object window_base, py::object base, const char* name, int kind, bool flat,
                  const char* doc) {
    vl::Class cls(m, name, py::make_tuple(base), doc);
    cls.attr("_window_base", window_base).attr("_features", py::int_(kind));
    if (base.is(window_base)) {
        cls.method("__init__",
                   "feature_columns=None, target_columns=None, lookback_win=5, pred_win=1, look_ahead_columns=None",
                   init)
            .method("fit", "X, y=None", fit)
            .method("transform", "X", transform, "Returns (windows, targets) for the rows of X.")
            .property("feature_col_index", getter_feature, nullptr, setter_feature)
            .property("target_col_index", getter_target, nullptr, setter_target)
            .property("look_ahead_fcol_index", getter_ahead, nullptr, setter_ahead);
        if (flat)
            cls.method("inverse_transform", "y", flat_inverse,
                       "Predictions (windows by pred_win x targets, step-major) as one row of pred_win values per "
                       "(window, target).");
    }
    return cls.obj();
}

}  // namespace

VL_MODULE(ts_transformer, m) {
    vl::imports(m, {
        "import numpy as np",
        "from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer",
    });
    const char* origin = "velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer";
    py::object flat = vl::import_from(origin, "Flatten");
    // This module's Flatten, whose `fit`, `transform` and regrouping `inverse_transform` the
    // statistics classes below inherit.
    py::object Flatten = define(m, flat, flat, "Flatten", kNone, true,
                                "Raw lookback windows of the feature columns and future look-ahead values.");
    for (auto [name, doc] : {std::pair{"DifferenceFlatten", "Stacked per-target windows of consecutive differences."},
                             std::pair{"LocalizedFlatten", "Stacked per-target windows relative to their last value."},
                             std::pair{"NormalizedFlatten", "Stacked per-target windows standardised by their mean and deviation."},
                             std::pair{"DifferenceNormalizedFlatten", "Stacked per-target windows of standardised differences."}}) {
        // Each stacked kind derives from its own imported class and gets no `flat_inverse`, so the
        // inherited `inverse_transform` is used.
        py::object base = vl::import_from(origin, name);
        define(m, base, base, name, kNone, false, doc);
    }
    define(m, flat, Flatten, "SummaryStatistics", kSummary, true,
           "Mean, deviation, minimum and maximum of each feature column's window.");
    define(m, flat, Flatten, "AdvancedSummaryStatistics", kAdvanced, true,
           "Summary statistics plus median, quartiles and the last value of each window.");
    define(m, flat, Flatten, "HigherOrderStatistics", kHigherOrder, true, "Skewness and excess kurtosis of each window.");
    define(m, flat, Flatten, "FFTFeatures", kFFT, true, "Magnitudes of the real discrete Fourier transform of each window.");
    define(m, flat, Flatten, "WaveletFeatures", kWavelet, true,
           "One-level Haar approximation and detail coefficients of each window.");
    // With `pred_win` 0 its transform takes the target-free tensor path; otherwise it cuts the
    // tensor from the windows the parent produces.
    define(m, flat, Flatten, "TimeTensorTransformer", kTensor, true,
           "Windows as (windows, lookback, features) tensors, for sequence networks; look-ahead values are not included.");
}
