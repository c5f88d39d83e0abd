// Multi-step prediction of the lookback estimator: the recursive forecast
// (directly computed for a plain window and a known model, else step by
// step), the recursive forecast from one window, and the multi-step
// sliding window, recursive in parallel jobs or multi-output.
#include "forecasting/lookback_models_impl.hpp"

#include "forecasting/lookback_direct.hpp"

#include <algorithm>
#include <string>

namespace lookback {

// Writes `forecast` into the target columns of a new row of zeros.
py::object fed_back_row(Call& c, py::object forecast, py::object n_cols) {
    py::object np = c.global("np");
    py::object row = np.attr("zeros")(py::make_tuple(1, n_cols));
    np.attr("put")(row, c.self().attr("target_columns"), forecast);
    return row;
}

void require_steps(py::handle steps) {
    if (py_cmp(steps, 1, Py_LT))
        vl::raise(PyExc_ValueError, "multistep_prediction_win must be at least 1 for a multi-step forecast, got " +
                                        std::string(py::str(steps)));
}

py::object recursive_predict_helper(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = c.global("get_max_lookback")(self.attr("lookback_win"));
    if (vl::has_attr(self, "is_recursive_multi_step_sliding") &&
        py_eq(self.attr("is_recursive_multi_step_sliding"), py::bool_(true))) {
        // hook: subclasses may override
        return slice_of(self.attr("predict_sliding_window")(X), max_lookback, py::none());
    }
    py::object steps = self.attr("multistep_prediction_win");
    require_steps(steps);
    long long n_steps = as_index(steps);
    py::object preds;
    long long first_step = 0;
    // A plain window and a known linear model or forest: steps computed
    // directly, as long as their features stay finite.
    if (auto direct = DirectRecursion::make(self, X, as_index(max_lookback), c.global("Flatten"))) {
        {
            py::gil_scoped_release release;  // plain arrays only from here to the end of the loop
            direct->run(n_steps);
        }
        first_step = static_cast<long long>(direct->steps_done);
        const py::ssize_t n_out = static_cast<py::ssize_t>(direct->outputs());
        py::array_t<double> done({static_cast<py::ssize_t>(first_step), n_out});
        std::copy(direct->predictions.begin(), direct->predictions.end(), done.mutable_data());
        // Predictions come back as the general loop gives them: Python floats.
        preds = done.attr("astype")(py::str("O"));
        if (first_step == n_steps) return preds.attr("flatten")().attr("reshape")(-1, n_out);
        const py::ssize_t rows = static_cast<py::ssize_t>(direct->window_rows());
        const py::ssize_t cols = static_cast<py::ssize_t>(direct->columns());
        py::array_t<double> window({rows + 1, cols});
        double* w = window.mutable_data();
        std::copy(direct->raw.begin(), direct->raw.end(), w);
        std::fill(w + rows * cols, w + (rows + 1) * cols, 0.0);
        X = window;
    }
    for (long long step = first_step; step < n_steps; ++step) {
        // hook: subclasses may override
        py::object pred = slice_of(self.attr("predict_sliding_window")(X), max_lookback, py::none());
        X = slice_of(X, py::int_(1), max_lookback);
        py::object n_cols = X.attr("shape")[py::int_(1)];
        X = np.attr("concatenate")(py::make_tuple(X, fed_back_row(c, pred, n_cols)));
        py::object dummy = np.attr("full")(py::make_tuple(self.attr("pred_win"), n_cols), 0.0);
        X = np.attr("concatenate")(py::make_tuple(X, dummy));
        preds = preds ? np.attr("concatenate")(py::make_tuple(preds, pred)) : pred;
    }
    return preds.attr("flatten")().attr("reshape")(-1, py::len(self.attr("target_columns")));
}

py::object predict_recursive_multi_step(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (!py_eq(n_rows, max_lookback))
        fail(c, "VELMARTSLIBS0048E", {format_value(max_lookback), format_value(n_rows)});
    if (!py_eq(self.attr("pred_win"), py::int_(1))) fail(c, "VELMARTSLIBS0049E");
    py::object steps = self.attr("multistep_prediction_win");
    // hook: subclasses may override
    if (py_eq(steps, py::int_(1))) return self.attr("predict")(X);
    if (!py_eq(self.attr("feature_columns"), self.attr("target_columns"))) fail(c, "VELMARTSLIBS0050E");
    require_steps(steps);
    long long n_steps = as_index(steps);
    py::object window = X.attr("copy")();
    py::object all;
    for (long long step = 0; step < n_steps; ++step) {
        // hook: subclasses may override
        py::object forecast = self.attr("predict")(window);
        py::object row = fed_back_row(c, forecast, window.attr("shape")[py::int_(1)]);
        window = np.attr("append")(slice_of(window, py::int_(1), py::none()), row, py::arg("axis") = 0);
        all = step == 0 ? forecast : np.attr("concatenate")(py::make_tuple(all, forecast), py::arg("axis") = 0);
    }
    return all;
}

py::object multi_step_sliding_window(Call& c) {
    py::object self = c.self();
    py::object max_lookback = window_rows(c);
    if (py_cmp(max_lookback, 0, Py_GT)) {
        py::object strategy = self.attr("multistep_prediction_strategy");
        if (is_str(strategy, "recursive")) {
            // The flag makes every forecast of the jobs a single step; it is
            // cleared however the jobs end.
            self.attr("is_recursive_multi_step_sliding") = py::bool_(true);
            py::object result;
            try {
                // hook: subclasses may override
                result = self.attr("_use_parallel_version_of_multi_step_sliding_window")(c["X"])
                             .attr("reshape")(-1, py::len(self.attr("target_columns")));
            } catch (...) {
                self.attr("is_recursive_multi_step_sliding") = py::bool_(false);
                throw;
            }
            self.attr("is_recursive_multi_step_sliding") = py::bool_(false);
            return result;
        }
        // hook: subclasses may override
        if (is_str(strategy, "multioutput"))
            return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(c["X"]);
    }
    fail(c, "VELMARTSLIBS0051E");
}

py::object parallel_multi_step(Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    long long lookback = as_index(max_lookback);
    long long stop = as_index(X.attr("shape")[py::int_(0)]) - as_index(self.attr("multistep_prediction_win")) + 1;
    py::list windows;
    for (long long i = lookback; i < stop; ++i) windows.append(slice_of(X, py::int_(i - lookback), py::int_(i)));
    // The jobs are made as joblib asks for them.
    // hook: subclasses may override
    py::object jobs = builtin("map")(c.global("delayed")(self.attr("predit_recursive_multi_step")), windows);
    // One worker fewer than the CPUs, but never none.
    long long workers = std::max(1LL, as_index(c.global("cpu_count")()) - 1);
    py::list ans = py::list(c.global("Parallel")(py::arg("n_jobs") = workers)(jobs));
    py::list flat;
    for (py::handle item : ans) flat.append(item.attr("flatten")());
    return c.global("pd").attr("DataFrame")(flat).attr("values");
}

py::object multioutput_multi_step(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    return self.attr("_predict")(c["X"]).attr("reshape")(-1, py::len(self.attr("target_columns")));
}

}  // namespace lookback
