#include "kernels/frame_checks.hpp"

#include <algorithm>
#include <cmath>

namespace vk {

ColumnCheck check_column(const double* v, int64_t n) {
    ColumnCheck out;
    int64_t i = 0;
    // Up to the first valid value only gaps are counted.
    for (; i < n && std::isnan(v[i]); ++i) ++out.missing;
    if (i == n) return out;
    const double first = v[i];
    int64_t missing = 0, infinite = 0;
    bool varies = false;
    for (; i < n; ++i) {
        const double x = v[i];
        missing += std::isnan(x);
        infinite += std::isinf(x);
        varies |= (x != first) & !std::isnan(x);
    }
    out.missing += missing;
    out.infinite = infinite;
    out.varies = varies;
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

bool has_duplicates(int64_t* v, int64_t n) {
    std::sort(v, v + n);
    return std::adjacent_find(v, v + n) != v + n;
}

}  // namespace vk
