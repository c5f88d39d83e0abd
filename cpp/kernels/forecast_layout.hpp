// Row layouts of multi-step forecasts.
#pragma once

#include <cstdint>

namespace vk {

// Windows of consecutive rows of a row-major (rows x cols) table: out row r
// (r < rows - pw + 1) holds rows r .. r+pw-1 one after another, i.e. the
// values x[r*cols .. (r+pw)*cols). Needs 1 <= pw <= rows.
void consecutive_row_windows(const double* x, int64_t rows, int64_t cols, int64_t pw, double* out);

}  // namespace vk
