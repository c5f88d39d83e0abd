// The x86 instruction-set paths of the window scan (see mmd_scan.cpp): the
// blocked products, kernel values and column sums with AVX2/FMA (4 x 8
// register tiles) and with AVX-512 (8 x 16), each giving the sums the portable
// loops give. exp(x) for x <= 0 is a degree-13 polynomial scaled by 2^n. On
// other processors only the instruction-set probes are built (they answer no).
#include "mmd_scan_paths.hpp"

#include <algorithm>
#include <cmath>

#ifdef VK_MMD_X86
#include <immintrin.h>
#endif

namespace vk {

// --------------------------------------------------------------- AVX2 / FMA

#ifdef VK_MMD_X86

namespace {

// Returns exp of each of the four lanes. kernel_values passes -gamma times a clamped squared
// distance, so for gamma >= 0 every lane is <= 0 and the polynomial path below is taken.
__attribute__((target("avx2,fma"))) inline __m256d exp_nonpositive(__m256d x) {
    // A negative gamma makes x positive; where it passes 700 the scale 2^n
    // below would leave the exponent range, so such a vector is taken
    // through std::exp, as the portable path takes it (+inf past 709.78).
    if (__builtin_expect(_mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(700.0), _CMP_GT_OQ)) != 0, 0)) {
        // The whole vector takes the scalar route when any one lane passes 700, so the other lanes
        // of that vector are also computed by std::exp.
        alignas(32) double v[4];
        _mm256_store_pd(v, x);
        for (double& t : v) t = std::exp(t);
        return _mm256_load_pd(v);
    }
    // exp(x) for x <= 700: x = n ln2 + r, |r| <= ln2 / 2, exp(r) by a degree-13
    // Taylor polynomial (truncation below 2e-16 relative), scaled by 2^n.
    const __m256d lo = _mm256_set1_pd(-708.0);
    // Lanes below -708 are clamped here and returned as exactly 0 at the end. This keeps n at or
    // above -1021, since -708 * log2(e) = -1021.4, so the biased exponent built below stays at 2
    // or more. Their true values, under about 3.3e-308, are dropped.
    const __m256d under = _mm256_cmp_pd(x, lo, _CMP_LT_OQ);
    x = _mm256_max_pd(lo, x);  // a NaN stays NaN (max returns its second operand then)
    // n = round(x / ln2). For example, x = -3.0 gives x * log2(e) = -4.328, so n = -4.
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // n ln2 is subtracted in two pieces, a high part and a small correction, each by a fused
    // multiply-add, so r keeps its low bits. For x = -3 and n = -4, r = -3 + 4 * 0.693147 =
    // -0.2274.
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
    // Estrin's scheme keeps the dependency chain short.
    const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
// Each VK_LIN pairs two neighbouring Taylor coefficients 1/k! as c0 + c1 r.
#define VK_LIN(c0, c1) _mm256_fmadd_pd(_mm256_set1_pd(c1), r, _mm256_set1_pd(c0))
    const __m256d p01 = VK_LIN(1.0, 1.0), p23 = VK_LIN(1.0 / 2, 1.0 / 6), p45 = VK_LIN(1.0 / 24, 1.0 / 120),
                  p67 = VK_LIN(1.0 / 720, 1.0 / 5040), p89 = VK_LIN(1.0 / 40320, 1.0 / 362880),
                  p1011 = VK_LIN(1.0 / 3628800, 1.0 / 39916800),
                  p1213 = VK_LIN(1.0 / 479001600, 1.0 / 6227020800.0);
#undef VK_LIN
    // The pairs are joined with r^2, r^4 and r^8: p = q0 + q1 r^4 + (q2 + p1213 r^4) r^8 holds
    // every term r^k / k! for k = 0 through 13.
    const __m256d q0 = _mm256_fmadd_pd(p23, r2, p01), q1 = _mm256_fmadd_pd(p67, r2, p45),
                  q2 = _mm256_fmadd_pd(p1011, r2, p89);
    const __m256d s0 = _mm256_fmadd_pd(q1, r4, q0), s1 = _mm256_fmadd_pd(p1213, r4, q2);
    const __m256d p = _mm256_fmadd_pd(s1, r8, s0);
    // n is converted to int32 and widened to int64. Shifting n + 1023 into bits 52..62 then forms
    // the double 2^n directly. For n = -4 the field is 1019, which is 0.0625. With x <= 700, n <=
    // 1010 keeps the field below 2047.
    const __m128i ni = _mm256_cvtpd_epi32(n);
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ni), _mm256_set1_epi64x(1023)), 52);
    const __m256d scaled = _mm256_mul_pd(p, _mm256_castsi256_pd(e));
    // andnot clears the lanes flagged under. A NaN lane is never flagged, because the ordered
    // compare is false for it, and its NaN reaches the result through p.
    return _mm256_andnot_pd(under, scaled);
}

}  // namespace

// Writes out[r * ldo + j] = sum over k < d of A[r * d + k] * Bt[k * ldb + j] for r < rows and j <
// cols. A is row-major with d values per row, and Bt row k holds the second operand's k-th
// coordinates across columns. Columns go in blocks of 8 (two registers) and rows in tiles of 4, so
// the two B vectors loaded per k serve four rows.
__attribute__((target("avx2,fma"))) void dot_panel_avx2(const double* A, int64_t rows, int64_t d, const double* Bt,
                                                        int64_t ldb, int64_t cols, double* out, int64_t ldo) {
    int64_t j = 0;
    for (; j + 8 <= cols; j += 8) {
        for (int64_t r = 0; r < rows; r += 4) {
            const int64_t nr = std::min<int64_t>(4, rows - r);
            const double* a0 = A + r * d;
            // In a partial last tile (nr < 4), the missing rows point at row r, so every load
            // stays inside A. Their sums are computed but never stored. For example, rows = 6
            // gives a second tile with r = 4 and nr = 2, where a2 and a3 both alias row 4.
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
            // Each tile row's 8 results are stored only when that row exists.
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
    // Here fewer than 8 columns are left, and each output is one fused multiply-add chain over k.
    // For example, cols = 21 leaves j = 16 and five columns.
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

namespace {

// Computes exp(-gamma * max(0, an + bn - 2 dot)) for four columns, with ng holding -gamma. When an
// and bn are the squared norms and dots the inner products, an + bn - 2 dot is the squared
// Euclidean distance. The clamp at 0 drops the small negatives that rounding gives for near-equal
// points.
__attribute__((target("avx2,fma"))) inline __m256d kernel_values(const double* dots, __m256d an, const double* bn,
                                                                 __m256d ng) {
    __m256d dist = _mm256_fnmadd_pd(_mm256_set1_pd(2.0), _mm256_loadu_pd(dots), _mm256_add_pd(an, _mm256_loadu_pd(bn)));
    dist = _mm256_max_pd(_mm256_setzero_pd(), dist);  // NaN distances stay NaN
    return exp_nonpositive(_mm256_mul_pd(ng, dist));
}

}  // namespace

// Adds each column's kernel value to acc[j] for j < cols. It works 8 columns per step, then one
// group of 4, then a padded group for the last 1 to 3.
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
        // The last cols mod 4 columns are copied into zero-padded buffers, so the vector loads
        // never read past dots or bn. The padding lanes compute exp(-gamma * max(0, an)) and are
        // discarded; only cols - j lanes reach acc.
        double d4[4] = {0, 0, 0, 0}, b4[4] = {0, 0, 0, 0}, k4[4];
        for (int64_t i = j; i < cols; ++i) d4[i - j] = dots[i], b4[i - j] = bn[i];
        _mm256_storeu_pd(k4, kernel_values(d4, anv, b4, ng));
        for (int64_t i = j; i < cols; ++i) acc[i] += k4[i - j];
    }
}

// Same kernel values as kernel_add_avx2, but out is overwritten rather than added to. It works in
// steps of 4 columns with the same padded tail.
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

// out[c] = sum of rows[r * ld + c] over r < n, for each c < width. Columns go in blocks of 16 with
// four accumulators, and each column adds its rows in order r = 0, 1, and so on. For n = 0 the
// block columns are set to 0.
__attribute__((target("avx2,fma"))) void add_rows_avx2(const double* rows, int64_t ld, int64_t n, int64_t width,
                                                       double* out) {
    int64_t c = 0;
    for (; c + 16 <= width; c += 16) {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(),
                s3 = _mm256_setzero_pd();
        const double* p = rows + c;
        for (int64_t r = 0; r < n; ++r, p += ld) {
            s0 = _mm256_add_pd(s0, _mm256_loadu_pd(p));
            s1 = _mm256_add_pd(s1, _mm256_loadu_pd(p + 4));
            s2 = _mm256_add_pd(s2, _mm256_loadu_pd(p + 8));
            s3 = _mm256_add_pd(s3, _mm256_loadu_pd(p + 12));
        }
        _mm256_storeu_pd(out + c, s0);
        _mm256_storeu_pd(out + c + 4, s1);
        _mm256_storeu_pd(out + c + 8, s2);
        _mm256_storeu_pd(out + c + 12, s3);
    }
    // The last width mod 16 columns go to add_rows_scalar, offset so that its column 0 is column c
    // here.
    if (c < width) add_rows_scalar(rows + c, ld, n, width - c, out + c);
}

bool has_avx2() {
    // The result is probed once, on the first call, and kept in a function-local static. Both
    // features are required because every AVX2 path above uses fused multiply-adds.
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// ------------------------------------------------------------------ AVX-512

namespace {

// Unlike exp_nonpositive, no lane goes through std::exp and no mask zeroes lanes. After the clamp,
// n lies in about [-1076, 1024], and scalef applies that whole range.
__attribute__((target("avx512f"))) inline __m512d exp512_nonpositive(__m512d x) {
    // As exp_nonpositive, eight lanes; 2^n applied by scalef (underflows to 0,
    // overflows to +inf). x is first held to [-746, 710] (exp is 0 below and
    // +inf above): far outside it the reduction x - n ln2 would lose all its
    // bits and the result be NaN, as for a huge gamma times a distance. A NaN
    // stays NaN (max and min return their second operand then).
    x = _mm512_min_pd(_mm512_set1_pd(710.0), _mm512_max_pd(_mm512_set1_pd(-746.0), x));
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
    // Same Estrin evaluation as the AVX2 version. scalef takes n as a double, so no integer
    // exponent field is built.
    return _mm512_scalef_pd(_mm512_fmadd_pd(s1, r8, s0), n);
}

}  // namespace

// Same product as dot_panel_avx2, using 16-column blocks (two 8-lane registers) and tiles of 8
// rows, so 16 accumulators are live per tile.
__attribute__((target("avx512f"))) void dot_panel_avx512(const double* A, int64_t rows, int64_t d, const double* Bt,
                                                          int64_t ldb, int64_t cols, double* out, int64_t ldo) {
    int64_t j = 0;
    for (; j + 16 <= cols; j += 16) {
        for (int64_t r = 0; r < rows; r += 8) {
            const int64_t nr = std::min<int64_t>(8, rows - r);
            const double* a[8];
            // Rows past the end of a partial tile alias row r, as in the AVX2 version. Only the
            // first nr accumulator pairs are stored.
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
    // Columns left after the 16-wide blocks go in masked groups of up to 8, with tiles of 4 rows.
    // Masked-off lanes load as 0 and are not stored. For example, cols = 21 gives j = 16, w = 5
    // and mask 0b11111.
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

namespace {

// Same value as kernel_values, but it takes loaded vectors so that masked callers can pass
// zero-filled lanes.
__attribute__((target("avx512f"))) inline __m512d kernel_values512(__m512d dots, __m512d an, __m512d bn, __m512d ng) {
    __m512d dist = _mm512_fnmadd_pd(_mm512_set1_pd(2.0), dots, _mm512_add_pd(an, bn));
    dist = _mm512_max_pd(_mm512_setzero_pd(), dist);  // NaN distances stay NaN
    return exp512_nonpositive(_mm512_mul_pd(ng, dist));
}

}  // namespace

// Works 16 columns per step, then in masked groups of up to 8. Lanes past cols are neither read
// from acc nor written back.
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

// Uses masked groups of 8 throughout. For cols = 0 the loop does not run and out is left
// untouched.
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

// Column sums as in add_rows_avx2, but with 64 columns per block in eight accumulators, then
// masked groups of up to 8 for the rest, so no scalar tail is needed.
__attribute__((target("avx512f"))) void add_rows_avx512(const double* rows, int64_t ld, int64_t n, int64_t width,
                                                         double* out) {
    int64_t c = 0;
    for (; c + 64 <= width; c += 64) {
        __m512d acc[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) acc[i] = _mm512_setzero_pd();
        const double* p = rows + c;
        for (int64_t r = 0; r < n; ++r, p += ld) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) acc[i] = _mm512_add_pd(acc[i], _mm512_loadu_pd(p + 8 * i));
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) _mm512_storeu_pd(out + c + 8 * i, acc[i]);
    }
    for (; c < width; c += 8) {
        const int64_t w = std::min<int64_t>(8, width - c);
        const __mmask8 mask = static_cast<__mmask8>((1u << w) - 1u);
        __m512d acc = _mm512_setzero_pd();
        const double* p = rows + c;
        for (int64_t r = 0; r < n; ++r, p += ld) acc = _mm512_add_pd(acc, _mm512_maskz_loadu_pd(mask, p));
        _mm512_mask_storeu_pd(out + c, mask, acc);
    }
}

bool has_avx512() {
    // Probes avx512f, the feature the AVX-512 target attributes above name.
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}
#else
// Here these two probes are the only functions the file defines, and both answer false.
bool has_avx2() { return false; }
bool has_avx512() { return false; }
#endif

}  // namespace vk
