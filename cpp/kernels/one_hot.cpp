#include "kernels/one_hot.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vk {
namespace {

inline int32_t to_int32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
inline int32_t to_int32(float v) { return to_int32(static_cast<double>(v)); }
inline int32_t to_int32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t to_int32(int32_t v) { return v; }

template <class T>
void find_fault(const T* codes, int64_t sn, int64_t st, int64_t n_samples, int64_t n_steps, int64_t card,
                CodeRangeFault& fault) {
    for (int64_t t = 0; t < n_steps; ++t) {
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (int64_t n = 0; n < n_samples; ++n) {
            int64_t c = to_int32(codes[n * sn + t * st]);
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        }
        if (lo < 0 || hi >= card) {
            fault.step = t;
            fault.lo = lo;
            fault.hi = hi;
            return;
        }
    }
}

}  // namespace

template <class T>
bool one_hot_segment(const T* codes, int64_t sn, int64_t st, int64_t n_samples, int64_t n_steps, int64_t card,
                     double* out, CodeRangeFault& fault) {
    const uint64_t limit = static_cast<uint64_t>(card);
    const size_t row_bytes = static_cast<size_t>(card) * sizeof(double);
    double* row = out;
    for (int64_t n = 0; n < n_samples; ++n) {
        const T* base = codes + n * sn;
        for (int64_t t = 0; t < n_steps; ++t, row += card) {
            const int32_t c = to_int32(base[t * st]);
            if (static_cast<uint64_t>(static_cast<int64_t>(c)) >= limit) {
                find_fault(codes, sn, st, n_samples, n_steps, card, fault);
                return false;
            }
            std::memset(row, 0, row_bytes);
            row[c] = 1.0;
        }
    }
    return true;
}

template bool one_hot_segment<double>(const double*, int64_t, int64_t, int64_t, int64_t, int64_t, double*,
                                      CodeRangeFault&);
template bool one_hot_segment<float>(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, double*,
                                     CodeRangeFault&);
template bool one_hot_segment<int64_t>(const int64_t*, int64_t, int64_t, int64_t, int64_t, int64_t, double*,
                                       CodeRangeFault&);
template bool one_hot_segment<int32_t>(const int32_t*, int64_t, int64_t, int64_t, int64_t, int64_t, double*,
                                       CodeRangeFault&);

}  // namespace vk
