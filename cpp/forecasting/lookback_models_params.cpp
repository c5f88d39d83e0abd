// Construction of the lookback estimator and its parameter protocol:
// the constructor, the scorer and cross-validation setters, get_params,
// set_params, the text form and unpickling.
#include "forecasting/lookback_models_impl.hpp"

#include <string>

namespace lookback {

// ------------------------------------------------------- construction --

py::object init_impl(Call& c) {
    py::object self = c.self();
    c.global("BaseEstimator").attr("__init__")(self);
    py::object look_ahead = c["look_ahead_fcolumns"];
    if (look_ahead.is_none()) look_ahead = py::list();
    self.attr("steps") = c["steps"];
    self.attr("scoring") = c.global("get_scorer")("neg_mean_absolute_error");
    self.attr("cv") = py::none();
    for (const char* k : {"feature_columns", "target_columns", "time_column", "lookback_win", "pred_win",
                          "init_time_optimization", "data_transformation_scheme"})
        self.attr(k) = c[k];
    self.attr("algorithm") = py::str("_") + py::str(c["data_transformation_scheme"]);
    for (const char* k : {"multistep_prediction_strategy", "multistep_prediction_win", "multivariate_column_encoding",
                          "store_lookback_history"})
        self.attr(k) = c[k];
    self.attr("named_steps") = named_steps(self.attr("steps"));
    self.attr("transformer_steps") = py::none();
    self.attr("is_automate_run") = py::bool_(true);
    self.attr("look_ahead_fcolumns") = look_ahead;
    const py::dict& kwarg = c.varkw();
    if (kwarg.contains("estimator")) self.attr("estimator") = kwarg["estimator"];
    return py::none();
}

py::object set_scoring(Call& c) {
    c.self().attr("scoring") = c["scoring"];
    return c.self();
}

py::object set_cross_validation(Call& c) {
    c.self().attr("cv") = c["cv"];
    return c.self();
}

// ------------------------------------------------- parameter protocol --

py::object get_params_impl(Call& c) {
    py::object self = c.self();
    py::dict ans = c.global("BaseEstimator").attr("get_params")(self, py::arg("deep") = c["deep"]);
    // Presets report the arguments they were built with for the budgets and
    // the job count until one of them is set (preset_setattr drops it from the
    // record), so that a clone is built the same way rather than deriving again
    // from derived values; a value set later is reported as it is, even when it
    // equals the derived one.
    py::dict attrs = self.attr("__dict__");
    if (attrs.contains("_preset_arguments") && py::isinstance<py::dict>(attrs["_preset_arguments"])) {
        py::dict recorded = attrs["_preset_arguments"];
        // States pickled by earlier versions keep the derived values beside the
        // record and no knowledge of what was set: for them a value that differs
        // from the derived one is taken as set.
        py::object derived = attrs.contains("_preset_derived") ? py::object(attrs["_preset_derived"]) : py::none();
        for (auto item : recorded) {
            if (!ans.contains(item.first)) continue;
            bool unchanged = !py::isinstance<py::dict>(derived) || !derived.contains(item.first) ||
                             py_eq(ans[item.first], derived[item.first]);
            if (unchanged) ans[item.first] = item.second;
        }
    }
    // A state saved before look-ahead columns existed holds None; the
    // constructor would turn None into a new list, so a new list is reported.
    if (ans.contains("look_ahead_fcolumns") && ans["look_ahead_fcolumns"].is_none())
        ans["look_ahead_fcolumns"] = py::list();
    if (is_instance(self, c.global("FlattenAutoEnsembler")) && !ans.contains("multivariate_column_encoding") &&
        vl::has_attr(self, "multivariate_column_encoding"))
        ans["multivariate_column_encoding"] = self.attr("multivariate_column_encoding");
    // A scheme that "auto" chose is reported as "auto", so that a clone chooses again.
    if (attrs.contains(kAutoChoice) && ans.contains("data_transformation_scheme") &&
        py_eq(ans["data_transformation_scheme"], attrs[kAutoChoice]))
        ans["data_transformation_scheme"] = py::str("auto");
    if (vl::has_attr(self, "estimator")) ans["estimator"] = self.attr("estimator");
    return std::move(ans);
}

py::object set_params_impl(Call& c) {
    py::object self = c.self();
    const py::dict& params = c.varkw();
    py::dict temp = c.global("copy").attr("deepcopy")(params);
    py::object steps = self.attr("steps");
    for (py::handle h : steps) {
        py::object step = py::reinterpret_borrow<py::object>(h);
        std::string prefix = std::string(py::str(step[py::int_(0)])) + "__";
        py::dict routed;
        for (auto item : params) {
            std::string key = py::str(item.first);
            if (key.rfind(prefix, 0) == 0) routed[py::str(key.substr(prefix.size()))] = temp.attr("pop")(item.first);
        }
        step[py::int_(1)].attr("set_params")(**routed);
    }
    for (auto item : params) {
        std::string key = py::str(item.first);
        if (key.rfind("lookback_win", 0) == 0)
            steps[py::int_(0)][py::int_(1)].attr("set_params")(py::arg("lookback_win") = item.second);
        // The window step cuts as many target steps as the estimator predicts.
        if (key == "pred_win") {
            py::object first = steps[py::int_(0)][py::int_(1)];
            if (py::dict(first.attr("get_params")(py::arg("deep") = false)).contains("pred_win"))
                first.attr("set_params")(py::arg("pred_win") = item.second);
        }
    }
    // A scheme set anew is taken as given, "auto" included.
    if (temp.contains("data_transformation_scheme") && vl::has_attr(self, kAutoChoice)) py::delattr(self, kAutoChoice);
    for (auto item : temp) py::setattr(self, item.first, item.second);
    return self;
}

py::object str_impl(Call& c) {
    py::object self = c.self();
    // hook: subclasses may override
    py::list items = builtin("sorted")(self.attr("get_params")().attr("items")());
    std::string out = std::string(py::str(self.attr("__class__").attr("__name__"))) + "(";
    bool first = true;
    for (py::handle h : items) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(h);
        if (py::isinstance<py::str>(item[0]) && std::string(py::str(item[0])) == "estimator") continue;
        if (!first) out += ",\n\t\t\t\t";
        out += std::string(py::str(item[0])) + "=" + std::string(py::str(item[1]));
        first = false;
    }
    return py::str(out + ")");
}

py::object setstate_impl(Call& c) {
    py::object self = c.self();
    c.global("BaseEstimator").attr("__setstate__")(self, c["state"]);
    if (!vl::has_attr(self, "look_ahead_fcolumns")) self.attr("look_ahead_fcolumns") = py::none();
    return py::none();
}

}  // namespace lookback
