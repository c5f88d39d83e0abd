/*
 * Expands integer or float symbol codes, read through a sample stride and a step stride, into a
 * dense float64 array of shape (samples, steps, cardinality) with one 1.0 per (sample, step) row.
 * one_hot_segment picks a thread count from the output size and gives each thread a contiguous
 * block of samples for encode_rows to write; the symbol overloads decide whether a code maps to a
 * column. Only when a block meets a bad code does find_fault rescan all codes to report the first
 * failing step.
 */
#include "kernels/one_hot.hpp"
#include "kernels/cpus.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk {
namespace {

// The symbol of a code, false when it leaves [0, card) (or is no number).
inline bool symbol(double v, int64_t card, int64_t& k) {
    const double t = std::trunc(v);
    // Written as a negated conjunction, the test also rejects NaN, for which both comparisons are
    // false.
    if (!(t >= 0.0 && t < static_cast<double>(card))) return false;
    k = static_cast<int64_t>(t);
    return true;
}
inline bool symbol(float v, int64_t card, int64_t& k) { return symbol(static_cast<double>(v), card, k); }
inline bool symbol(int64_t v, int64_t card, int64_t& k) {
    k = v;
    return v >= 0 && v < card;
}
inline bool symbol(int32_t v, int64_t card, int64_t& k) { return symbol(static_cast<int64_t>(v), card, k); }

// Scans steps in order, taking each step's minimum and maximum over all samples, and stops at the
// first step that leaves [0, card) or holds a non-finite float. If no step fails, fault is left
// unchanged. A step whose codes are all non-finite reports flo = +inf and fhi = -inf.
template <class T>
void find_fault(const T* codes, int64_t sn, int64_t st, int64_t n_samples, int64_t n_steps, int64_t card,
                CodeRangeFault& fault) {
    constexpr bool is_float = std::is_floating_point<T>::value;
    for (int64_t t = 0; t < n_steps; ++t) {
        if constexpr (is_float) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            bool non_finite = false;
            for (int64_t n = 0; n < n_samples; ++n) {
                const double c = std::trunc(static_cast<double>(codes[n * sn + t * st]));
                if (!std::isfinite(c)) non_finite = true;
                else lo = std::min(lo, c), hi = std::max(hi, c);
            }
            if (non_finite || lo < 0.0 || hi >= static_cast<double>(card)) {
                fault.step = t;
                fault.is_float = true;
                fault.non_finite = non_finite;
                fault.flo = lo;
                fault.fhi = hi;
                return;
            }
        } else {
            int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
            for (int64_t n = 0; n < n_samples; ++n) {
                const int64_t c = static_cast<int64_t>(codes[n * sn + t * st]);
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
}

// Writes samples [n_lo, n_hi). Sample n, step t starts at (n * n_steps + t) * card, so blocks
// never overlap. It returns false at the first bad code, with the earlier rows already written.
template <class T>
bool encode_rows(const T* codes, int64_t sn, int64_t st, int64_t n_lo, int64_t n_hi, int64_t n_steps, int64_t card,
                 double* out, bool zeroed) {
    const size_t row_bytes = static_cast<size_t>(card) * sizeof(double);
    double* row = out + n_lo * n_steps * card;
    for (int64_t n = n_lo; n < n_hi; ++n) {
        const T* base = codes + n * sn;
        for (int64_t t = 0; t < n_steps; ++t, row += card) {
            int64_t c;
            if (!symbol(base[t * st], card, c)) return false;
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
    // 2^21 doubles of 8 bytes make 16 MB per thread. For example, 100 samples x 50 steps x 1000
    // symbols is 5e6 values, which gives 2 threads, further capped by usable CPUs, 8 and
    // n_samples.
    constexpr int64_t kValuesPerThread = int64_t(1) << 21;  // 16 MB of output
    const int64_t values = n_samples * n_steps * std::max<int64_t>(card, 1);
    const int64_t n_threads = std::max<int64_t>(
        1, std::min<int64_t>({int64_t(usable_cpus()), int64_t(8), values / kValuesPerThread, n_samples}));
    bool ok = true;
    if (n_threads == 1) {
        ok = encode_rows(codes, sn, st, 0, n_samples, n_steps, card, out, zeroed);
    } else {
        // chunk rounds up, so 10 samples on 4 threads give blocks of 3, 3, 3 and 1.
        const int64_t chunk = (n_samples + n_threads - 1) / n_threads;
        std::vector<char> good(static_cast<size_t>(n_threads), 1);
        auto run = [&](int64_t k) {
            const int64_t lo = k * chunk, hi = std::min(n_samples, lo + chunk);
            if (lo < hi) good[k] = encode_rows(codes, sn, st, lo, hi, n_steps, card, out, zeroed);
        };
        std::vector<std::thread> pool;
        int64_t started = 1;
        try {
            // If a thread fails to start, block 0 and every block from started onward run here.
            // Each good flag is written by one thread only.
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
