/*
 * Computes, for each sample of two strided (samples, steps, features) arrays, the mean over
 * features of the mean signed difference x - r over steps, skipping NaN differences. It also
 * paints interval values onto a row array. signed_mean_error hands sample ranges to
 * parallel_chunks, and each chunk runs accumulate per sample with its own sum and count buffers.
 * spread_intervals keeps a next-pointer array so that each row is written once even where
 * intervals overlap.
 */
#include "kernels/reconstruction_error.hpp"
#include "kernels/cpus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace vk {

namespace {

// Splits [0, n) into chunks over threads when each gets at least
// `min_work / work_per_item` items; a chunk whose thread cannot start runs here.
template <class F>
void parallel_chunks(int64_t n, int64_t work_per_item, F&& body) {
    constexpr int64_t kMinWork = 1 << 16;
    // For example, 1000 samples of 10 steps x 20 features gives 200000 / 65536 = 3 threads,
    // further capped by usable_cpus and n.
    const int64_t by_work = n * std::max<int64_t>(1, work_per_item) / kMinWork;
    const int64_t n_threads = std::max<int64_t>(1, std::min<int64_t>(usable_cpus(), std::min(by_work, n)));
    if (n_threads <= 1) {
        body(int64_t{0}, n);
        return;
    }
    const int64_t chunk = (n + n_threads - 1) / n_threads;
    auto run = [&body, n, chunk](int64_t t) {
        const int64_t lo = t * chunk, hi = std::min(n, lo + chunk);
        if (lo < hi) body(lo, hi);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(n_threads - 1));
    int64_t started = 1;
    try {
        for (; started < n_threads; ++started) pool.emplace_back(run, started);
    } catch (const std::system_error&) {
    }
    // Blocks whose thread failed to start run on the calling thread, after block 0 and before the
    // joins.
    run(0);
    for (int64_t t = started; t < n_threads; ++t) run(t);
    for (auto& th : pool) th.join();
}

}  // namespace

// One sample's per-feature sums and counts over the steps, NaN differences
// skipped without branches (d == d is false only for NaN).
template <class TX, class TR>
inline void accumulate(const TX* xi, int64_t sx1, int64_t sx2, const TR* ri, int64_t sr1, int64_t sr2, int64_t steps,
                       int64_t features, double* sum, double* cnt) {
    // With one feature a single sum and count pair is kept, and a separate loop handles unit step
    // strides.
    if (features == 1) {
        double s = 0.0, k = 0.0;
        if (sx1 == 1 && sr1 == 1) {
            for (int64_t t = 0; t < steps; ++t) {
                const double d = double(xi[t]) - double(ri[t]);
                const bool ok = d == d;
                s += ok ? d : 0.0;
                k += ok ? 1.0 : 0.0;
            }
        } else {
            for (int64_t t = 0; t < steps; ++t) {
                const double d = double(xi[t * sx1]) - double(ri[t * sr1]);
                const bool ok = d == d;
                s += ok ? d : 0.0;
                k += ok ? 1.0 : 0.0;
            }
        }
        sum[0] = s;
        cnt[0] = k;
        return;
    }
    // The buffers are reset here because the caller reuses them for every sample of its chunk.
    std::fill(sum, sum + features, 0.0);
    std::fill(cnt, cnt + features, 0.0);
    if (sx2 == 1 && sr2 == 1) {
        for (int64_t t = 0; t < steps; ++t) {
            const TX* xt = xi + t * sx1;
            const TR* rt = ri + t * sr1;
            for (int64_t f = 0; f < features; ++f) {
                const double d = double(xt[f]) - double(rt[f]);
                const bool ok = d == d;
                sum[f] += ok ? d : 0.0;
                cnt[f] += ok ? 1.0 : 0.0;
            }
        }
        return;
    }
    for (int64_t t = 0; t < steps; ++t) {
        const TX* xt = xi + t * sx1;
        const TR* rt = ri + t * sr1;
        for (int64_t f = 0; f < features; ++f) {
            const double d = double(xt[f * sx2]) - double(rt[f * sr2]);
            const bool ok = d == d;
            sum[f] += ok ? d : 0.0;
            cnt[f] += ok ? 1.0 : 0.0;
        }
    }
}

// out[i] is the average, over features with at least one non-NaN difference, of each feature's
// mean difference. For example, feature sums 3 over 2 steps and -1 over 1 step give means 1.5 and
// -1, so out[i] = 0.25. A sample with every feature skipped gets NaN.
template <class TX, class TR>
void signed_mean_error(const TX* x, int64_t sx0, int64_t sx1, int64_t sx2, const TR* r, int64_t sr0, int64_t sr1,
                       int64_t sr2, int64_t n, int64_t steps, int64_t features, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    parallel_chunks(n, steps * features, [&](int64_t lo, int64_t hi) {
        // Per-feature sums over the steps, walked step by step so that both
        // inputs are read in their memory order for C-ordered windows.
        std::vector<double> sum(static_cast<size_t>(features)), cnt(static_cast<size_t>(features));
        for (int64_t i = lo; i < hi; ++i) {
            accumulate(x + i * sx0, sx1, sx2, r + i * sr0, sr1, sr2, steps, features, sum.data(), cnt.data());
            double total = 0.0;
            int64_t used = 0;
            for (int64_t f = 0; f < features; ++f) {
                if (cnt[f] == 0.0) continue;
                const double m = sum[f] / cnt[f];
                if (std::isnan(m)) continue;  // inf - inf within a feature
                total += m;
                ++used;
            }
            out[i] = used ? total / static_cast<double>(used) : nan;
        }
    });
}

template void signed_mean_error<double, double>(const double*, int64_t, int64_t, int64_t, const double*, int64_t,
                                                int64_t, int64_t, int64_t, int64_t, int64_t, double*);
template void signed_mean_error<double, float>(const double*, int64_t, int64_t, int64_t, const float*, int64_t,
                                               int64_t, int64_t, int64_t, int64_t, int64_t, double*);
template void signed_mean_error<float, double>(const float*, int64_t, int64_t, int64_t, const double*, int64_t,
                                               int64_t, int64_t, int64_t, int64_t, int64_t, double*);
template void signed_mean_error<float, float>(const float*, int64_t, int64_t, int64_t, const float*, int64_t,
                                              int64_t, int64_t, int64_t, int64_t, int64_t, double*);

// Sets out[p] = value[j] for the last interval j with start[j] <= p <= end[j]. Ends are inclusive
// and clipped to [0, n-1], and rows no interval covers keep their old values.
void spread_intervals(const int64_t* start, const int64_t* end, const double* value, int64_t k, int64_t n,
                      double* out) {
    if (n <= 0 || k <= 0) return;
    // Later intervals win: walk them from the last, writing only rows no
    // later interval wrote. next[p] leads past runs of written rows.
    std::vector<int64_t> next(static_cast<size_t>(n + 1));
    for (int64_t p = 0; p <= n; ++p) next[p] = p;
    // find returns the first unwritten row at or after p, or n when none is left. It repoints
    // every row on the walked path at that row, so later lookups reach it in one hop.
    auto find = [&next](int64_t p) {
        int64_t root = p;
        while (next[root] != root) root = next[root];
        while (next[p] != root) {
            const int64_t up = next[p];
            next[p] = root;
            p = up;
        }
        return root;
    };
    for (int64_t j = k - 1; j >= 0; --j) {
        const int64_t lo = std::max<int64_t>(start[j], 0);
        const int64_t hi = std::min<int64_t>(end[j], n - 1);
        // For example, take intervals [0,5] then [3,8] with n = 10. j = 1 writes rows 3..8 first.
        // j = 0 then writes rows 0, 1 and 2, and find(3) jumps to 9 > 5, so rows 3..5 keep the
        // later value.
        for (int64_t p = lo <= hi ? find(lo) : n; p <= hi; p = find(p)) {
            out[p] = value[j];
            next[p] = p + 1;
        }
    }
}

}  // namespace vk
