// Catalogue of anomaly estimators for a pipeline search: lists of outlier
// graph entries (estimator, sign, score method, step name), built once at
// import. The sign tells whether a larger score of the named method means a
// more anomalous row (+1) or a more normal one (-1).
#include "core/pyclass.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

using Keywords = std::initializer_list<std::pair<const char*, py::object>>;

// One entry: the class is looked up first, then called with the keywords
// (already evaluated, in order) and nothing else.
class Entries {
public:
    // The module is held by reference, so an Entries object must not outlive the module it was
    // built from.
    explicit Entries(py::module_& m) : m_(m) {}
    // The name is looked up on the module, so it must already have been imported into it by
    // vl::imports; a name missing there fails at this lookup, before any keyword is used.
    py::object cls(const char* name) const { return m_.attr(name); }
    // RANDOM_STATE is read again at each call, not cached, so it has to be set on the module
    // before the first seed().
    py::object seed() const { return m_.attr("RANDOM_STATE"); }
    // The keyword pairs become one dict, with a later duplicate key overwriting an earlier one.
    // The class is called at once, so each entry holds its own fresh instance. The tuple keeps the
    // order instance, sign, method, step.
    void add(py::object cls, Keywords kw, int sign, const char* method, const char* step) {
        py::dict kwargs;
        for (const auto& [key, value] : kw) kwargs[key] = value;
        list_.append(py::make_tuple(cls(**kwargs), sign, method, step));
    }
    // Looks the class up by module name, then builds the entry exactly as the overload above does.
    void add(const char* name, Keywords kw, int sign, const char* method, const char* step) {
        add(cls(name), kw, sign, method, step);
    }
    // Hands over the list built so far and leaves an empty one in its place. Entries added
    // afterwards start a new list and never reach a list already taken.
    py::list take() { return std::exchange(list_, py::list()); }

private:
    py::module_& m_;
    // Collects entries until the next take().
    py::list list_;
};

}  // namespace

VL_MODULE(outlier_graph, m) {
    m.attr("__doc__") =
        "\nThis is an utility file to properly document the anomaly detector compatible with\nzorvik pipeline\n";
    vl::imports(m, {
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_ensembler import AnomalyEnsembler",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_robust_pca import AnomalyRobustPCA",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.bayesian_gmm_outlier import BayesianGMMOutlier",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.extended_isolation_forest import "
        "ExtendedIsolationForest",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.ggm_pgscps import GraphPgscps",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.ggm_quic import GraphQUIC",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.gmm_outlier import GMMOutlier",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.hotteling_t2 import HotellingT2",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.lof_nearest_neighbor import "
        "LOFNearestNeighborAnomalyModel",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.nearest_neighbor import "
        "NearestNeighborAnomalyModel",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.negative_sample_anomaly import NSA",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.neural_network_nsa import NeuralNetworkNSA",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.pca_q import AnomalyPCA_Q",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.pca_t2 import AnomalyPCA_T2",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.random_partition_forest import "
        "RandomPartitionForest",
        "from sklearn.ensemble import RandomForestClassifier",
        "from sklearn.ensemble import IsolationForest",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.sample_svdd import SampleSVDD",
        "from sklearn.covariance import EmpiricalCovariance, EllipticEnvelope, LedoitWolf, MinCovDet, OAS, "
        "ShrunkCovariance",
        "from sklearn.neighbors import KernelDensity",
        "from sklearn.svm import OneClassSVM",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.gaussian_graphical_anomaly_model import "
        "GaussianGraphicalModel",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.cusum import CUSUM",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.spad import SPAD",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.extended_spad import ExtendedSPAD",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.oob import OOB",
        "from velmar_ts_libs.deps.zorvik.deep_learning.anomaly_detector import DNNAutoEncoder",
    });
    // Set before any seed() call, since the entries below read it through the module.
    m.attr("RANDOM_STATE") = 42;

    // Every entry until the first take() lands in the main catalogue.
    Entries e(m);
    const py::object yes = py::bool_(true), no = py::bool_(false);
    // Sign -1: for this entry a larger decision_function value counts as more normal, so the score
    // is read the other way round.
    e.add("IsolationForest", {{"random_state", e.seed()}}, -1, "decision_function", "isolationforest");
    e.add("NearestNeighborAnomalyModel", {}, 1, "anomaly_score", "nearestneighboranomalymodel");
    e.add("MinCovDet", {{"random_state", e.seed()}}, 1, "mahalanobis", "mincovdet");
    e.add("AnomalyEnsembler", {{"random_state", e.seed()}}, 1, "anomaly_score", "anomalyensembler");
    {
        // The class is looked up before the keyword list is built. The base model is created here
        // with random_state 2, not RANDOM_STATE.
        py::object nsa = e.cls("NSA");
        e.add(nsa,
              {{"scale", yes},
               {"sample_ratio", py::float_(25.0)},
               {"sample_delta", py::float_(0.05)},
               {"base_model", e.cls("RandomForestClassifier")(py::arg("random_state") = 2)}},
              1, "anomaly_score", "nsa");
    }
    // A second AnomalyEnsembler entry with the same seed, told apart from the earlier one by
    // predict_only and by its own step name.
    e.add("AnomalyEnsembler", {{"predict_only", yes}, {"random_state", e.seed()}}, 1, "anomaly_score",
          "predictonly_anomalyensembler");
    e.add("AnomalyRobustPCA", {}, 1, "anomaly_score", "anomalyrobustpca");
    e.add("ExtendedIsolationForest", {}, 1, "anomaly_score", "extendedisolationforest");
    e.add("LOFNearestNeighborAnomalyModel", {}, 1, "anomaly_score", "lofnearestneighboranomalymodel");
    e.add("NeuralNetworkNSA",
          {{"scale", yes},
           {"sample_ratio", py::float_(25.0)},
           {"sample_delta", py::float_(0.05)},
           {"batch_size", py::int_(10)},
           {"epochs", py::int_(1)},
           {"dropout", py::float_(0.85)},
           {"layer_width", py::int_(150)},
           {"n_hidden_layers", py::int_(2)}},
          -1, "anomaly_score", "neuralnetworknsa");
    e.add("AnomalyPCA_T2", {}, 1, "anomaly_score", "anomalypca_t2");
    e.add("AnomalyPCA_Q", {}, 1, "anomaly_score", "anomalypca_q");
    e.add("SampleSVDD", {}, -1, "anomaly_score", "samplesvdd");
    e.add("EmpiricalCovariance", {}, 1, "mahalanobis", "empiricalcovariance");
    e.add("EllipticEnvelope", {{"random_state", e.seed()}}, 1, "mahalanobis", "ellipticenvelope");
    e.add("LedoitWolf", {}, 1, "mahalanobis", "ledoitwolf");
    e.add("OAS", {}, 1, "mahalanobis", "oas");
    e.add("ShrunkCovariance", {}, 1, "mahalanobis", "shrunkcovariance");
    e.add("OneClassSVM", {}, -1, "decision_function", "oneclasssvm");
    // The plain GaussianGraphicalModel entry: window size 0 and no scaling. Its scaled and
    // base-learner variants go to the extended catalogue below.
    e.add("GaussianGraphicalModel", {{"sliding_window_size", py::int_(0)}, {"scale", no}}, 1, "predict",
          "gaussiangraphicalmodel");
    e.add("GMMOutlier", {{"random_state", e.seed()}, {"method", py::str("quantile")}}, 1, "decision_function",
          "gmmoutlier");
    e.add("CUSUM", {}, 1, "predict", "cusum");
    e.add("KernelDensity", {}, -1, "score_samples", "kerneldensity");
    e.add("GraphPgscps", {}, 1, "mahalanobis", "graphpgscps");
    e.add("HotellingT2", {}, 1, "decision_function", "hotellingt2");
    e.add("SPAD", {}, -1, "decision_function", "spad");
    e.add("ExtendedSPAD", {}, -1, "decision_function", "extendedspad");
    e.add("OOB", {}, 1, "decision_function", "oob");
    e.add("DNNAutoEncoder", {{"random_state", e.seed()}}, 1, "predict", "DNNAutoEncoder");
    // The 29 entries added so far become outlier_graph; the builder now starts empty for the
    // extended entries.
    py::list outlier_graph = e.take();
    m.attr("outlier_graph") = outlier_graph;

    // The variants of the extended catalogue, then the list joined after
    // the main one (the same 29 tuples, not copies).
    {
        // Four GaussianGraphicalModel variants, each with window size 0 and differing in scale and
        // base_learner. The GraphQUIC and GraphPgscps learners are instantiated here, one per
        // entry.
        py::object ggm = e.cls("GaussianGraphicalModel");
        e.add(ggm, {{"sliding_window_size", py::int_(0)}, {"scale", yes}}, 1, "predict", "gaussiangraphicalmodel_base");
    }
    {
        py::object ggm = e.cls("GaussianGraphicalModel");
        e.add(ggm, {{"sliding_window_size", py::int_(0)}, {"base_learner", e.cls("GraphQUIC")()}, {"scale", no}}, 1,
              "predict", "gaussiangraphicalmodel_scale");
    }
    {
        py::object ggm = e.cls("GaussianGraphicalModel");
        e.add(ggm, {{"sliding_window_size", py::int_(0)}, {"base_learner", e.cls("GraphQUIC")()}, {"scale", yes}}, 1,
              "predict", "gaussiangraphicalmodel_scale_lo");
    }
    {
        py::object ggm = e.cls("GaussianGraphicalModel");
        e.add(ggm, {{"sliding_window_size", py::int_(0)}, {"base_learner", e.cls("GraphPgscps")()}, {"scale", no}},
              1, "predict", "gaussiangraphicalmodel_lo");
    }
    // Each family gets, per method, one plain entry and four covariance entries. GMMOutlier skips
    // its plain quantile entry, so there are 9 GMMOutlier entries and 10 BayesianGMMOutlier
    // entries, which with the four variants above makes 23 extended entries.
    for (const char* family : {"GMMOutlier", "BayesianGMMOutlier"}) {
        // Only two families are listed, so the first letter is enough to pick the lowercase step
        // prefix.
        const std::string lower = family[0] == 'G' ? "gmmoutlier" : "bayesiangmmoutlier";
        for (const char* method : {"quantile", "stddev"}) {
            // GMMOutlier's plain "quantile" entry is the main catalogue's "gmmoutlier".
            if (!(lower == "gmmoutlier" && std::string(method) == "quantile"))
                e.add(family, {{"random_state", e.seed()}, {"method", py::str(method)}}, 1, "decision_function",
                      (lower + "_" + method).c_str());
            // The step name is family prefix, covariance type, then method; for example
            // BayesianGMMOutlier with tied and stddev gives bayesiangmmoutlier_tied_stddev.
            for (const char* cov : {"tied", "diag", "full", "spherical"})
                e.add(family, {{"random_state", e.seed()}, {"covariance_type", py::str(cov)}, {"method", py::str(method)}},
                      1, "decision_function", (lower + "_" + cov + "_" + method).c_str());
        }
    }
    py::list extended = e.take();
    m.attr("extended_outlier_graph") = extended;
    // List __add__ makes a new list: the 29 main tuples followed by the 23 extended ones, 52 in
    // all. outlier_graph itself stays unchanged.
    m.attr("extended_outlier_graph") = outlier_graph.attr("__add__")(extended);
    // Both start empty; outlier_algorithms is replaced by the last take() below.
    m.attr("pyod_algorithms") = py::list();
    m.attr("outlier_algorithms") = py::list();

    // These four classes are imported only now, because only the last four entries use them.
    vl::imports(m, {
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.kde import KDE",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.sparse_structure_learning import "
        "SparseStructureLearning",
        "from velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.hbos import HBOS",
    });
    // The builder is empty since the take() of the extended entries, so these four entries alone
    // make up outlier_algorithms.
    e.add("HBOS", {}, 1, "decision_function", "hbos");
    e.add("SparseStructureLearning", {}, 1, "decision_function", "sparsestructurelearning");
    e.add("KDE", {}, 1, "decision_function", "kde");
    e.add("AnomalyPCA", {}, 1, "decision_function", "pca");
    m.attr("outlier_algorithms") = e.take();
}
