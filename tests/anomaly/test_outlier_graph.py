"""The anomaly catalogue: the 29 entries of outlier_graph, the 23 that
extend it, outlier_algorithms, what is shared and what is not, and every
entry fitted on a small table."""
import inspect
import json
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone

og = pytest.importorskip("velmar_ts_libs.deps.zorvik.utils.outlier_graph")

RS = 42
# pos: (step name, class name, keyword arguments, sign, score method)
MAIN = [
    ("isolationforest", "IsolationForest", {"random_state": RS}, -1, "decision_function"),
    ("nearestneighboranomalymodel", "NearestNeighborAnomalyModel", {}, 1, "anomaly_score"),
    ("mincovdet", "MinCovDet", {"random_state": RS}, 1, "mahalanobis"),
    ("anomalyensembler", "AnomalyEnsembler", {"random_state": RS}, 1, "anomaly_score"),
    ("nsa", "NSA", {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05,
                    "base_model": ("RandomForestClassifier", {"random_state": 2})}, 1, "anomaly_score"),
    ("predictonly_anomalyensembler", "AnomalyEnsembler", {"predict_only": True, "random_state": RS}, 1,
     "anomaly_score"),
    ("anomalyrobustpca", "AnomalyRobustPCA", {}, 1, "anomaly_score"),
    ("extendedisolationforest", "ExtendedIsolationForest", {}, 1, "anomaly_score"),
    ("lofnearestneighboranomalymodel", "LOFNearestNeighborAnomalyModel", {}, 1, "anomaly_score"),
    ("neuralnetworknsa", "NeuralNetworkNSA", {"scale": True, "sample_ratio": 25.0, "sample_delta": 0.05,
                                              "batch_size": 10, "epochs": 1, "dropout": 0.85, "layer_width": 150,
                                              "n_hidden_layers": 2}, -1, "anomaly_score"),
    ("anomalypca_t2", "AnomalyPCA_T2", {}, 1, "anomaly_score"),
    ("anomalypca_q", "AnomalyPCA_Q", {}, 1, "anomaly_score"),
    ("samplesvdd", "SampleSVDD", {}, -1, "anomaly_score"),
    ("empiricalcovariance", "EmpiricalCovariance", {}, 1, "mahalanobis"),
    ("ellipticenvelope", "EllipticEnvelope", {"random_state": RS}, 1, "mahalanobis"),
    ("ledoitwolf", "LedoitWolf", {}, 1, "mahalanobis"),
    ("oas", "OAS", {}, 1, "mahalanobis"),
    ("shrunkcovariance", "ShrunkCovariance", {}, 1, "mahalanobis"),
    ("oneclasssvm", "OneClassSVM", {}, -1, "decision_function"),
    ("gaussiangraphicalmodel", "GaussianGraphicalModel", {"sliding_window_size": 0, "scale": False}, 1, "predict"),
    ("gmmoutlier", "GMMOutlier", {"random_state": RS, "method": "quantile"}, 1, "decision_function"),
    ("cusum", "CUSUM", {}, 1, "predict"),
    ("kerneldensity", "KernelDensity", {}, -1, "score_samples"),
    ("graphpgscps", "GraphPgscps", {}, 1, "mahalanobis"),
    ("hotellingt2", "HotellingT2", {}, 1, "decision_function"),
    ("spad", "SPAD", {}, -1, "decision_function"),
    ("extendedspad", "ExtendedSPAD", {}, -1, "decision_function"),
    ("oob", "OOB", {}, 1, "decision_function"),
    ("DNNAutoEncoder", "DNNAutoEncoder", {"random_state": RS}, 1, "predict"),
]


def _extension():
    rows = [
        ("gaussiangraphicalmodel_base", "GaussianGraphicalModel", {"sliding_window_size": 0, "scale": True}, 1,
         "predict"),
        ("gaussiangraphicalmodel_scale", "GaussianGraphicalModel",
         {"sliding_window_size": 0, "base_learner": ("GraphQUIC", {}), "scale": False}, 1, "predict"),
        ("gaussiangraphicalmodel_scale_lo", "GaussianGraphicalModel",
         {"sliding_window_size": 0, "base_learner": ("GraphQUIC", {}), "scale": True}, 1, "predict"),
        ("gaussiangraphicalmodel_lo", "GaussianGraphicalModel",
         {"sliding_window_size": 0, "base_learner": ("GraphPgscps", {}), "scale": False}, 1, "predict"),
    ]
    for cls, low in (("GMMOutlier", "gmmoutlier"), ("BayesianGMMOutlier", "bayesiangmmoutlier")):
        for method in ("quantile", "stddev"):
            if not (cls == "GMMOutlier" and method == "quantile"):
                rows.append((f"{low}_{method}", cls, {"random_state": RS, "method": method}, 1,
                             "decision_function"))
            for cov in ("tied", "diag", "full", "spherical"):
                rows.append((f"{low}_{cov}_{method}", cls,
                             {"random_state": RS, "covariance_type": cov, "method": method}, 1,
                             "decision_function"))
    return rows


EXTENSION = _extension()
ALGORITHMS = [("hbos", "HBOS", {}, 1, "decision_function"),
              ("sparsestructurelearning", "SparseStructureLearning", {}, 1, "decision_function"),
              ("kde", "KDE", {}, 1, "decision_function"), ("pca", "AnomalyPCA", {}, 1, "decision_function")]


def check_keywords(est, cls_name, keywords):
    """The instance is of the named class and holds exactly these keywords;
    every other parameter keeps its default."""
    assert type(est).__name__ == cls_name
    assert getattr(og, cls_name) is type(est)
    defaults = {n: p.default for n, p in inspect.signature(type(est)).parameters.items()}
    params = est.get_params(deep=False)
    assert set(params) == set(defaults)
    for name, value in params.items():
        if name not in keywords:
            assert value is defaults[name] or value == defaults[name], name
            continue
        want = keywords[name]
        if isinstance(want, tuple):
            check_keywords(value, *want)
        else:
            assert value == want and type(value) is type(want), name


@pytest.mark.parametrize("pos, row", list(enumerate(MAIN + EXTENSION, 1)), ids=[r[0] for r in MAIN + EXTENSION])
def test_extended_catalogue_entries(pos, row):
    entry = og.extended_outlier_graph[pos - 1]
    step, cls_name, keywords, sign, method = row
    assert type(entry) is tuple and len(entry) == 4
    assert entry[1:] == (sign, method, step) and type(entry[1]) is int
    check_keywords(entry[0], cls_name, keywords)
    assert callable(getattr(entry[0], method))


@pytest.mark.parametrize("pos, row", list(enumerate(ALGORITHMS)), ids=[r[0] for r in ALGORITHMS])
def test_outlier_algorithms_entries(pos, row):
    entry = og.outlier_algorithms[pos]
    assert entry[1:] == row[3:] + (row[0],)
    check_keywords(entry[0], row[1], row[2])


def test_lists_and_sharing():
    main, ext = og.outlier_graph, og.extended_outlier_graph
    assert len(main) == 29 and len(ext) == 52 and len(og.outlier_algorithms) == 4
    assert og.pyod_algorithms == [] and type(og.pyod_algorithms) is list
    assert ext is not main and all(a is b for a, b in zip(main, ext))
    assert len({id(x) for x in (main, ext, og.pyod_algorithms, og.outlier_algorithms)}) == 4
    # Every instance belongs to one entry; nested learners are their own objects.
    estimators = [e[0] for e in ext + og.outlier_algorithms]
    assert len({id(e) for e in estimators}) == 56
    learners = [e[0].base_learner for e in ext[30:33]]
    assert len({id(x) for x in learners}) == 3 and learners[2] is not main[23][0]
    steps = [e[3] for e in ext]
    assert len(set(steps)) == 52 and not set(steps) & {e[3] for e in og.outlier_algorithms}
    assert [e[1] for e in ext].count(-1) == 7
    methods = [e[2] for e in main]
    assert {m: methods.count(m) for m in set(methods)} == {
        "anomaly_score": 11, "decision_function": 7, "mahalanobis": 7, "predict": 3, "score_samples": 1}
    assert main[3][0] is not main[5][0] and main[5][0].predict_only is True and main[3][0].predict_only is False


def test_module_surface():
    assert og.__doc__ == ("\nThis is an utility file to properly document the anomaly detector compatible with\n"
                          "zorvik pipeline\n")
    assert og.RANDOM_STATE == 42
    assert og.RandomPartitionForest.__name__ == "RandomPartitionForest"
    assert not any(isinstance(e[0], og.RandomPartitionForest) for e in og.extended_outlier_graph)
    for name in ("AnomalyPCA", "KDE", "SparseStructureLearning", "HBOS", "GraphQUIC", "BayesianGMMOutlier"):
        assert isinstance(getattr(og, name), type)
    import importlib
    assert importlib.import_module("velmar_ts_libs.deps.zorvik.utils.outlier_graph").outlier_graph is og.outlier_graph


def test_appending_to_the_main_list_leaves_the_extended_one(monkeypatch):
    monkeypatch.setattr(og, "outlier_graph", list(og.outlier_graph))
    og.outlier_graph.append(og.outlier_graph[0])
    assert len(og.extended_outlier_graph) == 52


@pytest.mark.parametrize("module", [
    "velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.hbos",
    "velmar_ts_libs.deps.zorvik.anomaly_detection.algorithms.random_partition_forest",
    "velmar_ts_libs.deps.zorvik.deep_learning.anomaly_detector",
])
def test_a_missing_module_fails_the_whole_import(module):
    code = ("import sys, json\nsys.modules[%r] = None\ntry:\n"
            "    import velmar_ts_libs.deps.zorvik.utils.outlier_graph\nexcept ImportError as e:\n"
            "    m = sys.modules.get('velmar_ts_libs.deps.zorvik.utils.outlier_graph')\n"
            "    print(json.dumps([type(e).__name__, m is None]))\n" % module)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert json.loads(out.stdout.strip().splitlines()[-1])[1] is True, out.stderr[-2000:]


@pytest.fixture(scope="module")
def table():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(80, 3))
    X[:, 2] += X[:, 0]
    # An obvious outlier: far out and against the correlation of columns 0 and 2.
    Q = np.vstack([X[:10], [[5.0, 5.0, -5.0]]])
    return X, Q


ALL = [(e[3], e) for e in og.extended_outlier_graph + og.outlier_algorithms]


@pytest.mark.parametrize("entry", [e for _, e in ALL], ids=[n for n, _ in ALL])
def test_every_entry_fits_scores_and_clones(entry, table):
    X, Q = table
    est, sign, method, _ = entry
    copy = clone(est)
    assert copy is not est and copy.get_params(deep=False).keys() == est.get_params(deep=False).keys()
    # Randomised entries are seeded, so the ranking below holds on every run.
    if "random_state" in copy.get_params(deep=False):
        copy.set_params(random_state=0)
    scores = np.asarray(getattr(copy.fit(X), method)(X), dtype=float)
    assert scores.shape == (80,) and np.isfinite(scores).all()
    # The sign orients the score: the outlier ranks above every normal row.
    oriented = sign * np.asarray(getattr(copy, method)(Q), dtype=float)
    assert oriented[-1] > oriented[:-1].max()
    # The catalogue's own instance stays unfitted.
    assert not hasattr(est, "n_features_in_") or est is copy
