#include "forecast_layout.hpp"

#include <cstring>

namespace vk {

void consecutive_row_windows(const double* x, int64_t rows, int64_t cols, int64_t pw, double* out) {
    const int64_t n_out = rows - pw + 1;
    const int64_t width = pw * cols;
    for (int64_t r = 0; r < n_out; ++r)
        std::memcpy(out + r * width, x + r * cols, sizeof(double) * static_cast<size_t>(width));
}

}  // namespace vk
