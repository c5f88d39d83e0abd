// The anomaly runner's command line: 19 options, read into the arguments of
// outlier_sweep (the file entry), whose result it prints. The enumerated
// options take their argparse actions, and their defaults, from the run-types
// module (imported into outlier_sweep as globals).
#include "anomaly/outlier_sweep_core.hpp"
#include "core/cli.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using vl::cli::named;
using vl::cli::Option;

namespace {

// The split ratio option: a whole number is a count of test rows, any other
// number a share of the rows.
py::object split_ratio(vl::Call& c) {
    py::object v = c["text"];
    if (!py::isinstance<py::str>(v)) return v;
    try {
        return py::int_(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    try {
        return py::float_(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    vl::raise(vl::import_from("argparse", "ArgumentTypeError").ptr(),
              "train-test split ratio must be a number, got " + py::repr(v).cast<std::string>());
}

const vl::cli::Table& command_line() {
    static const vl::cli::Table table = {
        nullptr,
        nullptr,
        {
            Option({"-df", "--dataName"}).type(named("str")).fallback("./price.csv")
                .help("Name or full path of time series datafile"),
            Option({"-output_df", "--outputdataName"}).type(named("str")).fallback("")
                .help("Name or full path of output place"),
            Option({"-em", "--execution_mode"}).action(named("AnomalyExecutionModeAction")).choices({"STREAM", "BATCH"})
                .fallback(named("AnomalyExecutionModeType.BATCH")).help("Run in 'BATCH','STREAM' or '...' mode"),
            Option({"-sp", "--train_test_split_ratio"}).type(named("_split_ratio")).fallback("0.7")
                .help("Ratio of train-test split"),
            Option({"-fc", "--feature_columns"}).type(named("str")).nargs("+").fallback({"sensor_1"})
                .help("List of names of the feature columns"),
            Option({"-tc", "--target_columns"}).type(named("str")).nargs("+").fallback({"sensor_1"})
                .help("List of names of the feature columns"),
            Option({"-tmc", "--time_column"}).type(named("str")).fallback("Time").help("Name of the time column"),
            Option({"-tf", "--time_format"}).type(named("str")).fallback(sweep::kDefaultTimeFormat)
                .help("Format of the time column"),
            Option({"-al", "--algorithm_type"}).action(named("AnomalyAlgoAction")).choices({"DEEPAD", "WINDOWAD"})
                .fallback(named("AnomalyAlgorithmType.DEEPAD"))
                .help("Type of algorithm to use among [DEEPAD, WINDOWAD]"),
            Option({"-n", "--num_estimators"}).type(named("int")).fallback(4)
                .help("Number of models/estimators to use"),
            Option({"-dt", "--dag_type"}).action(named("DagAction"))
                .choices({"EXT_ML", "STATS", "BENCHMARK_ML", "DL", "TS_DL"})
                .fallback(named("TSPDAGType.EXT_ML"))
                .help("Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]"),
            Option({"-te", "--total_execution_time"}).type(named("int")).fallback(240)
                .help("Total execution time allowed to explore models/estimators"),
            Option({"-et", "--execution_type"}).type(named("str")).choices({"single_node_random_search"})
                .fallback("single_node_random_search")
                .help("Execution type to use to explore models/estimators among [single_node_random_search]"),
            Option({"-lb", "--lookback_win"}).type(named("lookback_win_type")).fallback("auto")
                .help("Lookback window or steps of previous indices to consider"),
            Option({"-ob", "--observation_window"}).type(named("int")).fallback(10)
                .help("Observation window to use during anomaly detection"),
            Option({"-sc", "--scoring_method"}).action(named("AnomalyScoringAlgoAction"))
                .choices({"CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", "ADAPTIVE_SLIDING_WINDOW",
                          "CONTEXTUAL_ANOMALY"})
                .fallback(named("AnomalyScoringAlgorithmType.CHISQUARE"))
                .help("Scoring method to use among [\"CHISQUARE\", \"IID\", \"QSCORE\", \"SLIDING_WINDOW\", "
                      "\"ADAPTIVE_SLIDING_WINDOW\", \"CONTEXTUAL_ANOMALY\",]"),
            Option({"-st", "--scoring_threshold"}).type(named("float")).fallback(10)
                .help("Threshold to use for scoring anomalies"),
            Option({"-pt", "--prediction_type"}).action(named("PredTypeAction"))
                .choices({"TRAINING", "RECENT", "BATCH", "SLIDING"})
                .fallback(named("AnomalyScoringPredictionType.RECENT"))
                .help("Prediction type to use among [\"TRAINING\", \"RECENT\", \"BATCH\", \"SLIDING\"]"),
            Option({"-ae", "--anomaly_estimator"}).action(named("AnomalyEstimatorAction"))
                .choices({"ISOLATION_FOREST", "NEAREST_NEIGHBOR", "ELLIPTIC_ENVELOPE", "MIN_COV_DET",
                          "ANOMALY_ENSEMBLER"})
                .fallback(named("WindowADAlgorithmType.ISOLATION_FOREST"))
                .help("Anomaly model estimator to perform windowAD, among ['ISOLATION_FOREST','NEAREST_NEIGHBOR',"
                      "'ELLIPTIC_ENVELOPE','MIN_COV_DET','ANOMALY_ENSEMBLER']"),
        }};
    return table;
}

// The search's candidate threads (named by it "pipeline-search-<n>") that
// are running and are not among `before`, the threads that ran when the
// command began. Threads of a program that calls main are none of its
// business: they never end the process.
py::list candidates_left(const py::object& threading, const py::list& before) {
    py::list left;
    for (py::handle t : threading.attr("enumerate")()) {
        if (py::str(t.attr("name")).cast<std::string>().rfind("pipeline-search-", 0) != 0) continue;
        bool known = false;
        for (py::handle b : before) known = known || b.is(t);
        if (!known && t.attr("is_alive")().cast<bool>()) left.append(t);
    }
    return left;
}

// Ends the process at once with `status`, after flushing the output: a
// thread that the run left running (a search candidate stopped inside one
// long compiled call) must not be ended by the interpreter's exit.
[[noreturn]] void end_process(int status) {
    py::object sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object s = sys.attr(stream);
            if (!s.is_none()) s.attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    py::module_::import("os").attr("_exit")(status);
    std::abort();  // not reached
}

py::object main_fn(vl::Call& c) {
    py::object time = py::module_::import("time");
    py::object threading = py::module_::import("threading");
    py::object started = time.attr("time")();
    py::list before = threading.attr("enumerate")();
    py::module_ m = py::module_::import("velmar_ts_libs.deps.zorvik.time_series.outlier_sweep");
    m.attr("start_time") = started;
    py::object parser = vl::cli::parser(command_line(), c.globals());
    py::object argv = c["argv"];
    if (argv.is_none()) argv = py::module_::import("sys").attr("argv")[vl::slice(py::int_(1))];
    py::dict params = py::dict(py::module_::import("builtins").attr("vars")(vl::cli::parse(parser, argv)));
    py::print(py::str("run parameters are: ") + py::str(params), "flush"_a = true);
    py::object result;
    try {
        result = c.global("outlier_sweep")(**params);
    } catch (py::error_already_set& e) {
        // An interrupt ends the command with the status of an interrupted
        // program; by itself when the run left a candidate running.
        if (!e.matches(PyExc_KeyboardInterrupt) || py::len(candidates_left(threading, before)) == 0) throw;
        py::print("outlier_sweep: interrupted", "file"_a = py::module_::import("sys").attr("stderr"));
        end_process(130);
    }
    py::print(py::str("results: {}").format(result), "flush"_a = true);
    py::print(py::str("num cpus: ") + py::str(py::module_::import("multiprocessing").attr("cpu_count")()));
    const double elapsed = time.attr("time")().cast<double>() - started.cast<double>();
    py::print(py::str("\n\n== DONE with TOTAL TIME: %d seconds").attr("__mod__")(py::int_(int64_t(elapsed))),
              "flush"_a = true);
    // A failed run (the result carries an error) ends with status 1, so that
    // a calling script can tell it from a good one.
    const bool failed = py::isinstance<py::dict>(result) && py::dict(result).contains("error");
    if (failed)
        py::print(py::str("outlier_sweep: error: {}").format(result["error"]),
                  "file"_a = py::module_::import("sys").attr("stderr"), "flush"_a = true);
    if (py::len(candidates_left(threading, before)) > 0) end_process(failed ? 1 : 0);
    return failed ? py::object(py::int_(1)) : py::object(py::none());
}

}  // namespace

namespace sweep {

void define_command_line(py::module_& m) {
    vl::function(m, "_split_ratio", "text", split_ratio, "Argument type of the train-test split option.");
    vl::function(m, "main", "argv=None", main_fn,
                 "Command line of the runner: reads the options (argv defaults to sys.argv[1:]), runs outlier_sweep "
                 "and prints the parameters, the result, the processor count and the total time. Returns None "
                 "after a run summary and 1 when the result is an error (the exit status of the command). When "
                 "the run leaves a search candidate running (inside a long compiled call), it flushes its "
                 "output and ends the process itself with that status (130 after an interrupt).");
}

}  // namespace sweep
