// Prediction intervals of the lookback estimator: lower and upper bounds
// through an ensemble regressor, one step or recursive over several steps.
#include "forecasting/lookback_models_impl.hpp"

namespace lookback {

namespace {

py::object interval_bounds(Call& c, py::object Xt) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object target_transformer = c.global("TargetTransformer");
    py::object bounds = self.attr("estimator").attr("predict_proba")(Xt).attr("transpose")();
    py::object lower = bounds[py::int_(0)], upper = bounds[py::int_(1)];
    if (py_cmp(self.attr("pred_win"), 1, Py_GT)) {
        if (is_instance(first_transformer(self), target_transformer)) {
            lower = first_transformer(self).attr("inverse_transform")(lower);
            upper = first_transformer(self).attr("inverse_transform")(upper);
            if (is_instance(first_transformer(self), kinds(c, false))) {
                // hook: subclasses may override
                lower = self.attr("_transformer_helper")(lower);
                upper = self.attr("_transformer_helper")(upper);
            }
        }
    } else {
        size_t T = py::len(self.attr("target_columns"));
        if (T == 1 && py::len(lower.attr("shape")) == 1) {
            lower = lower.attr("reshape")(-1, 1);
            upper = upper.attr("reshape")(-1, 1);
        }
        if (is_instance(first_transformer(self), target_transformer)) {
            lower = first_transformer(self).attr("inverse_transform")(lower).attr("reshape")(-1, py::len(self.attr("target_columns")));
            upper = first_transformer(self).attr("inverse_transform")(upper).attr("reshape")(-1, py::len(self.attr("target_columns")));
        }
    }
    // hook: subclasses may override
    lower = self.attr("_output_data_transformation")(lower);
    upper = self.attr("_output_data_transformation")(upper);
    return np.attr("array")(list_of(lower, upper)).attr("transpose")();
}

}  // namespace

py::object transformer_helper(Call& c) {
    return rows_by_step(c.global("np"), c["y_pred"], py::int_(py::len(c.self().attr("target_columns"))));
}

py::object predict_proba_impl(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    if (!is_instance(self.attr("estimator"), c.global("EnsembleRegressor"))) fail(c, "VELMARTSLIBS0053E");
    require_fitted(c);
    check_table(c, X, "X");
    py::object pred_win = self.attr("pred_win");
    long long appended = 0;  // zero rows after the given ones
    if (py_cmp(pred_win, 0, Py_GT)) {
        py::object rows;
        if (is_str(self.attr("multistep_prediction_strategy"), "recursive")) {
            if (vl::has_attr(self, "recursive_cnt")) {
                self.attr("recursive_cnt") = py::object(self.attr("recursive_cnt")) - py::int_(1);
                rows = pred_win;
            } else {
                // The outermost call owns the counter and removes it however
                // the recursion ends.
                self.attr("recursive_cnt") = self.attr("multistep_prediction_win");
                py::object result;
                try {
                    // hook: subclasses may override
                    result = self.attr("_recursive_predict_proba_helper")(X);
                } catch (...) {
                    if (vl::has_attr(self, "recursive_cnt")) py::delattr(self, "recursive_cnt");
                    throw;
                }
                if (vl::has_attr(self, "recursive_cnt")) py::delattr(self, "recursive_cnt");
                return result;
            }
        } else {
            rows = self.attr("multistep_prediction_win");
        }
        py::object dummy = np.attr("full")(py::make_tuple(rows, X.attr("shape")[py::int_(1)]), 0.0);
        appended = as_index(dummy.attr("shape")[py::int_(0)]);
        X = np.attr("concatenate")(py::make_tuple(X, dummy));
    }
    {
        AppendedRowsScope scope(self, appended);
        // hook: subclasses may override
        X = self.attr("_input_data_transformation")(X);
    }
    // hook: subclasses may override
    auto [Xt, unused] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = py::none()));
    (void)unused;
    // hook: subclasses may override
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    try {
        return interval_bounds(c, Xt);
    } catch (py::error_already_set& e) {
        // Ordinary failures of the interval computation are reported as one
        // catalogue error; interruptions and exits pass through.
        if (!e.matches(PyExc_Exception)) throw;
        fail_from(c, "VELMARTSLIBS0052E", e);
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set translated;
        fail_from(c, "VELMARTSLIBS0052E", translated);
    }
}

py::object recursive_predict_proba_helper(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    // hook: subclasses may override
    py::object predictions = self.attr("predict")(X).attr("reshape")(-1, py::len(self.attr("target_columns")));
    py::object steps = self.attr("multistep_prediction_win");
    require_steps(steps);
    long long n_steps = as_index(steps);
    // Every later step slides one lookback window on, so the bounds of the
    // steps line up only when X is exactly that window.
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (n_steps > 1 && !py_eq(n_rows, max_lookback))
        fail(c, "VELMARTSLIBS0048E", {format_value(max_lookback), format_value(n_rows)});
    py::object pred_probs;
    for (long long step = 0; step < n_steps; ++step) {
        if (step == 0) {
            // hook: subclasses may override
            pred_probs = self.attr("predict_proba")(X);
        } else if (py_cmp(self.attr("recursive_cnt"), 0, Py_GT)) {
            py::object previous = predictions[py::int_(step - 1)];
            X = slice_of(X, py::int_(1), max_lookback);
            X = np.attr("concatenate")(py::make_tuple(X, fed_back_row(c, previous, X.attr("shape")[py::int_(1)])));
            // hook: subclasses may override
            pred_probs = np.attr("concatenate")(py::make_tuple(pred_probs, self.attr("predict_proba")(X)));
        }
    }
    return pred_probs;
}

}  // namespace lookback
