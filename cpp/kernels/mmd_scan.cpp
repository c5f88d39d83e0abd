// RBF-kernel MMD sums of the alert-window search (see mmd_scan.hpp).
//
// The cross sums are formed group by group: consecutive windows (in the order
// of their first row) whose rows span at most kGroupRows rows share one
// group. For a group, the rows it spans are transposed once; the products of
// every query row with every group row are computed in register tiles
// (8 x 16 with AVX-512, 4 x 8 with AVX2), turned into kernel values for every
// gamma and added per query set into column sums; each window then adds up
// the rows of column sums it holds. Window self-terms come from the band of
// pairs at most the longest window apart (running sums per row). The widest
// instruction set the processor offers is chosen at run time (the variable
// VELMAR_MMD_KERNEL=avx2|portable asks for a narrower one); the portable
// path computes the same sums with scalar loops and std::exp.
#include "mmd_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VK_MMD_X86 1
#endif

namespace vk {
namespace {

constexpr int64_t kGroupRows = 1024;     // rows spanned by one group of windows
constexpr int64_t kPanelRows = 32;       // query rows per panel (kept in L1 with one column block)
constexpr int64_t kBandBudget = 1 << 21; // band entries per gamma held at once

// ------------------------------------------------------------------ portable

void dot_panel_scalar(const double* A, int64_t rows, int64_t d, const double* Bt, int64_t ldb, int64_t cols,
                      double* out, int64_t ldo) {
    for (int64_t r = 0; r < rows; ++r) {
        double* o = out + r * ldo;
        std::fill(o, o + cols, 0.0);
        const double* a = A + r * d;
        for (int64_t k = 0; k < d; ++k) {
            const double ak = a[k];
            const double* b = Bt + k * ldb;
            for (int64_t j = 0; j < cols; ++j) o[j] += ak * b[j];
        }
    }
}

// acc[j] += exp(-gamma * max(0, an + bn[j] - 2 dots[j]))
void kernel_add_scalar(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* acc) {
    for (int64_t j = 0; j < cols; ++j) {
        double dist = an + bn[j] - 2.0 * dots[j];
        if (dist < 0.0) dist = 0.0;
        acc[j] += std::exp(-gamma * dist);
    }
}

void kernel_store_scalar(const double* dots, double an, const double* bn, int64_t cols, double gamma, double* out) {
    for (int64_t j = 0; j < cols; ++j) {
        double dist = an + bn[j] - 2.0 * dots[j];
        if (dist < 0.0) dist = 0.0;
        out[j] = std::exp(-gamma * dist);
    }
}

// --------------------------------------------------------------- AVX2 / FMA

#ifdef VK_MMD_X86
__attribute__((target("avx2,fma"))) inline __m256d exp_nonpositive(__m256d x) {
    // exp(x) for x <= 0: x = n ln2 + r, |r| <= ln2 / 2, exp(r) by a degree-13
    // Taylor polynomial (truncation below 2e-16 relative), scaled by 2^n.
    const __m256d lo = _mm256_set1_pd(-708.0);
    const __m256d under = _mm256_cmp_pd(x, lo, _CMP_LT_OQ);
    x = _mm256_max_pd(lo, x);  // a NaN stays NaN (max returns its second operand then)
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
    // Estrin's scheme keeps the dependency chain short.
    const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
#define VK_LIN(c0, c1) _mm256_fmadd_pd(_mm256_set1_pd(c1), r, _mm256_set1_pd(c0))
    const __m256d p01 = VK_LIN(1.0, 1.0), p23 = VK_LIN(1.0 / 2, 1.0 / 6), p45 = VK_LIN(1.0 / 24, 1.0 / 120),
                  p67 = VK_LIN(1.0 / 720, 1.0 / 5040), p89 = VK_LIN(1.0 / 40320, 1.0 / 362880),
                  p1011 = VK_LIN(1.0 / 3628800, 1.0 / 39916800),
                  p1213 = VK_LIN(1.0 / 479001600, 1.0 / 6227020800.0);
#undef VK_LIN
    const __m256d q0 = _mm256_fmadd_pd(p23, r2, p01), q1 = _mm256_fmadd_pd(p67, r2, p45),
                  q2 = _mm256_fmadd_pd(p1011, r2, p89);
    const __m256d s0 = _mm256_fmadd_pd(q1, r4, q0), s1 = _mm256_fmadd_pd(p1213, r4, q2);
    const __m256d p = _mm256_fmadd_pd(s1, r8, s0);
    const __m128i ni = _mm256_cvtpd_epi32(n);
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ni), _mm256_set1_epi64x(1023)), 52);
    const __m256d scaled = _mm256_mul_pd(p, _mm256_castsi256_pd(e));
    return _mm256_andnot_pd(under, scaled);
}

__attribute__((target("avx2,fma"))) void dot_panel_avx2(const double* A, int64_t rows, int64_t d, const double* Bt,
                                                        int64_t ldb, int64_t cols, double* out, int64_t ldo) {
    int64_t j = 0;
    for (; j + 8 <= cols; j += 8) {
        for (int64_t r = 0; r < rows; r += 4) {
            const int64_t nr = std::min<int64_t>(4, rows - r);
            const double* a0 = A + r * d;
            const double* a1 = A + (r + (nr > 1 ? 1 : 0)) * d;
            const double* a2 = A + (r + (nr > 2 ? 2 : 0)) * d;
            const double* a3 = A + (r + (nr > 3 ? 3 : 0)) * d;
            __m256d c00 = _mm256_setzero_pd(), c01 = _mm256_setzero_pd();
            __m256d c10 = _mm256_setzero_pd(), c11 = _mm256_setzero_pd();
            __m256d c20 = _mm256_setzero_pd(), c21 = _mm256_setzero_pd();
            __m256d c30 = _mm256_setzero_pd(), c31 = _mm256_setzero_pd();
            const double* b = Bt + j;
            for (int64_t k = 0; k < d; ++k, b += ldb) {
                const __m256d b0 = _mm256_loadu_pd(b), b1 = _mm256_loadu_pd(b + 4);
                __m256d av = _mm256_broadcast_sd(a0 + k);
                c00 = _mm256_fmadd_pd(av, b0, c00);
                c01 = _mm256_fmadd_pd(av, b1, c01);
                av = _mm256_broadcast_sd(a1 + k);
                c10 = _mm256_fmadd_pd(av, b0, c10);
                c11 = _mm256_fmadd_pd(av, b1, c11);
                av = _mm256_broadcast_sd(a2 + k);
                c20 = _mm256_fmadd_pd(av, b0, c20);
                c21 = _mm256_fmadd_pd(av, b1, c21);
                av = _mm256_broadcast_sd(a3 + k);
                c30 = _mm256_fmadd_pd(av, b0, c30);
                c31 = _mm256_fmadd_pd(av, b1, c31);
            }
            double* o = out + r * ldo + j;
            _mm256_storeu_pd(o, c00);
            _mm256_storeu_pd(o + 4, c01);
            if (nr > 1) {
                _mm256_storeu_pd(o + ldo, c10);
                _mm256_storeu_pd(o + ldo + 4, c11);
            }
            if (nr > 2) {
                _mm256_storeu_pd(o + 2 * ldo, c20);
                _mm256_storeu_pd(o + 2 * ldo + 4, c21);
            }
            if (nr > 3) {
                _mm256_storeu_pd(o + 3 * ldo, c30);
                _mm256_storeu_pd(o + 3 * ldo + 4, c31);
            }
        }
    }
    if (j < cols) {
        // Remaining columns one at a time.
        for (int64_t r = 0; r < rows; ++r) {
            const double* a = A + r * d;
            for (int64_t jj = j; jj < cols; ++jj) {
                double s = 0.0;
                for (int64_t k = 0; k < d; ++k) s = std::fma(a[k], Bt[k * ldb + jj], s);
                out[r * ldo + jj] = s;
            }
        }
    }
}

__attribute__((target("avx2,fma"))) inline __m256d kernel_values(const double* dots, __m256d an, const double* bn,
                                                                 __m256d ng) {
    __m256d dist = _mm256_fnmadd_pd(_mm256_set1_pd(2.0), _mm256_loadu_pd(dots), _mm256_add_pd(an, _mm256_loadu_pd(bn)));
    dist = _mm256_max_pd(_mm256_setzero_pd(), dist);  // NaN distances stay NaN
    return exp_nonpositive(_mm256_mul_pd(ng, dist));
}

__attribute__((target("avx2,fma"))) void kernel_add_avx2(const double* dots, double an, const double* bn, int64_t cols,
                                                         double gamma, double* acc) {
    const __m256d anv = _mm256_set1_pd(an), ng = _mm256_set1_pd(-gamma);
    int64_t j = 0;
    for (; j + 8 <= cols; j += 8) {
        const __m256d k0 = kernel_values(dots + j, anv, bn + j, ng);
        const __m256d k1 = kernel_values(dots + j + 4, anv, bn + j + 4, ng);
        _mm256_storeu_pd(acc + j, _mm256_add_pd(_mm256_loadu_pd(acc + j), k0));
        _mm256_storeu_pd(acc + j + 4, _mm256_add_pd(_mm256_loadu_pd(acc + j + 4), k1));
    }
    for (; j + 4 <= cols; j += 4)
        _mm256_storeu_pd(acc + j, _mm256_add_pd(_mm256_loadu_pd(acc + j), kernel_values(dots + j, anv, bn + j, ng)));
    if (j < cols) {
        double d4[4] = {0, 0, 0, 0}, b4[4] = {0, 0, 0, 0}, k4[4];
        for (int64_t i = j; i < cols; ++i) d4[i - j] = dots[i], b4[i - j] = bn[i];
        _mm256_storeu_pd(k4, kernel_values(d4, anv, b4, ng));
        for (int64_t i = j; i < cols; ++i) acc[i] += k4[i - j];
    }
}

__attribute__((target("avx2,fma"))) void kernel_store_avx2(const double* dots, double an, const double* bn,
                                                           int64_t cols, double gamma, double* out) {
    const __m256d anv = _mm256_set1_pd(an), ng = _mm256_set1_pd(-gamma);
    int64_t j = 0;
    for (; j + 4 <= cols; j += 4) _mm256_storeu_pd(out + j, kernel_values(dots + j, anv, bn + j, ng));
    if (j < cols) {
        double d4[4] = {0, 0, 0, 0}, b4[4] = {0, 0, 0, 0}, k4[4];
        for (int64_t i = j; i < cols; ++i) d4[i - j] = dots[i], b4[i - j] = bn[i];
        _mm256_storeu_pd(k4, kernel_values(d4, anv, b4, ng));
        for (int64_t i = j; i < cols; ++i) out[i] = k4[i - j];
    }
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// ------------------------------------------------------------------ AVX-512

__attribute__((target("avx512f"))) inline __m512d exp512_nonpositive(__m512d x) {
    // As exp_nonpositive, eight lanes; 2^n applied by scalef (underflows to 0).
    const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(x, _mm512_set1_pd(1.4426950408889634)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(n, _mm512_set1_pd(6.93147180369123816490e-01), x);
    r = _mm512_fnmadd_pd(n, _mm512_set1_pd(1.90821492927058770002e-10), r);
    const __m512d r2 = _mm512_mul_pd(r, r), r4 = _mm512_mul_pd(r2, r2), r8 = _mm512_mul_pd(r4, r4);
#define VK_LIN(c0, c1) _mm512_fmadd_pd(_mm512_set1_pd(c1), r, _mm512_set1_pd(c0))
    const __m512d p01 = VK_LIN(1.0, 1.0), p23 = VK_LIN(1.0 / 2, 1.0 / 6), p45 = VK_LIN(1.0 / 24, 1.0 / 120),
                  p67 = VK_LIN(1.0 / 720, 1.0 / 5040), p89 = VK_LIN(1.0 / 40320, 1.0 / 362880),
                  p1011 = VK_LIN(1.0 / 3628800, 1.0 / 39916800),
                  p1213 = VK_LIN(1.0 / 479001600, 1.0 / 6227020800.0);
#undef VK_LIN
    const __m512d q0 = _mm512_fmadd_pd(p23, r2, p01), q1 = _mm512_fmadd_pd(p67, r2, p45),
                  q2 = _mm512_fmadd_pd(p1011, r2, p89);
    const __m512d s0 = _mm512_fmadd_pd(q1, r4, q0), s1 = _mm512_fmadd_pd(p1213, r4, q2);
    return _mm512_scalef_pd(_mm512_fmadd_pd(s1, r8, s0), n);
}

__attribute__((target("avx512f"))) void dot_panel_avx512(const double* A, int64_t rows, int64_t d, const double* Bt,
                                                          int64_t ldb, int64_t cols, double* out, int64_t ldo) {
    int64_t j = 0;
    for (; j + 16 <= cols; j += 16) {
        for (int64_t r = 0; r < rows; r += 8) {
            const int64_t nr = std::min<int64_t>(8, rows - r);
            const double* a[8];
            for (int i = 0; i < 8; ++i) a[i] = A + (r + (i < nr ? i : 0)) * d;
            __m512d c0[8], c1[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) c0[i] = _mm512_setzero_pd(), c1[i] = _mm512_setzero_pd();
            const double* b = Bt + j;
            for (int64_t k = 0; k < d; ++k, b += ldb) {
                const __m512d b0 = _mm512_loadu_pd(b), b1 = _mm512_loadu_pd(b + 8);
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) {
                    const __m512d av = _mm512_set1_pd(a[i][k]);
                    c0[i] = _mm512_fmadd_pd(av, b0, c0[i]);
                    c1[i] = _mm512_fmadd_pd(av, b1, c1[i]);
                }
            }
            for (int i = 0; i < nr; ++i) {
                _mm512_storeu_pd(out + (r + i) * ldo + j, c0[i]);
                _mm512_storeu_pd(out + (r + i) * ldo + j + 8, c1[i]);
            }
        }
    }
    for (; j < cols; j += 8) {
        const int64_t w = std::min<int64_t>(8, cols - j);
        const __mmask8 mask = static_cast<__mmask8>((1u << w) - 1u);
        for (int64_t r = 0; r < rows; r += 4) {
            const int64_t nr = std::min<int64_t>(4, rows - r);
            const double* a[4];
            for (int i = 0; i < 4; ++i) a[i] = A + (r + (i < nr ? i : 0)) * d;
            __m512d c[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) c[i] = _mm512_setzero_pd();
            const double* b = Bt + j;
            for (int64_t k = 0; k < d; ++k, b += ldb) {
                const __m512d bv = _mm512_maskz_loadu_pd(mask, b);
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) c[i] = _mm512_fmadd_pd(_mm512_set1_pd(a[i][k]), bv, c[i]);
            }
            for (int i = 0; i < nr; ++i) _mm512_mask_storeu_pd(out + (r + i) * ldo + j, mask, c[i]);
        }
    }
}

__attribute__((target("avx512f"))) inline __m512d kernel_values512(__m512d dots, __m512d an, __m512d bn, __m512d ng) {
    __m512d dist = _mm512_fnmadd_pd(_mm512_set1_pd(2.0), dots, _mm512_add_pd(an, bn));
    dist = _mm512_max_pd(_mm512_setzero_pd(), dist);  // NaN distances stay NaN
    return exp512_nonpositive(_mm512_mul_pd(ng, dist));
}

__attribute__((target("avx512f"))) void kernel_add_avx512(const double* dots, double an, const double* bn,
                                                           int64_t cols, double gamma, double* acc) {
    const __m512d anv = _mm512_set1_pd(an), ng = _mm512_set1_pd(-gamma);
    int64_t j = 0;
    for (; j + 16 <= cols; j += 16) {
        const __m512d k0 = kernel_values512(_mm512_loadu_pd(dots + j), anv, _mm512_loadu_pd(bn + j), ng);
        const __m512d k1 = kernel_values512(_mm512_loadu_pd(dots + j + 8), anv, _mm512_loadu_pd(bn + j + 8), ng);
        _mm512_storeu_pd(acc + j, _mm512_add_pd(_mm512_loadu_pd(acc + j), k0));
        _mm512_storeu_pd(acc + j + 8, _mm512_add_pd(_mm512_loadu_pd(acc + j + 8), k1));
    }
    for (; j < cols; j += 8) {
        const int64_t w = std::min<int64_t>(8, cols - j);
        const __mmask8 mask = static_cast<__mmask8>((1u << w) - 1u);
        const __m512d k = kernel_values512(_mm512_maskz_loadu_pd(mask, dots + j), anv,
                                           _mm512_maskz_loadu_pd(mask, bn + j), ng);
        _mm512_mask_storeu_pd(acc + j, mask, _mm512_add_pd(_mm512_maskz_loadu_pd(mask, acc + j), k));
    }
}

__attribute__((target("avx512f"))) void kernel_store_avx512(const double* dots, double an, const double* bn,
                                                             int64_t cols, double gamma, double* out) {
    const __m512d anv = _mm512_set1_pd(an), ng = _mm512_set1_pd(-gamma);
    for (int64_t j = 0; j < cols; j += 8) {
        const int64_t w = std::min<int64_t>(8, cols - j);
        const __mmask8 mask = static_cast<__mmask8>((1u << w) - 1u);
        const __m512d k = kernel_values512(_mm512_maskz_loadu_pd(mask, dots + j), anv,
                                           _mm512_maskz_loadu_pd(mask, bn + j), ng);
        _mm512_mask_storeu_pd(out + j, mask, k);
    }
}

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}
#else
bool has_avx2() { return false; }
bool has_avx512() { return false; }
#endif

struct Ops {
    void (*dot_panel)(const double*, int64_t, int64_t, const double*, int64_t, int64_t, double*, int64_t);
    void (*kernel_add)(const double*, double, const double*, int64_t, double, double*);
    void (*kernel_store)(const double*, double, const double*, int64_t, double, double*);
};

const Ops& ops(MmdPath path) {
#ifdef VK_MMD_X86
    static const Ops wide{dot_panel_avx512, kernel_add_avx512, kernel_store_avx512};
    static const Ops fast{dot_panel_avx2, kernel_add_avx2, kernel_store_avx2};
    if (path == MmdPath::widest && has_avx512() && has_avx2()) return wide;
    if (path != MmdPath::portable && has_avx2()) return fast;
#else
    (void)path;
#endif
    static const Ops portable{dot_panel_scalar, kernel_add_scalar, kernel_store_scalar};
    return portable;
}

inline double sq_norm(const double* x, int64_t d) {
    double s = 0.0;
    for (int64_t k = 0; k < d; ++k) s += x[k] * x[k];
    return s;
}

inline double sq_dist(const double* x, const double* y, int64_t d) {
    double s = 0.0;
    for (int64_t k = 0; k < d; ++k) {
        const double t = x[k] - y[k];
        s += t * t;
    }
    return s;
}

// One group of windows: rows [r0, r1) of E; windows idx[0..count).
struct Group {
    int64_t r0, r1;
    std::vector<int64_t> windows;
};

}  // namespace

void rbf_set_self_means(const double* X, int64_t d, const int64_t* off, int64_t n_sets, const double* gammas,
                        int64_t n_gammas, double* out) {
    std::vector<double> sums(static_cast<size_t>(n_gammas));
    for (int64_t s = 0; s < n_sets; ++s) {
        const int64_t a0 = off[s], a1 = off[s + 1], m = a1 - a0;
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int64_t a = a0; a < a1; ++a)
            for (int64_t b = a + 1; b < a1; ++b) {
                const double dist = sq_dist(X + a * d, X + b * d, d);
                for (int64_t g = 0; g < n_gammas; ++g) sums[g] += std::exp(-gammas[g] * dist);
            }
        for (int64_t g = 0; g < n_gammas; ++g)
            out[s * n_gammas + g] = m > 0 ? (static_cast<double>(m) + 2.0 * sums[g]) / (static_cast<double>(m) * m)
                                          : std::nan("");
    }
}

MmdPath mmd_path_requested() {
    const char* want = std::getenv("VELMAR_MMD_KERNEL");
    if (want == nullptr || std::strcmp(want, "avx512") == 0) return MmdPath::widest;
    return std::strcmp(want, "avx2") == 0 ? MmdPath::avx2 : MmdPath::portable;
}

void rbf_window_means(const double* Q, const int64_t* qoff, int64_t n_sets, const double* E, int64_t n, int64_t d,
                      const int64_t* first, const int64_t* last, int64_t n_windows, const double* gammas,
                      int64_t n_gammas, double* cross, double* wself, MmdPath path) {
    (void)n;
    const Ops& op = ops(path);
    const int64_t G = n_gammas;
    const int64_t R = n_sets > 0 ? qoff[n_sets] : 0;

    // Query row norms and the set of each query row.
    std::vector<double> qn(static_cast<size_t>(R));
    std::vector<int64_t> qset(static_cast<size_t>(R));
    for (int64_t s = 0; s < n_sets; ++s)
        for (int64_t i = qoff[s]; i < qoff[s + 1]; ++i) qn[i] = sq_norm(Q + i * d, d), qset[i] = s;

    // Windows by first row (stable), grouped.
    std::vector<int64_t> order(static_cast<size_t>(n_windows));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return first[a] < first[b]; });
    std::vector<Group> groups;
    for (int64_t w : order) {
        if (!groups.empty()) {
            Group& g = groups.back();
            const int64_t r1 = std::max(g.r1, last[w] + 1);
            if (r1 - g.r0 <= kGroupRows) {
                g.r1 = r1;
                g.windows.push_back(w);
                continue;
            }
        }
        groups.push_back(Group{first[w], last[w] + 1, {w}});
    }

    std::vector<double> Et, en, dots, colsum, band, colrow, acc;
    for (const Group& grp : groups) {
        const int64_t r0 = grp.r0, span = grp.r1 - grp.r0;
        // Transposed rows of the group and their norms. The leading dimension
        // is an odd number of cache lines, so the lines of one column block
        // fall into distinct L1 sets.
        int64_t ld = (span + 7) / 8 * 8;
        if ((ld / 8) % 2 == 0) ld += 8;
        Et.assign(static_cast<size_t>(d * ld), 0.0);
        en.resize(static_cast<size_t>(span));
        for (int64_t a = 0; a < span; ++a) {
            const double* row = E + (r0 + a) * d;
            for (int64_t k = 0; k < d; ++k) Et[k * ld + a] = row[k];
            en[a] = sq_norm(row, d);
        }

        // Column sums per query set and gamma: colsum[(s * G + g) * span + a].
        colsum.assign(static_cast<size_t>(n_sets * G * span), 0.0);
        dots.resize(static_cast<size_t>(kPanelRows * span));
        for (int64_t p0 = 0; p0 < R; p0 += kPanelRows) {
            const int64_t rows = std::min(kPanelRows, R - p0);
            op.dot_panel(Q + p0 * d, rows, d, Et.data(), ld, span, dots.data(), span);
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t i = p0 + r;
                for (int64_t g = 0; g < G; ++g)
                    op.kernel_add(dots.data() + r * span, qn[i], en.data(), span, gammas[g],
                                  colsum.data() + (qset[i] * G + g) * span);
            }
        }
        // Rows of column sums (colrow[a * SG + s * G + g]); each window adds up its rows.
        const int64_t SG = n_sets * G;
        colrow.resize(static_cast<size_t>(span * SG));
        for (int64_t sg = 0; sg < SG; ++sg)
            for (int64_t a = 0; a < span; ++a) colrow[a * SG + sg] = colsum[sg * span + a];
        acc.resize(static_cast<size_t>(SG));
        for (int64_t w : grp.windows) {
            const int64_t a0 = first[w] - r0, m = last[w] - first[w] + 1;
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int64_t a = a0; a < a0 + m; ++a) {
                const double* row = colrow.data() + a * SG;
                for (int64_t sg = 0; sg < SG; ++sg) acc[sg] += row[sg];
            }
            for (int64_t s = 0; s < n_sets; ++s) {
                const double scale = 1.0 / (static_cast<double>(qoff[s + 1] - qoff[s]) * m);
                for (int64_t g = 0; g < G; ++g) cross[(w * n_sets + s) * G + g] = acc[s * G + g] * scale;
            }
        }

        // Window self-terms from the band of pairs at most L rows apart:
        // band[(g * span + a) * L + (j - 1)] = sum of k(row a, row a + i), i = 1 .. j.
        int64_t L = 0;
        for (int64_t w : grp.windows) L = std::max(L, last[w] - first[w]);
        std::vector<double> selfsum(grp.windows.size() * G, 0.0);
        if (L > 0 && span * L <= kBandBudget) {
            band.assign(static_cast<size_t>(G * span * L), 0.0);
            std::vector<double> bd(static_cast<size_t>(4 * (L + 4)));
            std::vector<double> kv(static_cast<size_t>(L + 4));
            for (int64_t a0 = 0; a0 < span - 1; a0 += 4) {
                const int64_t rows = std::min<int64_t>(4, span - 1 - a0);
                // Columns a0 + 1 .. min(a0 + rows + L, span) - 1.
                const int64_t c0 = a0 + 1, c1 = std::min(a0 + rows + L, span);
                const int64_t cols = c1 - c0;
                op.dot_panel(E + (r0 + a0) * d, rows, d, Et.data() + c0, ld, cols, bd.data(), cols);
                for (int64_t r = 0; r < rows; ++r) {
                    const int64_t a = a0 + r;
                    // Pairs (a, a + i), i = 1 .. min(L, span - 1 - a): columns from a + 1 - c0.
                    const int64_t off = a + 1 - c0, len = std::min(L, span - 1 - a);
                    for (int64_t g = 0; g < G; ++g) {
                        op.kernel_store(bd.data() + r * cols + off, en[a], en.data() + a + 1, len, gammas[g], kv.data());
                        double* out = band.data() + (g * span + a) * L;
                        double run = 0.0;
                        for (int64_t i = 0; i < len; ++i) out[i] = (run += kv[i]);
                    }
                }
            }
            for (size_t wi = 0; wi < grp.windows.size(); ++wi) {
                const int64_t w = grp.windows[wi];
                const int64_t f = first[w] - r0, l = last[w] - r0;
                for (int64_t g = 0; g < G; ++g) {
                    double s = 0.0;
                    for (int64_t a = f; a < l; ++a) s += band[(g * span + a) * L + (l - a - 1)];
                    selfsum[wi * G + g] = s;
                }
            }
        } else if (L > 0) {
            // Very long windows: pairs of each window directly.
            for (size_t wi = 0; wi < grp.windows.size(); ++wi) {
                const int64_t w = grp.windows[wi];
                for (int64_t a = first[w]; a <= last[w]; ++a)
                    for (int64_t b = a + 1; b <= last[w]; ++b) {
                        const double dist = sq_dist(E + a * d, E + b * d, d);
                        for (int64_t g = 0; g < G; ++g) selfsum[wi * G + g] += std::exp(-gammas[g] * dist);
                    }
            }
        }
        for (size_t wi = 0; wi < grp.windows.size(); ++wi) {
            const int64_t w = grp.windows[wi];
            const double m = static_cast<double>(last[w] - first[w] + 1);
            for (int64_t g = 0; g < G; ++g) wself[w * G + g] = (m + 2.0 * selfsum[wi * G + g]) / (m * m);
        }
    }
}

WindowFind locate_window(const double* t, int64_t n, double end, double length, bool has_tolerance,
                         double tolerance) {
    WindowFind out;
    if (n <= 1) {
        out.status = WindowStatus::too_short;
        return out;
    }
    if (t[1] < t[0] && t[1] > 0.0 && t[0] > 0.0) {
        out.status = WindowStatus::misordered;
        return out;
    }
    // A length or end that is no number locates nothing (every distance to it
    // would be NaN, and the first entry would pass for the nearest).
    if (std::isnan(end) || std::isnan(length)) return out;
    auto nearest = [&](double x) {
        int64_t best = 0;
        double bd = std::fabs(t[0] - x);
        for (int64_t i = 1; i < n; ++i) {
            const double di = std::fabs(t[i] - x);
            if (di < bd) bd = di, best = i;
        }
        return best;
    };
    const int64_t tei = nearest(end);
    const int64_t tsi = nearest(end - length);
    if (tsi >= tei) return out;
    if (has_tolerance) {
        const double rel = (t[tei] - t[tsi]) / length;
        if (rel > 1.0 + tolerance || rel < 1.0 - tolerance) {
            out.status = WindowStatus::off_tolerance;
            return out;
        }
    }
    out.status = WindowStatus::found;
    out.first = tsi;
    out.last = tei;
    return out;
}

}  // namespace vk
