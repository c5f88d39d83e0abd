/*
 * Maps strictly ascending ticks onto a regular grid and finds the index ranges of windows over
 * them. grid_size fixes the tick count, resample_grid fills that many rows using one
 * forward-moving cursor, and window_ranges binary-searches the ticks. Only int64_t and double are
 * instantiated.
 */
#include "kernels/time_grid.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace vk {

template <class T>
int64_t grid_size(const T* ticks, int64_t n, T rate) {
    if (n <= 0) return 0;
    const T span = ticks[n - 1] - ticks[0];
    // Integer ticks use truncating division: span 10 and rate 3 give 3 + 1 = 4 ticks. Floating
    // ticks add 1e-9 before the floor, so 0.3 / 0.1, which rounds to 2.9999999999999996, still
    // counts 3 steps.
    if constexpr (std::is_integral_v<T>) return int64_t(span / rate) + 1;
    else return int64_t(std::floor(span / rate + 1e-9)) + 1;
}

template <class T>
void resample_grid(const T* ticks, const double* values, int64_t n, int64_t width, T rate, int fill, T* out_ticks,
                   double* out_values) {
    const int64_t m = grid_size(ticks, n, rate);
    int64_t j = 0;  // last observation at or before the grid tick
    for (int64_t g = 0; g < m; ++g) {
        const T tick = ticks[0] + T(g) * rate;
        out_ticks[g] = tick;
        while (j + 1 < n && ticks[j + 1] <= tick) ++j;
        double* row = out_values + g * width;
        const double* left = values + j * width;
        if (fill == kFillPrevious || ticks[j] == tick || j + 1 >= n) {
            std::copy(left, left + width, row);
            continue;
        }
        const double* right = values + (j + 1) * width;
        // The denominator is positive because ticks strictly ascend. Ticks 0 and 10 with values 1
        // and 3 give, at tick 4, a share of 0.4 and a value of 1.8.
        const double share = double(tick - ticks[j]) / double(ticks[j + 1] - ticks[j]);
        for (int64_t k = 0; k < width; ++k) row[k] = left[k] + share * (right[k] - left[k]);
    }
}

template <class T>
int64_t window_ranges(const T* ticks, int64_t n, T left_delta, T feature_lo, T feature_hi, T label_lo, T label_hi,
                      int64_t* out) {
    const T* end = ticks + n;
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        const T start = ticks[i] - left_delta;
        if (start < ticks[0]) continue;
        int64_t* rec = out + 5 * count++;
        rec[0] = i;
        // lower_bound on the low offset and upper_bound on the high one turn inclusive offsets
        // into a half-open range. With ticks 0..9, left_delta 3, anchor 5 and feature offsets
        // 0..2, start is 2 and the range is [2, 5).
        rec[1] = std::lower_bound(ticks, end, T(start + feature_lo)) - ticks;
        rec[2] = std::upper_bound(ticks, end, T(start + feature_hi)) - ticks;
        rec[3] = std::lower_bound(ticks, end, T(start + label_lo)) - ticks;
        rec[4] = std::upper_bound(ticks, end, T(start + label_hi)) - ticks;
        if (rec[2] < rec[1]) rec[2] = rec[1];
        if (rec[4] < rec[3]) rec[4] = rec[3];
    }
    return count;
}

template int64_t grid_size<int64_t>(const int64_t*, int64_t, int64_t);
template int64_t grid_size<double>(const double*, int64_t, double);
template void resample_grid<int64_t>(const int64_t*, const double*, int64_t, int64_t, int64_t, int, int64_t*, double*);
template void resample_grid<double>(const double*, const double*, int64_t, int64_t, double, int, double*, double*);
template int64_t window_ranges<int64_t>(const int64_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                        int64_t*);
template int64_t window_ranges<double>(const double*, int64_t, double, double, double, double, double, int64_t*);

}  // namespace vk
