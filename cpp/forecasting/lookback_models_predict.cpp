// Prediction of the lookback estimator: the windowed prediction core, the
// sliding-window prediction and the forecast entry, which takes the typed
// forecast core when it applies and the step-by-step route otherwise.
#include "forecasting/lookback_models_impl.hpp"

#include "forecasting/lookback_models_core.hpp"

#include <algorithm>
#include <string>

namespace lookback {

namespace {

// Replaces infinities of a floating-point prediction by NaN; integer and
// boolean predictions cannot hold any.
void infinities_to_nan(Call& c, py::object& y_pred) {
    py::object np = c.global("np");
    if (is_instance(y_pred, np.attr("ndarray"))) {
        std::string kind = py::str(y_pred.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "b") return;
    }
    y_pred[np.attr("isinf")(y_pred)] = py::none();
}

// X checked as the forecast and the sliding-window prediction take it: a
// float table (check_array's conversion), refused when it is not 2-D, holds
// complex values or holds a NaN.
py::object checked_rows(Call& c, py::object X) {
    if (auto table = core::float_table(X)) {
        // check_array returns such a table as it is.
        if (core::holds_nan(*table)) fail(c, "VELMARTSLIBS0067E");
        return X;
    }
    py::object np = c.global("np");
    X = c.global("check_array")(X, py::arg("dtype") = np.attr("float64"), py::arg("force_all_finite") = false,
                                py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
    check_table(c, X, "X");
    if (core::holds_nan(py::reinterpret_borrow<py::array>(X))) fail(c, "VELMARTSLIBS0067E");
    return X;
}

// The inner prediction of a forecast over its rows X (the last window of
// known rows, then `appended` future rows).
py::object inner_forecast(Call& c, py::object X, long long appended, const py::object& max_lookback) {
    py::object self = c.self();
    py::object pred_win = self.attr("pred_win");
    py::object strategy = self.attr("multistep_prediction_strategy");
    AppendedRowsScope scope(self, appended);
    if (py_eq(self.attr("multistep_prediction_win"), py::int_(1))) {
        // hook: subclasses may override
        py::object y_pred = self.attr("predict_sliding_window")(X);
        if (py_eq(pred_win, py::int_(0))) return slice_of(y_pred, max_lookback - py::int_(1), py::none());
        return slice_of(y_pred, max_lookback, py::none());
    }
    // hook: subclasses may override
    if (py_eq(pred_win, py::int_(1)) && is_str(strategy, "recursive"))
        return self.attr("_recursive_predict_helper")(X);
    py::object y_pred = self.attr("predict_multi_step_sliding_window")(X);
    return y_pred.attr("reshape")(-1, py::len(self.attr("target_columns")));
}

}  // namespace

// get_max_lookback(lookback_win) when look-ahead columns are known, the
// window itself on an estimator restored from an older state.
py::object window_rows(Call& c) {
    py::object self = c.self();
    if (!self.attr("look_ahead_fcolumns").is_none()) return c.global("get_max_lookback")(self.attr("lookback_win"));
    return self.attr("lookback_win");
}

// ---------------------------------------------------- prediction core --

py::object predict_core(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object n = X.attr("shape")[py::int_(0)];
    // hook: subclasses may override
    X = self.attr("_input_data_transformation")(X);
    auto [Xt, unused] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = py::none()));
    (void)unused;
    // hook: subclasses may override
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::object y_pred = self.attr("estimator").attr("predict")(Xt);
    py::object target_transformer = c.global("TargetTransformer");
    bool one_step = py_eq(self.attr("pred_win"), py::int_(1));
    if (one_step) {
        long long T = static_cast<long long>(py::len(self.attr("target_columns")));
        y_pred = y_pred.attr("reshape")(-1, T);
        py::object first = first_transformer(self);
        if (is_instance(first, target_transformer)) {
            y_pred = first.attr("inverse_transform")(y_pred);
            y_pred = y_pred.attr("reshape")(-1, py::len(self.attr("target_columns")));
        }
    } else if (is_instance(first_transformer(self), target_transformer)) {
        y_pred = first_transformer(self).attr("inverse_transform")(y_pred);
        bool look_ahead_known = !self.attr("look_ahead_fcolumns").is_none();
        if (is_instance(first_transformer(self), kinds(c, look_ahead_known)))
            y_pred = rows_by_step(np, y_pred, py::int_(py::len(self.attr("target_columns"))));
    }
    // hook: subclasses may override
    y_pred = self.attr("_output_data_transformation")(y_pred);
    infinities_to_nan(c, y_pred);
    if (!py_eq(self.attr("pred_win"), py::int_(1))) return y_pred;

    // Front padding with None so that the result has one row per input row.
    long long rows = as_index(n);
    long long m = static_cast<long long>(py::len(y_pred));
    py::object cols = y_pred.attr("shape")[py::int_(1)];
    py::object num_predictions = c["num_predictions"];
    long long pad_rows, keep;
    if (py_cmp(num_predictions, 0, Py_GT)) {
        long long p = as_index(num_predictions);
        pad_rows = std::max(rows - p, 0LL);
        keep = std::min(p, m);
    } else {
        pad_rows = m == 0 ? 0 : std::max(rows - m, 0LL);
        keep = m;
    }
    py::object padding = np.attr("full")(py::make_tuple(pad_rows, cols), py::none(), py::arg("dtype") = "object");
    py::object tail = slice_of(y_pred, py::int_(m - keep), py::none());
    return np.attr("concatenate")(list_of(padding, tail));
}

py::object predict_sliding_window(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    return self.attr("_predict")(c["X"]).attr("reshape")(-1, py::len(self.attr("target_columns")));
}

// --------------------------------------------------------- prediction --

py::object predict_impl(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"], supporting = c["supporting_features"], prediction_type = c["prediction_type"];
    if (is_instance(supporting, np.attr("matrix"))) supporting = np.attr("squeeze")(np.attr("asarray")(supporting));
    require_fitted(c);
    py::object max_lookback = window_rows(c);
    if (!X.is_none()) X = checked_rows(c, X);
    py::object score = c.global("Score");
    if (!prediction_type.is_none() &&
        py_eq(prediction_type.attr("lower")(), score.attr("PREDICT_SLIDING_WINDOW"))) {
        if (X.is_none()) vl::raise(PyExc_ValueError, "a sliding-window prediction needs the rows X to predict in");
        py::object pred_win = self.attr("pred_win");
        // hook: subclasses may override
        if (py_eq(pred_win, py::int_(1))) return self.attr("predict_sliding_window")(X);
        if (py_cmp(pred_win, 1, Py_GT)) return self.attr("predict_multi_step_sliding_window")(X);
        fail(c, "VELMARTSLIBS0046E", {prediction_type});
    }
    if (!prediction_type.is_none() && !py_eq(prediction_type.attr("lower")(), score.attr("PREDICT_FORECAST")))
        fail(c, "VELMARTSLIBS0046E", {prediction_type});

    // The typed forecast: the settings read once, the last window of known
    // rows and the future rows assembled without reading older rows.
    const core::ModuleNames names{np, c.global("ZorvikTimeSeriesEstimator"), c.global("TargetTransformer")};
    if (auto settings = core::read_forecast_settings(self, names, max_lookback)) {
        if (auto rows = core::forecast_rows(*settings, self, X, supporting)) {
            if (settings->one_step) return core::one_step_forecast(*settings, self, names, *rows);
            return inner_forecast(c, *rows, static_cast<long long>(rows->shape(0)) - settings->window, max_lookback);
        }
    }

    // Forecast: history in front, the last window kept, future rows after it.
    // hook: subclasses may override
    if (truthy(self.attr("store_lookback_history"))) X = self.attr("_add_lookback_history_to_X")(X);
    else if (X.is_none()) fail(c, "VELMARTSLIBS0045E");
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (py_cmp(n_rows - max_lookback, 0, Py_LT))
        fail(c, "VELMARTSLIBS0047E", {format_value(max_lookback), format_value(n_rows)});
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    py::object pred_win = self.attr("pred_win");
    py::object strategy = self.attr("multistep_prediction_strategy");
    bool one_step_route = py_eq(self.attr("multistep_prediction_win"), py::int_(1));
    // A sliding-window forecast predicts from one appended row and keeps the
    // rows after the window: it cannot give the steps of a longer window.
    if (one_step_route && py_cmp(pred_win, 1, Py_GT))
        vl::raise(PyExc_ValueError,
                  "a forecast of pred_win=" + std::string(py::str(pred_win)) +
                      " steps needs multistep_prediction_strategy=\"multioutput\" with multistep_prediction_win=" +
                      std::string(py::str(pred_win)) + " (the estimator has multistep_prediction_strategy=" +
                      std::string(py::repr(strategy)) + " and multistep_prediction_win=1)");
    long long appended = 0;  // rows after the known ones
    if (!look_ahead.is_none() && py::len(look_ahead) > 0) {
        py::object block = supporting.is_none() ? self.attr("look_ahead_mean") : supporting;
        long long known = as_index(X.attr("shape")[py::int_(0)]);
        // hook: subclasses may override
        X = self.attr("_add_exogenous_to_X")(X, block);
        appended = as_index(X.attr("shape")[py::int_(0)]) - known;
        X = slice_of(X, py::object(X.attr("shape")[py::int_(0)]) - (max_lookback + pred_win), py::none());
        X[np.attr("isnan")(X)] = 0.0;
    } else {
        py::object keep = look_ahead.is_none() ? self.attr("lookback_win") : max_lookback;
        X = slice_of(X, py::object(X.attr("shape")[py::int_(0)]) - keep, py::none());
        if (py_cmp(pred_win, 0, Py_GT)) {
            py::object rows = is_str(strategy, "recursive") ? pred_win : self.attr("multistep_prediction_win");
            py::object dummy = np.attr("zeros")(py::make_tuple(rows, X.attr("shape")[py::int_(1)]));
            appended = as_index(dummy.attr("shape")[py::int_(0)]);
            X = np.attr("concatenate")(py::make_tuple(X, dummy));
        }
    }
    return inner_forecast(c, X, appended, max_lookback);
}

}  // namespace lookback
