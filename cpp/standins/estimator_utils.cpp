// Estimator helpers of the forecasting estimators: lookback span, estimator
// and deep-learning checks, worker count and the regressor factory.
#include "core/pyclass.hpp"
#include "standins/lookback_span.hpp"

#include <algorithm>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

py::object get_max_lookback(vl::Call& c) { return py::int_(standins::lookback_span(c["lookback_win"])); }

bool has_callable(const py::object& obj, const char* name) {
    py::object attr = vl::attr_or(obj, name, py::none());
    return !attr.is_none() && PyCallable_Check(attr.ptr());
}

// An estimator is anything that can be fitted and can predict.
py::object check_object_is_estimator(vl::Call& c) {
    py::object obj = c["obj"];
    return py::bool_(!py::isinstance<py::type>(obj) && has_callable(obj, "fit") && has_callable(obj, "predict"));
}

// Deep-learning models are the scikeras Keras wrappers. Their module is only
// looked up when already imported: a wrapper instance cannot exist otherwise,
// and this keeps TensorFlow out of processes that never use it.
py::object check_model_type_is_dl(vl::Call& c) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("scikeras.wrappers")) return py::bool_(false);
    py::object wrappers = modules["scikeras.wrappers"];
    py::object estimator = c["estimator"];
    for (const char* name : {"KerasRegressor", "KerasClassifier"}) {
        py::object cls = vl::attr_or(wrappers, name, py::none());
        if (!cls.is_none() && py::isinstance(estimator, cls)) return py::bool_(true);
    }
    return py::bool_(false);
}

// joblib's reading of n_jobs against the CPU count: -1 all CPUs, -2 all but
// one, ...; None means 1; a positive count is capped at the CPU count. The
// ensemble spends its workers inside each candidate fit, whatever the number
// of outputs, so no_outputs only has to be a positive count.
py::object get_optimized_n_jobs(vl::Call& c) {
    py::object n_jobs = c["n_jobs"], no_outputs = c["no_outputs"];
    auto is_int = [](py::handle v) { return PyIndex_Check(v.ptr()) && !py::isinstance<py::bool_>(v); };
    if (!is_int(no_outputs) || py::int_(no_outputs).cast<long>() < 1)
        vl::raise(PyExc_ValueError, "no_outputs must be an integer of at least 1, got " + py::repr(no_outputs).cast<std::string>());
    if (n_jobs.is_none()) return py::int_(1);
    if (!is_int(n_jobs)) vl::raise(PyExc_ValueError, "n_jobs must be an integer or None, got " + py::repr(n_jobs).cast<std::string>());
    const long requested = py::int_(n_jobs).cast<long>();
    if (requested == 0) vl::raise(PyExc_ValueError, "n_jobs must not be 0");
    const long cpus = std::max(1L, c.global("cpu_count")().cast<long>());
    const long workers = requested < 0 ? cpus + 1 + requested : std::min(requested, cpus);
    return py::int_(std::max(1L, workers));
}

py::object prepare_regressor(vl::Call& c) {
    py::object r_type = c["r_type"];
    if (!py::isinstance<py::str>(r_type) || r_type.cast<std::string>() != "AutoEnsemble")
        vl::raise(PyExc_ValueError, "prepare_regressor: r_type must be \"AutoEnsemble\", got " + py::repr(r_type).cast<std::string>());
    py::object regressor = c.global("EnsembleRegressor")(
        "dag_granularity"_a = c["dag_granularity"], "total_execution_time"_a = c["total_execution_time"],
        "execution_time_per_pipeline"_a = c["execution_time_per_pipeline"],
        "execution_platform"_a = c["execution_platform"], "n_leaders_for_ensemble"_a = c["n_leaders_for_ensemble"],
        "n_estimators_for_pred_interval"_a = c["n_estimators_for_pred_interval"],
        "max_samples_for_pred_interval"_a = c["max_samples_for_pred_interval"],
        "ensemble_type"_a = c["ensemble_type"], "n_jobs"_a = c["n_jobs"]);
    return py::make_tuple("EnsembleRegressor", regressor);
}

}  // namespace

VL_MODULE(time_series, m) {
    // joblib's count honours CPU affinity and container quotas, as its workers do.
    vl::imports(m, {
        "from joblib import cpu_count",
        "from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor",
    });
    vl::function(m, "get_max_lookback", "lookback_win", get_max_lookback,
                 "Rows one window spans: the integer itself, or the largest entry of a per-feature list (nested "
                 "lag lists included; negative look-ahead entries need no rows).");
    vl::function(m, "check_object_is_estimator", "obj", check_object_is_estimator,
                 "True when obj is an instance with callable fit and predict.");
    vl::function(m, "check_model_type_is_dl", "estimator", check_model_type_is_dl,
                 "True when estimator is a scikeras KerasRegressor or KerasClassifier.");
    vl::function(m, "get_optimized_n_jobs", "n_jobs=-1, no_outputs=1", get_optimized_n_jobs,
                 "Worker count for n_jobs, read as joblib does, between 1 and the CPU count.");
    vl::function(m, "prepare_regressor",
                 "dag_granularity='default', total_execution_time=2, execution_time_per_pipeline=1, "
                 "r_type='AutoEnsemble', execution_platform='spark_node_random_search', n_leaders_for_ensemble=5, "
                 "n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, ensemble_type='voting', "
                 "n_jobs=-1",
                 prepare_regressor, "A (name, EnsembleRegressor) step for r_type \"AutoEnsemble\".");
}
