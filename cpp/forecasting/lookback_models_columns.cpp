// Column roles of the lookback estimator: whether it takes exogenous and
// future exogenous inputs, the column-index hook that the exogenous-aware
// pipeline drives, per-feature lookbacks split into feature and look-ahead
// columns, and the target-marker column encoding.
#include "forecasting/lookback_models_impl.hpp"

#include <algorithm>

namespace lookback {

// The checks run in order. A None look-ahead list gives False even when the features differ from
// the targets. A non-empty look-ahead list gives True. Otherwise the column lists are compared as
// sets: features [0,1] with targets [1] gives True, and [1,0] with [0,1] gives False. Empty
// features with empty targets make equal sets but reach the length check, which gives True.
py::object is_exogenous(Call& c) {
    py::object self = c.self();
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (look_ahead.is_none()) return py::bool_(false);
    if (py::len(look_ahead) != 0) return py::bool_(true);
    py::object features = self.attr("feature_columns"), targets = self.attr("target_columns");
    if (!py_eq(builtin("set")(features), builtin("set")(targets))) return py::bool_(true);
    if (py::len(features) <= 0) return py::bool_(true);
    return py::bool_(false);
}

// Because && short-circuits, py::len is only evaluated once the pipeline is exogenous, which rules
// out a None look-ahead list.
py::object is_future_exogenous(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    return py::bool_(truthy(self.attr("is_exogenous_pipeline_")) && py::len(self.attr("look_ahead_fcolumns")) > 0);
}

// Both column lists are replaced, with None becoming a new empty list, and then passed to every
// step whose _adjust_indices is callable. For instances of the two named preset classes, each step
// receives the target columns in place of the feature columns as well.
py::object adjust_indices(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    if (truthy(self.attr("is_exogenous_pipeline_")))
        vl::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    py::object targets = c["target_columns"], features = c["feature_columns"];
    if (targets.is_none()) targets = py::list();
    if (features.is_none()) features = py::list();
    self.attr("target_columns") = targets;
    self.attr("feature_columns") = features;
    for (py::handle h : self.attr("transformer_steps")) {
        py::object s = py::reinterpret_borrow<py::object>(h);
        if (!vl::has_attr(s, "_adjust_indices")) continue;
        py::object hook = s.attr("_adjust_indices");
        if (!PyCallable_Check(hook.ptr())) continue;
        bool targets_only = is_instance(self, c.global("DifferenceFlattenAutoEnsembler")) ||
                            is_instance(self, c.global("LocalizedFlattenAutoEnsembler"));
        hook(py::arg("target_columns") = targets, py::arg("feature_columns") = targets_only ? targets : features);
    }
    return py::none();
}

// Returns (features, lookback, look_ahead) and sets nothing on the estimator. A lookback that is
// not a list comes back unchanged with an empty look-ahead list. Each list entry pairs with the
// feature at the same position. With features [0,1,2], lookback [3,-1,2] and targets [0], the
// result is ([0,2], [3,2], [1]). A negative entry whose feature is a target fails the assertion. A
// lookback list longer than the features fails when features is indexed.
py::object reset_fc_cols_and_lookback(Call& c) {
    py::object features = c["feature_columns"], targets = c["target_columns"], lookback = c["lookback_win"];
    py::list look_ahead, fc_cols, new_lookback;
    if (py::isinstance<py::list>(lookback)) {
        long long idx = 0;
        for (py::handle item : lookback) {
            py::object feature = features[py::int_(idx)];
            if (py_cmp(item, 0, Py_LT)) {
                check_assertion(!targets.contains(feature), "feature col should not be part of target col.");
                look_ahead.append(feature);
            } else {
                fc_cols.append(feature);
                new_lookback.append(item);
            }
            ++idx;
        }
        features = fc_cols;
        lookback = new_lookback;
    }
    return py::make_tuple(features, lookback, look_ahead);
}

// Appends T marker columns, and only when there is more than one target and the first transformer
// is one of the accepted kinds. Row w*T+j gets a 1 in marker column j. With T=2 and n=5 rows,
// windows is 2, so rows 0–3 carry [1,0],[0,1],[1,0],[0,1] and row 4 stays all zeros.
py::object multi_variate_col_encoder(Call& c) {
    py::object self = c.self();
    py::object Xt = c["Xt"];
    size_t T = py::len(self.attr("target_columns"));
    if (!(T > 1)) return Xt;
    if (!is_instance(first_transformer(self), kinds(c, false))) return Xt;
    size_t n = py::len(Xt);
    size_t windows = static_cast<size_t>(static_cast<double>(n) / static_cast<double>(T));
    DoubleArray mask({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(T)});
    double* m = mask.mutable_data();
    std::fill(m, m + n * T, 0.0);
    for (size_t w = 0; w < windows; ++w)
        for (size_t j = 0; j < T; ++j) m[(w * T + j) * T + j] = 1.0;
    return c.global("np").attr("hstack")(py::make_tuple(Xt, mask));
}

}  // namespace lookback
