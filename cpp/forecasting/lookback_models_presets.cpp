// The three presets of the lookback estimator (FlattenAutoEnsembler,
// DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler): each
// builds its step list from a window transformer and an auto-ensembling
// regressor and records the budget and job arguments it was built with.
#include "forecasting/lookback_models_impl.hpp"

#include <string>

namespace lookback {

// Copies the budget and platform settings onto the estimator, derives n_jobs, builds a window step
// and an auto-ensembling regressor step, and hands them with the column settings to the base
// constructor. The budget and job arguments are recorded as given, and the record is stored last.
template <int Kind>
py::object preset_init(Call& c) {
    py::object self = c.self();
    py::object features = c["feature_columns"], targets = c["target_columns"];
    py::object lookback = c["lookback_win"], pred_win = c["pred_win"];
    py::object look_ahead = c["look_ahead_fcolumns"];
    // None becomes a new list so that len() on the look-ahead columns below always works.
    if (look_ahead.is_none()) look_ahead = py::list();
    for (const char* k : {"dag_granularity", "execution_platform", "execution_time_per_pipeline", "total_execution_time",
                          "n_leaders_for_ensemble", "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                          "ensemble_type", "store_lookback_history"})
        self.attr(k) = c[k];
    // Flatten predicts every target column at every step, so 3 targets with pred_win 4 give 12
    // outputs; the other kinds pass pred_win alone.
    py::object n_outputs = Kind == FLATTEN ? py::object(py::int_(py::len(targets)) * pred_win) : pred_win;
    self.attr("n_jobs") =
        c.global("get_optimized_n_jobs")(py::arg("n_jobs") = c["n_jobs"], py::arg("no_outputs") = n_outputs);
    py::dict recorded;
    // The record holds the call arguments, not the attributes, because n_jobs is derived and the
    // budgets may be doubled below.
    for (const char* k : {"total_execution_time", "execution_time_per_pipeline", "n_jobs"}) recorded[k] = c[k];

    py::object flatten;
    if (Kind == FLATTEN) {
        // With more than 19 targets and pred_win of at least 100, both budgets are doubled: 20
        // targets, pred_win 100 and a per-pipeline budget of 60 give 120. prepare_regressor reads
        // these doubled attributes.
        if (py::len(targets) > 19 && py_cmp(pred_win, 100, Py_GE)) {
            self.attr("execution_time_per_pipeline") = py::object(self.attr("execution_time_per_pipeline")) * py::int_(2);
            self.attr("total_execution_time") = py::object(self.attr("total_execution_time")) * py::int_(2);
        }
        flatten = py::make_tuple("Flatten", c.global("Flatten")(
                                                py::arg("feature_col_index") = features, py::arg("target_col_index") = targets,
                                                py::arg("lookback_win") = lookback, py::arg("pred_win") = pred_win,
                                                py::arg("look_ahead_fcol_index") = look_ahead));
    } else {
        const char* step_name = Kind == DIFFERENCE ? "DifferenceFlatten" : "LocalizedFlatten";
        bool same_length = py::len(features) == py::len(targets);
        // The X class is taken when the lists differ in length or as sets, or when look-ahead
        // columns exist: features [0,1,2] with target [0] take it, while features and targets both
        // [0,1] with no look-ahead do not.
        bool use_x = (py::len(look_ahead) > 0 && same_length) || !same_length ||
                     !py_eq(builtin("set")(features), builtin("set")(targets));
        py::dict kw;
        kw["feature_col_index"] = features;
        kw["target_col_index"] = targets;
        kw["lookback_win"] = lookback;
        kw["pred_win"] = pred_win;
        std::string cls = step_name;
        if (use_x) {
            kw["look_ahead_fcol_index"] = look_ahead;
            cls += "X";
        }
        // The step keeps its name without the X, so set_params keys prefixed with that name reach
        // it whichever class was built.
        flatten = py::make_tuple(step_name, c.global(cls.c_str())(**kw));
    }
    py::object auto_reg = c.global("prepare_regressor")(
        py::arg("dag_granularity") = c["dag_granularity"],
        py::arg("total_execution_time") = self.attr("total_execution_time"),
        py::arg("execution_time_per_pipeline") = self.attr("execution_time_per_pipeline"),
        py::arg("r_type") = "AutoEnsemble", py::arg("execution_platform") = c["execution_platform"],
        py::arg("n_leaders_for_ensemble") = c["n_leaders_for_ensemble"],
        py::arg("n_estimators_for_pred_interval") = c["n_estimators_for_pred_interval"],
        py::arg("max_samples_for_pred_interval") = c["max_samples_for_pred_interval"],
        py::arg("ensemble_type") = c["ensemble_type"], py::arg("n_jobs") = self.attr("n_jobs"));

    py::dict kw;
    kw["steps"] = list_of(flatten, auto_reg);
    kw["feature_columns"] = features;
    kw["target_columns"] = targets;
    kw["look_ahead_fcolumns"] = look_ahead;
    kw["lookback_win"] = lookback;
    kw["pred_win"] = pred_win;
    for (const char* k : {"time_column", "init_time_optimization", "data_transformation_scheme",
                          "multistep_prediction_strategy", "multistep_prediction_win"})
        kw[k] = c[k];
    // Only the difference and localized kinds pass this; get_params_impl reports it for
    // FlattenAutoEnsembler from the attribute.
    if (Kind != FLATTEN) kw["multivariate_column_encoding"] = c["multivariate_column_encoding"];
    kw["store_lookback_history"] = c["store_lookback_history"];
    // Extra keywords join the arguments, and one that repeats a key already set raises the same
    // TypeError Python gives for a duplicate keyword.
    for (auto item : c.varkw()) {
        if (kw.contains(item.first))
            vl::raise(PyExc_TypeError, "ZorvikTimeSeriesEstimator.__init__() got multiple values for keyword argument '" +
                                           std::string(py::str(item.first)) + "'");
        kw[item.first] = item.second;
    }
    c.global("ZorvikTimeSeriesEstimator").attr("__init__")(self, **kw);
    // Stored through __dict__ after the base constructor, so the attribute writes made while
    // building found no record and dropped nothing from it.
    py::dict(self.attr("__dict__"))["_preset_arguments"] = recorded;
    return py::none();
}

// Assignment, whether direct or through set_params, marks a recorded argument
// as set by dropping it from the record. The record is replaced, not changed
// in place, so a shallow copy sharing it keeps its own.
py::object preset_setattr(Call& c) {
    py::object self = c.self(), name = c["name"];
    // The value is stored first, so it is in place even when the record is left unchanged.
    c.global("ZorvikTimeSeriesEstimator").attr("__setattr__")(self, name, c["value"]);
    py::dict attrs = self.attr("__dict__");
    if (!attrs.contains("_preset_arguments")) return py::none();
    py::object recorded = attrs["_preset_arguments"];
    // With no record, a record that is not a dict, or a name not in it, nothing more is done.
    if (!py::isinstance<py::dict>(recorded) || !py::dict(recorded).contains(name)) return py::none();
    // A record of the two budgets and n_jobs, on assignment to n_jobs, becomes a new dict with the
    // two budgets, and get_params then reports the assigned n_jobs.
    py::dict kept;
    for (auto item : py::dict(recorded))
        if (!vl::compare(item.first, name, Py_EQ)) kept[item.first] = item.second;
    attrs["_preset_arguments"] = kept;
    return py::none();
}

py::object preset_set_params(Call& c) {
    py::object self = c.self();
    c.global("ZorvikTimeSeriesEstimator").attr("set_params")(self, **c.varkw());
    return self;
}

template <int Kind>
py::object preset_name(Call&) {
    return py::str(kPresetNames[Kind]);
}

// Explicit instantiations for the three kinds, so code outside this file can link to these
// templates.
template py::object preset_init<FLATTEN>(Call&);
template py::object preset_init<DIFFERENCE>(Call&);
template py::object preset_init<LOCALIZED>(Call&);
template py::object preset_name<FLATTEN>(Call&);
template py::object preset_name<DIFFERENCE>(Call&);
template py::object preset_name<LOCALIZED>(Call&);

}  // namespace lookback
