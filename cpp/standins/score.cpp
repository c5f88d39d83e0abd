// Prediction-type names shared by the forecasting estimators. Each value is
// its own lower-case form, so a caller's type compares after .lower().
#include "core/pyclass.hpp"

namespace py = pybind11;

namespace {

// Reads a setting from a pipeline, or from its final step when the pipeline
// itself does not carry it.
py::object attribute_of_pipeline(py::object pipeline, const char* own, const char* of_final_step) {
    if (vl::has_attr(pipeline, own)) return pipeline.attr(own);
    py::object final_step = pipeline.attr("steps")[py::int_(-1)][py::int_(1)];
    return final_step.attr(of_final_step);
}

}  // namespace

VL_MODULE(score, m) {
    vl::Class(m, "Score", vl::bases({"builtins:object"}), "Prediction-type constants.")
        .attr("PREDICT_SLIDING_WINDOW", py::str("sliding"))
        .attr("PREDICT_FORECAST", py::str("forecast"))
        .static_method("get_target_columns", "pipeline", [](vl::Call& c) -> py::object {
            return attribute_of_pipeline(c["pipeline"], "target_columns", "target_columns");
        }, "The target column indices of a pipeline (its own, else its final step's).")
        .static_method("get_prediction_win", "pipeline", [](vl::Call& c) -> py::object {
            return attribute_of_pipeline(c["pipeline"], "prediction_horizon", "pred_win");
        }, "The rows one prediction of a pipeline yields (its own horizon, else its final step's pred_win).");
}
