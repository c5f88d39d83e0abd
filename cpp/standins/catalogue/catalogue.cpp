// Stand-ins for the outside classes that the pipeline graph catalogues name,
// made from one table. Each entry gives the module path, the class name, its
// family and variant, its constructor parameters and the score methods it
// offers. A stand-in module (standin_module.cpp, built once per module path)
// calls populate(module) at import, which defines that module's classes from
// the table: every class stores its constructor keywords under their own
// names (so get_params, set_params, clone and repr work as for any
// scikit-learn estimator) and computes real results through its family's
// methods (anomaly.cpp, forecasting.cpp; declared in families.hpp).
#include "standins/catalogue/families.hpp"

#include <sstream>

namespace py = pybind11;

namespace {

using namespace catalogue;

// The family decides, in base_for and define, which base classes a table entry gets and which
// methods are bound to it. The family is only used while the class is being defined. Only the
// variant is stored on the class.
enum Family { kPassThrough, kSeriesModel, kAnomaly };

// One row of kTable, which becomes one Python class. Several rows can share a variant and differ
// only in default parameters and score method names. For example, GraphPgscps, GraphQUIC and
// SparseStructureLearning all use kGraphLasso, and AnomalyPCA_Q and AnomalyPCA both use kPCAQ.
struct Entry {
    // populate matches this against the importing module's __name__ after prefixing kRoot, so it
    // must not repeat that prefix.
    const char* module;   // below velmar_ts_libs.deps.zorvik.
    // Becomes the Python class name inside that module.
    const char* name;
    // Selects the base classes and method set in base_for and define.
    Family family;
    // A Series or Anomaly value for those families and 0 for the pass-through step. It is stored
    // as the class attribute _variant, which the family functions read with class_int.
    int variant;
    // Used twice: as the __init__ signature handed to cls.method, and split by param_names into
    // the attribute names that init copies. An empty text gives a constructor with no keywords.
    const char* params;   // the __init__ parameter list
    // Each blank-separated word becomes a method bound to anomaly::score. It is read only for the
    // anomaly family, so the other rows leave it empty.
    const char* scores;   // anomaly families: the score methods, blank-separated
    // Passed to vl::Class as the class docstring.
    const char* doc;
};

// Shared so that GMMOutlier and BayesianGMMOutlier accept the same constructor keywords.
constexpr const char* kMixtureParams = "n_components=1, covariance_type='full', method='quantile', random_state=None";

// clang-format off
const Entry kTable[] = {
    // Forecasting pipeline steps.
    {"utils.no_op", "NoOp", kPassThrough, 0, "", "",
     "Pass-through step: transform returns X unchanged."},
    {"time_series.models.arima", "ARIMAModel", kSeriesModel, kARIMA, "p=1, d=1, target_columns=None, time_column=None, pred_win=1", "",
     "Autoregression of order p on the d-th differences (d 0 or 1), fitted by least squares."},
    {"time_series.models.mean", "MeanModel", kSeriesModel, kMean, "target_columns=None, time_column=None, pred_win=1", "",
     "Forecasts the mean of each target column."},
    {"time_series.models.MT2RForecaster", "MT2RForecaster", kSeriesModel, kMultiTrend,
     "p=1, target_columns=None, time_column=None, pred_win=1", "",
     "Linear trend plus an autoregression of order p, for every target column."},
    {"time_series.models.sarima", "SARIMAModel", kSeriesModel, kSARIMA,
     "p=1, d=0, seasonal_period=12, target_columns=None, time_column=None, pred_win=1", "",
     "Autoregression of order p on seasonal (and d plain) differences."},
    {"time_series.models.T2RForecaster", "T2RForecaster", kSeriesModel, kTrend, "p=1, target_columns=None, time_column=None, pred_win=1", "",
     "Linear trend plus an autoregression of order p, for one target column (the first by default)."},
    {"time_series.models.zero", "ZeroModel", kSeriesModel, kLast, "target_columns=None, time_column=None, pred_win=1", "",
     "Zero-order hold: forecasts the last known value of each target column."},

    // Anomaly estimators.
    {"anomaly_detection.algorithms.anomaly_ensembler", "AnomalyEnsembler", kAnomaly, kEnsembler,
     "random_state=None, predict_only=False", "anomaly_score",
     "Mean of the z-scored isolation-forest and Mahalanobis scores; with predict_only, the share of members "
     "whose score passes their 95 % training quantile."},
    {"anomaly_detection.algorithms.anomaly_robust_pca", "AnomalyRobustPCA", kAnomaly, kRobustPCA,
     "n_components=None", "anomaly_score",
     "Squared PCA reconstruction error after median and MAD scaling."},
    {"anomaly_detection.algorithms.bayesian_gmm_outlier", "BayesianGMMOutlier", kAnomaly, kBayesianGMM,
     kMixtureParams, "decision_function",
     "Negative log-likelihood under a variational Gaussian mixture minus its training threshold "
     "(95 % quantile, or mean + 3 deviations for method='stddev')."},
    {"anomaly_detection.algorithms.extended_isolation_forest", "ExtendedIsolationForest", kAnomaly, kExtendedIForest,
     "n_estimators=100, random_state=None", "anomaly_score",
     "Isolation forest on randomly rotated axes (oblique cuts); higher is more anomalous."},
    {"anomaly_detection.algorithms.ggm_pgscps", "GraphPgscps", kAnomaly, kGraphLasso,
     "alpha=0.05, max_iter=100, mode='cd'", "mahalanobis",
     "Sparse precision matrix by the graphical lasso on standardised data; squared Mahalanobis distance."},
    {"anomaly_detection.algorithms.ggm_quic", "GraphQUIC", kAnomaly, kGraphLasso,
     "alpha=0.1, max_iter=100, mode='lars'", "mahalanobis",
     "Sparse precision matrix by the graphical lasso on standardised data; squared Mahalanobis distance."},
    {"anomaly_detection.algorithms.gmm_outlier", "GMMOutlier", kAnomaly, kGMM, kMixtureParams, "decision_function",
     "Negative log-likelihood under a Gaussian mixture minus its training threshold "
     "(95 % quantile, or mean + 3 deviations for method='stddev')."},
    {"anomaly_detection.algorithms.hotteling_t2", "HotellingT2", kAnomaly, kHotelling, "", "decision_function",
     "Hotelling's T^2 statistic of each row against the training mean and covariance."},
    {"anomaly_detection.algorithms.lof_nearest_neighbor", "LOFNearestNeighborAnomalyModel", kAnomaly, kLOF,
     "n_neighbors=20", "anomaly_score", "Local outlier factor of each row among the training rows."},
    {"anomaly_detection.algorithms.nearest_neighbor", "NearestNeighborAnomalyModel", kAnomaly, kKNN,
     "n_neighbors=5", "anomaly_score", "Mean distance to the nearest training rows (standardised)."},
    {"anomaly_detection.algorithms.negative_sample_anomaly", "NSA", kAnomaly, kNSA,
     "scale=False, sample_ratio=25.0, sample_delta=0.05, base_model=None, random_state=None", "anomaly_score",
     "Probability of the negative class of a classifier (base_model, a random forest by default) trained on the "
     "rows against uniform samples of their range widened by sample_delta, sample_ratio samples per row."},
    {"anomaly_detection.algorithms.neural_network_nsa", "NeuralNetworkNSA", kAnomaly, kNeuralNSA,
     "scale=False, sample_ratio=25.0, sample_delta=0.05, batch_size=32, epochs=10, dropout=0.0, layer_width=100, "
     "n_hidden_layers=1, random_state=None",
     "anomaly_score",
     "Negative sampling with a multi-layer perceptron; the score is the probability of the normal class "
     "(higher is more normal). dropout is checked and kept, the perceptron has none."},
    {"anomaly_detection.algorithms.pca_q", "AnomalyPCA_Q", kAnomaly, kPCAQ, "n_components=None", "anomaly_score",
     "Squared prediction error (Q) outside the principal subspace of the standardised data."},
    {"anomaly_detection.algorithms.pca_t2", "AnomalyPCA_T2", kAnomaly, kPCAT2, "n_components=None", "anomaly_score",
     "Hotelling's T^2 inside the principal subspace of the standardised data."},
    {"anomaly_detection.algorithms.random_partition_forest", "RandomPartitionForest", kAnomaly, kPartitionForest,
     "n_estimators=100, random_state=None", "decision_function anomaly_score",
     "Isolation forest of random partitions; higher is more anomalous."},
    {"anomaly_detection.algorithms.sample_svdd", "SampleSVDD", kAnomaly, kSVDD,
     "nu=0.1, sample_fraction=0.5, random_state=None", "anomaly_score",
     "One-class SVM boundary learned on a sample of the rows; higher is more normal."},
    {"anomaly_detection.gaussian_graphical_anomaly_model", "GaussianGraphicalModel", kAnomaly, kGraphicalModel,
     "sliding_window_size=0, scale=False, base_learner=None", "predict",
     "Squared Mahalanobis distance under a covariance learner (base_learner, the empirical covariance by "
     "default), on standardised data with scale; averaged over trailing windows of sliding_window_size rows."},
    {"anomaly_detection.algorithms.cusum", "CUSUM", kAnomaly, kCUSUM, "slack=0.5", "predict",
     "Largest two-sided CUSUM of the standardised columns at each row."},
    {"anomaly_detection.algorithms.spad", "SPAD", kAnomaly, kSPAD, "n_bins=10", "decision_function",
     "Sum over columns of the log Laplace-smoothed frequency of each value's bin; higher is more normal."},
    {"anomaly_detection.algorithms.extended_spad", "ExtendedSPAD", kAnomaly, kExtendedSPAD, "n_bins=10",
     "decision_function", "SPAD over the standardised columns and their principal components."},
    {"anomaly_detection.algorithms.oob", "OOB", kAnomaly, kOutOfBounds, "lower_quantile=0.05, upper_quantile=0.95",
     "decision_function", "Sum of each column's distance outside its training quantile range, in range widths."},
    {"deep_learning.anomaly_detector", "DNNAutoEncoder", kAnomaly, kAutoEncoder,
     "random_state=None, epochs=200, hidden_size=None, verbose=0", "predict",
     "Mean squared reconstruction error of a bottleneck perceptron trained to reproduce the standardised rows."},
    {"anomaly_detection.algorithms.anomaly_pca", "AnomalyPCA", kAnomaly, kPCAQ, "n_components=None",
     "decision_function", "Squared PCA reconstruction error of the standardised rows."},
    {"anomaly_detection.algorithms.kde", "KDE", kAnomaly, kKDE, "bandwidth='scott'", "decision_function",
     "Negative log density under a Gaussian kernel density of the standardised rows."},
    {"anomaly_detection.algorithms.sparse_structure_learning", "SparseStructureLearning", kAnomaly, kGraphLasso,
     "alpha=0.2, max_iter=100, mode='cd'", "decision_function",
     "Squared Mahalanobis distance under a graphical-lasso precision of the standardised rows."},
    {"anomaly_detection.algorithms.hbos", "HBOS", kAnomaly, kHBOS, "n_bins=10", "decision_function",
     "Histogram-based outlier score: sum of negative log relative bin heights."},
};
// clang-format on

constexpr const char* kRoot = "velmar_ts_libs.deps.zorvik.";

// Copies every declared parameter onto the instance under its own name, taking the value bound for
// that keyword, whether the caller's or the table default. No value is checked here. The family
// functions validate them later through int_param, real_param and similar helpers, when fit or
// predict runs.
py::object init(vl::Call& c) {
    // Looked up on the instance's type, so a Python subclass that does not redefine _param_names
    // inherits its table class's tuple.
    py::tuple names = py::type::of(c.self()).attr("_param_names");
    for (py::handle name : names) {
        std::string key = py::str(name);
        c.self().attr(name) = c[key];
    }
    return py::none();
}

// Turns a parameter list into a tuple of names by splitting on commas, cutting each piece at its
// first '=' and trimming blanks. For example, "p=1, d=1, pred_win=1" gives ("p", "d", "pred_win").
// An empty text yields no piece at all, so the tuple is empty.
py::tuple param_names(const char* params) {
    py::list out;
    std::string text(params);
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // When there is no '=', find returns npos and substr keeps the whole piece, so a parameter
        // without a default keeps its name.
        const size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        // For a piece of blanks only, find_first_not_of returns npos and this erase empties the
        // string. The next line's npos + 1 wraps to 0 and erases nothing, and the empty check then
        // skips the piece.
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty()) out.append(name);
    }
    return py::tuple(out);
}

// Each base is given as "module:attribute" to vl::bases. The final object base is only reached for
// a value outside the Family enum.
py::tuple base_for(Family family) {
    switch (family) {
        case kPassThrough:
            return vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"});
        case kSeriesModel:
            return vl::bases({"velmar_ts_libs.deps.zorvik.time_series.models.base:StateSpaceEstimator"});
        case kAnomaly:
            return vl::bases({"sklearn.base:BaseEstimator"});
    }
    return vl::bases({"builtins:object"});
}

// Builds one class in module m. __init__ and the family's methods are all driven by the parameter
// and score texts of the entry.
void define(py::module_& m, const Entry& e) {
    vl::Class cls(m, e.name, base_for(e.family), e.doc);
    // _param_names feeds init; _variant is what class_int reads inside the family functions.
    cls.attr("_param_names", param_names(e.params)).attr("_variant", py::int_(e.variant));
    cls.method("__init__", e.params, init);
    switch (e.family) {
        case kPassThrough:
            // fit_transform is bound to the same function as transform, so it returns X as given;
            // fit itself only returns the instance.
            cls.method("fit", "X, y=None", passthrough::fit)
                .method("transform", "X", passthrough::transform)
                .method("fit_transform", "X, y=None", passthrough::transform)
                .method("inverse_transform", "y", passthrough::inverse);
            break;
        case kSeriesModel:
            cls.method("fit", "X, y=None", series::fit)
                .method("predict", "X=None, prediction_type='forecast'", series::predict,
                        "Forecasts by prediction type: forecast, sliding, rolling or training.");
            break;
        // The braces scope ss and method, which a case label cannot jump past otherwise.
        case kAnomaly: {
            cls.method("fit", "X, y=None", anomaly::fit);
            std::stringstream ss(e.scores);
            std::string method;
            while (ss >> method) cls.method(method.c_str(), "X", anomaly::score, "One score per row of X.");
            break;
        }
    }
}

// Called with the module that is being imported. It defines every entry whose full path equals
// that module's __name__ and returns how many classes it made.
py::object populate(vl::Call& c) {
    py::module_ m = py::reinterpret_borrow<py::module_>(c["module"]);
    const std::string path = py::str(m.attr("__name__"));
    int defined = 0;
    for (const Entry& e : kTable) {
        // The whole table is scanned, so a module listed by several entries gets all of them,
        // defined in table order.
        if (path != std::string(kRoot) + e.module) continue;
        define(m, e);
        ++defined;
    }
    // Raising here makes the import of an unlisted module fail rather than leave an empty module
    // behind.
    if (defined == 0) vl::raise(PyExc_ImportError, "no stand-in classes are listed for module " + path);
    return py::int_(defined);
}

// Lists every entry as (full module path, class name, parameter text, score text). Family, variant
// and docstring are left out, and rows come in table order.
py::object table(vl::Call&) {
    py::list out;
    for (const Entry& e : kTable)
        out.append(py::make_tuple(std::string(kRoot) + e.module, e.name, e.params, e.scores));
    return out;
}

}  // namespace

VL_MODULE(catalogue, m) {
    vl::function(m, "populate", "module", populate, "Defines the stand-in classes listed for `module` in it.");
    vl::function(m, "table", "", table, "The table: (module path, class name, parameters, score methods) rows.");
}
