// Anomaly pipelines driven by the anomaly runner, in the package module
// velmar_ts_libs.deps.zorvik.time_series.pipeline (compiled as the package's
// __init__, so its submodules such as _forecaster stay importable).
//
// Every pipeline follows the anomaly pipeline interface: fit(X) on a 2-D
// numeric array; anomaly_score(X, return_threshold=False,
// prediction_type="recent") and predict(X, prediction_type="recent") for the
// new rows X (None: the training rows); set_anomaly_scoring_params. Each
// computes one signed error per row:
//  - PredAD: actual minus one-step-ahead forecast of a forecasting pipeline
//    built from `steps`, averaged over the target columns;
//  - DeepAD: the mean of the errors of its PredAD members;
//  - WindowAD: the anomaly score (oriented so that larger is more anomalous)
//    of an outlier estimator over lag windows of the feature columns;
//  - RelationshipAD: the same over single rows (no window).
// Rows without a full window of history get NaN. The errors become scores
// and thresholds by the scoring method: "iid" takes the error as the score
// and `scoring_threshold` as the threshold; the statistical methods hand the
// error series to the scorers of velmar_ts_libs.deps.zorvik.time_series.utils.anomaly.
// A row is labelled -1 (anomaly) when its score lies above its threshold,
// else 1.
#include "core/pyclass.hpp"
#include "kernels/window_cut.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr auto& np = vl::numpy;

using vl::class_name;
using vl::value_error;

// Turns X into a 2-D float64 C-ordered array: a 1-D input becomes one column, any other number of
// dimensions is rejected, and a failed float conversion is reported as a ValueError that names the
// pipeline class.
Array table(const py::object& self, const py::object& X) {
    py::object a = np().attr("asarray")(X);
    // A 1-D input of shape (5,) becomes shape (5, 1), so a single series counts as five rows of
    // one column.
    if (a.attr("ndim").cast<int>() == 1) a = a.attr("reshape")(-1, 1);
    if (a.attr("ndim").cast<int>() != 2) value_error(self, "expected a 2-D array of rows");
    Array out;
    try {
        out = Array::ensure(a.attr("astype")(np().attr("float64")));
    } catch (py::error_already_set& e) {
        // Only ValueError and TypeError from the float conversion are reworded; any other Python
        // error passes through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(self, std::string("X must hold numbers: ") + e.what());
    }
    // ensure gives an empty handle with the Python error still set when it cannot convert, so that
    // error is raised here.
    if (!out) throw py::error_already_set();
    return out;
}

// A pipeline counts as fitted once training_error_ exists; otherwise scikit-learn's NotFittedError
// is raised with the class name.
void check_fitted(const py::object& self) {
    if (!vl::has_attr(self, "training_error_")) {
        py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
        PyErr_SetObject(err.ptr(), py::str(class_name(self) + " is not fitted yet: call fit first").ptr());
        throw py::error_already_set();
    }
}

// Reads lookback_win as a row count: None gives 0, and any number that is finite, non-negative and
// whole is accepted, so 3.0 gives 3 while 2.5, -1 or inf raise ValueError.
int64_t lookback_rows(const py::object& self) {
    py::object lb = self.attr("lookback_win");
    if (lb.is_none()) return 0;
    // Booleans are rejected before the float conversion, which would otherwise turn True into a
    // lookback of 1.
    if (py::isinstance<py::bool_>(lb)) value_error(self, "lookback_win must be a whole number of rows");
    double d = py::float_(lb).cast<double>();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d))
        value_error(self, "lookback_win must be a whole number of rows, got " + py::repr(lb).cast<std::string>());
    return int64_t(d);
}

// ------------------------------------------------------------ error sources

py::object errors_of(const py::object& self, const Array& X);

// PredAD: one-step-ahead sliding forecasts of the fitted forecasting pipeline.
py::object pred_errors(const py::object& self, const Array& X) {
    // Every row starts as NaN, and only rows with a full lookback window and a forecast are
    // overwritten; with rows <= L no row qualifies and the all-NaN column is returned.
    const int64_t rows = X.shape(0), L = lookback_rows(self);
    Array out(std::vector<py::ssize_t>{rows, 1});
    double* o = out.mutable_data();
    for (int64_t i = 0; i < rows; ++i) o[i] = std::nan("");
    if (rows <= L) return std::move(out);
    py::object pipeline = self.attr("pipeline_");
    Array pred = Array::ensure(np().attr("asarray")(
        pipeline.attr("predict")(X, "prediction_type"_a = "sliding"), "dtype"_a = np().attr("float64")));
    if (!pred) throw py::error_already_set();
    py::list targets(self.attr("target_columns"));
    const int64_t nt = py::len(targets);
    // The sliding forecasts come flat, nt values per forecast row; for example, 14 values over 2
    // targets give 7 forecast rows. The max with 1 keeps the division defined when there are no
    // targets.
    const int64_t n_pred = pred.size() / std::max<int64_t>(nt, 1);
    // The predictions belong to the last n_pred rows, one value per target
    // each; rows without a full window of X before them get none.
    const int64_t first = rows - n_pred;
    const double* p = pred.data();
    const int64_t cols = X.shape(1);
    // Rows before L stay NaN even when forecasts reach back that far. With rows=10, first=3 and
    // L=3, row 5 reads its forecasts at p[(5-3)*nt + k].
    for (int64_t r = std::max<int64_t>(first, L); r < rows; ++r) {
        double sum = 0.0;
        int64_t k = 0;
        for (py::handle t : targets) {
            // Entries of target_columns are used as integer column positions in X, and forecast
            // value k is paired with target k in list order.
            const double actual = X.data()[r * cols + t.cast<int64_t>()];
            const double predicted = p[(r - first) * nt + k];
            sum += actual - predicted;
            ++k;
        }
        o[r] = sum / double(nt);
    }
    return std::move(out);
}

// Each member's error column comes from errors_of, which dispatches on that member's own class.
// The columns are stacked side by side and averaged per row with nanmean, so a member's NaN is
// skipped and only rows where every member is NaN stay NaN. An empty member list raises
// ValueError.
py::object deep_errors(const py::object& self, const Array& X) {
    py::list members(self.attr("steps"));
    if (py::len(members) == 0) value_error(self, "has no member pipelines");
    py::list columns;
    for (py::handle member : members) columns.append(errors_of(py::reinterpret_borrow<py::object>(member), X));
    py::object stacked = np().attr("hstack")(columns);
    py::module_ warnings = py::module_::import("warnings");
    // nanmean warns on rows where all values are NaN; those warnings are silenced only between
    // __enter__ and __exit__, which restores the previous warning filters.
    py::object ctx = warnings.attr("catch_warnings")();
    ctx.attr("__enter__")();
    warnings.attr("simplefilter")("ignore", py::module_::import("builtins").attr("RuntimeWarning"));
    py::object mean = np().attr("nanmean")(stacked, "axis"_a = 1).attr("reshape")(-1, 1);
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    return mean;
}

// Window rows t-L..t of the selected columns flattened, for t >= L.
py::object windows(const py::object& self, const Array& X, int64_t L) {
    // Each window spans W = L+1 rows, and there are rows-L of them, one per row t >= L; with 5
    // rows, L=2 and 2 columns the result is 3 windows of 6 values each.
    const int64_t rows = X.shape(0), cols = X.shape(1);
    std::vector<int64_t> sel;
    py::object fc = self.attr("feature_columns");
    if (fc.is_none()) {
        for (int64_t j = 0; j < cols; ++j) sel.push_back(j);
    } else {
        for (py::handle j : fc) {
            int64_t c = j.cast<int64_t>();
            // Feature column positions must lie in 0..cols-1; negative positions are rejected
            // rather than counted from the end.
            if (c < 0 || c >= cols) value_error(self, "feature column " + std::to_string(c) + " is not in the data");
            sel.push_back(c);
        }
    }
    const int64_t W = L + 1, n = rows - L;
    Array out(std::vector<py::ssize_t>{std::max<int64_t>(n, 0), W * int64_t(sel.size())});
    // The GIL is released while the kernel copies between the raw buffers, which involves no
    // Python objects.
    if (n > 0) {
        py::gil_scoped_release release;
        vk::cut_windows(X.data(), rows, cols, sel.data(), int64_t(sel.size()), W, n, out.mutable_data(),
                        W * int64_t(sel.size()));
    }
    return std::move(out);
}

// The first step is taken as the windowing transformer and the last as the fitted estimator. The n
// windows end at the last n rows, so window i's score goes to row rows-n+i and earlier rows stay
// NaN.
py::object window_errors(const py::object& self, const Array& X) {
    const int64_t rows = X.shape(0);
    py::object steps = self.attr("steps");
    py::object window_step = steps[py::int_(0)][py::int_(1)];
    py::object model = steps[py::int_(-1)][py::int_(1)];
    py::object Xw = window_step.attr("transform")(X);
    const int64_t n = py::len(Xw);
    Array out(std::vector<py::ssize_t>{rows, 1});
    double* o = out.mutable_data();
    for (int64_t i = 0; i < rows; ++i) o[i] = std::nan("");
    if (n == 0) return std::move(out);
    // score_method_ and score_sign_ are the values stored by fit; with the default score_sign -1,
    // a low score_samples value (more outlying) becomes a high error.
    const double sign = self.attr("score_sign_").cast<double>();
    Array s = Array::ensure(np().attr("asarray")(model.attr(self.attr("score_method_").cast<std::string>().c_str())(Xw),
                                                 "dtype"_a = np().attr("float64"))
                                .attr("reshape")(-1));
    if (!s) throw py::error_already_set();
    // The copy stops at the shorter of the window count and the score count.
    for (int64_t i = 0; i < n && i < s.size(); ++i) o[rows - n + i] = sign * s.data()[i];
    return std::move(out);
}

py::object errors_of(const py::object& self, const Array& X) {
    // The kind is read from the class, not the instance: 0 gives forecast errors, 1 member
    // averages, and any other value window scores, which RelationshipAD inherits from WindowAD.
    const int kind = py::type::of(self).attr("_error_kind").cast<int>();
    if (kind == 0) return pred_errors(self, X);
    if (kind == 1) return deep_errors(self, X);
    return window_errors(self, X);
}

// ------------------------------------------------------------ the interface

py::object store_history(const py::object& self, const Array& X) {
    // Keeps the last min(L, rows) training rows for later scoring; for example, 100 rows with L=5
    // keep rows 95..99, and L=0 keeps an empty block with the same column count.
    const int64_t L = lookback_rows(self), rows = X.shape(0);
    const int64_t keep = std::min(L, rows);
    return np().attr("array")(py::object(X)[vl::slice(py::int_(rows - keep))]);
}

// The history is stored first and training_error_ second, which makes check_fitted pass. Callers
// must set pipeline_ or the score attributes beforehand, because errors_of reads them.
py::object fit_common(const py::object& self, const Array& X) {
    self.attr("lookback_data_X_") = store_history(self, X);
    self.attr("training_error_") = errors_of(self, X);
    self.attr("n_features_in_") = py::int_(X.shape(1));
    return self;
}

// Looks up the named scorer in the anomaly utilities module on each call.
py::object scorer(const char* name) {
    return vl::import_from("velmar_ts_libs.deps.zorvik.time_series.utils.anomaly", name);
}

// "batch" and "training" score X on its own. Other types put the stored history in front of X when
// store_lookback_history is truthy, so the first new rows get full windows, and then drop the
// errors of those history rows.
py::object anomaly_score(vl::Call& c) {
    const py::object& self = c.self();
    check_fitted(self);
    const std::string ptype = py::str(c["prediction_type"]);
    const bool whole = ptype == "batch" || ptype == "training";
    py::object training = self.attr("training_error_");
    py::object err;
    // new_rows stays -1 when X is None, which tells the "sliding" slice below to keep everything.
    int64_t new_rows = -1;
    if (c.is_none("X")) {
        err = np().attr("array")(training);
    } else {
        Array X = table(self, c["X"]);
        new_rows = X.shape(0);
        if (X.shape(1) != self.attr("n_features_in_").cast<int64_t>())
            value_error(self, "X has " + std::to_string(X.shape(1)) + " columns, but the pipeline was fitted on " +
                                  py::str(self.attr("n_features_in_")).cast<std::string>());
        Array rows = X;
        int64_t added = 0;
        if (!whole && vl::truthy(self.attr("store_lookback_history"))) {
            rows = Array::ensure(np().attr("vstack")(py::make_tuple(self.attr("lookback_data_X_"), X)));
            added = rows.shape(0) - new_rows;
        }
        // With 5 history rows and 20 new rows, errors are computed over 25 rows and the slice from
        // 5 keeps the 20 new ones.
        err = errors_of(self, rows)[vl::slice(py::int_(added))];
    }
    const std::string method = py::str(self.attr("scoring_method"));
    py::object threshold = self.attr("scoring_threshold");
    py::object scores, thresholds;
    if (method == "iid") {
        scores = err;
        thresholds = np().attr("full_like")(err, threshold, "dtype"_a = np().attr("float64"));
    } else if (method == "Contextual-Anomaly") {
        py::object intervals = scorer("contextual_score")(err, "scoring_threshold"_a = threshold,
                                                          "observation_window"_a = self.attr("observation_window"));
        const int64_t n = py::len(err);
        Array out(n);
        for (int64_t i = 0; i < n; ++i) out.mutable_data()[i] = 0.0;
        for (py::handle row : intervals) {
            int64_t a = py::int_(row[py::int_(0)]).cast<int64_t>(), b = py::int_(row[py::int_(1)]).cast<int64_t>();
            double v = py::float_(row[py::int_(2)]).cast<double>();
            for (int64_t p = std::max<int64_t>(a, 0); p <= b && p < n; ++p) out.mutable_data()[p] = v;
        }
        scores = out;
        thresholds = np().attr("zeros")(n);
    } else {
        const char* name = method == "Chi-Square"                ? "chi_square_score"
                           : method == "Q-Score"                 ? "q_score"
                           : method == "Sliding-Window"          ? "window_score"
                           : method == "Adaptive-Sliding-Window" ? "adaptive_window_score"
                                                                 : nullptr;
        // A method outside the listed names raises a plain Exception.
        if (!name) vl::raise(PyExc_Exception, "Wrong option for scoring method");
        py::object series = err;
        // Except for "batch" and "training", new errors go below the training errors, so the
        // statistical scorer sees the whole error history; with X None the training errors are
        // already the series.
        if (!whole) series = c.is_none("X") ? err : np().attr("vstack")(py::make_tuple(training, err));
        py::object pair = scorer(name)(series, self.attr("observation_window"), threshold);
        scores = pair[py::int_(0)];
        thresholds = pair[py::int_(1)];
    }
    // "recent" keeps only the last score. "sliding" with new X keeps the last new_rows, so 100
    // training errors and 20 new rows scored by Chi-Square give 120 scores cut to the last 20.
    // Every other case keeps all.
    py::object start = py::int_(0);
    if (ptype == "recent") start = py::int_(-1);
    else if (ptype == "sliding" && new_rows >= 0) start = py::int_(-new_rows);
    if (py::len(scores) == 0) start = py::int_(0);
    py::object cut_scores = scores[vl::slice(start)], cut_thresholds = thresholds[vl::slice(start)];
    if (!vl::truthy(c["return_threshold"])) return cut_scores;
    return py::make_tuple(cut_scores, cut_thresholds);
}

// Calls anomaly_score through the Python attribute, so a subclass override is used. When shapes
// differ, the thresholds are reshaped to the scores' shape, which needs equal sizes.
py::object predict(vl::Call& c) {
    py::object pair = c.self().attr("anomaly_score")(c["X"], "return_threshold"_a = true,
                                                     "prediction_type"_a = c["prediction_type"]);
    py::object s = np().attr("asarray")(pair[py::int_(0)], "dtype"_a = np().attr("float64"));
    py::object t = np().attr("asarray")(pair[py::int_(1)], "dtype"_a = np().attr("float64"));
    if (s.attr("shape").not_equal(t.attr("shape"))) t = t.attr("reshape")(s.attr("shape"));
    // The comparison is strict: a score equal to its threshold gets 1, and NaN scores compare
    // false and also get 1.
    return np().attr("where")(np().attr("greater")(s, t), -1.0, 1.0);
}

// Only the two attributes change; training_error_ is kept, so the next anomaly_score call applies
// the new method to the stored errors.
py::object set_scoring(vl::Call& c) {
    c.self().attr("scoring_method") = c["scoring_method"];
    c.self().attr("scoring_threshold") = c["scoring_threshold"];
    return py::none();
}

// ------------------------------------------------------------ PredAD, DeepAD

py::object pred_init(vl::Call& c) {
    // Each constructor argument is stored unchanged under its own name, where scikit-learn's
    // get_params expects it; checks wait until fit.
    for (const char* k : {"steps", "lookback_win", "feature_columns", "target_columns", "time_column",
                          "store_lookback_history", "pred_win", "observation_window", "scoring_method",
                          "scoring_threshold"})
        c.self().attr(k) = c[k];
    return py::none();
}

// target_columns must be non-empty. Each step's estimator is cloned, so the objects the caller
// passed stay unfitted, and the forecaster keeps its own history.
py::object pred_fit(vl::Call& c) {
    const py::object& self = c.self();
    Array X = table(self, c["X"]);
    if (self.attr("target_columns").is_none() || py::len(self.attr("target_columns")) == 0)
        value_error(self, "needs target_columns");
    py::object clone = vl::import_from("sklearn.base", "clone");
    py::list steps;
    for (py::handle step : self.attr("steps"))
        steps.append(py::make_tuple(step[py::int_(0)], clone(step[py::int_(1)])));
    py::object Forecaster = vl::import_from("velmar_ts_libs.deps.zorvik.time_series.pipeline._forecaster", "Forecaster");
    py::object pipeline = Forecaster(steps, "feature_columns"_a = self.attr("feature_columns"),
                                     "target_columns"_a = self.attr("target_columns"),
                                     "lookback_win"_a = py::int_(std::max<int64_t>(lookback_rows(self), 1)),
                                     "pred_win"_a = self.attr("pred_win"), "store_lookback_history"_a = true);
    pipeline.attr("fit")(X);
    // pipeline_ must be set before fit_common, because pred_errors reads it.
    self.attr("pipeline_") = pipeline;
    return fit_common(self, X);
}

py::object deep_init(vl::Call& c) {
    for (const char* k : {"steps", "observation_window", "scoring_method", "scoring_threshold"})
        c.self().attr(k) = c[k];
    // DeepAD always puts stored history in front of new rows when scoring; it takes no
    // store_lookback_history argument.
    c.self().attr("store_lookback_history") = true;
    return py::none();
}

// Members are fitted in place on the same X before the shared fit step, so their error columns
// line up row for row.
py::object deep_fit(vl::Call& c) {
    const py::object& self = c.self();
    Array X = table(self, c["X"]);
    int64_t L = 0;
    for (py::handle member : self.attr("steps")) {
        member.attr("fit")(X);
        L = std::max(L, lookback_rows(py::reinterpret_borrow<py::object>(member)));
    }
    // This assignment goes through the lookback_win property setter; reads still come from
    // deep_lookback.
    self.attr("lookback_win") = py::int_(L);
    return fit_common(self, X);
}

// The lookback of DeepAD is that of its members.
py::object deep_lookback(vl::Call& c) {
    // Recomputed from the members on each read, so it follows any member refit; with no members it
    // is 0.
    int64_t L = 0;
    for (py::handle member : c.self().attr("steps"))
        L = std::max(L, lookback_rows(py::reinterpret_borrow<py::object>(member)));
    return py::int_(L);
}

// ------------------------------------------------------------ WindowAD, RelationshipAD

py::object lag_init(vl::Call& c) {
    c.self().attr("lookback_win") = c["lookback_win"];
    c.self().attr("feature_columns") = c["feature_columns"];
    return py::none();
}

// fit learns nothing, so the output depends only on the current lookback_win and feature_columns.
py::object lag_transform(vl::Call& c) {
    Array X = table(c.self(), c["X"]);
    return windows(c.self(), X, lookback_rows(c.self()));
}

py::object window_init(vl::Call& c) {
    for (const char* k : {"steps", "lookback_win", "feature_columns", "target_columns", "time_column",
                          "scoring_method", "observation_window", "scoring_threshold", "score_method",
                          "score_sign", "store_lookback_history"})
        c.self().attr(k) = c[k];
    return py::none();
}

// The pipeline's own lookback_win and feature_columns overwrite those of the window step.
// RelationshipAD, whose _windowed is false, forces a lookback of 0, so each row is scored alone.
py::object window_fit(vl::Call& c) {
    const py::object& self = c.self();
    Array X = table(self, c["X"]);
    py::object steps = self.attr("steps");
    if (py::len(steps) < 2) value_error(self, "needs a window step and a model step");
    py::object window_step = steps[py::int_(0)][py::int_(1)];
    const bool windowed = py::type::of(self).attr("_windowed").cast<bool>();
    // The pipeline's lookback and columns go to the window step.
    window_step.attr("lookback_win") = windowed ? py::int_(lookback_rows(self)) : py::int_(0);
    window_step.attr("feature_columns") = self.attr("feature_columns");
    py::object Xw = window_step.attr("transform")(X);
    // At least two windows are needed; for example, 10 rows with lookback_win=9 give one window
    // and raise.
    if (py::len(Xw) < 2) value_error(self, "has fewer than 2 full windows to learn from; shorten lookback_win");
    // The last step's estimator is fitted in place on the windows.
    steps[py::int_(-1)][py::int_(1)].attr("fit")(Xw);
    // The score method and sign are copied at fit time, so later changes to score_method or
    // score_sign take effect only after a refit.
    self.attr("score_method_") = self.attr("score_method");
    self.attr("score_sign_") = self.attr("score_sign");
    return fit_common(self, X);
}

py::object window_lookback_rows(vl::Call& c) { return c.self().attr("lookback_win"); }

// Adds the three shared interface methods to an anomaly class; each pipeline class supplies its
// own __init__ and fit.
void interface(vl::Class& cls) {
    cls.method("anomaly_score", "X, return_threshold=False, prediction_type='recent'", anomaly_score,
               "Scores of the new rows X (None: the training rows), with thresholds when return_threshold is true.")
        .method("predict", "X, prediction_type='recent'", predict,
                "Labels of the scored rows: -1 where the score is above its threshold, else 1.")
        .method("set_anomaly_scoring_params", "scoring_method, scoring_threshold", set_scoring,
                "Replaces the scoring method and threshold without refitting.");
}

}  // namespace

VL_MODULE(pipeline, m) {
    m.attr("__doc__") = "Anomaly pipelines over forecasting pipelines and outlier estimators.";
    // Every anomaly class below derives from scikit-learn's BaseEstimator.
    py::tuple base = vl::bases({"sklearn.base:BaseEstimator"});

    vl::Class pred(m, "PredAD", base,
                   "Prediction-based anomaly pipeline: a forecasting pipeline of `steps` forecasts each row from its "
                   "lookback window; the error is actual minus forecast, averaged over the target columns.");
    // _error_kind is the class attribute that errors_of dispatches on.
    pred.attr("_error_kind", py::int_(0))
        .method("__init__",
                "steps, lookback_win=None, feature_columns=None, target_columns=None, time_column=None, "
                "store_lookback_history=True, pred_win=1, observation_window=10, scoring_method='iid', "
                "scoring_threshold=10",
                pred_init)
        .method("fit", "X, y=None", pred_fit);
    interface(pred);

    vl::Class deep(m, "DeepAD", base,
                   "Ensemble of PredAD pipelines (`steps`): the error of a row is the mean of their errors.");
    deep.attr("_error_kind", py::int_(1))
        .method("__init__", "steps, observation_window=10, scoring_method='iid', scoring_threshold=10", deep_init)
        .method("fit", "X, y=None", deep_fit)
        .property("lookback_win", deep_lookback, "The largest lookback window of the members.",
                  [](vl::Call& c) -> py::object {
                      // The setter only records the value under _lookback_win in the instance
                      // dict; the getter ignores it and always reports the members' largest
                      // lookback.
                      c.self().attr("__dict__")["_lookback_win"] = c["value"];
                      return py::none();
                  });
    interface(deep);

    // LagWindow is the usual first step of WindowAD and RelationshipAD, because window_fit sets
    // lookback_win and feature_columns on that step and then calls its transform.
    vl::Class(m, "LagWindow", vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"}),
              "Rows t-lookback_win .. t of the feature columns (all when None) flattened, for every row t with a full "
              "window.")
        .method("__init__", "lookback_win=0, feature_columns=None", lag_init)
        .method("fit", "X, y=None", [](vl::Call& c) -> py::object { return c.self(); })
        .method("transform", "X", lag_transform);

    const char* window_params =
        "steps, lookback_win=None, feature_columns=None, target_columns=None, time_column=None, "
        "scoring_method='iid', observation_window=10, scoring_threshold=10, score_method='score_samples', "
        "score_sign=-1, store_lookback_history=True";
    vl::Class window(m, "WindowAD", base,
                     "Window anomaly pipeline: steps are a LagWindow and an outlier estimator; the error of a row is the "
                     "estimator's score_method of its window times score_sign (larger: more anomalous).");
    // _windowed tells window_fit whether the window step gets the pipeline's lookback or 0.
    window.attr("_error_kind", py::int_(2)).attr("_windowed", py::bool_(true))
        .method("__init__", window_params, window_init)
        .method("fit", "X, y=None", window_fit);
    interface(window);
    // RelationshipAD subclasses WindowAD and inherits its error kind, constructor, fit and
    // interface; it only replaces _windowed.
    vl::Class relation(m, "RelationshipAD", py::make_tuple(window.obj()),
                       "Relationship anomaly pipeline: as WindowAD over single rows, whatever lookback_win.");
    relation.attr("_windowed", py::bool_(false));
}
