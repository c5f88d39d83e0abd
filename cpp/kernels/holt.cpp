/*
 * Runs Holt's level-and-trend recursion independently per column of a row-major table: an initial
 * state, an in-place filter over all rows, and a forecast routine that advances a private copy of
 * the state one row at a time and writes pw-step forecasts from each state. All three share one
 * update step, so NaN handling is the same everywhere.
 */
#include "holt.hpp"

#include <cmath>
#include <vector>

namespace vk {
namespace {

inline void step(double v, double alpha, double beta, double& level, double& trend) {
    // The one-step forecast both feeds the smoothed level and, for a missing value, becomes the
    // level while the trend is kept.
    const double forecast = level + trend;
    if (std::isnan(v)) {
        level = forecast;
        return;
    }
    const double new_level = alpha * v + (1.0 - alpha) * forecast;
    // The trend smooths the change from the old level, so level must still hold its old value at
    // this point.
    trend = beta * (new_level - level) + (1.0 - beta) * trend;
    level = new_level;
}

}  // namespace

void holt_initial_state(const double* y, int64_t rows, int64_t cols, double* level, double* trend) {
    for (int64_t j = 0; j < cols; ++j) {
        double y0 = rows > 0 ? y[j] : 0.0;
        double y1 = rows > 1 ? y[cols + j] : y0;
        if (std::isnan(y0)) y0 = 0.0;
        if (std::isnan(y1)) y1 = y0;
        // Example: y0 = 10, y1 = 13 gives trend 3 and level 7, so the first forecast level + trend
        // is exactly 10.
        trend[j] = y1 - y0;
        level[j] = y0 - trend[j];
    }
}

void holt_filter(const double* y, int64_t rows, int64_t cols, double alpha, double beta, double* level, double* trend) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j) step(y[r * cols + j], alpha, beta, level[j], trend[j]);
}

void holt_forecast_rows(const double* y, int64_t rows, int64_t cols, double alpha, double beta, const double* level,
                        const double* trend, int64_t pw, int64_t n_out, double* out) {
    std::vector<double> lv(level, level + cols), tr(trend, trend + cols);
    for (int64_t r = 0; r < n_out; ++r) {
        // State r has absorbed rows 0 .. r-1, so row r-1 is filtered just before writing out row
        // r; r = 0 uses the given state.
        if (r > 0 && r - 1 < rows)
            for (int64_t j = 0; j < cols; ++j) step(y[(r - 1) * cols + j], alpha, beta, lv[j], tr[j]);
        double* o = out + r * pw * cols;
        // Step-major output: level 10, trend 2 and pw = 3 give 12, 14, 16 for that column.
        for (int64_t h = 1; h <= pw; ++h)
            for (int64_t j = 0; j < cols; ++j) o[(h - 1) * cols + j] = lv[j] + double(h) * tr[j];
    }
}

}  // namespace vk
