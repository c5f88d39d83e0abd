// Numeric kernels of the series diagnostics: lagged products for the
// autocorrelation, rising zero crossings and the lag table of one series.
#pragma once

#include <cstddef>
#include <vector>

namespace vk {

// dev[i] = x[i] - mean for i = 0 .. n-1, where mean is the caller's mean of
// x. When every x[i] equals x[0] exactly, x[0] takes the mean's place, so the
// deviations of finite values are 0.0 even where the mean is off in its last bit.
void centre(const double* x, std::size_t n, double mean, double* dev);

// Sum of c[i]^2 for i = 0 .. n-1.
double sum_squares(const double* c, std::size_t n);

// out[j] = sum over i = k .. n-1 of c[i] * c[i - k], with k = first_lag + j,
// for j = 0 .. count-1. Lags of n or more give 0.
void lagged_dots(const double* c, std::size_t n, std::size_t first_lag, std::size_t count, double* out);

// The sums of one autocorrelation without storing the deviations: with
// d[i] = x[i] - mean (mean replaced by x[0] for a constant series, as in
// centre), *den = sum of d[i]^2 and *num = sum over i = k .. n-1 of
// d[i] * d[i - k] (0 when k >= n). Summed in the same order as sum_squares
// and lagged_dots over the centred series, so the results are the same bits.
void centred_lag_sums(const double* x, std::size_t n, double mean, std::size_t k, double* num, double* den);

// Positions where a centred signal rises through zero: for each k with
// c[k] < 0 and c[k+1] >= 0, the point k - c[k] / (c[k+1] - c[k]) where the
// line through both samples meets zero, in ascending order.
std::vector<double> rising_zero_crossings(const double* c, std::size_t n);

// Rows t of the lag table of x (columns x[t], x[t-1], .., x[t-width+1] and
// the target x[t+step_ahead]) whose every cell exists and is not NaN, in
// ascending order.
std::vector<std::size_t> complete_lag_rows(const double* x, std::size_t n, std::size_t width, long step_ahead);

// Copies the given rows of the lag table: features (rows x width, row-major)
// and target (rows).
void fill_lag_table(const double* x, const std::size_t* rows, std::size_t count, std::size_t width,
                    long step_ahead, double* features, double* target);

}  // namespace vk
