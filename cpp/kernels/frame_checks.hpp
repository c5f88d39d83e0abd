// Single-pass checks and gap repair of data-frame columns (float64 values,
// contiguous or evenly strided).
#pragma once

#include <cstdint>

namespace vk {

struct ColumnCheck {
    int64_t missing = 0;   // NaN entries
    int64_t infinite = 0;  // +-inf entries
    bool varies = false;   // at least two distinct non-missing values
};

// One pass over a column of n values `stride` elements apart: missing and
// infinite counts, and whether it varies.
ColumnCheck check_column(const double* v, int64_t n, int64_t stride = 1);

// Copies a column of n values `stride` elements apart into `out`, filling
// its gaps as fill_gaps does.
void copy_filled(const double* v, int64_t n, int64_t stride, double* out);

// The same checks for n_cols columns that lie side by side in memory: value
// (r, j) at base[r * row_stride + j] (a two-dimensional block of a frame),
// read in memory order. out receives one result per column.
void check_block(const double* base, int64_t rows, int64_t n_cols, int64_t row_stride, ColumnCheck* out);

// Copies such columns into out (rows x n_cols, row-major), each column's gaps
// filled as fill_gaps does, read and written in memory order.
void copy_filled_block(const double* base, int64_t rows, int64_t n_cols, int64_t row_stride, double* out);

// Fills each NaN from the last earlier valid value, then the leading NaNs
// from the first valid value; an all-NaN column stays as it is.
void fill_gaps(double* v, int64_t n);

// True when some value occurs twice (the buffer is reordered).
bool has_duplicates(int64_t* v, int64_t n);

// Missing steps of a time axis t of n increasing values (t[i] < t[i + 1])
// sampled every `step` > 0 units: a gap of m whole steps between two values
// (t[i + 1] - t[i] at least m * step, less than (m + 1) * step) misses the
// m - 1 values t[i] + step, ..., t[i] + (m - 1) * step, each a whole step
// before the next given value. count_missing_steps gives their number,
// counting no further than `cap` + 1; missing_steps writes them, in order,
// into out (count_missing_steps values).
int64_t count_missing_steps(const int64_t* t, int64_t n, int64_t step, int64_t cap);
void missing_steps(const int64_t* t, int64_t n, int64_t step, int64_t* out);

}  // namespace vk
