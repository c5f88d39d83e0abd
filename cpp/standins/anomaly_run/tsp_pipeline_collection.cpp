// Search of forecasting pipelines for the prediction family of the anomaly
// runner: candidate pipelines are drawn from a forecasting graph (one
// candidate per stage), fitted on the leading 80 % of the rows and scored on
// the rest by the pipeline's own score (minus the mean absolute error), in a
// seeded random order until the time budget is spent.
//
// The budget holds for the search as a whole, counted from the call: up to
// n_jobs candidates run at once, each in a daemon thread of its own, and when
// the budget is spent the search returns what has finished (every result
// already handed in counts, however late it is read). Only when no candidate
// has a score yet does the search go on past the budget, launching the
// remaining candidates, until one scores; when every candidate has failed
// it raises RuntimeError ("no candidate pipeline could be fitted: ...").
// Each finished candidate prints one progress line to standard error.
//
// Stopping: candidates still running when the search ends (the budget spent,
// or an exception or interrupt out of the search) are stopped by raising
// TimeoutError in their threads, and only while they are inside the
// candidate's fit or score, never in a thread that is done with it. The
// exception is taken at the candidate's next Python step; a stopped candidate
// hands nothing in, and its pipeline is in neither returned list. However the
// search ends, it then waits for its threads, up to STOP_WAIT_SECONDS (a
// module attribute) in all, so that none outlives the call. A candidate
// inside one long compiled call takes the TimeoutError only when that call
// returns, and one whose code catches Exception around the step may swallow
// it: such a candidate can outlast the wait. The search then names it, in a
// RuntimeWarning when it returns (on standard error when an exception ends
// it); the candidate runs on in the background until it returns.
#include "core/pyclass.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// What the search and the thread of one candidate share. Both sides read and
// change it only with the GIL held and with no Python step in between (no
// Python code runs, so the GIL cannot pass to another thread): the GIL is its
// lock.
struct Candidate {
    unsigned long thread_id = 0;  // the candidate thread's, once it runs
    bool fitting = false;         // inside the candidate's fit and score
    bool stopped = false;         // the search no longer takes its result
    bool interrupted = false;     // a TimeoutError was raised in its thread
};

std::string exception_line(py::error_already_set& e) {
    const std::string text = py::str(e.value());
    const std::string name = py::str(e.type().attr("__name__"));
    return text.empty() ? name : name + ": " + text;
}

// Fits a candidate and scores it on the hold-out rows: (score, failure), the
// score NaN and the failure a line of text when it fails. Whatever the
// candidate raises is its failure, the TimeoutError that stops it included.
std::pair<double, std::string> candidate_score(const py::object& pipeline, const py::object& train,
                                               const py::object& test) {
    try {
        pipeline.attr("fit")(train);
        const double score = py::float_(pipeline.attr("score")(test)).cast<double>();
        if (std::isnan(score)) return {score, "a score of nan"};
        return {score, std::string()};
    } catch (py::error_already_set& e) {
        return {std::nan(""), exception_line(e)};
    } catch (const std::exception& e) {
        return {std::nan(""), e.what()};
    }
}

// Thread body of the search: scores candidate `index` and hands (index,
// score, failure) to the search through `done`, unless the search has stopped
// the candidate meanwhile.
py::object evaluate_into(vl::Call& c) {
    std::shared_ptr<Candidate> slot = *py::capsule(c["slot"]).get_pointer<std::shared_ptr<Candidate>>();
    if (slot->stopped) return py::none();
    slot->thread_id = PyThread_get_thread_ident();
    slot->fitting = true;
    std::pair<double, std::string> outcome = candidate_score(c["pipeline"], c["train"], c["test"]);
    slot->fitting = false;
    PyThreadState* self = PyThreadState_Get();
    if (slot->interrupted && self->async_exc) {
        // The TimeoutError still waits for a Python step of this thread (the
        // candidate took none after it was raised, say in compiled code): it
        // is taken here, not in the thread's cleanup or another thread's
        // lock, by one Python step of its own. Should that step not take it
        // (the interpreter may postpone it), it is withdrawn. Withdrawing
        // alone would leave the interpreter checking for pending exceptions
        // at every call from then on.
        try {
            py::eval("None", py::dict());
        } catch (py::error_already_set&) {
        }
        if (self->async_exc) PyThreadState_SetAsyncExc(slot->thread_id, nullptr);
    }
    if (!slot->stopped)
        c["done"].attr("put")(py::make_tuple(c["index"], py::float_(outcome.first), py::str(outcome.second)));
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
    const std::string dag_value = py::str(vl::has_attr(dag, "value") ? dag.attr("value") : dag);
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
    std::vector<py::object> pipelines(total);
    std::vector<std::shared_ptr<Candidate>> slots(total);
    std::vector<double> scores(total, std::nan(""));
    std::vector<std::string> failures(total);
    std::vector<bool> finished(total, false);
    std::vector<py::object> threads(total);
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
        auto slot = std::make_shared<Candidate>();
        slots[next] = slot;
        py::capsule shared(new std::shared_ptr<Candidate>(slot),
                           [](void* p) { delete static_cast<std::shared_ptr<Candidate>*>(p); });
        py::object thread = threading.attr("Thread")(
            "target"_a = worker, "args"_a = py::make_tuple(shared, done, next, pipeline, train, test),
            "daemon"_a = true, "name"_a = "pipeline-search-" + std::to_string(next));
        threads[next] = thread;
        thread.attr("start")();
        ++next;
        ++running;
    };
    // Stops the candidates launched and not finished: none hands its result
    // in from now on, and those inside their fit or score are interrupted.
    // Takes no Python step, so no candidate thread runs meanwhile.
    auto stop_running = [&]() {
        for (int64_t i = 0; i < next; ++i) {
            Candidate& slot = *slots[i];
            if (finished[i] || slot.stopped) continue;
            slot.stopped = true;
            if (slot.fitting && PyThreadState_SetAsyncExc(slot.thread_id, PyExc_TimeoutError) == 1)
                slot.interrupted = true;
        }
    };
    auto take = [&](const py::object& item) {
        const int64_t i = item[py::int_(0)].cast<int64_t>();
        const double score = item[py::int_(1)].cast<double>();
        scores[i] = score;
        failures[i] = item[py::int_(2)].cast<std::string>();
        finished[i] = true;
        --running;
        ++tried;
        if (!std::isnan(score) && (std::isnan(best) || score > best)) best = score;
        const std::string best_text =
            std::isnan(best) ? std::string("none yet") : py::str("{:.6g}").format(best).cast<std::string>();
        stderr_.attr("write")("pipeline search: " + std::to_string(tried) + " of " + std::to_string(total) +
                              " candidates tried, " + seconds_text(now() - start) + " s of " + seconds_text(budget) +
                              " s, best score " + best_text + "\n");
        stderr_.attr("flush")();
    };
    // Takes every result already handed in, without waiting.
    auto drain = [&]() {
        for (;;) {
            py::object item;
            try {
                item = done.attr("get_nowait")();
            } catch (py::error_already_set& e) {
                if (!e.matches(empty)) throw;
                return;
            }
            take(item);
        }
    };
    // Waits for every thread launched, up to the stop wait in all, and
    // describes those still alive after it ("" when none is).
    auto wait_for_threads = [&]() -> std::string {
        const double wait = std::max(0.0, py::float_(c.global("STOP_WAIT_SECONDS")).cast<double>());
        const double until = now() + wait;
        std::string names;
        int64_t alive = 0;
        for (int64_t i = 0; i < next; ++i) {
            threads[i].attr("join")("timeout"_a = std::max(0.0, until - now()));
            if (!threads[i].attr("is_alive")().cast<bool>()) continue;
            std::string steps;
            for (py::handle step : pipelines[i].attr("steps"))
                steps += (steps.empty() ? "" : ", ") + py::str(step[py::int_(0)]).cast<std::string>();
            names += (names.empty() ? "" : "; ") + threads[i].attr("name").cast<std::string>() + " (" + steps + ")";
            ++alive;
        }
        if (alive == 0) return std::string();
        return std::to_string(alive) + (alive == 1 ? " stopped candidate is" : " stopped candidates are") +
               " still running after a wait of " + seconds_text(wait) +
               " s, inside a long compiled call or ignoring the stop: " + names +
               "; its result is not used";
    };
    auto say = [&](const std::string& line) {
        stderr_.attr("write")("pipeline search: " + line + "\n");
        stderr_.attr("flush")();
    };
    // Candidates' warnings (convergence and the like) are not shown; the
    // filters are the process's, so they are set here, around the search,
    // and restored however the search is left.
    py::module_ warnings = py::module_::import("warnings");
    std::optional<vl::QuietWarnings> quiet(std::in_place, PyExc_Warning);
    std::string left_running;
    try {
        for (;;) {
            drain();
            const double left = start + budget - now();
            const bool scored = !std::isnan(best);
            if (scored && left <= 0) break;
            // Within the budget, or with no score yet: the next candidates.
            while (next < total && running < n_jobs) launch();
            if (running == 0) break;
            // Waits in short slices, so that an interrupt is taken at once:
            // the handlers run here, between slices, also for a signal that
            // landed on a candidate's thread (no Python code of this thread
            // runs in the loop to take it otherwise).
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::object item;
            try {
                item = done.attr("get")("timeout"_a = scored ? std::min(left, 0.5) : 0.5);
            } catch (py::error_already_set& e) {
                if (!e.matches(empty)) throw;
                continue;
            }
            take(item);
        }
        if (running > 0) {
            // The budget is spent. What was handed in before the stop counts.
            stop_running();
            drain();
            if (running > 0)
                say("time budget of " + seconds_text(budget) + " s spent; " + std::to_string(running) +
                    " candidates still running were stopped");
        }
        left_running = wait_for_threads();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // An exception or an interrupt out of the search: the running
        // candidates are stopped and waited for before it goes on. (A second
        // interrupt during that wait goes on in its place.)
        stop_running();
        const std::string still = wait_for_threads();
        if (!still.empty()) say(still);
        throw;
    }
    if (!left_running.empty()) {
        quiet.reset();
        warnings.attr("warn")("pipeline search: " + left_running, py::module_::import("builtins").attr("RuntimeWarning"));
    }
    if (std::isnan(best)) {
        // Every candidate was tried, and none scored.
        std::string why = "the graph of dag_type " + dag_value + " gives no candidate";
        for (int64_t i = 0; i < total; ++i)
            if (finished[i]) {
                why = "all " + std::to_string(total) + " candidates failed (the first: " + failures[i] + ")";
                break;
            }
        vl::raise(PyExc_RuntimeError, "no candidate pipeline could be fitted: " + why);
    }
    // The finished candidates in search order.
    py::list explored;
    for (int64_t i = 0; i < total; ++i)
        if (finished[i]) explored.append(py::make_tuple(pipelines[i], py::float_(scores[i])));
    // The best finished candidates, best score first (stable among equals).
    py::list scored;
    for (py::handle pair : explored)
        if (!std::isnan(pair[py::int_(1)].cast<double>())) scored.append(pair);
    py::object key = py::module_::import("operator").attr("itemgetter")(1);
    py::list ranked = py::module_::import("builtins").attr("sorted")(scored, "key"_a = key, "reverse"_a = true);
    const int64_t keep = std::max<int64_t>(1, py::int_(c["num_estimators"]).cast<int64_t>());
    return py::make_tuple(py::list(ranked[vl::slice(py::none(), py::int_(keep))]), explored);
}

}  // namespace

VL_MODULE(tsp_pipeline_collection, m) {
    // How long, in seconds and in all, the search waits for its stopped
    // candidates to end before it goes on without them.
    m.attr("STOP_WAIT_SECONDS") = 5.0;
    vl::function(m, "_evaluate_into", "slot, done, index, pipeline, train, test", evaluate_into,
                 "Fits a candidate on train and puts (index, its score on test, its failure) into the queue done, "
                 "unless the search has stopped it; the score is NaN and the failure a line of text when the "
                 "candidate fails.");
    vl::function(m, "generate_tsp_models",
                 "X, feature_columns=None, target_columns=None, lookback_win=None, pred_win=1, dag_type=None, "
                 "total_execution_time=240, execution_type='single_node_random_search', store_lookback_history=True, "
                 "num_estimators=4, n_jobs=4",
                 generate_tsp_models,
                 "Random search of forecasting pipelines drawn from the graph of dag_type, within "
                 "total_execution_time seconds (n_jobs candidates at a time; candidates still running when the "
                 "budget is spent are stopped and not used; with no score yet, the search goes on until a candidate "
                 "scores). However it ends, it waits up to STOP_WAIT_SECONDS for its stopped candidates to end, and "
                 "names any still inside a compiled call after that (standard error, and a RuntimeWarning when it "
                 "returns). Prints one progress line per finished candidate to standard error. Returns (best, "
                 "explored): the num_estimators best (pipeline, score) pairs and every finished pair, NaN scores "
                 "marking candidates that failed. Raises RuntimeError when no candidate could be fitted.");
}
