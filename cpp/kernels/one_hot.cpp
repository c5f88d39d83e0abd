#include "kernels/one_hot.hpp"
#include "kernels/cpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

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

template <class T>
bool encode_rows(const T* codes, int64_t sn, int64_t st, int64_t n_lo, int64_t n_hi, int64_t n_steps, int64_t card,
                 double* out, bool zeroed) {
    const uint64_t limit = static_cast<uint64_t>(card);
    const size_t row_bytes = static_cast<size_t>(card) * sizeof(double);
    double* row = out + n_lo * n_steps * card;
    for (int64_t n = n_lo; n < n_hi; ++n) {
        const T* base = codes + n * sn;
        for (int64_t t = 0; t < n_steps; ++t, row += card) {
            const int32_t c = to_int32(base[t * st]);
            if (static_cast<uint64_t>(static_cast<int64_t>(c)) >= limit) return false;
            if (!zeroed) std::memset(row, 0, row_bytes);
            row[c] = 1.0;
        }
    }
    return true;
}

}  // namespace

// Large outputs are written by several threads, each over a block of
// samples: first writes into fresh pages are bound by the page faults, which
// spread over CPUs. A block whose thread cannot start runs on this thread.
template <class T>
bool one_hot_segment(const T* codes, int64_t sn, int64_t st, int64_t n_samples, int64_t n_steps, int64_t card,
                     double* out, bool zeroed, CodeRangeFault& fault) {
    constexpr int64_t kValuesPerThread = int64_t(1) << 21;  // 16 MB of output
    const int64_t values = n_samples * n_steps * std::max<int64_t>(card, 1);
    const int64_t n_threads = std::max<int64_t>(
        1, std::min<int64_t>({int64_t(usable_cpus()), int64_t(8), values / kValuesPerThread, n_samples}));
    bool ok = true;
    if (n_threads == 1) {
        ok = encode_rows(codes, sn, st, 0, n_samples, n_steps, card, out, zeroed);
    } else {
        const int64_t chunk = (n_samples + n_threads - 1) / n_threads;
        std::vector<char> good(static_cast<size_t>(n_threads), 1);
        auto run = [&](int64_t k) {
            const int64_t lo = k * chunk, hi = std::min(n_samples, lo + chunk);
            if (lo < hi) good[k] = encode_rows(codes, sn, st, lo, hi, n_steps, card, out, zeroed);
        };
        std::vector<std::thread> pool;
        int64_t started = 1;
        try {
            for (; started < n_threads; ++started) pool.emplace_back(run, started);
        } catch (const std::system_error&) {
        }
        run(0);
        for (int64_t k = started; k < n_threads; ++k) run(k);
        for (auto& th : pool) th.join();
        for (char g : good) ok = ok && g;
    }
    if (!ok) find_fault(codes, sn, st, n_samples, n_steps, card, fault);
    return ok;
}

template bool one_hot_segment<double>(const double*, int64_t, int64_t, int64_t, int64_t, int64_t, double*, bool,
                                      CodeRangeFault&);
template bool one_hot_segment<float>(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, double*, bool,
                                     CodeRangeFault&);
template bool one_hot_segment<int64_t>(const int64_t*, int64_t, int64_t, int64_t, int64_t, int64_t, double*, bool,
                                       CodeRangeFault&);
template bool one_hot_segment<int32_t>(const int32_t*, int64_t, int64_t, int64_t, int64_t, int64_t, double*, bool,
                                       CodeRangeFault&);

}  // namespace vk
