/*
 * Validates and repairs float64 data-frame columns: counts NaN and infinite entries, detects
 * whether a column holds more than one distinct value, fills gaps, and checks integer time axes
 * for duplicates and skipped steps. A single column goes through a branch-free counting loop
 * specialised for contiguous or strided reads; a block of side-by-side columns is walked row by
 * row with per-column accumulators so memory is read in order. Gap filling first carries values
 * forward, then copies each column's first valid value into its leading gaps.
 */
#include "kernels/frame_checks.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vk {

namespace {

// The counts over n values from v, without branches, so the compiler can
// vectorise the loop (x != x holds exactly for NaN).
template <bool Contiguous>
void scan(const double* v, int64_t n, int64_t stride, double first, int64_t& missing, int64_t& infinite,
          int64_t& differs) {
    // d counts non-NaN values unequal to the first valid one; any non-zero count means the column
    // varies.
    int64_t m = 0, inf = 0, d = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Contiguous is fixed at compile time, so the contiguous case has no stride multiply in
        // its loop.
        const double x = Contiguous ? v[i] : v[i * stride];
        m += (x != x);
        // fabs folds both infinities into one comparison; NaN never compares equal, so it adds
        // nothing here.
        inf += (std::fabs(x) == HUGE_VAL);
        d += (x != first) & (x == x);
    }
    missing = m, infinite = inf, differs = d;
}

}  // namespace

ColumnCheck check_column(const double* v, int64_t n, int64_t stride) {
    ColumnCheck out;
    int64_t i = 0;
    // Up to the first valid value only gaps are counted.
    for (; i < n && std::isnan(v[i * stride]); ++i) ++out.missing;
    // All-NaN or empty column: missing = n, infinite 0, varies false.
    if (i == n) return out;
    const double first = v[i * stride];
    int64_t missing = 0, infinite = 0, differs = 0;
    if (stride == 1)
        scan<true>(v + i, n - i, 1, first, missing, infinite, differs);
    else
        scan<false>(v + i * stride, n - i, stride, first, missing, infinite, differs);
    out.missing += missing;
    out.infinite = infinite;
    out.varies = differs > 0;
    return out;
}

void check_block(const double* base, int64_t rows, int64_t n_cols, int64_t row_stride, ColumnCheck* out) {
    // A single column is handed to check_column, with row_stride acting as the element stride.
    if (n_cols == 1) {
        out[0] = check_column(base, rows, row_stride);
        return;
    }
    std::vector<double> first(n_cols, 0.0);
    std::vector<char> seen(n_cols, 0);
    std::vector<int64_t> missing(n_cols, 0), infinite(n_cols, 0), differs(n_cols, 0);
    for (int64_t r = 0; r < rows; ++r) {
        const double* row = base + r * row_stride;
        for (int64_t j = 0; j < n_cols; ++j) {
            const double x = row[j];
            const bool nan = x != x;
            // first[j] becomes the column's first non-NaN value; before that every value seen was
            // NaN, so differs cannot have grown.
            if (!seen[j] && !nan) first[j] = x, seen[j] = 1;
            missing[j] += nan;
            infinite[j] += std::fabs(x) == HUGE_VAL;
            differs[j] += (x != first[j]) & !nan;
        }
    }
    for (int64_t j = 0; j < n_cols; ++j) {
        out[j].missing = missing[j];
        out[j].infinite = infinite[j];
        out[j].varies = differs[j] > 0;
    }
}

void copy_filled_block(const double* base, int64_t rows, int64_t n_cols, int64_t row_stride, double* out) {
    // last starts as NaN, so leading gaps are written NaN here and overwritten by the loop below;
    // an all-NaN column stays NaN.
    std::vector<double> last(n_cols, std::nan(""));
    std::vector<int64_t> first_valid(n_cols, -1);
    for (int64_t r = 0; r < rows; ++r) {
        const double* row = base + r * row_stride;
        double* o = out + r * n_cols;
        for (int64_t j = 0; j < n_cols; ++j) {
            const double x = row[j];
            if (x != x) {
                o[j] = last[j];
            } else {
                o[j] = last[j] = x;
                if (first_valid[j] < 0) first_valid[j] = r;
            }
        }
    }
    // Leading gaps take the first valid value below them.
    for (int64_t j = 0; j < n_cols; ++j)
        for (int64_t r = 0; r < first_valid[j]; ++r) out[r * n_cols + j] = out[first_valid[j] * n_cols + j];
}

void fill_gaps(double* v, int64_t n) {
    int64_t first = 0;
    while (first < n && std::isnan(v[first])) ++first;
    // An all-NaN or empty buffer is left untouched.
    if (first == n) return;
    for (int64_t i = 0; i < first; ++i) v[i] = v[first];
    double last = v[first];
    for (int64_t i = first + 1; i < n; ++i) {
        if (std::isnan(v[i])) v[i] = last;
        else last = v[i];
    }
}

void copy_filled(const double* v, int64_t n, int64_t stride, double* out) {
    // Strided values are gathered into the contiguous out first, then filled in place there.
    for (int64_t i = 0; i < n; ++i) out[i] = v[i * stride];
    fill_gaps(out, n);
}

bool has_duplicates(int64_t* v, int64_t n) {
    // Sorting in place puts equal values next to each other, so one adjacent scan finds any
    // repeat; the caller's order is lost.
    std::sort(v, v + n);
    return std::adjacent_find(v, v + n) != v + n;
}

int64_t count_missing_steps(const int64_t* t, int64_t n, int64_t step, int64_t cap) {
    // limit = cap + 1 lets the loop stop once the count exceeds cap, instead of walking the whole
    // axis.
    const uint64_t s = uint64_t(step), limit = uint64_t(cap) + 1;
    uint64_t count = 0;
    for (int64_t i = 1; i < n && count < limit; ++i) {
        // The distance in unsigned arithmetic: exact for any two increasing int64 values.
        const uint64_t whole = (uint64_t(t[i]) - uint64_t(t[i - 1])) / s;
        // A gap of w whole steps misses w - 1 values; e.g. t = 0 and 35 with step 10 gives w = 3,
        // two missing. The addition is clipped so count never passes limit.
        if (whole >= 2) count += std::min<uint64_t>(whole - 1, limit - count);
    }
    return int64_t(count);
}

void missing_steps(const int64_t* t, int64_t n, int64_t step, int64_t* out) {
    const uint64_t s = uint64_t(step);
    for (int64_t i = 1; i < n; ++i) {
        const uint64_t whole = (uint64_t(t[i]) - uint64_t(t[i - 1])) / s;
        // Writes t[i-1] + k * step for k = 1 .. whole - 1; in the example above 10 and 20. out
        // needs room for every missing value of the axis.
        for (uint64_t k = 1; k + 1 <= whole; ++k) *out++ = int64_t(uint64_t(t[i - 1]) + k * s);
    }
}

}  // namespace vk
