// Prediction-type names shared by the forecasting estimators. Each value is
// its own lower-case form, so a caller's type compares after .lower().
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(score, m) {
    vl::Class(m, "Score", vl::bases({"builtins:object"}), "Prediction-type constants.")
        .attr("PREDICT_SLIDING_WINDOW", py::str("sliding"))
        .attr("PREDICT_FORECAST", py::str("forecast"));
}
