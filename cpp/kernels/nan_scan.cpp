#include "kernels/nan_scan.hpp"

#include <cmath>

namespace vk {

namespace {

// A contiguous run: chunks are or-reduced without a branch per value, so
// the loop vectorises; a NaN is the only value unequal to itself.
bool any_nan_run(const double* v, std::int64_t n) {
    constexpr std::int64_t kChunk = 256;
    for (std::int64_t start = 0; start < n; start += kChunk) {
        const std::int64_t stop = start + kChunk < n ? start + kChunk : n;
        bool found = false;
        for (std::int64_t i = start; i < stop; ++i) found |= v[i] != v[i];
        if (found) return true;
    }
    return false;
}

}  // namespace

bool any_nan(const double* base, std::int64_t rows, std::int64_t cols, std::int64_t row_stride,
             std::int64_t col_stride) {
    if (rows <= 0 || cols <= 0) return false;
    if (col_stride == 1 && row_stride == cols) return any_nan_run(base, rows * cols);
    if (col_stride == 1) {
        for (std::int64_t r = 0; r < rows; ++r)
            if (any_nan_run(base + r * row_stride, cols)) return true;
        return false;
    }
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t j = 0; j < cols; ++j)
            if (std::isnan(base[r * row_stride + j * col_stride])) return true;
    return false;
}

}  // namespace vk
