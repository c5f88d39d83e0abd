// Holt's linear trend smoothing (the steady-state filter of a local linear
// trend state-space model), one independent series per column of a row-major
// (rows x cols) table. State per column: level and trend; the one-step
// forecast from a state is level + trend, the h-step one level + h * trend.
// A NaN observation leaves the state to its forecast (level += trend).
#pragma once

#include <cstdint>

namespace vk {

// State before the first row that makes the first row's forecast exact:
// trend = y1 - y0 (0 with one row), level = y0 - trend. NaNs count as 0.
void holt_initial_state(const double* y, int64_t rows, int64_t cols, double* level, double* trend);

// Runs the filter over all rows, updating level and trend in place.
void holt_filter(const double* y, int64_t rows, int64_t cols, double alpha, double beta, double* level, double* trend);

// Forecast rows: out row r (r < n_out) holds, for h = 1..pw and each column
// j, level_r[j] + h * trend_r[j] (step-major), where state r is the state
// after filtering rows 0..r-1 starting from (level, trend). Needs
// n_out - 1 <= rows. level and trend are left unchanged.
void holt_forecast_rows(const double* y, int64_t rows, int64_t cols, double alpha, double beta, const double* level,
                        const double* trend, int64_t pw, int64_t n_out, double* out);

}  // namespace vk
