// Reconstruction errors of windowed data and the spreading of scored
// intervals over rows: one pass each, no temporaries.
#pragma once

#include <cstdint>

namespace vk {

// Signed mean reconstruction error of each of n samples of (steps x features)
// windows: for every feature the mean over the steps of x - r, NaN entries
// skipped, then the mean of those feature means, NaN means skipped (NaN
// when nothing remains), as numpy's nanmean over the steps and then over the
// features. x and r are addressed through element strides (sx*, sr*), so
// views and broadcast axes (stride 0) are read in place. Samples are spread
// over the CPUs this process may use when the work is large. TX and TR are
// float or double.
template <class TX, class TR>
void signed_mean_error(const TX* x, int64_t sx0, int64_t sx1, int64_t sx2, const TR* r, int64_t sr0, int64_t sr1,
                       int64_t sr2, int64_t n, int64_t steps, int64_t features, double* out);

// Writes each interval's value over the rows start..end (both included,
// clipped to 0..n-1) of out (n values, left as they are elsewhere); where
// intervals overlap the later one wins. Each row is written at most once.
void spread_intervals(const int64_t* start, const int64_t* end, const double* value, int64_t k, int64_t n,
                      double* out);

}  // namespace vk
