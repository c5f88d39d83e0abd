// Lookback-window forecasting estimator: ZorvikTimeSeriesEstimator chains
// window transformers and a final regressor, puts values on a chosen scale
// and back, keeps a lookback history, and predicts one or many steps ahead
// (sliding window, forecast, recursive, multi-output) with prediction
// intervals through an ensemble regressor. Three presets build the step list
// themselves from a window transformer and an auto-ensembling regressor.
//
// This file binds and registers the classes: their method tables,
// docstrings and the module's names. The methods are implemented in the
// lookback_models_<concern>.cpp sources, declared in lookback_models_impl.hpp.
#include "core/pyclass.hpp"
#include "forecasting/lookback_models_impl.hpp"

#include <string>

namespace py = pybind11;
using vl::Call;
using namespace lookback;

namespace {

// Parameter text shared by all three presets. It ends in ", " so that add_preset can append the
// rest of the signature directly. Unlike the base __init__, it has no steps and no defaults for
// lookback_win and pred_win, and it adds the search budgets, the execution platform and the
// ensemble settings.
constexpr const char* kPresetCommon =
    "feature_columns, target_columns, lookback_win, pred_win, time_column=-1, init_time_optimization=False, "
    "data_transformation_scheme=None, total_execution_time=2, execution_time_per_pipeline=1, "
    "dag_granularity='default', execution_platform='spark_node_random_search', n_leaders_for_ensemble=5, "
    "n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, multistep_prediction_strategy=None, "
    "multistep_prediction_win=1, ensemble_type='voting', ";

// Kind picks the class name from kPresetNames and selects preset_init<Kind> and preset_name<Kind>.
// The new class subclasses base, which is the estimator's class object, so any method not listed
// here is inherited from it.
template <int Kind>
void add_preset(py::module_& m, py::object base, const char* doc) {
    // Only the FLATTEN kind leaves out multivariate_column_encoding. For any other Kind, the text
    // after "ensemble_type='voting', " reads "multivariate_column_encoding=False,
    // store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=None, **kwarg".
    std::string params = std::string(kPresetCommon) +
                         (Kind == FLATTEN ? "" : "multivariate_column_encoding=False, ") +
                         "store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=None, **kwarg";
    // The parameter text must outlive registration only; the layer parses it at once.
    vl::Class(m, kPresetNames[Kind], py::make_tuple(base), doc)
        .method("__init__", params.c_str(), preset_init<Kind>)
        .method("__setattr__", "name, value", preset_setattr,
                "Sets an attribute; a budget or the job count set this way is reported by get_params from then on.")
        .method("set_params", "attr='steps', **params", preset_set_params,
                "Sets parameters as the base estimator does; the steps built at construction stay as they are.")
        .method("name", "", preset_name<Kind>, "The preset's name.");
}

// Docstring given to the base __init__ when it is registered. The presets write their own __init__
// signature and do not take this text.
constexpr const char* kInitDoc =
    "Stores the configuration; nothing is checked or copied until fit.\n\n"
    "Parameters\n"
    "----------\n"
    "steps : list of (name, object) pairs; every step but the last is a window transformer, the last\n"
    "    is the final estimator.\n"
    "feature_columns : list of int, the feature column indices.\n"
    "target_columns : list of int, the target column indices.\n"
    "look_ahead_fcolumns : list of int or None, the look-ahead columns whose future values predict takes\n"
    "    as supporting_features; None is stored as a new empty list.\n"
    "lookback_win : int, the lookback window.\n"
    "pred_win : int, the prediction window.\n"
    "time_column : int, the time column index (stored only).\n"
    "init_time_optimization : bool, keep a final estimator already held instead of taking the last step\n"
    "    at fit.\n"
    "data_transformation_scheme : str or None, data transformation for input and output: the values of\n"
    "    the feature and target columns are put on this scale before windowing and predictions are\n"
    "    brought back from it. One of None, 'log', 'mean_division', 'mean_substraction',\n"
    "    'mean_division_log', 'mean_substraction_log', 'sqrt', 'reciprocal', 'anscombe', 'fisher', or\n"
    "    'auto' ('log' when no value is <= 0, else None).\n"
    "multistep_prediction_strategy : None, 'recursive' or 'multioutput', how a multi-step forecast is\n"
    "    made.\n"
    "multistep_prediction_win : int, the number of steps of a multi-step forecast.\n"
    "multivariate_column_encoding : bool, append target-marker columns to the windowed samples.\n"
    "store_lookback_history : bool, keep the last training rows at fit so that predict can forecast from\n"
    "    them.\n"
    "**kwarg : only 'estimator' is used, the final estimator to hold from the start.";

}  // namespace

// Runs once, when the module is imported. The presets are registered after the estimator because
// each one needs est.obj() as its base class.
VL_MODULE(lookback_models, m) {
    // Each string is one statement run in the module's namespace, and the names it binds become
    // module globals. The implementations look these up by name, for example c.global("np"). Two
    // adjacent literals with no comma between them join into one string, so "…import
    // check_model_type_is_dl, " and "check_object_is_estimator" make a single import.
    vl::imports(m, {
        "import copy",
        "from typing import List, Optional",
        "import numpy as np",
        "import pandas as pd",
        "from sklearn.base import BaseEstimator",
        "from sklearn.utils.validation import check_array",
        "from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer",
        "from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import check_model_type_is_dl, "
        "check_object_is_estimator",
        "from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten, DifferenceFlatten, "
        "LocalizedFlatten, DifferenceFlattenX, LocalizedFlattenX, NormalizedFlatten, DifferenceNormalizedFlatten",
        "from sklearn.metrics import get_scorer",
        "from joblib import Parallel, delayed",
        "from multiprocessing import cpu_count",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import prepare_regressor, get_optimized_n_jobs",
        "from velmar_ts_libs.utils.messages.messages import Messages",
        "from velmar_ts_libs.utils.score import Score",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import get_max_lookback",
    });

    // The sklearn base is named as "module:attribute". Because BaseEstimator is a base, get_params
    // and set_params are overridden in the table below.
    vl::Class est(m, "ZorvikTimeSeriesEstimator", vl::bases({"sklearn.base:BaseEstimator"}),
                  "Lookback-window forecasting estimator: window-transformer steps and a final estimator, value "
                  "transformations, lookback history, exogenous and look-ahead columns, one- and multi-step "
                  "prediction and prediction intervals.");
    // Each entry gives the Python name, the signature text and the C++ function. The signature
    // text sets the defaults as Python callers see them. Entries with no docstring are the
    // internal helpers that the public methods call. The two properties are read back through
    // self.attr by the column-role functions, so a subclass that overrides them also changes
    // adjust_indices. __setstate__ is registered last, after the properties.
    est.method("__init__",
               "steps, feature_columns, target_columns, look_ahead_fcolumns=None, lookback_win=5, pred_win=1, "
               "time_column=-1, init_time_optimization=False, data_transformation_scheme=None, "
               "multistep_prediction_strategy=None, multistep_prediction_win=1, multivariate_column_encoding=False, "
               "store_lookback_history=False, **kwarg",
               init_impl, kInitDoc)
        .method("_get_named_steps", "steps", get_named_steps)
        .method("set_scoring", "scoring", set_scoring, "Replaces the scorer; returns the estimator.")
        .method("_multi_variate_col_encoder", "Xt", multi_variate_col_encoder)
        .method("_adjust_indices", "target_columns=None, feature_columns=None", adjust_indices)
        .method("set_cross_validation", "cv", set_cross_validation, "Replaces cv; returns the estimator.")
        .method("_input_data_transformation", "X", input_data_transformation)
        .method("_output_data_transformation", "y", output_data_transformation)
        .method("_validate_steps", "steps", validate_steps)
        .method("_data_fit_transform", "X, y=None", data_fit_transform)
        .method("_data_transform", "X, y=None", data_transform)
        .method("_init_transformer_and_estimator", "", init_transformer_and_estimator)
        .method("_store_lookback_history_X", "X", store_lookback_history)
        .method("_add_lookback_history_to_X", "X", add_lookback_history)
        .method("_display_transformations", "X, y=None", display_transformations)
        .method("fit", "X, y=None", fit_impl, "Fits the window transformers and the final estimator; returns self.")
        .method("predict_sliding_window", "X", predict_sliding_window,
                "One prediction per window of the given rows, padded in front to one row per input row.")
        .method("_add_exogenous_to_X", "X, exogenous", add_exogenous)
        .method("__str__", "", str_impl)
        .method("_recursive_predict_helper", "X", recursive_predict_helper)
        .method("predict", "X=None, supporting_features=None, prediction_type=None", predict_impl,
                "Forecast of the steps after the given or stored rows, or sliding-window prediction inside them.")
        .method("_predict", "X, num_predictions=-1", predict_core)
        .method("score", "X, y=None, sample_weight=None", score_impl,
                "Scorer value on the windows of X, in the transformed scale.")
        .method("get_params", "deep=True", get_params_impl,
                "Constructor parameters plus the final estimator, when there is one.")
        .method("set_params", "attr='steps', **params", set_params_impl,
                "Routes step-name__param keys to the steps and sets every other key on the estimator.")
        .method("predit_recursive_multi_step", "X", predict_recursive_multi_step,
                "Recursive multi-step forecast from exactly one lookback window.")
        .method("_use_parallel_version_of_multi_step_sliding_window", "X", parallel_multi_step)
        .method("_use_multioutput_version_of_multi_step_sliding_window", "X", multioutput_multi_step)
        .method("predict_multi_step_sliding_window", "X", multi_step_sliding_window,
                "Multi-step predictions for every window of X, recursive in parallel jobs or multi-output.")
        .method("_transformer_helper", "y_pred", transformer_helper)
        .method("_recursive_predict_proba_helper", "X", recursive_predict_proba_helper)
        .method("predict_proba", "X", predict_proba_impl,
                "Lower and upper prediction bounds through the ensemble regressor.")
        .method("_reset_fc_cols_and_lookback", "feature_columns, target_columns, lookback_win, pred_win",
                reset_fc_cols_and_lookback)
        .property("is_exogenous_pipeline_", is_exogenous, "Whether the estimator takes exogenous inputs.")
        .property("is_future_exogenous_pipeline_", is_future_exogenous,
                  "Whether the estimator takes future values of look-ahead columns.")
        .method("__setstate__", "state", setstate_impl);

    // The flatten preset's __init__ does not accept multivariate_column_encoding, because
    // add_preset drops that parameter for FLATTEN.
    add_preset<FLATTEN>(m, est.obj(), "ZorvikTimeSeriesEstimator with a Flatten window and an auto-ensemble regressor.");
    // The differencing preset, like the localizing one, takes multivariate_column_encoding.
    // adjust_indices looks up DifferenceFlattenAutoEnsembler by name among the module globals.
    add_preset<DIFFERENCE>(m, est.obj(),
                           "ZorvikTimeSeriesEstimator with a differencing window and an auto-ensemble regressor.");
    // Registered last. LocalizedFlattenAutoEnsembler is the other class name that adjust_indices
    // checks by global name.
    add_preset<LOCALIZED>(m, est.obj(),
                          "ZorvikTimeSeriesEstimator with a localising window and an auto-ensemble regressor.");
}
