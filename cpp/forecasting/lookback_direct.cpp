// Direct recursive forecasts of the lookback estimator (lookback_direct.hpp):
// the fitted linear models and trees read into plain arrays, and the
// recursive loop over them.
#include "forecasting/lookback_direct.hpp"

#include "standins/lookback_span.hpp"

#include <cmath>
#include <string>

namespace lookback {

namespace {

// Column numbers as numpy reads them (negative from the end); nothing when
// one is not an integer or out of range.
std::optional<std::vector<std::int64_t>> resolved_columns(py::handle value, std::int64_t n_cols) {
    // Returns nothing unless the value is a list. PyLong_CheckExact turns away bools and int
    // subclasses, so True is never read as column 1. A negative number is wrapped once: with
    // n_cols = 5, -1 becomes 4 and -6 becomes -1, which is then rejected. Duplicates are kept, and
    // an empty list gives an empty vector, which callers reject.
    std::vector<std::int64_t> out;
    if (value.is_none() || !py::isinstance<py::list>(value)) return std::nullopt;
    for (py::handle item : value) {
        if (!PyLong_CheckExact(item.ptr())) return std::nullopt;
        std::int64_t col = item.cast<std::int64_t>();
        if (col < 0) col += n_cols;
        if (col < 0 || col >= n_cols) return std::nullopt;
        out.push_back(col);
    }
    return out;
}

}  // namespace

// ------------------------------------------------------- direct model --

std::optional<DirectModel> DirectModel::of(py::handle est, std::size_t features, std::size_t outputs) {
    // Types are matched by identity, so a subclass of any listed estimator gets nothing here and
    // falls to the general loop.
    const py::object type = py::type::of(est);
    const py::object linear = py::module_::import("sklearn.linear_model");
    for (const char* name : {"LinearRegression", "Ridge", "RidgeCV", "Lasso", "LassoCV", "ElasticNet",
                             "ElasticNetCV", "BayesianRidge", "HuberRegressor"})
        if (type.is(linear.attr(name))) return linear_model(est, features, outputs);
    const py::object ensemble = py::module_::import("sklearn.ensemble");
    for (const char* name : {"RandomForestRegressor", "ExtraTreesRegressor"})
        if (type.is(ensemble.attr(name))) return forest(est, est.attr("estimators_"), features, outputs);
    const py::object tree = py::module_::import("sklearn.tree");
    for (const char* name : {"DecisionTreeRegressor", "ExtraTreeRegressor"})
        if (type.is(tree.attr(name))) return forest(est, py::make_tuple(est), features, outputs);
    return std::nullopt;
}

// Starts at the root and follows children until a node whose left child is -1, which marks a leaf.
// forest() has checked every child and feature index it can reach.
double DirectModel::Tree::leaf_value(const double* x) const {
    std::size_t node = 0;
    while (left[node] != -1) {
        // Rounding to float32 before comparing means a value like 0.1 reads as 0.100000001490116,
        // so it takes the same branch as the float32 input the tree was fitted on.
        const double v = static_cast<double>(static_cast<float>(x[feature[node]]));
        node = static_cast<std::size_t>(v <= threshold[node] ? left[node] : right[node]);
    }
    return value[node];
}

void DirectModel::predict(const double* x, double* out) const {
    if (!trees_.empty()) {
        // As the forest sums its trees' predictions in order, then divides.
        double sum = 0.0;
        for (const Tree& t : trees_) sum += t.leaf_value(x);
        // A lone decision tree returns its leaf value as is. A forest divides the in-order sum by
        // the tree count, e.g. leaves 2, 3 and 7 give 12 / 3 = 4.
        out[0] = trees_.size() == 1 && !averaged_ ? sum : sum / static_cast<double>(trees_.size());
        return;
    }
    for (std::size_t t = 0; t < outputs_; ++t) {
        // coef_ holds outputs x features row-major, so output t's weights start at t * features_.
        // A 1-D coef for one output has the same layout.
        const double* w = coef_.data() + t * features_;
        double s = 0.0;
        for (std::size_t j = 0; j < features_; ++j) s += x[j] * w[j];
        out[t] = s + intercept_[t];
    }
}

py::object DirectModel::numpy() { return py::module_::import("numpy"); }

template <class T>
std::vector<T> DirectModel::contiguous(const py::object& a, const char* dtype) {
    py::array_t<T, py::array::c_style | py::array::forcecast> arr =
        numpy().attr("ascontiguousarray")(a, py::arg("dtype") = dtype);
    // forcecast converts any dtype to T, and the values are copied out, so the model holds no
    // numpy reference.
    return std::vector<T>(arr.data(), arr.data() + arr.size());
}

std::optional<DirectModel> DirectModel::linear_model(py::handle est, std::size_t features, std::size_t outputs) {
    py::object np = numpy();
    py::object coef = vl::attr_or(est, "coef_", py::none());
    py::object intercept = vl::attr_or(est, "intercept_", py::none());
    if (coef.is_none() || intercept.is_none()) return std::nullopt;
    py::array c = np.attr("asarray")(coef);
    py::array b = np.attr("asarray")(intercept);
    // Integer intercepts are accepted as well as floats and are converted to float64 below.
    if (c.dtype().kind() != 'f' || (b.dtype().kind() != 'f' && b.dtype().kind() != 'i')) return std::nullopt;
    const bool one_dim = c.ndim() == 1;
    // Accepts a 1-D coef only for one output, otherwise a 2-D outputs x features array, e.g. 3
    // outputs over 8 features needs shape (3, 8).
    if (!(one_dim && outputs == 1 && static_cast<std::size_t>(c.shape(0)) == features) &&
        !(c.ndim() == 2 && static_cast<std::size_t>(c.shape(0)) == outputs &&
          static_cast<std::size_t>(c.shape(1)) == features))
        return std::nullopt;
    const std::size_t n_b = static_cast<std::size_t>(b.size());
    if (n_b != 1 && n_b != outputs) return std::nullopt;
    DirectModel m;
    m.features_ = features;
    m.outputs_ = outputs;
    m.coef_ = contiguous<double>(c, "float64");
    std::vector<double> bias = contiguous<double>(b, "float64");
    // A single intercept is broadcast: with 3 outputs, [2.0] becomes [2.0, 2.0, 2.0]. A
    // full-length one replaces it.
    m.intercept_.assign(outputs, bias[0]);
    if (n_b == outputs) m.intercept_ = bias;
    return m;
}

std::optional<DirectModel> DirectModel::forest(py::handle est, py::handle members, std::size_t features,
                                               std::size_t outputs) {
    if (outputs != 1 || !vl::has_attr(est, "n_outputs_") || est.attr("n_outputs_").cast<long long>() != 1)
        return std::nullopt;
    if (py::int_(est.attr("n_features_in_")).cast<std::size_t>() != features) return std::nullopt;
    DirectModel m;
    m.features_ = features;
    m.outputs_ = 1;
    // Instances of BaseDecisionTree are not averaged, so predict() returns their one leaf value
    // directly.
    m.averaged_ = !py::isinstance(est, py::module_::import("sklearn.tree").attr("BaseDecisionTree"));
    for (py::handle member : members) {
        py::object t = member.attr("tree_");
        Tree tree;
        tree.left = contiguous<std::int64_t>(t.attr("children_left"), "int64");
        tree.right = contiguous<std::int64_t>(t.attr("children_right"), "int64");
        tree.feature = contiguous<std::int64_t>(t.attr("feature"), "int64");
        tree.threshold = contiguous<double>(t.attr("threshold"), "float64");
        py::array value = t.attr("value");
        // Only the shape (nodes, 1, 1) of one output and one value per node is read; reshape(-1)
        // flattens it to one value per node.
        if (value.ndim() != 3 || value.shape(1) != 1 || value.shape(2) != 1) return std::nullopt;
        tree.value = contiguous<double>(value.attr("reshape")(-1), "float64");
        const std::size_t nodes = tree.left.size();
        if (nodes == 0 || tree.right.size() != nodes || tree.feature.size() != nodes ||
            tree.threshold.size() != nodes || tree.value.size() != nodes)
            return std::nullopt;
        for (std::size_t i = 0; i < nodes; ++i) {
            // Leaves are skipped because leaf_value never reads their feature, threshold or
            // children.
            if (tree.left[i] == -1) continue;
            if (tree.left[i] < 0 || tree.right[i] < 0 || static_cast<std::size_t>(tree.left[i]) >= nodes ||
                static_cast<std::size_t>(tree.right[i]) >= nodes || tree.feature[i] < 0 ||
                static_cast<std::size_t>(tree.feature[i]) >= features)
                return std::nullopt;
        }
        m.trees_.push_back(std::move(tree));
    }
    // An empty estimators_ gives nothing rather than a model that would divide by zero trees.
    if (m.trees_.empty()) return std::nullopt;
    return m;
}

// ----------------------------------------------------- recursive loop --

std::optional<DirectRecursion> DirectRecursion::make(py::handle self, py::handle X, long long max_lookback,
                                                     py::handle flatten_type) {
    // Anything unexpected (a missing attribute, say) leaves the forecast
    // to the general loop, which reports it as it always has.
    try {
        return build(self, X, max_lookback, flatten_type);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses fall back; KeyboardInterrupt and SystemExit still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

void DirectRecursion::run(long long steps) {
    const std::size_t n_out = targets_.size();
    // x is feature-major: feature k's L lagged values, oldest first, fill x[k * L .. k * L + L).
    std::vector<double> x(features_.size() * L_), y(n_out), back(n_out);
    predictions.reserve(static_cast<std::size_t>(steps) * n_out);
    const bool single_precision = model_.reads_float32();
    for (long long s = 0; s < steps; ++s) {
        bool finite = true;
        for (std::size_t k = 0; k < features_.size(); ++k)
            for (std::size_t j = 0; j < L_; ++j) {
                const double v = scaled[j * n_cols_ + features_[k]];
                // For trees, a value such as 1e39 is finite as a double but overflows float32, so
                // it also stops the loop.
                finite &= std::isfinite(v) && (!single_precision || std::isfinite(static_cast<float>(v)));
                x[k * L_ + j] = v;
            }
        // Returning here leaves steps_done below steps and predictions holding only the steps
        // done, so the caller can continue from the current window.
        if (!finite) return;
        model_.predict(x.data(), y.data());
        if (scheme_) {
            vk::inverse_values(y.data(), back.data(), n_out, *scheme_, nullptr, 1);
        } else {
            back = y;
        }
        for (double& v : back)
            if (std::isinf(v)) v = std::nan("");
        predictions.insert(predictions.end(), back.begin(), back.end());
        ++steps_done;
        // Shift the window by one row; the new row is zeros but for the targets.
        std::copy(raw.begin() + n_cols_, raw.end(), raw.begin());
        std::copy(scaled.begin() + n_cols_, scaled.end(), scaled.begin());
        double* row = raw.data() + (L_ - 1) * n_cols_;
        std::fill(row, row + n_cols_, 0.0);
        for (std::size_t t = 0; t < n_out; ++t) row[targets_[t]] = back[t];
        scale_row(L_ - 1);
    }
}

std::optional<DirectRecursion> DirectRecursion::build(py::handle self, py::handle X, long long max_lookback,
                                                      py::handle flatten_type) {
    py::list transformers = self.attr("transformer_steps");
    // Only a pipeline whose sole transformer is exactly flatten_type is handled, with no encoding,
    // no look-ahead columns and a prediction window of 1.
    if (py::len(transformers) != 1) return std::nullopt;
    py::object window = transformers[0];
    if (!py::type::of(window).is(flatten_type) || !vl::has_attr(window, "n_features_in_")) return std::nullopt;
    if (vl::truthy(self.attr("multivariate_column_encoding"))) return std::nullopt;
    py::object ahead = vl::attr_or(window, "look_ahead_fcol_index", py::none());
    if (!ahead.is_none() && (!py::isinstance<py::list>(ahead) || py::len(ahead) != 0)) return std::nullopt;
    py::object pw = window.attr("pred_win");
    if (!PyLong_CheckExact(pw.ptr()) || pw.cast<long long>() != 1) return std::nullopt;
    py::object est_pw = self.attr("pred_win");
    if (!PyLong_CheckExact(est_pw.ptr()) || est_pw.cast<long long>() != 1) return std::nullopt;
    long long L = 0;
    try {
        L = standins::lookback_span(window.attr("lookback_win"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    // The span must match max_lookback so that the L + 1 rows of X hold the whole window.
    if (L < 1 || L != max_lookback) return std::nullopt;
    // Requires an exact float64, C-contiguous ndarray, so the raw pointer read below is row-major
    // doubles.
    if (!py::type::of(X).is(py::module_::import("numpy").attr("ndarray"))) return std::nullopt;
    py::array x = py::reinterpret_borrow<py::array>(X);
    if (x.ndim() != 2 || x.shape(0) != L + 1 || x.dtype().kind() != 'f' || x.itemsize() != 8 ||
        !(x.flags() & py::array::c_style))
        return std::nullopt;
    const std::int64_t n_cols = x.shape(1);

    DirectRecursion r;
    r.L_ = static_cast<std::size_t>(L);
    r.n_cols_ = static_cast<std::size_t>(n_cols);
    py::object tgt = window.attr("target_col_index");
    // With no target index the window reads column 0. With no feature index it reads its target
    // columns.
    auto wt = resolved_columns(tgt.is_none() ? py::object(py::list(py::make_tuple(0))) : tgt, n_cols);
    py::object feat = window.attr("feature_col_index");
    auto wf = feat.is_none() ? wt : resolved_columns(feat, n_cols);
    auto targets = resolved_columns(self.attr("target_columns"), n_cols);
    if (!wt || !wf || !targets || wt->empty() || wf->empty() || targets->empty()) return std::nullopt;
    r.features_ = *wf;
    r.targets_ = *targets;
    // Each feature column contributes L lagged values, e.g. 2 columns over L = 4 give 8 model
    // inputs.
    const std::size_t n_features = r.features_.size() * r.L_;
    auto model = DirectModel::of(self.attr("estimator"), n_features, r.targets_.size());
    if (!model) return std::nullopt;
    r.model_ = std::move(*model);

    py::object scheme = self.attr("data_transformation_scheme");
    // Only schemes that act value by value are replicated; any other name falls back.
    if (!scheme.is_none()) {
        if (!py::isinstance<py::str>(scheme)) return std::nullopt;
        const std::string name = scheme.cast<std::string>();
        if (name == "log") r.scheme_ = vk::ValueScheme::Log;
        else if (name == "sqrt") r.scheme_ = vk::ValueScheme::Sqrt;
        else if (name == "reciprocal") r.scheme_ = vk::ValueScheme::Reciprocal;
        else if (name == "anscombe") r.scheme_ = vk::ValueScheme::Anscombe;
        else if (name == "fisher") r.scheme_ = vk::ValueScheme::Fisher;
        else return std::nullopt;  // the mean schemes depend on the whole window
        // The transformed columns are the union of feature_columns and the estimator's targets, in
        // ascending order with duplicates once. A feature_columns of None gives nothing and falls
        // back.
        auto fc = resolved_columns(self.attr("feature_columns"), n_cols);
        if (!fc) return std::nullopt;
        std::vector<bool> seen(r.n_cols_, false);
        for (std::int64_t col : *fc) seen[col] = true;
        for (std::int64_t col : r.targets_) seen[col] = true;
        for (std::size_t col = 0; col < r.n_cols_; ++col)
            if (seen[col]) r.transformed_columns_.push_back(static_cast<std::int64_t>(col));
    }
    const double* data = static_cast<const double*>(x.data());
    // Copies only the first L rows; X's last row of zeros is not kept.
    r.raw.assign(data, data + r.L_ * r.n_cols_);
    r.scaled.resize(r.raw.size());
    for (std::size_t row = 0; row < r.L_; ++row) r.scale_row(row);
    return r;
}

// Without a scheme, the scaled row is a plain copy of the raw row.
void DirectRecursion::scale_row(std::size_t row) {
    const double* in = raw.data() + row * n_cols_;
    double* out = scaled.data() + row * n_cols_;
    if (!scheme_) {
        std::copy(in, in + n_cols_, out);
        return;
    }
    vk::forward_columns(in, out, 1, n_cols_, transformed_columns_.data(), transformed_columns_.size(), *scheme_,
                        nullptr);
}

}  // namespace lookback
