// Anomaly-detection runner, the run: reads its arguments once, has the input
// checked and repaired (outlier_sweep_checks.cpp), splits the rows, chooses
// the lookback window, calls the family run and writes the summary; and the
// file entry, which reads CSV, gzip-compressed CSV or JSON and writes the
// summary as JSON.
//
// The caller's data frame is never changed: the runner works on its own
// shallow copy and replaces whole columns there.
#include "anomaly/outlier_sweep_core.hpp"
#include "core/file_output.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace sweep;

namespace {

// ------------------------------------------------------------ summary values

// A score, label or threshold as a JSON-ready value: numpy scalars become
// Python numbers, NaN and the infinities None, arrays nested lists.
py::object clean(py::handle x) {
    py::object np = py::module_::import("numpy");
    py::object v = py::reinterpret_borrow<py::object>(x);
    if (py::isinstance(v, np.attr("ndarray"))) v = v.attr("tolist")();
    else if (py::isinstance(v, np.attr("generic"))) v = v.attr("item")();
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        py::list out;
        for (py::handle item : v) out.append(clean(item));
        return out;
    }
    if (PyFloat_Check(v.ptr()) && !std::isfinite(PyFloat_AsDouble(v.ptr()))) return py::none();
    return v;
}

// Entry m of a result sequence as a list: a scalar gives one item, anything
// iterable the list of its items.
py::list entry_list(py::handle entry) {
    py::object np = py::module_::import("numpy");
    py::object e = py::reinterpret_borrow<py::object>(entry);
    if (py::isinstance(e, np.attr("ndarray")) && e.attr("ndim").cast<int>() == 0) e = e.attr("item")();
    py::list out;
    if (py::isinstance(e, np.attr("generic")) || PyFloat_Check(e.ptr()) || PyLong_Check(e.ptr()) ||
        !vl::has_attr(e, "__iter__") || py::isinstance<py::str>(e)) {
        out.append(clean(e));
        return out;
    }
    for (py::handle item : e) out.append(clean(item));
    return out;
}

// The train-test split ratio: a share of the rows strictly between 0 and 1,
// or a whole number of test rows that leaves at least one training row.
std::optional<py::dict> check_split_ratio(const py::object& ratio, int64_t rows) {
    py::object np = py::module_::import("numpy");
    bool ok = false;
    if (!py::isinstance<py::bool_>(ratio) && !py::isinstance(ratio, np.attr("bool_"))) {
        if (PyIndex_Check(ratio.ptr())) {
            py::int_ n(ratio);
            ok = n >= py::int_(1) && n < py::int_(rows);
        } else if (py::isinstance<py::float_>(ratio)) {
            const double v = ratio.cast<double>();
            ok = std::isfinite(v) && v > 0.0 && v < 1.0;
        }
    }
    if (ok) return std::nullopt;
    return error(fill("Provided train-test split ratio {} is not accepted. Give a share of the rows between 0 and 1 "
                      "(both excluded) or a whole number of test rows from 1 to {} and try again.",
                      py::repr(ratio), rows - 1));
}

// The scoring threshold: a number, or numbers, that can be compared with
// scores. NaN flags nothing and an infinite threshold all or nothing, and
// neither can be written to the summary; anything that is not a number is
// left to the family run, as before.
std::optional<py::dict> check_scoring_threshold(const py::object& threshold) {
    if (threshold.is_none() || py::isinstance<py::str>(threshold)) return std::nullopt;
    py::object np = py::module_::import("numpy");
    try {
        py::object values = np.attr("asarray")(threshold, "dtype"_a = np.attr("float64"));
        if (vl::truthy(np.attr("isfinite")(values).attr("all")())) return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    return error(fill("Provided scoring threshold {} is not accepted. Set the scoring threshold to a finite number "
                      "and try again.",
                      threshold));
}

// The time budget of the pipeline search (the prediction family only): a
// positive, finite number of seconds, read as the search reads it.
std::optional<py::dict> check_time_budget(const py::object& budget) {
    double seconds = std::nan("");
    try {
        seconds = py::float_(budget).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (std::isfinite(seconds) && seconds > 0.0) return std::nullopt;
    return error(fill("Provided total execution time {} is not accepted. Set the total execution time to a positive "
                      "number of seconds and try again.",
                      budget));
}

bool is_auto(const py::object& lookback) {
    return lookback.is_none() || (py::isinstance<py::str>(lookback) && lookback.cast<std::string>() == "auto");
}

// A given lookback as a whole number, or nothing when it is not one.
std::optional<py::object> whole_number(const py::object& v) {
    if (py::isinstance<py::bool_>(v)) return std::nullopt;
    py::object np = py::module_::import("numpy");
    if (py::isinstance(v, np.attr("bool_"))) return std::nullopt;
    if (PyIndex_Check(v.ptr())) return py::int_(v);
    if (py::isinstance<py::float_>(v) || py::isinstance(v, np.attr("floating"))) {
        double d = v.cast<double>();
        if (std::isfinite(d) && d == std::floor(d)) return py::int_(py::float_(d));
    }
    return std::nullopt;
}

// ------------------------------------------------------------ the run

// The arguments of one run, read once from the call: the frame settings of
// the checks, the values the run decides with (split, mode, lookback,
// algorithm) and those it hands to the family run as they were given.
struct Run {
    Settings frame;
    py::object split_ratio, execution_mode, lookback_win, algorithm_type;
    py::object total_execution_time, execution_time_per_pipeline, execution_type, dag_type, observation_window,
        scoring_method, scoring_threshold, prediction_type, anomaly_estimator, n_jobs;
};

Run read_run(vl::Call& c) {
    return Run{Settings{c, c.global("pd"), c.global("np"), c["time_column"], c["feature_columns"],
                        c["target_columns"], c["time_format"]},
               c["train_test_split_ratio"], c["execution_mode"], c["lookback_win"], c["algorithm_type"],
               c["total_execution_time"], c["execution_time_per_pipeline"], c["execution_type"], c["dag_type"],
               c["observation_window"], c["scoring_method"], c["scoring_threshold"], c["prediction_type"],
               c["anomaly_estimator"], c["n_jobs"]};
}

// The training and test rows of a run.
struct Parts {
    py::object train, test;
};

// The split: under the stream execution mode the last rows (a share, or a
// count) are the test rows; under the batch mode both parts are all rows.
std::optional<py::dict> split_rows(const Run& r, const py::object& work, Parts& parts) {
    if (auto refusal = check_split_ratio(r.split_ratio, py::len(work))) return refusal;
    py::object mode = r.execution_mode.attr("value");
    if (mode.equal(py::str("Stream"))) {
        py::object split = r.frame.c.global("train_test_split")(work, "test_size"_a = r.split_ratio, "shuffle"_a = false);
        parts.train = split[py::int_(0)].attr("copy")();
        parts.test = split[py::int_(1)].attr("copy")();
    } else if (mode.equal(py::str("Batch"))) {
        parts.train = work.attr("copy")();
        parts.test = work.attr("copy")();
    } else {
        return error(fill("Provided execution mode {} is not accepted. Accepted values are 'Batch' or 'Stream'", mode));
    }
    return std::nullopt;
}

// The lookback window as a whole number of rows: the given one, or under
// "auto" (or None) the largest window that the six approaches of the
// lookback chooser recommend for the training rows.
std::optional<py::dict> choose_lookback(const Run& r, const py::object& train, py::object& lookback) {
    const char* refused =
        "Provided lookback window {} is not accepted. Set lookback window to any positive integer lower than size "
        "of input data and try again.";
    lookback = r.lookback_win;
    if (is_auto(lookback)) {
        py::list names = train.attr("columns").attr("tolist")();
        py::list fpos, tpos;
        for (py::handle f : r.frame.feature_columns) fpos.append(names.attr("index")(f));
        for (py::handle t : r.frame.target_columns) tpos.append(names.attr("index")(t));
        py::object values = train.attr("to_numpy")();
        py::object choose = r.frame.c.global("intelligent_lookback_window");
        double best = std::nan("");
        for (const char* approach : {"aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"}) {
            py::object found = choose(values, "feature_columns"_a = fpos, "target_columns"_a = tpos,
                                      "approach"_a = approach, "max_lookback"_a = 50);
            double v = py::float_(found).cast<double>();
            if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
        }
        // A whole number of rows: when no approach yields a window the
        // previous row alone is the history.
        lookback = std::isnan(best) ? py::int_(1) : py::int_(int64_t(std::llround(best)));
    } else if (auto whole = whole_number(lookback)) {
        lookback = *whole;
    } else {
        return error(fill(refused, lookback));
    }
    if (lookback < py::int_(0)) return error(fill(refused, lookback));
    if (lookback > py::int_(py::len(train)))
        return error("Lookback window value should be lower than size of data to be used for training. Set "
                     "lookback window to any positive integer lower than size of input data and try again.");
    return std::nullopt;
}

// The family of anomaly pipelines that an algorithm type runs.
enum class Family { DeepAD, PredAD, Window, Relationship, Reconstruction, Unknown };

Family family_of(const Run& r) {
    py::object kinds = r.frame.c.global("AnomalyAlgorithmType");
    const py::object& algorithm = r.algorithm_type;
    if (algorithm.equal(kinds.attr("DEEPAD"))) return Family::DeepAD;
    if (algorithm.equal(kinds.attr("PREDAD"))) return Family::PredAD;
    if (algorithm.equal(kinds.attr("WINDOWAD"))) return Family::Window;
    if (algorithm.equal(kinds.attr("RELATIONSHIPAD"))) return Family::Relationship;
    if (algorithm.equal(kinds.attr("ECHODETECTOR"))) return Family::Reconstruction;
    return Family::Unknown;
}

// The family run, called through its module global: the inner results.
py::dict run_family(const Run& r, Family family, const Parts& parts, const py::object& lookback) {
    const Settings& s = r.frame;
    py::dict kw;
    kw["train_data"] = parts.train;
    kw["test_data"] = parts.test;
    if (family == Family::DeepAD || family == Family::PredAD) {
        kw["feature_columns"] = s.feature_columns;
        kw["target_columns"] = s.target_columns;
        kw["time_column"] = s.time_column;
        kw["lookback_win"] = lookback;
        kw["total_execution_time"] = r.total_execution_time;
        kw["execution_time_per_pipeline"] = r.execution_time_per_pipeline;
        kw["execution_type"] = r.execution_type;
        kw["dag_type"] = r.dag_type;
        kw["num_estimators"] = family == Family::DeepAD ? 5 : 1;
        kw["observation_window"] = r.observation_window;
        kw["scoring_method"] = r.scoring_method;
        kw["scoring_threshold"] = r.scoring_threshold;
        kw["anomaly_prediction_type"] = r.prediction_type;
        kw["n_jobs"] = r.n_jobs;
        return s.c.global("run_timeseries_deepad")(**kw);
    }
    const char* run = family == Family::Window         ? "run_timeseries_windowad"
                      : family == Family::Relationship ? "run_timeseries_relationshipAD"
                                                       : "run_timeseries_echoDetector";
    kw["time_column"] = s.time_column;
    kw["feature_columns"] = s.feature_columns;
    kw["target_columns"] = s.target_columns;
    kw["lookback_win"] = lookback;
    kw["observation_window"] = r.observation_window;
    kw["scoring_method"] = r.scoring_method;
    kw["scoring_threshold"] = r.scoring_threshold;
    kw["prediction_type"] = r.prediction_type;
    kw["return_threshold"] = true;
    kw["anomaly_estimator"] = r.anomaly_estimator;
    return s.c.global(run)(**kw);
}

// The run summary, written in one place from the inner results: six keys
// ("na" and the error after a failed family run), one record per scored row.
// `shown` (a dictionary, or None) gives the reported text of a time stamp.
py::dict summary_of(vl::Call& c, const py::dict& results, double run_time, const py::object& shown) {
    const char* keys[] = {"run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                          "num_pipelines_finished", "result"};
    py::dict summary;
    if (results.contains("error")) {
        for (const char* k : keys) summary[k] = "na";
        summary["error"] = results["error"];
        return summary;
    }
    const bool iid = c["scoring_method"].equal(c.global("AnomalyScoringAlgorithmType").attr("IID"));
    const bool from_service = vl::truthy(c["from_service"]);
    py::object scores = results["anomaly_score"], thresholds = results["anomaly_threshold"];
    py::object labels = results["predictions"], stamps = results["timestamps"];
    py::list records;
    const py::ssize_t n = py::len(labels);
    for (py::ssize_t m = 0; m < n; ++m) {
        py::int_ at(m);
        py::list score = entry_list(scores[at]), label = entry_list(labels[at]), threshold = entry_list(thresholds[at]);
        py::dict value;
        value["anomaly_score"] = score;
        if (!iid) {
            value["anomaly_label"] = label;
            if (!from_service) value["anomaly_threshold"] = threshold;
        }
        py::dict record;
        py::str stamp(stamps[at]);
        record["timestamp"] = shown.is_none() ? stamp : py::str(shown.attr("get")(stamp, stamp));
        record["value"] = value;
        records.append(record);
    }
    summary["run_time"] = py::str(py::float_(run_time));
    summary["lookback_window"] = py::str(results["lookback_win"]);
    summary["model_summary"] = py::str(results["model_summary"]);
    summary["num_pipelines_explored"] = results["num_pipelines_explored"];
    summary["num_pipelines_finished"] = results["num_pipelines_finished"];
    summary["result"] = records;
    return summary;
}

}  // namespace

py::object sweep::outlier_sweep_wrapper(vl::Call& c) {
    py::dict results;
    py::object time = py::module_::import("time");
    const double start = time.attr("time")().cast<double>();
    Run r = read_run(c);
    py::object work;
    py::object refused = checked_input(c, r.frame, work);
    if (!refused.is_none()) return refused;

    // Stage 3, under the training guard: settings (they read no data, so
    // they come first), checks, repair, sampling, split, lookback and the
    // family run.
    py::object shown = py::none();
    py::object failed = guarded(
        [&]() -> py::object {
            const Family family = family_of(r);
            // Under IID scoring the summary shows the scores alone, which the
            // threshold does not touch.
            const bool iid = r.scoring_method.equal(c.global("AnomalyScoringAlgorithmType").attr("IID"));
            if (!iid)
                if (auto refusal = check_scoring_threshold(r.scoring_threshold)) return *refusal;
            // Only the prediction family's search spends the time budget.
            if (family == Family::DeepAD || family == Family::PredAD)
                if (auto refusal = check_time_budget(r.total_execution_time)) return *refusal;
            if (auto refusal = validate_and_repair(r.frame, work)) return *refusal;
            work = work.attr("sort_values")("by"_a = r.frame.time_column);
            if (auto refusal = check_sampling(r.frame, work)) return *refusal;
            shown = given_time_texts(r.frame, work);
            Parts parts;
            if (auto refusal = split_rows(r, work, parts)) return *refusal;
            py::object lookback;
            if (auto refusal = choose_lookback(r, parts.train, lookback)) return *refusal;
            if (family == Family::Unknown)
                return error(fill("Provided algorithm type {} is not accepted. Accepted values are the members of "
                                  "AnomalyAlgorithmType",
                                  r.algorithm_type));
            results = run_family(r, family, parts, lookback);
            return py::none();
        },
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            return error(fill("Error during training: {}.", exception_text(e)));
        });
    if (!failed.is_none()) return failed;
    const double end = time.attr("time")().cast<double>();
    return summary_of(c, results, end - start, shown);
}

// The checks and repair of the wrapper alone, on the same terms: an error
// dictionary, or the repaired frame (the caller's frame unchanged).
py::object sweep::validated_frame(vl::Call& c) {
    Settings s{c, c.global("pd"), c.global("np"), c["time_column"], c["feature_columns"], c["target_columns"],
               c["time_format"]};
    py::object work;
    py::object refused = checked_input(c, s, work);
    if (!refused.is_none()) return refused;
    return guarded(
        [&]() -> py::object {
            if (auto refusal = validate_and_repair(s, work)) return *refusal;
            return work;
        },
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            return error(fill("Error during training: {}.", exception_text(e)));
        });
}

namespace {

// ------------------------------------------------------------ the file entry

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Refuses an output path that cannot take the summary before anything runs;
// nothing at all when no output is asked for.
std::optional<py::dict> check_output_path(const py::object& out, const py::object& data_name) {
    if (!py::isinstance<py::str>(out))
        return error(fill("Output file path should be a text, given {}", py::type::of(out)));
    if (py::len(out) == 0) return std::nullopt;
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object full = path.attr("abspath")(out);
    if (path.attr("isdir")(full).cast<bool>())
        return error(fill("Output file path '{}' is a folder; give a file path", out));
    py::object folder = path.attr("dirname")(full);
    if (!path.attr("isdir")(folder).cast<bool>())
        return error(fill("Folder '{}' of the output file path does not exist", folder));
    if (py::isinstance<py::str>(data_name) && path.attr("exists")(full).cast<bool>() &&
        path.attr("exists")(data_name).cast<bool>() && path.attr("samefile")(full, data_name).cast<bool>())
        return error(fill("Output file path '{}' is the data file itself; give another output path", out));
    return std::nullopt;
}

// Writes `result` as one JSON object (strict JSON: no NaN) through a
// temporary file in the same folder, moved into place when complete, so the
// path never holds a partial or invalid file; a new file gets the umask's
// mode, a replaced one keeps its own. Returns what was written.
py::object write_json(const py::object& out, py::object result) {
    py::object json = py::module_::import("json");
    py::str text;
    try {
        text = json.attr("dumps")(result, "allow_nan"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_traceback(e);
        result = error(exception_text(e));
        text = json.attr("dumps")(result);
    }
    py::object full = py::module_::import("os").attr("path").attr("abspath")(out);
    try {
        vl::replace_file_text(full, text, "ascii");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return error(fill("Output file '{}' could not be written: {}", out, exception_text(e)));
    }
    return result;
}

}  // namespace

py::object sweep::outlier_sweep(vl::Call& c) {
    py::object name = c["dataName"];
    py::object pd = c.global("pd");
    py::object data;
    std::optional<py::dict> refused;
    try {
        if (py::isinstance(name, pd.attr("DataFrame"))) {
            data = name;
        } else {
            const std::string path = name.cast<std::string>();
            if (ends_with(path, ".csv")) {
                data = pd.attr("read_csv")(name);
            } else if (ends_with(path, ".json")) {
                data = pd.attr("read_json")(name);
            } else if (ends_with(path, ".csv.gz")) {
                py::object stream = py::module_::import("gzip").attr("GzipFile")(name, "rb");
                try {
                    data = pd.attr("read_csv")(stream);
                } catch (...) {
                    stream.attr("close")();
                    throw;
                }
                stream.attr("close")();
            } else {
                refused = error("provide a csv or a json file path");
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refused = error("provide valid data path");
    } catch (py::cast_error&) {
        refused = error("provide valid data path");
    }

    py::object out = c["outputdataName"];
    if (auto refusal = check_output_path(out, name)) return *refusal;
    // A refused data file is reported in the output file too, so that a
    // summary left there by an earlier run is not taken for this run's.
    if (refused) return py::len(out) > 0 ? write_json(out, *refused) : *refused;

    py::object result = guarded(
        [&]() -> py::object {
            py::dict kw;
            for (const char* k : {"execution_mode", "train_test_split_ratio", "feature_columns", "target_columns",
                                  "time_column", "time_format", "algorithm_type", "num_estimators", "dag_type",
                                  "total_execution_time", "execution_time_per_pipeline", "execution_type",
                                  "lookback_win", "observation_window", "scoring_method", "scoring_threshold",
                                  "prediction_type", "anomaly_estimator", "n_jobs"})
                kw[k] = c[k];
            return c.global("outlier_sweep_wrapper")(data, **kw);
        },
        [&](py::error_already_set& e) -> py::object {
            print_traceback(e);
            return error(exception_text(e));
        });
    if (py::len(out) > 0) result = write_json(out, result);
    return result;
}
