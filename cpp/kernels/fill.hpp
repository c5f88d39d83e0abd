// Gap filling over row-major 2-D buffers.
#pragma once

#include <cstddef>

namespace vk {

// Replaces each NaN by the nearest valid value above it in its column; a NaN
// with no valid value above it becomes `leading` (which may itself be NaN).
void forward_fill(double* data, std::size_t rows, std::size_t cols, double leading);

}  // namespace vk
