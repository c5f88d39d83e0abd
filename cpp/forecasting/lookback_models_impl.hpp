// Internal declarations of the lookback forecasting estimator: the method
// implementations that lookback_models.cpp registers and the helpers that
// its sources share. One source per concern:
//   lookback_models_steps.cpp      the step list and the transformer chain
//   lookback_models_fit.cpp        fitting, scoring and the checks before them
//   lookback_models_params.cpp     construction and the parameter protocol
//   lookback_models_values.cpp     value transformations
//   lookback_models_columns.cpp    column roles and the column encoding
//   lookback_models_history.cpp    lookback history and future exogenous rows
//   lookback_models_predict.cpp    prediction core, sliding window, forecast
//   lookback_models_multistep.cpp  recursive and multi-output multi-step
//   lookback_models_intervals.cpp  prediction intervals
//   lookback_models_presets.cpp    the three presets
// The typed forecast core is lookback_models_core.{hpp,cpp}. Included only by
// the sources of the lookback_models module.
//
// Calls between the estimator's own methods. A sibling that a subclass (or an
// instance attribute) may replace is called through the instance,
// self.attr("name")(...), and the call is marked
//     // hook: subclasses may override
// These are the public methods and the pipeline's hooks (predict,
// predict_proba, get_params, the two exogenous properties), the prediction
// steps that the typed forecast core stands in for and hands back to the
// step-by-step route when one is replaced (kOwnSteps in
// lookback_models_core.cpp), _data_fit_transform and _multi_variate_col_encoder
// beside them, and the routes of the multi-step and interval predictions.
// Other siblings (named_steps, split_steps, keep_lookback_history) are called
// as the C++ functions.
#pragma once

#include "core/pyclass.hpp"
#include "forecasting/lookback_support.hpp"

#include <utility>

namespace lookback {
namespace py = pybind11;
using vl::Call;

// ----------------------------------------------------- shared helpers --

inline py::list list_of(py::object a, py::object b) {
    py::list out;
    out.append(a);
    out.append(b);
    return out;
}

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object first_transformer(py::handle self) { return self.attr("transformer_steps")[py::int_(0)]; }

// The window-transformer kinds whose multi-step output is reordered; with
// look-ahead kinds, LocalizedFlattenX and DifferenceFlattenX as well (steps).
py::tuple kinds(Call& c, bool with_look_ahead_kinds);

// Unpacks a pair returned by the transformer chain (steps).
std::pair<py::object, py::object> unpack_pair(py::object res);

// The name-to-object index of a step list (steps).
py::dict named_steps(py::handle steps);

// Checks the step list and splits it into transformer_steps and, unless a
// final estimator is kept, estimator (steps).
void split_steps(Call& c);

// Keeps the last rows of X (and the look-ahead means) as the lookback history
// (history).
void keep_lookback_history(Call& c, py::object X);

// Refuses a table that is not 2-D or holds complex values (fit).
void check_table(Call& c, py::handle X, const char* what);

// Raises NotFittedError for an estimator that was never fitted (fit).
void require_fitted(Call& c);

// The lookback window as a number of rows (predict).
py::object window_rows(Call& c);

// Writes `forecast` into the target columns of a new row of zeros (multistep).
py::object fed_back_row(Call& c, py::object forecast, py::object n_cols);

// Refuses a multi-step count below 1 (multistep).
void require_steps(py::handle steps);

// The scheme that "auto" chose is kept under this name, so that a refit and
// the reported parameters can tell a choice of "auto" from a scheme set as such.
constexpr const char* kAutoChoice = "_auto_data_transformation_choice";

using DoubleArray = py::array_t<double, py::array::c_style>;

// Rows that a forecast appends after the known rows (zero rows, or the rows of
// future look-ahead values). While a forecast of `owner` runs, the mean
// schemes take their means over the rows before these, so that the stored
// means, and the rescaling of the prediction with them, describe the known
// rows only. One per thread: nested forecasts set their own and restore the
// outer one (values).
struct AppendedRows {
    PyObject* owner = nullptr;
    long long rows = 0;
};

class AppendedRowsScope {
public:
    AppendedRowsScope(py::handle owner, long long rows);
    ~AppendedRowsScope();
    AppendedRowsScope(const AppendedRowsScope&) = delete;
    AppendedRowsScope& operator=(const AppendedRowsScope&) = delete;

private:
    AppendedRows saved_;
};

// --------------------------------------------- method implementations --

// lookback_models_steps.cpp
py::object get_named_steps(Call& c);
py::object validate_steps(Call& c);
py::object init_transformer_and_estimator(Call& c);
py::object data_fit_transform(Call& c);
py::object data_transform(Call& c);
py::object display_transformations(Call& c);

// lookback_models_fit.cpp
py::object fit_impl(Call& c);
py::object score_impl(Call& c);

// lookback_models_params.cpp
py::object init_impl(Call& c);
py::object set_scoring(Call& c);
py::object set_cross_validation(Call& c);
py::object get_params_impl(Call& c);
py::object set_params_impl(Call& c);
py::object str_impl(Call& c);
py::object setstate_impl(Call& c);

// lookback_models_values.cpp
py::object input_data_transformation(Call& c);
py::object output_data_transformation(Call& c);

// lookback_models_columns.cpp
py::object is_exogenous(Call& c);
py::object is_future_exogenous(Call& c);
py::object adjust_indices(Call& c);
py::object reset_fc_cols_and_lookback(Call& c);
py::object multi_variate_col_encoder(Call& c);

// lookback_models_history.cpp
py::object store_lookback_history(Call& c);
py::object add_lookback_history(Call& c);
py::object add_exogenous(Call& c);

// lookback_models_predict.cpp
py::object predict_core(Call& c);
py::object predict_sliding_window(Call& c);
py::object predict_impl(Call& c);

// lookback_models_multistep.cpp
py::object recursive_predict_helper(Call& c);
py::object predict_recursive_multi_step(Call& c);
py::object multi_step_sliding_window(Call& c);
py::object parallel_multi_step(Call& c);
py::object multioutput_multi_step(Call& c);

// lookback_models_intervals.cpp
py::object transformer_helper(Call& c);
py::object predict_proba_impl(Call& c);
py::object recursive_predict_proba_helper(Call& c);

// lookback_models_presets.cpp (the templates are instantiated there for the
// three kinds)
enum PresetKind { FLATTEN = 0, DIFFERENCE = 1, LOCALIZED = 2 };

inline constexpr const char* kPresetNames[] = {"FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
                                               "LocalizedFlattenAutoEnsembler"};

template <int Kind>
py::object preset_init(Call& c);
py::object preset_setattr(Call& c);
py::object preset_set_params(Call& c);
template <int Kind>
py::object preset_name(Call&);

}  // namespace lookback
