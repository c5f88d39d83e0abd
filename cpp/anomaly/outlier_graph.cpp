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

constexpr const char* kAlgorithms = "velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.";

void import_names(py::module_& m, const std::string& module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = vl::import_from(module.c_str(), name);
}

using Keywords = std::initializer_list<std::pair<const char*, py::object>>;

// One entry: the class is looked up first, then called with the keywords
// (already evaluated, in order) and nothing else.
class Entries {
public:
    explicit Entries(py::module_& m) : m_(m) {}
    py::object cls(const char* name) const { return m_.attr(name); }
    py::object seed() const { return m_.attr("RANDOM_STATE"); }
    void add(py::object cls, Keywords kw, int sign, const char* method, const char* step) {
        py::dict kwargs;
        for (const auto& [key, value] : kw) kwargs[key] = value;
        list_.append(py::make_tuple(cls(**kwargs), sign, method, step));
    }
    void add(const char* name, Keywords kw, int sign, const char* method, const char* step) {
        add(cls(name), kw, sign, method, step);
    }
    py::list take() { return std::exchange(list_, py::list()); }

private:
    py::module_& m_;
    py::list list_;
};

}  // namespace

VL_MODULE(outlier_graph, m) {
    m.attr("__doc__") =
        "\nThis is an utility file to properly document the anomaly detector compatible with\nzorvik pipeline\n";
    const std::string a = kAlgorithms;
    import_names(m, a + "anomaly_ensembler", {"AnomalyEnsembler"});
    import_names(m, a + "anomaly_robust_pca", {"AnomalyRobustPCA"});
    import_names(m, a + "bayesian_gmm_outlier", {"BayesianGMMOutlier"});
    import_names(m, a + "extended_isolation_forest", {"ExtendedIsolationForest"});
    import_names(m, a + "ggm_pgscps", {"GraphPgscps"});
    import_names(m, a + "ggm_quic", {"GraphQUIC"});
    import_names(m, a + "gmm_outlier", {"GMMOutlier"});
    import_names(m, a + "hotteling_t2", {"HotellingT2"});
    import_names(m, a + "lof_nearest_neighbor", {"LOFNearestNeighborAnomalyModel"});
    import_names(m, a + "nearest_neighbor", {"NearestNeighborAnomalyModel"});
    import_names(m, a + "negative_sample_anomaly", {"NSA"});
    import_names(m, a + "neural_network_nsa", {"NeuralNetworkNSA"});
    import_names(m, a + "pca_q", {"AnomalyPCA_Q"});
    import_names(m, a + "pca_t2", {"AnomalyPCA_T2"});
    import_names(m, a + "random_partition_forest", {"RandomPartitionForest"});
    import_names(m, "sklearn.ensemble", {"RandomForestClassifier"});
    import_names(m, "sklearn.ensemble", {"IsolationForest"});
    import_names(m, a + "sample_svdd", {"SampleSVDD"});
    import_names(m, "sklearn.covariance",
                 {"EmpiricalCovariance", "EllipticEnvelope", "LedoitWolf", "MinCovDet", "OAS", "ShrunkCovariance"});
    import_names(m, "sklearn.neighbors", {"KernelDensity"});
    import_names(m, "sklearn.svm", {"OneClassSVM"});
    import_names(m, "velmar_ts_libs.deps.zorvik.anomaly_detection.gaussian_graphical_anomaly_model",
                 {"GaussianGraphicalModel"});
    import_names(m, a + "cusum", {"CUSUM"});
    import_names(m, a + "spad", {"SPAD"});
    import_names(m, a + "extended_spad", {"ExtendedSPAD"});
    import_names(m, a + "oob", {"OOB"});
    import_names(m, "velmar_ts_libs.deps.zorvik.deep_learning.anomaly_detector", {"DNNAutoEncoder"});
    m.attr("RANDOM_STATE") = 42;

    Entries e(m);
    const py::object yes = py::bool_(true), no = py::bool_(false);
    e.add("IsolationForest", {{"random_state", e.seed()}}, -1, "decision_function", "isolationforest");
    e.add("NearestNeighborAnomalyModel", {}, 1, "anomaly_score", "nearestneighboranomalymodel");
    e.add("MinCovDet", {{"random_state", e.seed()}}, 1, "mahalanobis", "mincovdet");
    e.add("AnomalyEnsembler", {{"random_state", e.seed()}}, 1, "anomaly_score", "anomalyensembler");
    {
        py::object nsa = e.cls("NSA");
        e.add(nsa,
              {{"scale", yes},
               {"sample_ratio", py::float_(25.0)},
               {"sample_delta", py::float_(0.05)},
               {"base_model", e.cls("RandomForestClassifier")(py::arg("random_state") = 2)}},
              1, "anomaly_score", "nsa");
    }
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
    py::list outlier_graph = e.take();
    m.attr("outlier_graph") = outlier_graph;

    // The variants of the extended catalogue, then the list joined after
    // the main one (the same 29 tuples, not copies).
    {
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
    for (const char* family : {"GMMOutlier", "BayesianGMMOutlier"}) {
        const std::string lower = family[0] == 'G' ? "gmmoutlier" : "bayesiangmmoutlier";
        for (const char* method : {"quantile", "stddev"}) {
            // GMMOutlier's plain "quantile" entry is the main catalogue's "gmmoutlier".
            if (!(lower == "gmmoutlier" && std::string(method) == "quantile"))
                e.add(family, {{"random_state", e.seed()}, {"method", py::str(method)}}, 1, "decision_function",
                      (lower + "_" + method).c_str());
            for (const char* cov : {"tied", "diag", "full", "spherical"})
                e.add(family, {{"random_state", e.seed()}, {"covariance_type", py::str(cov)}, {"method", py::str(method)}},
                      1, "decision_function", (lower + "_" + cov + "_" + method).c_str());
        }
    }
    py::list extended = e.take();
    m.attr("extended_outlier_graph") = extended;
    m.attr("extended_outlier_graph") = outlier_graph.attr("__add__")(extended);
    m.attr("pyod_algorithms") = py::list();
    m.attr("outlier_algorithms") = py::list();

    import_names(m, a + "anomaly_pca", {"AnomalyPCA"});
    import_names(m, a + "kde", {"KDE"});
    import_names(m, a + "sparse_structure_learning", {"SparseStructureLearning"});
    import_names(m, a + "hbos", {"HBOS"});
    e.add("HBOS", {}, 1, "decision_function", "hbos");
    e.add("SparseStructureLearning", {}, 1, "decision_function", "sparsestructurelearning");
    e.add("KDE", {}, 1, "decision_function", "kde");
    e.add("AnomalyPCA", {}, 1, "decision_function", "pca");
    m.attr("outlier_algorithms") = e.take();
}
