// Pipeline collections of the anomaly runner: one module per collection
// path, built from this file with VL_COLLECTION set to the module's name.
// Each builds one fresh anomaly pipeline of the pipeline package
// (velmar_ts_libs.deps.zorvik.time_series.pipeline) for an estimator name.
#include "core/pyclass.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Module holding the pipeline classes and LagWindow that build and echo_detector import from.
constexpr const char* kPipelines = "velmar_ts_libs.deps.zorvik.time_series.pipeline";
// Prefix for the package's own outlier algorithm modules; a module name is appended to it.
constexpr const char* kAlgorithms = "velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.";

// An outlier estimator with the pipeline step name it goes under, the method the pipeline calls
// for scores and the sign passed on as score_sign.
struct Choice {
    py::object estimator;
    const char* step;
    const char* method;
    int sign;
};

// Outlier estimators by the values of the window and relationship enumerations.
Choice outlier_estimator(const py::object& name) {
    const std::string n = py::str(name);
    // Imports cls from module and calls it with kw unpacked as keyword arguments, so an empty dict
    // gives a default-constructed estimator.
    auto make = [](const char* module, const char* cls, py::dict kw = py::dict()) {
        return vl::import_from(module, cls)(**kw);
    };
    const std::string a = kAlgorithms;
    // Names are matched exactly after conversion to str; the sklearn estimators get -1 because
    // their score_samples gives lower values to more abnormal rows.
    if (n == "IsolationForest")
        return {make("sklearn.ensemble", "IsolationForest", py::dict("random_state"_a = 42)), "isolationforest",
                "score_samples", -1};
    if (n == "NearestNeighbor")
        return {make((a + "nearest_neighbor").c_str(), "NearestNeighborAnomalyModel"), "nearestneighboranomalymodel",
                "anomaly_score", 1};
    if (n == "EllipticEnvelope")
        return {make("sklearn.covariance", "EllipticEnvelope", py::dict("random_state"_a = 42)), "ellipticenvelope",
                "score_samples", -1};
    // MinCovDet scores through mahalanobis, where larger distances are more abnormal, hence +1.
    if (n == "MinCovDet")
        return {make("sklearn.covariance", "MinCovDet", py::dict("random_state"_a = 42)), "mincovdet", "mahalanobis", 1};
    if (n == "AnomalyEnsembler")
        return {make((a + "anomaly_ensembler").c_str(), "AnomalyEnsembler", py::dict("random_state"_a = 42)),
                "anomalyensembler", "anomaly_score", 1};
    if (n == "GMM_L1")
        return {make((a + "gmm_outlier").c_str(), "GMMOutlier", py::dict("random_state"_a = 42)), "gmmoutlier",
                "decision_function", 1};
    // Any other name ends in a ValueError that lists the six known names.
    vl::raise(PyExc_ValueError, "unknown anomaly estimator " + py::repr(name).cast<std::string>() +
                                    "; known: 'IsolationForest', 'NearestNeighbor', 'EllipticEnvelope', 'MinCovDet', "
                                    "'AnomalyEnsembler', 'GMM_L1'");
}

// Builds a two-step pipeline, lag windows then the chosen estimator, in class cls of the pipeline
// package; the estimator is resolved first, so an unknown name fails before anything else is
// imported.
py::object build(vl::Call& c, const char* cls, const py::object& window_columns) {
    Choice e = outlier_estimator(c["anomaly_estimator"]);
    py::object LagWindow = vl::import_from(kPipelines, "LagWindow");
    py::list steps;
    // LagWindow gets lookback_win exactly as given, without the checks rows_of applies.
    steps.append(py::make_tuple("lagwindow", LagWindow("lookback_win"_a = c["lookback_win"])));
    steps.append(py::make_tuple(e.step, e.estimator));
    // feature_columns comes from window_columns rather than from the call, and both callers pass
    // None.
    return vl::import_from(kPipelines, cls)(
        "steps"_a = steps, "lookback_win"_a = c["lookback_win"], "feature_columns"_a = window_columns,
        "target_columns"_a = c["target_columns"], "time_column"_a = c["time_column"],
        "scoring_method"_a = c["scoring_method"], "observation_window"_a = c["observation_window"],
        "scoring_threshold"_a = c["scoring_threshold"], "score_method"_a = e.method, "score_sign"_a = e.sign);
}

// A whole number of rows from a lookback setting (at least 1).
int64_t rows_of(const py::object& v) {
    // None gives 1 row; otherwise the value must be finite and whole: 3.0 gives 3, 0 or a negative
    // gives 1, and 2.5 is rejected.
    if (v.is_none()) return 1;
    double d = py::float_(v).cast<double>();
    if (!std::isfinite(d) || d != std::floor(d)) vl::raise(PyExc_ValueError, "lookback_win must be a whole number");
    return std::max<int64_t>(1, int64_t(d));
}

py::object echo_detector(vl::Call& c) {
    py::object EchoDetector;
    // Only an ImportError becomes the RuntimeError below; any other error from the import is
    // rethrown unchanged.
    try {
        EchoDetector = vl::import_from("velmar_ts_libs.deps.zorvik.time_series.pipeline._echo_detector", "EchoDetector");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        vl::raise(PyExc_RuntimeError, "the reconstruction pipelines need EchoDetector, which is not built");
    }
    const std::string kind = py::str(c["anomaly_estimator"]);
    py::object fc = c["feature_columns"];
    // Without feature_columns one column is assumed for sizing the networks.
    const int64_t k = fc.is_none() ? 1 : int64_t(py::len(fc));
    const int64_t L = rows_of(c["lookback_win"]);
    // Windows of lookback_win + 1 rows of the feature columns, flattened;
    // the network reproduces them.
    const int64_t width = (L + 1) * k;
    const char* dl = "velmar_ts_libs.deps.zorvik.deep_learning.regressor";
    // The window step and EchoDetector receive lookback_win as given; L is used only for the
    // network sizes.
    py::object window = vl::import_from("velmar_ts_libs.deps.zorvik.time_series.pipeline", "LagWindow")(
        "lookback_win"_a = c["lookback_win"]);
    py::list steps;
    steps.append(py::make_tuple("lagwindow", window));
    if (kind == "DNN_AE") {
        steps.append(py::make_tuple("dnnautoencoder",
                                    vl::import_from(dl, "DNNRegressor")("input_dimension"_a = py::make_tuple(width),
                                                                        "output_dimension"_a = width,
                                                                        "random_state"_a = 42, "verbose"_a = 0)));
    } else if (kind == "CNN") {
        steps.append(py::make_tuple("cnnautoencoder", vl::import_from(dl, "SimpleCNNRegressor")(
                                                          "input_dimension"_a = py::make_tuple(width),
                                                          "output_dimension"_a = width, "random_state"_a = 42,
                                                          "verbose"_a = 0)));
    } else {
        // Only 'DNN_AE' and 'CNN' are accepted here; the outlier names of the other collections
        // are rejected.
        vl::raise(PyExc_ValueError, "unknown reconstruction estimator " + py::repr(c["anomaly_estimator"]).cast<std::string>() +
                                        "; known: 'DNN_AE', 'CNN'");
    }
    // Unlike build, the step list is passed positionally and store_lookback_history is passed on.
    return EchoDetector(steps, "feature_columns"_a = fc, "target_columns"_a = c["target_columns"],
                        "lookback_win"_a = c["lookback_win"], "time_column"_a = c["time_column"],
                        "store_lookback_history"_a = c["store_lookback_history"],
                        "observation_window"_a = c["observation_window"], "scoring_method"_a = c["scoring_method"],
                        "scoring_threshold"_a = c["scoring_threshold"]);
}

// Signature shared with the WindowAD collection: its default estimator is IsolationForest and it
// takes no feature_columns.
const char* const kCommon =
    "anomaly_estimator='IsolationForest', lookback_win=None, target_columns=None, time_column=None, "
    "scoring_method='iid', observation_window=10, scoring_threshold=10";

}  // namespace

// The extra macro level makes the preprocessor expand VL_COLLECTION to the module name before
// VL_MODULE sees it.
#define VL_COLLECTION_EXPAND(name, variable) VL_MODULE(name, variable)

VL_COLLECTION_EXPAND(VL_COLLECTION, m) {
    // The module's import name picks which single factory function is registered; it only needs to
    // contain the collection name.
    const std::string name = py::str(m.attr("__name__"));
    if (name.find("windowad_pipeline_collection") != std::string::npos) {
        vl::function(m, "get_windowad_anomaly_estimator", kCommon,
                     [](vl::Call& c) -> py::object { return build(c, "WindowAD", py::none()); },
                     "A WindowAD pipeline: lag windows of all columns of the data it is given and the outlier "
                     "estimator named by anomaly_estimator.");
    } else if (name.find("relationshipad_pipeline_collection") != std::string::npos) {
        vl::function(m, "get_relationshipad_anomaly_estimator",
                     "feature_columns=None, anomaly_estimator='GMM_L1', lookback_win=None, target_columns=None, "
                     "time_column=None, scoring_method='iid', observation_window=10, scoring_threshold=10",
                     [](vl::Call& c) -> py::object {
                         // The names of feature_columns describe the frame; the
                         // pipeline reads every column of the array it is given
                         // until the runner sets their positions.
                         return build(c, "RelationshipAD", py::none());
                     },
                     "A RelationshipAD pipeline: the outlier estimator named by anomaly_estimator over single rows.");
    } else if (name.find("echodetector_pipeline_collection") != std::string::npos) {
        vl::function(m, "get_echodetector_anomaly_estimator",
                     "feature_columns=None, anomaly_estimator='DNN_AE', lookback_win=None, target_columns=None, "
                     "time_column=None, scoring_method='iid', observation_window=10, scoring_threshold=10, "
                     "store_lookback_history=True",
                     echo_detector,
                     "An EchoDetector pipeline over lag windows of the feature columns, reproduced by a dense "
                     "('DNN_AE') or a convolutional ('CNN') network.");
    } else {
        // A module built under any other name registers nothing and fails its import.
        vl::raise(PyExc_ImportError, "no pipeline collection is built for module " + name);
    }
}
