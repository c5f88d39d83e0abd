// Row layouts of multi-step forecasts.
#pragma once

#include <cstdint>

namespace vk {

// Windows of consecutive rows of a row-major (rows x cols) table: out row r
// (r < rows - pw + 1) holds rows r .. r+pw-1 one after another, i.e. the
// values x[r*cols .. (r+pw)*cols). Needs 1 <= pw <= rows.
void consecutive_row_windows(const double* x, int64_t rows, int64_t cols, int64_t pw, double* out);

// Blocks of n rows of p values each (a row-major (blocks * n) x p table)
// regrouped to one row per block that lists column 0 of the block's rows,
// then column 1, ...: out[b, j * n + i] = y[b * n + i, j].
void regroup_blocks(const double* y, int64_t blocks, int64_t n, int64_t p, double* out);

// The inverse layout: out[b * n + i, j] = y[b, j * n + i].
void ungroup_blocks(const double* y, int64_t blocks, int64_t n, int64_t p, double* out);

// A table of float64 values at any place: value (r, j) is the 8 bytes at
// data + r * row_stride + j * col_stride (strides in bytes, any sign and
// alignment), for r < rows.
struct StridedRows {
    const char* data = nullptr;
    int64_t rows = 0, row_stride = 0, col_stride = 0;
};

// The rows of a forecast: the last `known` rows of `first` followed by
// `second` (first's rows come first), then `future` rows of `fill`, into the
// row-major ((known + future) x cols) table out. Both tables have `cols`
// columns; needs 0 <= known <= first.rows + second.rows.
void last_rows_then_fill(const StridedRows& first, const StridedRows& second, int64_t cols, int64_t known,
                         int64_t future, double fill, double* out);

}  // namespace vk
