// Observations on a time axis: resampling onto a regular grid and the index
// ranges of prediction windows. Ticks are sorted ascending (strictly), values
// row-major, `width` numbers per observation.
#pragma once

#include <cstdint>

namespace vk {

enum GridFill : int {
    kFillLinear = 0,  // straight line between the neighbouring observations
    kFillPrevious = 1,  // the last observation at or before the grid tick
};

// Number of grid ticks first, first + rate, ... not past the last tick (0 for
// no observations). rate > 0.
template <class T>
int64_t grid_size(const T* ticks, int64_t n, T rate);

// Writes the m = grid_size(...) grid ticks and their values (m x width).
template <class T>
void resample_grid(const T* ticks, const double* values, int64_t n, int64_t width, T rate, int fill, T* out_ticks,
                   double* out_values);

// One window per anchor observation i whose window start ticks[i] - left_delta
// is not before the first tick. Offsets count from the window start; both
// ranges are inclusive. For each such anchor, out receives five numbers: the
// anchor index, then the half-open index ranges [begin, end) of the feature
// observations and of the label observations. Returns the number of windows;
// out must hold 5 * n numbers.
template <class T>
int64_t window_ranges(const T* ticks, int64_t n, T left_delta, T feature_lo, T feature_hi, T label_lo, T label_hi,
                      int64_t* out);

}  // namespace vk
