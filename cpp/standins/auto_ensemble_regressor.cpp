// A small auto-ensemble of scikit-learn regressors.
//
// fit holds out the last 30 % of the samples (time order kept) as a
// validation part, fits every candidate of the chosen granularity on the
// first part, ranks the candidates by validation mean absolute error and keeps
// the best n_leaders_for_ensemble. "voting" averages the leaders; "stacked"
// weights them by non-negative least squares on the validation predictions,
// normalised to sum to one. The leaders are then refitted on all samples.
//
// Time budget (minutes): total_execution_time covers the search and the refit.
// The first candidate always runs; a later one is started only when the time
// spent so far plus its expected cost stays within the budget. The expected
// cost is a rough a-priori estimate from the data's size, scaled by the
// largest ratio of observed to a-priori time among the candidates already
// timed (timings too short to measure more than overhead do not count). A
// leader is refitted on all samples only when its search time, scaled to all
// samples, still fits; otherwise its model fitted on the training part is kept
// (leaderboard_ marks which). A running fit is not interrupted, so one
// candidate that is much slower than expected can still overrun the budget.
// A candidate whose fit took longer than execution_time_per_pipeline is not
// eligible as a leader unless no other candidate is.
//
// Prediction intervals (split conformal): with n_va validation residuals of
// the ensemble and k = ceil((n_va + 1) * 0.95), the bounds add to the
// prediction the k-th smallest residual (upper) and the k-th largest (lower),
// each widened to include 0 so that lower <= prediction <= upper. For
// exchangeable residuals each bound is passed by a new value with probability
// at most 5 %, so the nominal coverage is at least 90 %. With fewer than 19
// validation residuals no such rank exists and the bounds are infinite.
// n_estimators_for_pred_interval and max_samples_for_pred_interval are
// checked but do not change these bounds.
#include "core/pyclass.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr double kValidationShare = 0.3;
// Timings shorter than this are mostly overhead and do not calibrate the cost model.
constexpr double kMinCalibrationSeconds = 0.05;

const char* kParams[] = {"dag_granularity",
                         "total_execution_time",
                         "execution_time_per_pipeline",
                         "execution_platform",
                         "n_leaders_for_ensemble",
                         "n_estimators_for_pred_interval",
                         "max_samples_for_pred_interval",
                         "ensemble_type",
                         "n_jobs"};

[[noreturn]] void bad(const std::string& msg) { vl::raise(PyExc_ValueError, "EnsembleRegressor: " + msg); }

using vl::repr_of;

using vl::is_int;
bool is_number(py::handle v) {
    return (py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v) || is_int(v)) && !py::isinstance<py::bool_>(v);
}

double positive_number(const py::object& self, const char* name) {
    py::object v = self.attr(name);
    if (!is_number(v)) bad(std::string(name) + " must be a number, got " + repr_of(v));
    double d = v.cast<double>();
    if (!(d > 0)) bad(std::string(name) + " must be above 0, got " + repr_of(v));
    return d;
}

long positive_int(const py::object& self, const char* name) {
    py::object v = self.attr(name);
    if (!is_int(v) || py::int_(v).cast<long>() < 1) bad(std::string(name) + " must be an integer of at least 1, got " + repr_of(v));
    return py::int_(v).cast<long>();
}

py::object make(const char* module, const char* name, py::dict kw) {
    return vl::import_from(module, name)(**kw);
}

struct Candidate {
    std::string name;
    py::object est;
    double prior;  // a-priori seconds to fit on the training part and predict the validation part
};

// Candidates in order of cost, so that a short budget still tries the cheap
// ones. The a-priori costs are rough single-worker timings, with some margin,
// of scikit-learn's algorithms on n_train x d training and n_va validation rows.
std::vector<Candidate> candidates(const std::string& granularity, long n_outputs, long n_train, long n_va, long d,
                                  const py::object& n_jobs) {
    const double n = double(n_train), m = double(n_va), f = double(d);
    const double tree_work = n * std::log2(n + 2) * f;  // one tree
    std::vector<Candidate> out;
    out.push_back({"ridge", make("sklearn.linear_model", "Ridge", py::dict("alpha"_a = 1.0)), 0.005 + 5e-10 * n * f * f});
    out.push_back({"linear", make("sklearn.linear_model", "LinearRegression", py::dict()), 0.005 + 1e-9 * n * f * f});
    if (granularity == "tiny") {
        out.push_back({"extra_trees",
                       make("sklearn.ensemble", "ExtraTreesRegressor",
                            py::dict("n_estimators"_a = 30, "min_samples_leaf"_a = 2, "random_state"_a = 0,
                                     "n_jobs"_a = n_jobs)),
                       0.05 + 30 * 1.2e-8 * tree_work});
        return out;
    }
    out.push_back({"k_neighbors",
                   make("sklearn.neighbors", "KNeighborsRegressor",
                        py::dict("n_neighbors"_a = std::max(1L, std::min(5L, n_train)), "n_jobs"_a = n_jobs)),
                   0.01 + m * n * (2e-9 + 2e-11 * f)});
    out.push_back({"extra_trees",
                   make("sklearn.ensemble", "ExtraTreesRegressor",
                        py::dict("n_estimators"_a = 100, "min_samples_leaf"_a = 2, "random_state"_a = 0,
                                 "n_jobs"_a = n_jobs)),
                   0.05 + 100 * 1.2e-8 * tree_work});
    out.push_back({"random_forest",
                   make("sklearn.ensemble", "RandomForestRegressor",
                        py::dict("n_estimators"_a = 100, "min_samples_leaf"_a = 2, "random_state"_a = 0,
                                 "n_jobs"_a = n_jobs)),
                   0.05 + 100 * 5e-8 * tree_work});
    if (n_outputs == 1)
        out.push_back({"gradient_boosting",
                       make("sklearn.ensemble", "HistGradientBoostingRegressor", py::dict("random_state"_a = 0)),
                       0.1 + 100 * 3e-8 * n * f});
    return out;
}

// Predictions of each estimator as (n_samples, n_outputs), stacked: (k, n, n_outputs).
py::object member_predictions(const py::object& np, const py::list& members, const py::object& X, long n_outputs) {
    py::list preds;
    for (py::handle est : members)
        preds.append(np.attr("asarray")(est.attr("predict")(X), "dtype"_a = "float64").attr("reshape")(-1, n_outputs));
    return np.attr("stack")(preds);
}

// Native thread pools (OpenMP, BLAS) are held to the n_jobs workers while the
// ensemble fits or predicts, so candidates without an n_jobs setting honour it too.
class ThreadLimit {
public:
    explicit ThreadLimit(const py::object& n_jobs) {
        py::object workers = vl::import_from("joblib", "effective_n_jobs")(n_jobs);
        limiter_ = vl::import_from("threadpoolctl", "threadpool_limits")("limits"_a = workers);
    }
    ~ThreadLimit() {
        try {
            limiter_.attr("restore_original_limits")();
        } catch (py::error_already_set&) {
        }
    }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    py::object limiter_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object clone = c.global("clone");

    const std::string granularity = py::str(self.attr("dag_granularity"));
    if (granularity != "default" && granularity != "tiny")
        bad("dag_granularity must be \"default\" or \"tiny\", got " + repr_of(self.attr("dag_granularity")));
    const std::string ensemble_type = py::str(self.attr("ensemble_type"));
    if (ensemble_type != "voting" && ensemble_type != "stacked")
        bad("ensemble_type must be \"voting\" or \"stacked\", got " + repr_of(self.attr("ensemble_type")));
    const double total_budget = positive_number(self, "total_execution_time") * 60.0;
    const double pipeline_budget = positive_number(self, "execution_time_per_pipeline") * 60.0;
    const long n_leaders = positive_int(self, "n_leaders_for_ensemble");
    positive_int(self, "n_estimators_for_pred_interval");
    py::object max_samples = self.attr("max_samples_for_pred_interval");
    if (!is_number(max_samples) || (py::isinstance<py::float_>(max_samples) &&
                                    !(max_samples.cast<double>() > 0 && max_samples.cast<double>() <= 1)) ||
        (is_int(max_samples) && py::int_(max_samples).cast<long>() < 1))
        bad("max_samples_for_pred_interval must be a float in (0, 1] or an integer of at least 1, got " +
            repr_of(max_samples));
    py::object n_jobs = self.attr("n_jobs");
    ThreadLimit limit(n_jobs);

    py::tuple checked = c.global("check_X_y")(c["X"], c["y"], "multi_output"_a = true, "y_numeric"_a = true,
                                              "dtype"_a = np.attr("float64"));
    py::object X = checked[0], y = checked[1];
    const long n = py::len(X);
    const long y_ndim = vl::attr_as<long>(y, "ndim");
    py::object Y = y.attr("reshape")(n, -1);
    const long n_outputs = static_cast<long>(vl::cols(Y));
    // Candidates see a single output as a 1-D target.
    if (n_outputs == 1) y = y.attr("ravel")();
    if (n < 3) bad("fitting needs at least 3 samples (a training and a validation part), got " + std::to_string(n));

    py::object splitter = c.global("TimeSeriesTrainTestSplit")(
        "n_test_size"_a = std::max(1L, static_cast<long>(n * kValidationShare)));
    py::tuple parts = py::module_::import("builtins").attr("next")(splitter.attr("split")(X));
    py::object tr = parts[0], va = parts[1];
    py::object X_tr = X[tr], X_va = X[va];
    py::object y_tr = y[tr], Y_va = Y[va];
    const long n_train = py::len(tr), n_va = py::len(va);

    // Search.
    auto t0 = std::chrono::steady_clock::now();
    py::list board;
    struct Scored {
        double mae;
        std::string name;
        py::object prototype, fitted;
        double seconds;  // fit and validation prediction
        py::object val_pred;
        bool in_time;
        py::dict row;
    };
    std::vector<Scored> scored;
    std::optional<py::error_already_set> first_error;
    // Largest observed over a-priori seconds so far; 0 until a timing counts.
    double cost_scale = 0.0;
    const long n_features = static_cast<long>(vl::cols(X));
    std::vector<Candidate> pool = candidates(granularity, n_outputs, n_train, n_va, n_features, n_jobs);
    for (size_t i = 0; i < pool.size(); ++i) {
        const Candidate& cand = pool[i];
        py::dict row("name"_a = cand.name);
        const double expected = cand.prior * (cost_scale > 0 ? cost_scale : 1.0);
        if (i > 0 && seconds_since(t0) + expected > total_budget) {
            row["status"] = "skipped: would pass total_execution_time";
            board.append(row);
            continue;
        }
        auto t_fit = std::chrono::steady_clock::now();
        try {
            py::object est = clone(cand.est);
            est.attr("fit")(X_tr, y_tr);
            const double fit_seconds = seconds_since(t_fit);
            py::object pred = np.attr("asarray")(est.attr("predict")(X_va), "dtype"_a = "float64").attr("reshape")(-1, n_outputs);
            const double seconds = seconds_since(t_fit);
            if (seconds >= kMinCalibrationSeconds) cost_scale = std::max(cost_scale, seconds / cand.prior);
            const double mae = np.attr("mean")(np.attr("abs")(pred - Y_va)).cast<double>();
            const bool in_time = fit_seconds <= pipeline_budget;
            row["validation_mae"] = mae;
            row["fit_seconds"] = fit_seconds;
            row["status"] = in_time ? "ok" : "over execution_time_per_pipeline";
            if (std::isfinite(mae)) scored.push_back({mae, cand.name, cand.est, est, seconds, pred, in_time, row});
        } catch (py::error_already_set& e) {
            // Only ordinary failures of one candidate are tolerated.
            if (!e.matches(PyExc_Exception)) throw;
            if (!first_error) first_error = e;
            row["status"] = "failed: " + py::str(e.value()).cast<std::string>();
        }
        board.append(row);
    }
    if (scored.empty()) {
        // Every candidate failed: the first failure tells why.
        if (first_error) throw *first_error;
        bad("no candidate regressor gave a finite validation error");
    }
    bool any_in_time = false;
    for (auto& s : scored) any_in_time |= s.in_time;
    std::vector<Scored> eligible;
    for (auto& s : scored)
        if (s.in_time || !any_in_time) eligible.push_back(s);
    std::stable_sort(eligible.begin(), eligible.end(), [](const Scored& a, const Scored& b) { return a.mae < b.mae; });
    if (static_cast<long>(eligible.size()) > n_leaders) eligible.resize(n_leaders);

    // The leaders' out-of-sample predictions, (k, n_va, n_outputs).
    py::list val_preds;
    for (auto& s : eligible) val_preds.append(s.val_pred);
    py::object P = np.attr("stack")(val_preds);
    const long k = static_cast<long>(eligible.size());
    py::object weights;
    if (ensemble_type == "voting" || k == 1) {
        weights = np.attr("full")(py::make_tuple(n_outputs, k), 1.0 / double(k));
    } else {
        py::object nnls = vl::import_from("scipy.optimize", "nnls");
        py::list rows;
        for (long j = 0; j < n_outputs; ++j) {
            py::object A = P[py::make_tuple(py::ellipsis(), py::int_(j))].attr("T");
            py::object w = py::tuple(nnls(A, Y_va[py::make_tuple(py::ellipsis(), py::int_(j))]))[0];
            const double total = w.attr("sum")().cast<double>();
            rows.append(total > 0 ? w / py::float_(total) : np.attr("full")(k, 1.0 / double(k)));
        }
        weights = np.attr("stack")(rows);
    }
    py::object ens_va = np.attr("einsum")("knj,jk->nj", P, weights);
    py::object residuals = Y_va - ens_va;

    // Split-conformal offsets: the k-th smallest and k-th largest residual,
    // k = ceil((n_va + 1) * 0.95), widened to include 0.
    const long rank = ((n_va + 1) * 95 + 99) / 100;
    py::object lo, hi;
    if (rank > n_va) {
        const double inf = std::numeric_limits<double>::infinity();
        lo = np.attr("full")(n_outputs, -inf);
        hi = np.attr("full")(n_outputs, inf);
    } else {
        py::object sorted = np.attr("sort")(residuals, "axis"_a = 0);
        lo = np.attr("minimum")(sorted[py::int_(n_va - rank)], 0.0);
        hi = np.attr("maximum")(sorted[py::int_(rank - 1)], 0.0);
    }

    // Leaders refitted on every sample while the budget allows it.
    py::list members;
    for (auto& s : eligible) {
        const bool refit = seconds_since(t0) + s.seconds * double(n) / double(n_train) <= total_budget;
        s.row["refitted"] = refit;
        members.append(py::make_tuple(s.name, refit ? clone(s.prototype).attr("fit")(X, y) : s.fitted));
    }

    self.attr("leaderboard_") = board;
    self.attr("estimators_") = members;
    self.attr("weights_") = weights;
    self.attr("residual_bounds_") = np.attr("stack")(py::make_tuple(lo, hi));
    self.attr("n_outputs_") = py::int_(n_outputs);
    self.attr("n_features_in_") = py::int_(vl::cols(X));
    self.attr("y_ndim_") = py::int_(y_ndim);
    self.attr("search_seconds_") = seconds_since(t0);
    return self;
}

// Ensemble prediction as (n_samples, n_outputs).
py::object ensemble_predict(vl::Call& c, py::object& X) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    c.global("check_is_fitted")(self, "estimators_");
    X = c.global("check_array")(X, "dtype"_a = np.attr("float64"));
    ThreadLimit limit(self.attr("n_jobs"));
    const long n_outputs = self.attr("n_outputs_").cast<long>();
    py::list members;
    for (py::handle item : self.attr("estimators_")) members.append(py::tuple(py::reinterpret_borrow<py::object>(item))[1]);
    py::object P = member_predictions(np, members, X, n_outputs);
    return np.attr("einsum")("knj,jk->nj", P, self.attr("weights_"));
}

py::object predict(vl::Call& c) {
    py::object X = c["X"];
    py::object pred = ensemble_predict(c, X);
    return c.self().attr("y_ndim_").cast<long>() == 1 ? pred.attr("ravel")() : pred;
}

py::object predict_proba(vl::Call& c) {
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object pred = ensemble_predict(c, X);
    py::object bounds = c.self().attr("residual_bounds_");
    py::object lower = pred + bounds[py::int_(0)], upper = pred + bounds[py::int_(1)];
    if (c.self().attr("y_ndim_").cast<long>() == 1)
        return np.attr("stack")(py::make_tuple(lower.attr("ravel")(), upper.attr("ravel")()), "axis"_a = -1);
    // One (n_samples, 2) block per output, as scikit-learn's multi-output predict_proba.
    return np.attr("stack")(py::make_tuple(lower.attr("T"), upper.attr("T")), "axis"_a = -1);
}

py::object init(vl::Call& c) {
    for (const char* k : kParams) c.self().attr(k) = c[k];
    return py::none();
}

}  // namespace

VL_MODULE(auto_ensemble_regressor, m) {
    vl::imports(m, {
        "import numpy as np",
        "from sklearn.base import clone",
        "from sklearn.utils.validation import check_X_y, check_array, check_is_fitted",
        "from velmar_ts_libs.zorvik.joint_optimizers.cv.time_series_splits import TimeSeriesTrainTestSplit",
    });
    vl::Class(m, "EnsembleRegressor", vl::bases({"sklearn.base:RegressorMixin", "sklearn.base:BaseEstimator"}),
              "Auto-ensemble of scikit-learn regressors chosen on a time-ordered validation split, with "
              "split-conformal prediction intervals from its validation residuals (nominal coverage 90 % or "
              "more; infinite with fewer than 19 validation residuals).")
        .method("__init__",
                "dag_granularity='default', total_execution_time=2, execution_time_per_pipeline=1, "
                "execution_platform='spark_node_random_search', n_leaders_for_ensemble=5, "
                "n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, ensemble_type='voting', "
                "n_jobs=None",
                init)
        .method("fit", "X, y", fit)
        .method("predict", "X", predict)
        .method("predict_proba", "X", predict_proba,
                "Lower and upper bounds: (n_samples, 2) for a 1-D target, (n_outputs, n_samples, 2) otherwise.");
}
