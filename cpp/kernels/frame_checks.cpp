#include "kernels/frame_checks.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

namespace {

// The counts over n values from v, without branches, so the compiler can
// vectorise the loop (x != x holds exactly for NaN).
template <bool Contiguous>
void scan(const double* v, int64_t n, int64_t stride, double first, int64_t& missing, int64_t& infinite,
          int64_t& differs) {
    int64_t m = 0, inf = 0, d = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double x = Contiguous ? v[i] : v[i * stride];
        m += (x != x);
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

void fill_gaps(double* v, int64_t n) {
    int64_t first = 0;
    while (first < n && std::isnan(v[first])) ++first;
    if (first == n) return;
    for (int64_t i = 0; i < first; ++i) v[i] = v[first];
    double last = v[first];
    for (int64_t i = first + 1; i < n; ++i) {
        if (std::isnan(v[i])) v[i] = last;
        else last = v[i];
    }
}

void copy_filled(const double* v, int64_t n, int64_t stride, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = v[i * stride];
    fill_gaps(out, n);
}

bool has_duplicates(int64_t* v, int64_t n) {
    std::sort(v, v + n);
    return std::adjacent_find(v, v + n) != v + n;
}

}  // namespace vk
