#include "forecast_layout.hpp"

#include <cstring>

namespace vk {

void consecutive_row_windows(const double* x, int64_t rows, int64_t cols, int64_t pw, double* out) {
    const int64_t n_out = rows - pw + 1;
    const int64_t width = pw * cols;
    for (int64_t r = 0; r < n_out; ++r)
        std::memcpy(out + r * width, x + r * cols, sizeof(double) * static_cast<size_t>(width));
}

void regroup_blocks(const double* y, int64_t blocks, int64_t n, int64_t p, double* out) {
    const int64_t width = n * p;
    for (int64_t b = 0; b < blocks; ++b) {
        const double* in = y + b * width;
        double* o = out + b * width;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < p; ++j) o[j * n + i] = in[i * p + j];
    }
}

void ungroup_blocks(const double* y, int64_t blocks, int64_t n, int64_t p, double* out) {
    const int64_t width = n * p;
    for (int64_t b = 0; b < blocks; ++b) {
        const double* in = y + b * width;
        double* o = out + b * width;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < p; ++j) o[i * p + j] = in[j * n + i];
    }
}

}  // namespace vk
