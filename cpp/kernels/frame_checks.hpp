// Single-pass checks and gap repair of data-frame columns (float64, one
// contiguous buffer per column).
#pragma once

#include <cstdint>

namespace vk {

struct ColumnCheck {
    int64_t missing = 0;   // NaN entries
    int64_t infinite = 0;  // +-inf entries
    bool varies = false;   // at least two distinct non-missing values
};

// One pass over a column: missing and infinite counts, and whether it varies.
ColumnCheck check_column(const double* v, int64_t n);

// Fills each NaN from the last earlier valid value, then the leading NaNs
// from the first valid value; an all-NaN column stays as it is.
void fill_gaps(double* v, int64_t n);

// True when some value occurs twice (the buffer is reordered).
bool has_duplicates(int64_t* v, int64_t n);

}  // namespace vk
