// Value transformers and scalers of the forecasting pipelines.
//
// DualTransformer: the base of the transformers whose effect on the targets
// is undone on predictions. fit/transform work on the target columns of a
// table (all columns when target_columns is None), leaving every other column
// as it is (object columns such as a time column included); transform(X, y)
// also transforms a given y, whose values belong to the target columns in
// turn (position p to target p % len(target_columns)); inverse_transform(y)
// maps predictions, laid out the same way, back to the target scale. The base
// itself is the identity.
// Value transformers (Log, Sqrt, ...) apply one element-wise transformation,
// the mean kinds with the per-column means of the fitted data; TSMinMaxScaler
// scales each target column to [0, 1].
// XYScaler: a DualTransformer for windowed data: fit(X, y) learns per-column
// scalings of X and of y, transform(X, y) returns (X', y') and transform(X)
// X' alone; inverse_transform maps predictions shaped like y back. It has no
// fit_transform, so pipelines fit it with fit(X, y).transform(X, y).
// XYScaler standardises, MinMaxXYScaler scales to [0, 1].
#include "core/object_arrays.hpp"
#include "core/pyclass.hpp"
#include "kernels/scaling.hpp"
#include "kernels/value_transform.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The two `_value_kind` markers for kinds handled outside `vk::ValueScheme`: -1 for the identity
// base and 100 for TSMinMaxScaler. Every other value stored by `value_class` is a
// `vk::ValueScheme` cast to int, and `scheme()` casts it back.
enum Kind : int { kIdentity = -1, kMinMax = 100 };

using vl::class_name;
using vl::value_error;

using vl::not_fitted;

// A float copy of any array-like, C-contiguous; a clear error for values that
// are not numbers.
Array float_copy(const py::object& self, const py::object& np, const py::object& values, const char* what) {
    // Takes the fast path when `vl::unboxed_floats` yields an array. Otherwise numpy converts with
    // `copy=True`, so the kernels that later write into the result in place never touch the
    // caller's array.
    if (py::object fast = vl::unboxed_floats(values)) return Array::ensure(fast);
    try {
        return Array::ensure(np.attr("array")(values, py::arg("dtype") = np.attr("float64"), py::arg("copy") = true));
    } catch (py::error_already_set& e) {
        // Only conversion failures (ValueError, TypeError) become the estimator's own ValueError
        // naming `what`; any other Python error propagates unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(self, std::string(what) + " must hold numbers: " + e.what());
    }
}

// Checks only that X is rows by columns and converts no dtype, so object columns such as a time
// column survive until just the target columns are cut out.
py::object as_table(const py::object& self, const py::object& np, const py::object& X) {
    py::object a = np.attr("asarray")(X);
    if (a.attr("ndim").cast<int>() != 2)
        value_error(self, "expected a 2-D array (rows by columns), got " +
                              py::str(a.attr("ndim")).cast<std::string>() + " dimension(s)");
    return a;
}

// Resolves `target_columns` against `n_cols`. None means every column in order. A negative index
// counts from the end, so -1 with 5 columns becomes 4. Bools are rejected even though Python
// treats them as indices. Duplicates are kept as given.
py::list target_list(const py::object& self, int64_t n_cols) {
    py::object tc = self.attr("target_columns");
    py::list out;
    if (tc.is_none()) {
        for (int64_t c = 0; c < n_cols; ++c) out.append(c);
        return out;
    }
    for (py::handle item : tc) {
        if (!PyIndex_Check(item.ptr()) || py::isinstance<py::bool_>(item))
            value_error(self, "target_columns must hold integer column indices, got " + py::repr(item).cast<std::string>());
        int64_t c = py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>();
        int64_t r = c < 0 ? c + n_cols : c;
        if (r < 0 || r >= n_cols)
            value_error(self, "target_columns holds column " + std::to_string(c) + ", but the data has " +
                                  std::to_string(n_cols) + " columns");
        out.append(r);
    }
    // An empty `target_columns` is an error, because `group` in `apply_values` would then be zero.
    if (py::len(out) == 0) value_error(self, "target_columns holds no column");
    return out;
}

// The kind is read from the class, not the instance, so each subclass made by `value_class`
// selects its transformation just by its `_value_kind` attribute.
int kind_of(const py::object& self) { return py::type::of(self).attr("_value_kind").cast<int>(); }

vk::ValueScheme scheme(int k) { return static_cast<vk::ValueScheme>(k); }

// ---------------------------------------------------------------- DualTransformer

py::object dual_init(vl::Call& c) {
    c.self().attr("target_columns") = c["target_columns"];
    return py::none();
}

// Learns one (offset, scale) pair per target column. Identity and the element-wise schemes (Log,
// Sqrt, ...) keep offset 0 and scale 1. MinMax gets both from `column_scaling`. The mean schemes
// put each column's mean into offset and leave scale at 1.
py::object dual_fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object X = as_table(self, np, c["X"]);
    const int64_t n_cols = X.attr("shape").attr("__getitem__")(1).cast<int64_t>();
    py::list cols = target_list(self, n_cols);
    const int k = kind_of(self);
    const int64_t nt = py::len(cols);
    // The length of these arrays is the number of target columns, and `apply_values` uses it as
    // the group size that maps each value position to its target.
    Array offset(nt), scale(nt);
    double* off = offset.mutable_data();
    double* sc = scale.mutable_data();
    for (int64_t j = 0; j < nt; ++j) off[j] = 0.0, sc[j] = 1.0;
    if (k != kIdentity) {
        // Only the target columns are converted to floats, so other columns may hold text or
        // timestamps without failing the fit.
        Array sub = float_copy(self, np, X.attr("__getitem__")(py::make_tuple(vl::slice(), cols)), "the target columns");
        const int64_t rows = sub.shape(0);
        if (k == kMinMax) {
            vk::column_scaling(sub.data(), rows, nt, vk::ScaleKind::MinMax, off, sc);
        } else if (vk::is_mean_scheme(scheme(k))) {
            std::vector<int64_t> idx(nt);
            // Since `sub` already holds only the target columns, the column selection passed to
            // the kernel is simply 0..nt-1.
            for (int64_t j = 0; j < nt; ++j) idx[j] = j;
            vk::column_means(sub.data(), size_t(rows), size_t(nt), idx.data(), size_t(nt), scheme(k), off);
        }
    }
    // `columns_` is the fitted marker that `dual_transform` and `dual_inverse` test; it holds
    // resolved, non-negative indices.
    self.attr("columns_") = cols;
    self.attr("offset_") = offset;
    self.attr("scale_") = scale;
    self.attr("n_features_in_") = py::int_(n_cols);
    return self;
}

// The values of `data` (any shape) transformed forward or back; position p
// belongs to target p % len(columns_).
py::object apply_values(const py::object& self, const py::object& np, const py::object& data, bool forward,
                        const char* what) {
    py::object given = np.attr("asarray")(data);
    Array v = float_copy(self, np, given, what);
    const int k = kind_of(self);
    Array offset = Array::ensure(self.attr("offset_"));
    Array scale = Array::ensure(self.attr("scale_"));
    // `group` is the number of target columns. For example, with targets [1, 3] and y of shape (3,
    // 2), positions 0, 2 and 4 use the parameters of column 1, and positions 1, 3 and 5 those of
    // column 3.
    const int64_t group = offset.size(), n = v.size();
    double* p = v.mutable_data();
    if (k == kMinMax) {
        if (forward)
            vk::scale_forward(p, p, n, offset.data(), scale.data(), group);
        else
            vk::scale_inverse(p, p, n, offset.data(), scale.data(), group);
    } else if (k != kIdentity) {
        const bool portable = vk::portable_kernels_requested();
        if (forward) {
            // Forward transforms need whole rows: with 2 targets, 6 values make 3 rows, while 5
            // values are rejected. The inverse path has no such check.
            if (n % group != 0)
                value_error(self, std::string(what) + " must hold a whole number of rows of " + std::to_string(group) +
                                      " target values, got " + std::to_string(n) + " values");
            std::vector<int64_t> idx(group);
            for (int64_t j = 0; j < group; ++j) idx[j] = j;
            // The GIL can be released because the kernel only reads and writes raw buffers of `v`
            // and `offset`, which stay alive in this scope.
            py::gil_scoped_release release;
            vk::forward_columns(p, p, size_t(n / group), size_t(group), idx.data(), size_t(group), scheme(k),
                                offset.data(), portable);
        } else {
            py::gil_scoped_release release;
            vk::inverse_values(p, p, size_t(n), scheme(k), offset.data(), size_t(group), portable);
        }
    }
    // The flat float result takes back the shape of the given data, so y keeps its layout through
    // the transformation.
    return v.attr("reshape")(given.attr("shape"));
}

py::object dual_transform(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "columns_")) not_fitted(self);
    py::object np = c.global("np");
    py::object X = as_table(self, np, c["X"]);
    const int64_t n_cols = X.attr("shape").attr("__getitem__")(1).cast<int64_t>();
    // Column positions learned at fit are reused, so X must have exactly as many columns as at
    // fit.
    const int64_t fitted = self.attr("n_features_in_").cast<int64_t>();
    if (n_cols != fitted)
        value_error(self, "X has " + std::to_string(n_cols) + " columns, but the transformer was fitted on " +
                              std::to_string(fitted));
    py::object cols = self.attr("columns_");
    py::object key = py::make_tuple(vl::slice(), cols);
    // Copies X with its own dtype, so the caller's table is left unchanged and non-target columns
    // keep their values and dtype.
    py::object out = np.attr("array")(X, py::arg("copy") = true);
    py::object moved = apply_values(self, np, X.attr("__getitem__")(key), true, "the target columns");
    out.attr("__setitem__")(key, moved);
    if (c.is_none("y")) return out;
    // y is transformed with the same per-target parameters as the target columns, not with its own
    // fit.
    return py::make_tuple(out, apply_values(self, np, c["y"], true, "y"));
}

py::object dual_inverse(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "columns_")) not_fitted(self);
    // Needs only the fitted marker; the predictions may have any shape, and positions map to
    // targets modulo the number of target columns.
    return apply_values(self, c.global("np"), c["y"], false, "the predictions");
}

// ---------------------------------------------------------------- XYScaler

vk::ScaleKind xy_kind(const py::object& self) {
    // `_xy_kind` 1 (set by MinMaxXYScaler) scales to [0, 1]; any other value standardises.
    return py::type::of(self).attr("_xy_kind").cast<int>() == 1 ? vk::ScaleKind::MinMax : vk::ScaleKind::Standard;
}

void learn(const Array& a, vk::ScaleKind kind, py::object& offset_out, py::object& scale_out) {
    // Treats axis 0 as rows and flattens all trailing axes into columns, so y of shape (100, 3, 2)
    // gives 6 columns. A scalar counts as one row, and zero rows give zero columns.
    const int64_t rows = a.ndim() == 0 ? 1 : a.shape(0);
    const int64_t cols = rows == 0 ? 0 : a.size() / rows;
    Array off(cols), sc(cols);
    vk::column_scaling(a.data(), rows, cols, kind, off.mutable_data(), sc.mutable_data());
    offset_out = off;
    scale_out = sc;
}

// XYScaler takes no parameters and sets no `target_columns`; its fitted state comes only from
// `xy_fit`.
py::object xy_init(vl::Call& c) { return py::none(); }

// X must be 2-D. y is optional, but when given it must have one row per row of X. A fit without y
// stores None for the y parameters, which `xy_transform` and `xy_inverse` check for.
py::object xy_fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    Array X = float_copy(self, np, c["X"], "X");
    if (X.ndim() != 2) value_error(self, "expected a 2-D X (samples by features), got " + std::to_string(X.ndim()) + " dimension(s)");
    py::object off, sc;
    learn(X, xy_kind(self), off, sc);
    self.attr("x_offset_") = off;
    self.attr("x_scale_") = sc;
    if (c.is_none("y")) {
        self.attr("y_offset_") = py::none();
        self.attr("y_scale_") = py::none();
    } else {
        Array y = float_copy(self, np, c["y"], "y");
        if (y.ndim() == 0 || y.shape(0) != X.shape(0))
            value_error(self, "y must hold one row per row of X");
        learn(y, xy_kind(self), off, sc);
        self.attr("y_offset_") = off;
        self.attr("y_scale_") = sc;
    }
    self.attr("n_features_in_") = py::int_(X.shape(1));
    return self;
}

py::object scaled(const py::object& self, const py::object& np, const py::object& values, const char* off_name,
                  const char* sc_name, bool forward, const char* what) {
    py::object given = np.attr("asarray")(values);
    Array v = float_copy(self, np, given, what);
    Array off = Array::ensure(self.attr(off_name)), sc = Array::ensure(self.attr(sc_name));
    const int64_t group = off.size();
    const int64_t rows = v.ndim() == 0 ? 1 : v.shape(0);
    // The data must hold whole rows of the fitted width in any shape: with 6 fitted y columns,
    // shapes (10, 6) and (10, 3, 2) are both accepted. Zero fitted columns (a fit on zero rows)
    // are always rejected.
    if (group == 0 || v.size() != rows * group)
        value_error(self, std::string(what) + " must hold rows of " + std::to_string(group) +
                              " values, as at fit; got shape " + py::str(given.attr("shape")).cast<std::string>());
    double* p = v.mutable_data();
    if (forward)
        vk::scale_forward(p, p, v.size(), off.data(), sc.data(), group);
    else
        vk::scale_inverse(p, p, v.size(), off.data(), sc.data(), group);
    return v.attr("reshape")(given.attr("shape"));
}

py::object xy_transform(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "x_offset_")) not_fitted(self);
    py::object np = c.global("np");
    py::object Xs = scaled(self, np, c["X"], "x_offset_", "x_scale_", true, "X");
    if (c.is_none("y")) return Xs;
    // Asking for scaled y from a scaler fitted without y is an error, not a pass-through.
    if (self.attr("y_offset_").is_none()) value_error(self, "was fitted without y, so it cannot scale y");
    return py::make_tuple(Xs, scaled(self, np, c["y"], "y_offset_", "y_scale_", true, "y"));
}

py::object xy_inverse(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "y_offset_")) not_fitted(self);
    // A scaler fitted without y returns the predictions unchanged, only as an array.
    if (self.attr("y_offset_").is_none()) return c.global("np").attr("asarray")(c["y"]);
    return scaled(self, c.global("np"), c["y"], "y_offset_", "y_scale_", false, "the predictions");
}

// ---------------------------------------------------------------- DataStationarizer

// The columns to difference: those among feature_columns (all when None)
// whose augmented Dickey-Fuller test does not reject a unit root at 5 %.
py::object stationarizer_fit(vl::Call& c) {
    // Unlike `target_list`, negative `feature_columns` are rejected rather than counted from the
    // end.
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object X = as_table(self, np, c["X"]);
    const int64_t rows = X.attr("shape").attr("__getitem__")(0).cast<int64_t>();
    const int64_t n_cols = X.attr("shape").attr("__getitem__")(1).cast<int64_t>();
    py::object fc = self.attr("feature_columns");
    py::list cols;
    if (fc.is_none()) {
        for (int64_t j = 0; j < n_cols; ++j) cols.append(j);
    } else {
        for (py::handle item : fc) {
            int64_t j = py::int_(py::reinterpret_borrow<py::object>(item)).cast<int64_t>();
            if (j < 0 || j >= n_cols) value_error(self, "feature_columns holds column " + std::to_string(j) +
                                                            ", but the data has " + std::to_string(n_cols) + " columns");
            cols.append(j);
        }
    }
    py::object adfuller = vl::import_from("statsmodels.tsa.stattools", "adfuller");
    py::list diff;
    for (py::handle j : cols) {
        Array col = float_copy(self, np, X.attr("__getitem__")(py::make_tuple(vl::slice(), j)), "the feature columns");
        const double* v = col.data();
        bool constant = true, finite = true;
        for (int64_t i = 0; i < rows; ++i) {
            finite = finite && std::isfinite(v[i]);
            constant = constant && v[i] == v[0];
        }
        // Constant, short or non-finite columns are left as they are.
        if (constant || !finite || rows < 12) continue;
        // Runs the test with a fixed lag of 1 and no automatic lag search; item 1 of the returned
        // tuple is the p-value.
        double p = adfuller(col, py::arg("maxlag") = 1, py::arg("autolag") = py::none())
                       .attr("__getitem__")(1).cast<double>();
        // Written as `!(p <= 0.05)`, so a NaN p-value also marks the column for differencing.
        if (!(p <= 0.05)) diff.append(j);
    }
    self.attr("diff_columns_") = diff;
    self.attr("n_features_in_") = py::int_(n_cols);
    return self;
}

// Rows 1.. of X with the chosen columns replaced by their first differences;
// X unchanged (as floats) when no column is differenced.
py::object stationarizer_transform(vl::Call& c) {
    const py::object& self = c.self();
    if (!vl::has_attr(self, "diff_columns_")) not_fitted(self);
    py::object np = c.global("np");
    py::object X = as_table(self, np, c["X"]);
    // Unlike `DualTransformer`, the whole of X must hold numbers here.
    Array v = float_copy(self, np, X, "X");
    const int64_t rows = v.shape(0), n_cols = v.shape(1);
    if (n_cols != self.attr("n_features_in_").cast<int64_t>())
        value_error(self, "X has " + std::to_string(n_cols) + " columns, but it was fitted on " +
                              py::str(self.attr("n_features_in_")).cast<std::string>());
    std::vector<char> is_diff(n_cols, 0);
    // The indices stored at fit are below `n_features_in_`, and the column count was just checked
    // to match, so they index `is_diff` within range.
    for (py::handle j : self.attr("diff_columns_")) is_diff[j.cast<int64_t>()] = 1;
    // With nothing to difference, every row is kept; otherwise one row is dropped.
    if (py::len(self.attr("diff_columns_")) == 0) return std::move(v);
    const int64_t out_rows = rows > 0 ? rows - 1 : 0;
    Array out(std::vector<py::ssize_t>{out_rows, n_cols});
    const double* in = v.data();
    double* o = out.mutable_data();
    for (int64_t i = 0; i < out_rows; ++i)
        for (int64_t j = 0; j < n_cols; ++j) {
            const double cur = in[(i + 1) * n_cols + j];
            // For example, a differenced column a with rows x0, x1, x2 gives x1-x0 and x2-x1,
            // while other columns take row i+1 unchanged, so the rows stay aligned.
            o[i * n_cols + j] = is_diff[j] ? cur - in[i * n_cols + j] : cur;
        }
    return std::move(out);
}

// Each value class is a bare subclass of DualTransformer that changes only `_value_kind`; fit,
// transform and inverse_transform are inherited.
void value_class(py::module_& m, py::object base, const char* name, int kind, const char* doc) {
    vl::Class(m, name, py::make_tuple(base), doc).attr("_value_kind", py::int_(kind));
}

}  // namespace

VL_MODULE(transformer, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class dual(m, "DualTransformer", vl::bases({"sklearn.base:BaseEstimator"}),
                   "Transforms the target columns of X (and a given y); inverse_transform maps predictions back.");
    dual.attr("_value_kind", py::int_(int(kIdentity)))
        .method("__init__", "target_columns=None", dual_init)
        .method("fit", "X, y=None", dual_fit)
        .method("transform", "X, y=None", dual_transform,
                "X with its target columns transformed; (X, y) when y is given.")
        .method("inverse_transform", "y", dual_inverse, "Maps predictions back to the scale of the target columns.");
    // The class object is also bound on the module so the subclasses below can name it as their
    // base.
    py::object base = dual.obj();
    m.attr("DualTransformer") = base;
    using S = vk::ValueScheme;
    value_class(m, base, "Log", int(S::Log), "ln(1 + x) for x >= 0 and -ln(1 - x) below.");
    value_class(m, base, "Sqrt", int(S::Sqrt), "Square root.");
    value_class(m, base, "Reciprocal", int(S::Reciprocal), "1 / (x + 1).");
    value_class(m, base, "Anscombe", int(S::Anscombe), "2 sqrt(x + 3/8).");
    value_class(m, base, "Fisher", int(S::Fisher), "artanh of x clipped to +-0.99999999.");
    value_class(m, base, "MeanDivision", int(S::MeanDivision), "x divided by the column mean of the fitted data.");
    value_class(m, base, "MeanDivisionLog", int(S::MeanDivisionLog), "The log transformation of x / mean.");
    value_class(m, base, "MeanSubtraction", int(S::MeanSubstraction), "x minus the column mean of the fitted data.");
    value_class(m, base, "MeanSubtractionLog", int(S::MeanSubstractionLog), "The log transformation of x - mean.");
    value_class(m, base, "TSMinMaxScaler", int(kMinMax), "Scales each target column to [0, 1] by its fitted range.");

    // Subclasses DualTransformer but replaces every method, so its state (`x_offset_`,
    // `y_offset_`) is separate from `columns_` and `offset_`.
    vl::Class xy(m, "XYScaler", py::make_tuple(base),
                 "Scales the columns of windowed X and of y; inverse_transform maps predictions back.");
    xy.attr("_xy_kind", py::int_(0))
        .method("__init__", "", xy_init)
        .method("fit", "X, y=None", xy_fit)
        .method("transform", "X, y=None", xy_transform, "Scaled X; (X, y) when y is given.")
        .method("inverse_transform", "y", xy_inverse, "Maps predictions shaped like y back to its scale.");
    m.attr("XYScaler") = xy.obj();
    vl::Class(m, "MinMaxXYScaler", py::make_tuple(xy.obj()), "XYScaler that scales each column to [0, 1].")
        .attr("_xy_kind", py::int_(1));
    vl::Class(m, "DataStationarizer", vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"}),
              "Differences the feature columns that an augmented Dickey-Fuller test finds non-stationary; "
              "the result then has one row fewer than its input.")
        .method("__init__", "feature_columns=None, target_columns=None",
                [](vl::Call& c) -> py::object {
                    c.self().attr("feature_columns") = c["feature_columns"];
                    // Stored so that scikit-learn's `get_params`, which reads attributes named
                    // after the `__init__` parameters, can see it; the fit and transform shown
                    // read only `feature_columns`.
                    c.self().attr("target_columns") = c["target_columns"];
                    return py::none();
                })
        .method("fit", "X, y=None", stationarizer_fit)
        .method("transform", "X", stationarizer_transform);
}
