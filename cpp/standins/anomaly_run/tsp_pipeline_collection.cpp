// Search of forecasting pipelines for the prediction family of the anomaly
// runner: candidate pipelines are drawn from a forecasting graph (one
// candidate per stage), fitted on the leading 80 % of the rows and scored on
// the rest by the pipeline's own score (minus the mean absolute error), in a
// seeded random order until the time budget is spent.
#include "core/pyclass.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* graph_builder(const std::string& dag) {
    if (dag == "ext_ml") return "get_extended_ML_forcaster_dag";
    if (dag == "stats") return "get_stats_forcaster_dag";
    if (dag == "benchmark_ml") return "get_benchmarked_ML_forcaster_dag";
    if (dag == "dl") return "get_DL_forcaster_dag";
    if (dag == "ts_dl") return "get_timeseries_DL_forcaster_dag";
    return nullptr;
}

// Fits one candidate and returns its hold-out score, NaN when it fails.
py::object evaluate(vl::Call& c) {
    py::object pipeline = c["pipeline"];
    py::object np = py::module_::import("numpy");
    try {
        py::module_ warnings = py::module_::import("warnings");
        py::object ctx = warnings.attr("catch_warnings")();
        ctx.attr("__enter__")();
        warnings.attr("simplefilter")("ignore");
        try {
            pipeline.attr("fit")(c["train"]);
            py::float_ score(pipeline.attr("score")(c["test"]));
            ctx.attr("__exit__")(py::none(), py::none(), py::none());
            return score;
        } catch (...) {
            ctx.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return np.attr("nan");
    }
}

py::object generate_tsp_models(vl::Call& c) {
    const std::string execution = py::str(c["execution_type"]);
    if (execution != "single_node_random_search")
        vl::raise(PyExc_ValueError, "unknown execution_type " + py::repr(c["execution_type"]).cast<std::string>() +
                                        "; use 'single_node_random_search'");
    py::object dag = c["dag_type"];
    const std::string dag_value = py::str(py::hasattr(dag, "value") ? dag.attr("value") : dag);
    const char* builder = graph_builder(dag_value);
    if (!builder) vl::raise(PyExc_ValueError, "unknown dag_type " + py::repr(dag).cast<std::string>());
    py::object graph = vl::import_from("velmar_ts_libs.deps.zorvik.utils.forecast_graph", builder)();
    py::object np = py::module_::import("numpy");
    py::object X = np.attr("asarray")(c["X"]);
    const int64_t rows = py::len(X);
    const int64_t cut = rows - std::max<int64_t>(int64_t(std::ceil(0.2 * double(rows))), 1);
    py::object train = X[vl::slice(py::none(), py::int_(cut))], test = X[vl::slice(py::int_(cut))];

    py::list combos(py::module_::import("itertools").attr("product")(*graph));
    py::object order = np.attr("random").attr("RandomState")(42).attr("permutation")(py::len(combos));
    py::object clone = vl::import_from("sklearn.base", "clone");
    py::object Forecaster = vl::import_from("velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster", "Forecaster");
    py::object joblib = py::module_::import("joblib");
    py::object evaluate_fn = c.global("_evaluate_candidate");

    int64_t n_jobs = py::int_(c["n_jobs"]).cast<int64_t>();
    if (n_jobs < 1) n_jobs = std::max<int64_t>(1, py::module_::import("os").attr("cpu_count")().cast<int64_t>() - 1);
    const double budget = py::float_(c["total_execution_time"]).cast<double>();
    py::object time = py::module_::import("time");
    const double start = time.attr("time")().cast<double>();
    py::list explored;
    const int64_t total = py::len(combos);
    for (int64_t i = 0; i < total;) {
        // A batch starts while the budget lasts; the first one always does.
        if (i > 0 && time.attr("time")().cast<double>() - start >= budget) break;
        py::list batch;
        for (int64_t j = 0; j < n_jobs && i < total; ++j, ++i) {
            py::list steps;
            for (py::handle step : combos[order[py::int_(i)]])
                steps.append(py::make_tuple(step[py::int_(0)], clone(step[py::int_(1)])));
            batch.append(Forecaster(steps, "feature_columns"_a = c["feature_columns"],
                                    "target_columns"_a = c["target_columns"], "lookback_win"_a = c["lookback_win"],
                                    "pred_win"_a = c["pred_win"],
                                    "store_lookback_history"_a = c["store_lookback_history"]));
        }
        py::list calls;
        py::object delayed = joblib.attr("delayed")(evaluate_fn);
        for (py::handle p : batch) calls.append(delayed(p, train, test));
        py::list scores = joblib.attr("Parallel")("n_jobs"_a = std::min<int64_t>(n_jobs, py::len(batch)),
                                                  "prefer"_a = "threads")(calls);
        for (py::ssize_t j = 0; j < py::len(batch); ++j) explored.append(py::make_tuple(batch[j], scores[j]));
    }
    // The best finished candidates, best score first (stable among equals).
    py::list finished;
    for (py::handle pair : explored)
        if (!std::isnan(pair[py::int_(1)].cast<double>())) finished.append(pair);
    py::object key = py::module_::import("operator").attr("itemgetter")(1);
    py::list ranked = py::module_::import("builtins").attr("sorted")(finished, "key"_a = key, "reverse"_a = true);
    const int64_t keep = std::max<int64_t>(1, py::int_(c["num_estimators"]).cast<int64_t>());
    return py::make_tuple(py::list(ranked[vl::slice(py::none(), py::int_(keep))]), explored);
}

}  // namespace

VL_MODULE(tsp_pipeline_collection, m) {
    vl::function(m, "_evaluate_candidate", "pipeline, train, test", evaluate,
                 "Fits a candidate on train and returns its score on test, NaN when it fails.");
    vl::function(m, "generate_tsp_models",
                 "X, feature_columns=None, target_columns=None, lookback_win=None, pred_win=1, dag_type=None, "
                 "total_execution_time=240, execution_type='single_node_random_search', store_lookback_history=True, "
                 "num_estimators=4, n_jobs=4",
                 generate_tsp_models,
                 "Random search of forecasting pipelines drawn from the graph of dag_type, within "
                 "total_execution_time seconds (n_jobs candidates at a time). Returns (best, explored): the "
                 "num_estimators best (pipeline, score) pairs and every explored pair, NaN scores marking "
                 "candidates that failed.");
}
