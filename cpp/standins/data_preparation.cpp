// Window preparation of the time-series library (class entry).
#include "core/pyclass.hpp"
#include "standins/time_series_objects.hpp"

namespace py = pybind11;

VL_MODULE(data_preparation, m) {
    // Registers FeatureVectors with one static method whose arguments are all keyword-only (the
    // leading "*"), forwarding each call unchanged to standins::prepare_predictions.
    vl::Class(m, "FeatureVectors", vl::bases({"builtins:object"}), "Window preparation.")
        .static_method("prepare_predictions",
                       "*, data_time_series, left_delta, right_delta, label_range, feature_range",
                       standins::prepare_predictions,
                       "Cuts a series or multi-series into window records (key, label values, feature values).");
}
