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

}  // namespace vk
