/*
 * Rearranges forecast tables by plain copies into caller-sized buffers: sliding windows of
 * consecutive rows, regrouping blocks of rows column by column and back, and assembling the last
 * known rows of two strided tables followed by constant fill rows.
 */
#include "forecast_layout.hpp"

#include <algorithm>
#include <cstring>

namespace vk {

void consecutive_row_windows(const double* x, int64_t rows, int64_t cols, int64_t pw, double* out) {
    // Window count: rows = 5 and pw = 2 give n_out = 4 windows, each pw * cols values wide.
    const int64_t n_out = rows - pw + 1;
    const int64_t width = pw * cols;
    // Consecutive rows are adjacent in a row-major table, so each window is one contiguous span
    // starting at row r; neighbouring windows overlap in the source.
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

namespace {

void copy_row(const StridedRows& t, int64_t r, int64_t cols, double* out) {
    const char* row = t.data + r * t.row_stride;
    // A column stride of exactly one double means the row is contiguous and one memcpy suffices;
    // otherwise each value is copied through memcpy, which tolerates any alignment and sign of
    // stride.
    if (t.col_stride == static_cast<int64_t>(sizeof(double))) {
        std::memcpy(out, row, sizeof(double) * static_cast<size_t>(cols));
        return;
    }
    for (int64_t j = 0; j < cols; ++j) std::memcpy(out + j, row + j * t.col_stride, sizeof(double));
}

}  // namespace

void last_rows_then_fill(const StridedRows& first, const StridedRows& second, int64_t cols, int64_t known,
                         int64_t future, double fill, double* out) {
    // start indexes the joined sequence of first's rows then second's; e.g. first.rows = 3,
    // second.rows = 2, known = 4 gives start = 1, so rows 1 and 2 of first, then rows 0 and 1 of
    // second.
    const int64_t start = first.rows + second.rows - known;
    for (int64_t r = 0; r < known; ++r) {
        const int64_t k = start + r;
        if (k < first.rows) copy_row(first, k, cols, out + r * cols);
        else copy_row(second, k - first.rows, cols, out + r * cols);
    }
    std::fill(out + known * cols, out + (known + future) * cols, fill);
}

}  // namespace vk
