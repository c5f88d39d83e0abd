// Search of forecasting pipelines for the prediction family of the anomaly
// runner: candidate pipelines are drawn from a forecasting graph (one
// candidate per stage), fitted on the leading 80 % of the rows and scored on
// the rest by the pipeline's own score (minus the mean absolute error), in a
// seeded random order until the time budget is spent.
//
// The budget holds for the search as a whole, counted from the call: up to
// n_jobs candidates run at once, each in a thread of its own, and when the
// budget is spent the search returns what has finished; candidates still
// running are stopped (a TimeoutError is raised in their threads, taken at
// their next Python step) and not used. Only when no candidate has a score
// yet does the search wait on past the budget, for the first one that does
// (or until every candidate has failed). Each finished candidate prints one
// progress line to standard error.
#include "core/pyclass.hpp"

#include <cmath>
#include <string>
#include <vector>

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

// The hold-out score of one candidate, NaN when it fails.
py::object candidate_score(const py::object& pipeline, const py::object& train, const py::object& test) {
    try {
        pipeline.attr("fit")(train);
        return py::float_(pipeline.attr("score")(test));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::module_::import("numpy").attr("nan");
    }
}

// Fits one candidate and returns its hold-out score, NaN when it fails.
py::object evaluate(vl::Call& c) {
    py::module_ warnings = py::module_::import("warnings");
    py::object ctx = warnings.attr("catch_warnings")();
    ctx.attr("__enter__")();
    py::object score;
    try {
        warnings.attr("simplefilter")("ignore");
        score = candidate_score(c["pipeline"], c["train"], c["test"]);
    } catch (py::error_already_set&) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return score;
}

// Thread body of the search: scores candidate `index` and hands
// (index, score) to the search through `done`.
py::object evaluate_into(vl::Call& c) {
    c["done"].attr("put")(py::make_tuple(c["index"], candidate_score(c["pipeline"], c["train"], c["test"])));
    return py::none();
}

std::string seconds_text(double s) { return py::str("{:.1f}").format(s).cast<std::string>(); }

py::object generate_tsp_models(vl::Call& c) {
    py::object time = py::module_::import("time");
    auto now = [&]() { return time.attr("monotonic")().cast<double>(); };
    const double start = now();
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
    py::object worker = c.global("_evaluate_into");
    py::object threading = py::module_::import("threading");
    py::object queue = py::module_::import("queue");
    py::object stderr_ = py::module_::import("sys").attr("stderr");

    int64_t n_jobs = py::int_(c["n_jobs"]).cast<int64_t>();
    if (n_jobs < 1) n_jobs = std::max<int64_t>(1, py::module_::import("os").attr("cpu_count")().cast<int64_t>() - 1);
    const double budget = py::float_(c["total_execution_time"]).cast<double>();
    const int64_t total = py::len(combos);
    py::object done = queue.attr("SimpleQueue")();
    py::object empty = queue.attr("Empty");
    std::vector<py::object> pipelines(total), threads(total);
    std::vector<double> scores(total, std::nan(""));
    std::vector<bool> finished_at(total, false);
    int64_t next = 0, running = 0, tried = 0;
    double best = std::nan("");
    auto launch = [&]() {
        py::list steps;
        for (py::handle step : combos[order[py::int_(next)]])
            steps.append(py::make_tuple(step[py::int_(0)], clone(step[py::int_(1)])));
        py::object pipeline = Forecaster(steps, "feature_columns"_a = c["feature_columns"],
                                         "target_columns"_a = c["target_columns"], "lookback_win"_a = c["lookback_win"],
                                         "pred_win"_a = c["pred_win"],
                                         "store_lookback_history"_a = c["store_lookback_history"]);
        pipelines[next] = pipeline;
        py::object thread = threading.attr("Thread")(
            "target"_a = worker, "args"_a = py::make_tuple(done, next, pipeline, train, test), "daemon"_a = true,
            "name"_a = "pipeline-search-" + std::to_string(next));
        thread.attr("start")();
        threads[next] = thread;
        ++next;
        ++running;
    };
    // Candidates' warnings (convergence and the like) are not shown; the
    // filters are the process's, so they are set here, around the search.
    py::module_ warnings = py::module_::import("warnings");
    py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    bool out_of_time = false;
    try {
        warnings.attr("simplefilter")("ignore");
        while (next < total && running < n_jobs) launch();
        while (running > 0) {
            const double left = start + budget - now();
            const bool scored = !std::isnan(best);
            if (scored && left <= 0) {
                out_of_time = true;
                break;
            }
            // Waits in short slices, so that an interrupt is taken at once.
            py::object item;
            try {
                item = done.attr("get")("timeout"_a = scored ? std::min(std::max(left, 0.0), 0.5) : 0.5);
            } catch (py::error_already_set& e) {
                if (!e.matches(empty)) throw;
                continue;
            }
            const int64_t i = item[py::int_(0)].cast<int64_t>();
            const double score = item[py::int_(1)].cast<double>();
            --running;
            ++tried;
            scores[i] = score;
            finished_at[i] = true;
            if (!std::isnan(score) && (std::isnan(best) || score > best)) best = score;
            const std::string best_text =
                std::isnan(best) ? std::string("none yet") : py::str("{:.6g}").format(best).cast<std::string>();
            stderr_.attr("write")("pipeline search: " + std::to_string(tried) + " of " + std::to_string(total) +
                                  " candidates tried, " + seconds_text(now() - start) + " s of " +
                                  seconds_text(budget) + " s, best score " + best_text + "\n");
            stderr_.attr("flush")();
            if (now() - start < budget)
                while (next < total && running < n_jobs) launch();
        }
    } catch (py::error_already_set&) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (out_of_time && running > 0) {
        // The unfinished candidates are stopped: their threads raise at their
        // next Python step, and what they report is not read.
        for (int64_t i = 0; i < next; ++i) {
            if (finished_at[i] || !threads[i]) continue;
            py::object ident = threads[i].attr("ident");
            if (!ident.is_none()) PyThreadState_SetAsyncExc(ident.cast<unsigned long>(), PyExc_TimeoutError);
        }
        stderr_.attr("write")("pipeline search: time budget of " + seconds_text(budget) + " s spent; " +
                              std::to_string(running) + " candidates still running were stopped\n");
        stderr_.attr("flush")();
    }
    // The finished candidates in search order.
    py::list explored;
    for (int64_t i = 0; i < total; ++i)
        if (finished_at[i]) explored.append(py::make_tuple(pipelines[i], py::float_(scores[i])));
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
    vl::function(m, "_evaluate_into", "done, index, pipeline, train, test", evaluate_into,
                 "Fits a candidate on train and puts (index, its score on test) into the queue done; the score is "
                 "NaN when the candidate fails.");
    vl::function(m, "generate_tsp_models",
                 "X, feature_columns=None, target_columns=None, lookback_win=None, pred_win=1, dag_type=None, "
                 "total_execution_time=240, execution_type='single_node_random_search', store_lookback_history=True, "
                 "num_estimators=4, n_jobs=4",
                 generate_tsp_models,
                 "Random search of forecasting pipelines drawn from the graph of dag_type, within "
                 "total_execution_time seconds (n_jobs candidates at a time; candidates still running when the "
                 "budget is spent are not used). Prints one progress line per finished candidate to standard "
                 "error. Returns (best, explored): the num_estimators best (pipeline, score) pairs and every "
                 "finished pair, NaN scores marking candidates that failed.");
}
