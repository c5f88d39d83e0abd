// Whether a block of float64 values holds a NaN.
#pragma once

#include <cstdint>

namespace vk {

// Value (r, j) of the block is base[r * row_stride + j * col_stride] (strides
// in elements), for r < rows and j < cols. Stops at the first NaN.
bool any_nan(const double* base, std::int64_t rows, std::int64_t cols, std::int64_t row_stride,
             std::int64_t col_stride);

}  // namespace vk
