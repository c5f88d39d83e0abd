// Typed core of the lookback estimator's forecast. A forecast reads the
// estimator's settings once into a ForecastSettings, assembles the rows it
// predicts from (the last window of known rows and the future rows) in one
// contiguous buffer without touching older rows, and, for a one-step window,
// makes the prediction on typed values and buffers: the value scheme, its
// means and its inverse run as kernels, and the window transformers and the
// final estimator are called as the Python objects they are. The results are
// those of the estimator's step-by-step methods, value for value.
#pragma once

#include "core/pyclass.hpp"
#include "kernels/value_transform.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace lookback::core {
namespace py = pybind11;

// Whether X, a 2-D float64 array, holds a NaN. Every row of a caller's array
// is read at every call. Only the read-only storage in which StageChain grows
// the observations of a long forecast is trusted: the rows of it found free
// of NaN are not read again by the next call for a longer view of it, so a
// forecast step over growing observations checks only the rows it has not
// seen.
bool holds_nan(const py::array& X);

// X as check_array(X, dtype=float64, force_all_finite=False, ensure_2d=False,
// ensure_min_samples=0) gives it for the exact numpy float64 tables of at
// least one column, which it returns unchanged; nothing for anything else.
std::optional<py::array> float_table(py::handle X);

// Names of the lookback module that a forecast uses, read at call time.
struct ModuleNames {
    py::object np, estimator_class, target_transformer;
};

struct ForecastSettings {
    std::int64_t window = 0;     // rows of the lookback window (at least 1)
    std::int64_t pred_win = 0;   // at least 1
    std::int64_t zero_rows = 0;  // rows of zeros after the window, without look-ahead columns
    py::object look_ahead;       // the look-ahead columns (a list, maybe empty)
    std::vector<std::int64_t> look_ahead_columns;
    bool store_history = false;
    py::object history;          // lookback_data_X when the history is kept
    // The prediction itself runs in the core (one step, the estimator's own
    // prediction methods); otherwise the rows go to predict_sliding_window.
    bool one_step = false;
    // The value scheme (none: no scheme) and the columns it transforms, as
    // given (sorted, distinct, the feature and target columns).
    std::optional<vk::ValueScheme> scheme;
    std::vector<std::int64_t> scheme_columns;
    // For each target column, its entry in scheme_columns (mean schemes).
    std::vector<std::size_t> target_slots;
    std::int64_t n_targets = 0;
    py::object transformers, estimator, first;
    bool first_is_target_transformer = false;
    bool encode = false;
};

// The settings of a forecast of `self` with the window `max_lookback`, or
// nothing when the forecast takes the general route (a setting outside the
// typed forms, a method overridden by a subclass or on the instance).
std::optional<ForecastSettings> read_forecast_settings(py::handle self, const ModuleNames& names,
                                                       py::handle max_lookback);

// The rows a forecast predicts from: the last `window` known rows (the
// stored history followed by X, which is None or a float table) and then
// the future rows, zeros but for the look-ahead values, every NaN of the
// window made 0.0 when there are look-ahead columns. Nothing when the
// general route must assemble them (and report what it reports).
std::optional<py::array> forecast_rows(const ForecastSettings& s, py::handle self, py::handle X,
                                       py::handle supporting);

// predict_sliding_window(rows)[window:] for a one-step window.
py::object one_step_forecast(const ForecastSettings& s, py::handle self, const ModuleNames& names,
                             const py::array& rows);

}  // namespace lookback::core
