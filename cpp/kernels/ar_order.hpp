// Autoregressive order selection for a single series: candidate lookback
// windows by information criteria, coefficient significance, hold-out error
// and partial autocorrelation. Plain C++ over one contiguous series.
#pragma once

#include <cstdint>

namespace vk {

// How a lookback (an autoregressive order in 1..max_lag) is chosen.
enum class ArCriterion : int {
    Aic = 0,        // least Akaike information
    Bic = 1,        // least Bayesian information
    TStat = 2,      // the largest lag whose coefficient in the full model has |t| > 1.96
    HoldOut = 3,    // least squared error on the last 30 % of the windows
    RollingCv = 4,  // least mean squared error over three rolling-origin folds
    Pacf = 5,       // the last lag whose partial autocorrelation lies outside +-1.96/sqrt(n)
};

// The chosen order, or NaN when the series is too short or constant, holds
// non-finite values, or (TStat, Pacf) no lag is significant. Reads the last
// `max_rows` values at most.
double ar_order(const double* y, int64_t n, int max_lag, ArCriterion criterion, int64_t max_rows = 5000);

}  // namespace vk
