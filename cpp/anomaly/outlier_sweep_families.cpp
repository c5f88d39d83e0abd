// The family runs of the anomaly runner: the prediction family (a search of
// forecasting pipelines wrapped in prediction-based anomaly pipelines) and
// the window, relationship and reconstruction families (a pipeline from an
// anomaly pipeline collection). Each returns the inner results dictionary
// that outlier_sweep_wrapper turns into the run summary.
#include "anomaly/outlier_sweep_core.hpp"

#include <string>

namespace families {
namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Wall-clock seconds from Python's time.time(); the runs take it at start and end to report
// run_time.
double now() { return py::module_::import("time").attr("time")().cast<double>(); }

// Maps each wanted column name to its position in `names` via list.index, so a name that is absent
// raises ValueError, and a name listed twice in `names` resolves to its first position.
py::list position_list(const py::list& names, const py::object& wanted) {
    py::list out;
    for (py::handle w : wanted) out.append(names.attr("index")(w));
    return out;
}

// The time column as strings. Both runs capture these before any change to the frames, so the
// reported timestamps keep the given text even after the deep run makes the column numeric.
py::list time_texts(const py::object& frame, const py::object& time_column) {
    return py::list(frame.attr("__getitem__")(time_column).attr("astype")(py::str().get_type()));
}

// The time texts of the last n scored rows: the training rows when no new
// data was scored, else the test rows, or both in turn for the contextual
// scorer of new rows under the recent and sliding prediction types.
py::list scored_timestamps(const py::list& train_texts, const py::list& test_texts, bool new_data,
                           const py::object& prediction_type, const py::object& scoring_method, py::ssize_t n) {
    py::list rows;
    const std::string type_name = py::str(prediction_type.attr("name"));
    const std::string method_name = py::str(scoring_method.attr("name"));
    if (!new_data) {
        rows = train_texts;
    } else if ((type_name == "SLIDING" || type_name == "RECENT") && method_name == "CONTEXTUAL_ANOMALY") {
        // Training rows come first, so when n exceeds the test rows the tail reaches back into
        // training. For example, with 50 training and 20 test rows and n 30, the result is the
        // last 10 training texts followed by all 20 test texts.
        rows = py::list(train_texts + test_texts);
    } else {
        rows = test_texts;
    }
    const py::ssize_t total = py::len(rows);
    // This takes the last n rows, or all of them when n is at least the row count. For example,
    // total 100 and n 90 gives from 10; n 120 gives from 0.
    const py::ssize_t from = n >= total ? 0 : total - n;
    return py::list(rows[vl::slice(py::int_(from))]);
}

// Joins str() of each step, each followed by a comma, inside brackets, then drops every space, tab
// and newline. A step ('m', X(a=1)) gives "[('m',X(a=1)),]", keeping the trailing comma.
py::object get_sklearn_str_repr(vl::Call& c) {
    std::string text = "[";
    for (py::handle step : c["sk_pipeline"].attr("steps")) text += py::str(step).cast<std::string>() + ",";
    text += "]";
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != '\n' && ch != '\t' && ch != ' ') out += ch;
    return py::str(out);
}

// ------------------------------------------------------------ prediction family

py::object run_timeseries_deepad(vl::Call& c) {
    py::dict results;
    const double start = now();
    py::object np = c.global("np");
    py::object train = c["train_data"], test = c["test_data"];
    py::object time_column = c["time_column"];
    // The texts are read here because the loop below overwrites the time column.
    py::list train_texts = time_texts(train, time_column), test_texts = time_texts(test, time_column);
    py::object builtins = py::module_::import("builtins");
    // This changes the caller's frames in place: the time column is cast to int, then to float, so
    // that `.values` below yields one numeric array that includes time.
    for (py::object frame : {train, test}) {
        py::object col = frame.attr("__getitem__")(time_column);
        frame.attr("__setitem__")(time_column,
                                  col.attr("astype")(builtins.attr("int")).attr("astype")(builtins.attr("float")));
    }
    py::list names = train.attr("columns").attr("tolist")();
    py::object time_pos = names.attr("index")(time_column);
    // Positions are counted in the full column list because the search and PredAD receive the
    // whole frame's values, time column included.
    py::list fpos = position_list(names, c["feature_columns"]), tpos = position_list(names, c["target_columns"]);
    (void)time_pos;
    py::object train_values = train.attr("values"), test_values = test.attr("values");

    // The search is read as a module global at call time and must yield two sequences of (model,
    // score) pairs: the best ones first, then every pipeline tried.
    py::object found = c.global("generate_tsp_models")(
        "X"_a = train_values, "feature_columns"_a = fpos, "target_columns"_a = tpos, "lookback_win"_a = c["lookback_win"],
        "pred_win"_a = 1, "dag_type"_a = c["dag_type"], "total_execution_time"_a = c["total_execution_time"],
        "execution_type"_a = c["execution_type"], "store_lookback_history"_a = true,
        "num_estimators"_a = c["num_estimators"], "n_jobs"_a = c["n_jobs"]);
    py::list parts(found);
    if (py::len(parts) != 2)
        vl::raise(PyExc_ValueError, "expected 2 values from the pipeline search, got " + std::to_string(py::len(parts)));
    py::list best_models, all_models, all_scores;
    for (py::handle pair : parts[0]) best_models.append(pair[py::int_(0)]);
    for (py::handle pair : parts[1]) {
        all_models.append(pair[py::int_(0)]);
        all_scores.append(pair[py::int_(1)]);
    }
    // A search pipeline counts as finished when its score is not NaN. For example, scores [0.3,
    // nan, 0.1] give 2 finished out of 3 explored.
    py::object finished = np.attr("where")(
        np.attr("logical_not")(np.attr("isnan")(np.attr("asarray")(all_scores, "dtype"_a = np.attr("float64")))));
    const py::ssize_t n_finished = py::len(finished[py::int_(0)]);

    py::object scoring_method = c["scoring_method"], prediction_type = c["anomaly_prediction_type"];
    // Each member gets the same lookback, column positions and scoring settings. Only the steps
    // differ, and they are taken from the found model.
    auto pred_ad = [&](const py::object& model) {
        return c.global("PredAD")("steps"_a = model.attr("steps"), "lookback_win"_a = c["lookback_win"],
                                  "feature_columns"_a = fpos, "target_columns"_a = tpos, "time_column"_a = py::none(),
                                  "store_lookback_history"_a = true, "pred_win"_a = 1,
                                  "observation_window"_a = c["observation_window"],
                                  "scoring_method"_a = scoring_method.attr("value"),
                                  "scoring_threshold"_a = c["scoring_threshold"]);
    };
    // With num_estimators 1, only the best model is wrapped. Otherwise the ensemble takes
    // min(len(best), num_estimators) models in search order; for example, 3 best models and
    // num_estimators 4 give 3 members.
    const bool single = c["num_estimators"].equal(py::int_(1));
    py::object pipeline;
    if (single) {
        pipeline = pred_ad(best_models[py::int_(0)]);
    } else {
        py::object k = py::module_::import("builtins").attr("min")(py::len(best_models), c["num_estimators"]);
        py::list members;
        for (py::ssize_t i = 0; i < k.cast<py::ssize_t>(); ++i) members.append(pred_ad(best_models[py::int_(i)]));
        pipeline = c.global("DeepAD")("steps"_a = members, "observation_window"_a = c["observation_window"],
                                      "scoring_method"_a = scoring_method.attr("value"),
                                      "scoring_threshold"_a = c["scoring_threshold"]);
    }
    pipeline.attr("fit")(train_values);
    // For the batch type, X is None and the pipeline scores the training rows it was fitted on;
    // any other type scores the test values.
    const bool batch = prediction_type.equal(c.global("AnomalyScoringPredictionType").attr("BATCH"));
    py::object X = batch ? py::object(py::none()) : test_values;
    py::object labels = pipeline.attr("predict")(X, "prediction_type"_a = prediction_type.attr("value"));
    // return_threshold is always true here, so two values are expected: the scores and the
    // thresholds.
    py::list scored(pipeline.attr("anomaly_score")("X"_a = X, "prediction_type"_a = prediction_type.attr("value"),
                                                   "return_threshold"_a = true));
    if (py::len(scored) != 2)
        vl::raise(PyExc_ValueError, "expected 2 values from anomaly_score, got " + std::to_string(py::len(scored)));
    py::object scores = scored[0], thresholds = scored[1];
    // The number of timestamps follows the number of scores returned, not the number of rows
    // passed in.
    results["timestamps"] =
        scored_timestamps(train_texts, test_texts, !batch, prediction_type, scoring_method, py::len(scores));
    // An ensemble is summarised by its first member only.
    py::object described = single ? pipeline : py::object(pipeline.attr("steps")[py::int_(0)]);
    results["model_summary"] = c.global("get_sklearn_str_repr")(described);
    results["run_time"] = now() - start;
    results["anomaly_score"] = scores;
    results["anomaly_threshold"] = thresholds;
    results["predictions"] = labels;
    results["lookback_win"] = c["lookback_win"];
    results["num_pipelines_explored"] = py::len(all_models);
    results["num_pipelines_finished"] = n_finished;
    return results;
}

// ------------------------------------------------------------ window, relationship, reconstruction

enum class Family { Window, Relationship, Reconstruction };

py::object family_run(vl::Call& c, Family family) {
    py::object scoring_method = c["scoring_method"], prediction_type = c["prediction_type"];
    // This refusal happens before any work is done and takes the runner's {"error": message} form
    // rather than raising.
    if (family == Family::Relationship &&
        !scoring_method.equal(c.global("AnomalyScoringAlgorithmType").attr("IID"))) {
        py::dict refused;
        refused["error"] = "RelationshipAD requires Anomaly Scoring Method to be IID";
        return refused;
    }
    py::dict results;
    const double start = now();
    py::object train = c["train_data"], test = c["test_data"];
    py::object time_column = c["time_column"];
    // As in the prediction run, the time texts are taken before the frames are used. This run
    // leaves the frames themselves unchanged.
    py::list train_texts = time_texts(train, time_column), test_texts = time_texts(test, time_column);

    py::object feature_columns = c["feature_columns"];
    py::list names = train.attr("columns").attr("tolist")();
    // The time column's position is counted in the full frame, while the target and feature
    // positions below are counted within the feature columns only.
    py::object time_pos = names.attr("index")(time_column);
    // The fit data is only the feature columns, so targets are located within them, and a target
    // that is not a feature column raises ValueError. For example, features ['x','y','z'] and
    // targets ['z'] give tpos [2] and fpos [0,1,2].
    py::list feature_names = train.attr("__getitem__")(feature_columns).attr("columns").attr("tolist")();
    py::list tpos = position_list(feature_names, c["target_columns"]);
    py::list fpos = position_list(feature_names, feature_columns);

    // The window collection gets no feature_columns. The relationship collection gets the names,
    // and the reconstruction collection gets the positions.
    py::dict kw;
    const char* collection = "get_windowad_anomaly_estimator";
    if (family == Family::Relationship) {
        kw["feature_columns"] = feature_columns;
        collection = "get_relationshipad_anomaly_estimator";
    } else if (family == Family::Reconstruction) {
        kw["feature_columns"] = fpos;
        collection = "get_echodetector_anomaly_estimator";
    }
    kw["anomaly_estimator"] = c["anomaly_estimator"].attr("value");
    kw["lookback_win"] = c["lookback_win"];
    kw["target_columns"] = tpos;
    kw["time_column"] = time_pos;
    kw["scoring_method"] = scoring_method.attr("value");
    kw["observation_window"] = c["observation_window"];
    kw["scoring_threshold"] = c["scoring_threshold"];
    if (family == Family::Reconstruction) kw["store_lookback_history"] = true;
    // The collection is looked up by name among the module globals, so a replaced global is the
    // one called.
    py::object pipeline = c.global(collection)(**kw);
    pipeline.attr("lookback_win") = c["lookback_win"];

    // Only the feature columns are fitted and scored; the time column is not part of the values.
    py::object train_values = train.attr("__getitem__")(feature_columns).attr("values");
    py::object test_values = test.attr("__getitem__")(feature_columns).attr("values");

    const bool batch = prediction_type.equal(c.global("AnomalyScoringPredictionType").attr("BATCH"));
    if (family == Family::Window) {
        // Stationarising applies only to the window family, when the flag is truthy and the type
        // is batch.
        if (vl::truthy(c["data_stationarizer"]) && batch) {
            py::object np = c.global("np");
            py::object stationarizer = c.global("DataStationarizer")("feature_columns"_a = fpos, "target_columns"_a = tpos);
            auto repair = [&](py::object values, py::object transformed) {
                if (vl::rows(transformed) == vl::rows(values)) return values;
                // When the transform returns a different number of rows, its first row is copied
                // to the front. For example, 99 rows from 100 inputs become 100, with rows 0 and 1
                // equal.
                return np.attr("insert")(transformed, 0, transformed[py::int_(0)], "axis"_a = 0);
            };
            train_values = repair(train_values, stationarizer.attr("fit_transform")(train_values, "y"_a = py::none()));
            test_values = repair(test_values, stationarizer.attr("transform")(test_values));
        }
    } else {
        // The relationship pipeline's names given at construction are replaced by positions on its
        // first step and on the pipeline. A reconstruction pipeline gets the same change only when
        // its last step is a TranslationOutlier.
        bool set = family == Family::Relationship;
        if (family == Family::Reconstruction) {
            py::object last = pipeline.attr("steps")[py::int_(-1)][py::int_(1)];
            set = py::isinstance(last, c.global("TranslationOutlier"));
        }
        if (set) {
            pipeline.attr("steps")[py::int_(0)][py::int_(1)].attr("feature_columns") = fpos;
            pipeline.attr("feature_columns") = fpos;
        }
    }

    // For the CNN estimator, a failed fit is re-raised as a plain Exception with a fixed message;
    // the original error can be reached as its __context__.
    if (family == Family::Reconstruction &&
        c["anomaly_estimator"].equal(c.global("EchoDetectorAlgorithmType").attr("CNN"))) {
        try {
            pipeline.attr("fit")(train_values);
        } catch (py::error_already_set& e) {
            // The fit failure stays attached as the context of the new error;
            // an interrupt or an exit request is no fit failure and goes on.
            if (!e.matches(PyExc_Exception)) throw;
            py::object cause = e.value();
            py::object err = py::reinterpret_borrow<py::object>(PyExc_Exception)(
                "Lookback window not compatible with input dim of CNN");
            // PyException_SetContext steals a reference, so one is added to keep `cause` valid
            // after this scope ends.
            PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
            PyErr_SetObject(PyExc_Exception, err.ptr());
            // The exception just set with PyErr_SetObject is fetched into a new error_already_set
            // and thrown.
            throw py::error_already_set();
        }
    } else {
        pipeline.attr("fit")(train_values);
    }

    py::object X = batch ? py::object(py::none()) : test_values;
    py::object labels = pipeline.attr("predict")(X, "prediction_type"_a = prediction_type.attr("value"));
    // Scoring settings are applied again after predict and before anomaly_score, so the scores use
    // this call's method and threshold.
    pipeline.attr("set_anomaly_scoring_params")("scoring_method"_a = scoring_method.attr("value"),
                                                "scoring_threshold"_a = c["scoring_threshold"]);
    // When return_threshold is truthy, anomaly_score is indexed as a (scores, threshold) pair.
    // Otherwise its result is taken as the scores themselves, and no threshold key is written.
    const bool with_threshold = vl::truthy(c["return_threshold"]);
    py::object scored = pipeline.attr("anomaly_score")(X, "return_threshold"_a = c["return_threshold"],
                                                       "prediction_type"_a = prediction_type.attr("value"));
    results["run_time"] = now() - start;
    py::object scores = with_threshold ? py::object(scored[py::int_(0)]) : scored;
    results["anomaly_score"] = scores;
    if (with_threshold) results["anomaly_threshold"] = scored[py::int_(1)];
    results["predictions"] = labels;
    results["lookback_win"] = c["lookback_win"];
    results["timestamps"] =
        scored_timestamps(train_texts, test_texts, !batch, prediction_type, scoring_method, py::len(scores));
    // After all scoring, the second step's estimator is replaced by its str() in the pipeline's
    // own step list. For example, ('ae', obj) becomes ('ae', str(obj)), so the summary shows that
    // text. This needs at least two steps.
    if (family == Family::Reconstruction) {
        py::object steps = pipeline.attr("steps");
        py::object second = steps[py::int_(1)];
        steps[py::int_(1)] = py::make_tuple(second[py::int_(0)], py::str(second[py::int_(1)]));
    }
    results["model_summary"] = c.global("get_sklearn_str_repr")(pipeline);
    // These families build exactly one pipeline and report it as both explored and finished.
    results["num_pipelines_explored"] = 1;
    results["num_pipelines_finished"] = 1;
    return results;
}

}  // namespace

// The registered argument strings carry the defaults that callers see. The runs call
// get_sklearn_str_repr through the module global rather than directly, so a replacement registered
// on the module takes effect.
void define(py::module_& m) {
    vl::function(m, "run_timeseries_deepad",
                 "train_data, test_data, feature_columns, target_columns, time_column, lookback_win=None, "
                 "num_estimators=4, total_execution_time=240, execution_time_per_pipeline=-1, "
                 "execution_type='single_node_random_search', dag_type=TSPDAGType.BENCHMARK_ML, observation_window=10, "
                 "scoring_method=AnomalyScoringAlgorithmType.CHISQUARE, scoring_threshold=10, "
                 "anomaly_prediction_type=AnomalyScoringPredictionType.RECENT, n_jobs=4",
                 run_timeseries_deepad,
                 "Prediction family: searches forecasting pipelines on the training rows and scores the test rows "
                 "(or the training rows, for the batch prediction type) with the best one (num_estimators 1) or an "
                 "ensemble of the best ones. Makes the frames' time column numeric.");
    vl::function(m, "run_timeseries_windowad",
                 "train_data, test_data, time_column, feature_columns, target_columns, lookback_win=None, "
                 "observation_window=10, scoring_method=AnomalyScoringAlgorithmType.CHISQUARE, scoring_threshold=10, "
                 "prediction_type=AnomalyScoringPredictionType.RECENT, return_threshold=True, "
                 "anomaly_estimator=WindowADAlgorithmType.ISOLATION_FOREST, data_stationarizer=True",
                 [](vl::Call& c) { return family_run(c, Family::Window); },
                 "Window family: an anomaly estimator over lookback windows of the feature columns.");
    vl::function(m, "run_timeseries_relationshipAD",
                 "train_data, test_data, feature_columns, target_columns, time_column=None, lookback_win=None, "
                 "observation_window=10, scoring_method=AnomalyScoringAlgorithmType.IID, scoring_threshold=10, "
                 "prediction_type=AnomalyScoringPredictionType.RECENT, return_threshold=True, "
                 "anomaly_estimator=RelationshipADAlgorithmType.GMM_L1",
                 [](vl::Call& c) { return family_run(c, Family::Relationship); },
                 "Relationship family: a model of the joint relationship of the feature columns; iid scoring only.");
    vl::function(m, "run_timeseries_echoDetector",
                 "train_data, test_data, feature_columns, target_columns, time_column=None, lookback_win=None, "
                 "observation_window=10, scoring_method=AnomalyScoringAlgorithmType.CHISQUARE, scoring_threshold=10, "
                 "prediction_type=AnomalyScoringPredictionType.RECENT, return_threshold=True, "
                 "anomaly_estimator=EchoDetectorAlgorithmType.DNN_AE",
                 [](vl::Call& c) { return family_run(c, Family::Reconstruction); },
                 "Reconstruction family: a reconstruction-error pipeline over the feature columns.");
    vl::function(m, "get_sklearn_str_repr", "sk_pipeline", get_sklearn_str_repr,
                 "The step list of a pipeline as one line of text without blanks, tabs or newlines.");
}

}  // namespace families
