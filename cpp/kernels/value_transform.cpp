// Element-wise value transformations. The per-value functions are written
// branch-free (selects instead of jumps, own exp/log approximations) so that
// the block loops vectorise; each block loop is compiled for AVX-512, AVX2 and
// the baseline, chosen at load time (CMakeLists.txt compiles this file without
// errno and trapping math, which vectorising needs). Square roots and the
// Fisher pair also have AVX-512 forms written with intrinsics, used where the
// processor has them. Large inputs are split over threads.

#include "value_transform.hpp"
#include "kernels/cpus.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vk {
namespace {

constexpr double kFisherBound = 0.99999999;
constexpr double kTwo52 = 4503599627370496.0;

inline double bits_to_double(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

inline std::uint64_t double_to_bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// ln(u) for a positive normal u: u = m 2^e with m in [sqrt(1/2), sqrt(2)), and
// a rational approximation of ln(m) (Cephes coefficients).
inline double log_positive(double u) {
    std::uint64_t b = double_to_bits(u);
    // The exponent field as a double, through the low bits of 2^52 + field.
    double e = bits_to_double((b >> 52) | double_to_bits(kTwo52)) - kTwo52 - 1022.0;
    double m = bits_to_double((b & 0x000fffffffffffffULL) | 0x3fe0000000000000ULL);  // [0.5, 1)
    bool low = m < 0.70710678118654752440;
    e = low ? e - 1.0 : e;
    double x = low ? m + m - 1.0 : m - 1.0;
    double z = x * x;
    double p = ((((1.01875663804580931796E-4 * x + 4.97494994976747001425E-1) * x + 4.70579119878881725854E0) * x +
                 1.44989225341610930846E1) * x + 1.79368678507819816313E1) * x + 7.70838733755885391666E0;
    double q = ((((x + 1.12873587189167450590E1) * x + 4.52279145837532221105E1) * x + 8.29875266912776603211E1) * x +
                7.11544750618563894466E1) * x + 2.31251620126765340583E1;
    double y = x * (z * p / q) - e * 2.121944400546905827679e-4 - 0.5 * z;
    return (x + y) + e * 0.693359375;
}

// ln(1 + a) for a >= 0, correcting the rounding of 1 + a.
// The correction is c / u with c the rounding error of u = 1 + a, at most
// half a unit in the last place of u, so 1/u needs full precision only where
// u is close to 1. There (u - 1 = t < 1/2) 1/u = 1 - t + t^2 - t^3 + t^4 with
// an error of t^5 / u, and the correction stays exact to well below a unit
// in the last place of the result; above, a reciprocal from the exponent
// bits refined by two Newton steps (within 3e-4) is ample. No division.
inline double log1p_nonnegative(double a) {
    const double u = 1.0 + a;
    const double t = u - 1.0;
    const double c = t - a;
    const double near = 1.0 - t * (1.0 - t * (1.0 - t * (1.0 - t)));
    // The exponent trick needs u below about 2^1021: larger u are scaled.
    const double scale = u < 0x1p1000 ? 1.0 : 0x1p-64;
    const double us = u * scale;
    double coarse = bits_to_double(0x7FDE623822FC16E6ULL - double_to_bits(us));
    coarse = coarse * (2.0 - us * coarse);
    coarse = coarse * (2.0 - us * coarse) * scale;
    const double inverse = t < 0.5 ? near : coarse;
    const double r = log_positive(u) - c * inverse;
    return a == HUGE_VAL ? a : r;  // NaN propagates through the correction
}

inline double log_forward(double x) {
    double r = log1p_nonnegative(std::fabs(x));
    return x < 0 ? -r : r;
}

// e^a - 1 for a >= 0 (NaN and +inf pass through): a = n ln2 + r with
// n = floor(a / ln2), so 0 <= r < ln2 and no term below can cancel; e^r - 1
// by its Taylor series to r^17 / 17! (all terms positive, truncation under
// 1e-17 of the sum), then 2^n (e^r - 1) + (2^n - 1).
inline double expm1_nonnegative(double a) {
    constexpr double kLog2e = 1.4426950408889634073599;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 bits: n * kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    constexpr double kOverflow = 709.782712893383973096;  // above it e^a - 1 is beyond the largest double
    const double capped = a < kOverflow ? a : 0.0;         // NaN and large values take the cheap path
    const double n = std::floor(capped * kLog2e);
    const double r = (capped - n * kLn2Hi) - n * kLn2Lo;
    double p = 1.0 / 355687428096000.0;  // 1/17!
    p = p * r + 1.0 / 20922789888000.0;
    p = p * r + 1.0 / 1307674368000.0;
    p = p * r + 1.0 / 87178291200.0;
    p = p * r + 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    const double em = r + (r * r) * p;
    // 2^n from the low bits of n + 2^52 + 1023 (0 <= n <= 1023).
    const std::uint64_t biased = double_to_bits(n + kTwo52 + 1023.0) & 0x7ffULL;
    const double t = bits_to_double(biased << 52);
    const double out = t * em + (t - 1.0);
    const double special = a + HUGE_VAL;  // NaN stays NaN, the rest overflows to infinity
    return a < kOverflow ? out : special;
}

// tanh: a rational approximation below |y| = 0.625 (Cephes coefficients),
// e / (e + 2) with e = e^(2|y|) - 1 above it (no cancellation), signed as y;
// |y| is capped at 22, where tanh is 1 in double precision. Both branches are
// fractions, so the source picks the branch before one division (a compiler
// may still divide twice). NaN and signed zeros come back as they are.
inline double tanh_expm1(double y) {
    const double a = std::fabs(y);
    const double z = y * y;
    const double p = (-9.64399179425052238628E-1 * z - 9.92877231001918586564E1) * z -
                     1.61468768441708447952E3;
    const double q = ((z + 1.12811678491632931402E2) * z + 2.23548839060100448583E3) * z +
                     4.84406305325125486048E3;
    const double e = expm1_nonnegative(2.0 * (a < 22.0 ? a : 22.0));
    const bool near = a < 0.625;
    const double ratio = (near ? y * z * p : e) / (near ? q : e + 2.0);
    const double out = near ? y + ratio : std::copysign(ratio, y);
    const bool as_given = (y != y) | (a == 0.0);
    return as_given ? y : out;
}

inline double log_inverse(double y) { return std::copysign(expm1_nonnegative(std::fabs(y)), y); }

inline double fisher_forward(double d) {
    d = d < -kFisherBound ? -kFisherBound : d;  // NaN fails both tests and stays NaN
    d = d > kFisherBound ? kFisherBound : d;
    double a = std::fabs(d);
    double r = 0.5 * log1p_nonnegative((a + a) / (1.0 - a));  // artanh(a)
    return std::copysign(r, d);
}

#define VK_BLOCK(name, expression)                                                  \
    __attribute__((target_clones("avx512f", "avx2", "default"))) void name(         \
        const double* in, double* out, std::size_t n) {                             \
        for (std::size_t i = 0; i < n; ++i) {                                       \
            const double x = in[i];                                                 \
            out[i] = (expression);                                                  \
        }                                                                           \
    }

VK_BLOCK(block_log, log_forward(x))
VK_BLOCK(block_plain_sqrt, std::sqrt(x))
VK_BLOCK(block_reciprocal, 1.0 / (x + 1.0))
VK_BLOCK(block_plain_anscombe, 2.0 * std::sqrt(x + 0.375))
VK_BLOCK(block_fisher, fisher_forward(x))
VK_BLOCK(block_inverse_log, log_inverse(x))
VK_BLOCK(block_square, x * x)
VK_BLOCK(block_inverse_reciprocal, 1.0 / x - 1.0)
VK_BLOCK(block_inverse_anscombe, x * x / 4.0 - 0.375)
VK_BLOCK(block_tanh, tanh_expm1(x))
#undef VK_BLOCK

// scale * sqrt(x + shift) on AVX-512: the square-root instruction takes 16
// cycles per 8 values there, so the root is built from the 14-bit reciprocal
// square-root estimate y: two Newton steps y (3/2 - x y^2 / 2), then
// s = x y corrected by the fused residual, s + (x - s^2) y / 2, which lands
// within one unit in the last place of the rounded root (an exact root
// stays exact). Zero, tiny and subnormal values, negatives, infinity and NaN
// take the instruction itself.
// (Without a shift nothing is added, so -0.0 keeps its sign.)
template <bool Shifted>
__attribute__((target("avx512f"))) void scaled_roots_avx512(const double* in, double* out, std::size_t n,
                                                              double shift, double scale) {
    const __m512d half = _mm512_set1_pd(0.5), three_halves = _mm512_set1_pd(1.5);
    const __m512d add = _mm512_set1_pd(shift), mul = _mm512_set1_pd(scale);
    const __m512d smallest = _mm512_set1_pd(0x1p-1000), infinity = _mm512_set1_pd(HUGE_VAL);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m512d x = Shifted ? _mm512_add_pd(_mm512_loadu_pd(in + i), add) : _mm512_loadu_pd(in + i);
        const __m512d hx = _mm512_mul_pd(half, x);
        __m512d y = _mm512_rsqrt14_pd(x);
        y = _mm512_mul_pd(y, _mm512_fnmadd_pd(_mm512_mul_pd(hx, y), y, three_halves));
        y = _mm512_mul_pd(y, _mm512_fnmadd_pd(_mm512_mul_pd(hx, y), y, three_halves));
        __m512d root = _mm512_mul_pd(x, y);
        const __m512d residual = _mm512_fnmadd_pd(root, root, x);
        root = _mm512_fmadd_pd(residual, _mm512_mul_pd(half, y), root);
        const __mmask8 special = _mm512_cmp_pd_mask(x, smallest, _CMP_NGE_UQ) |
                                 _mm512_cmp_pd_mask(x, infinity, _CMP_EQ_OQ);
        if (special) root = _mm512_mask_sqrt_pd(root, special, x);
        _mm512_storeu_pd(out + i, _mm512_mul_pd(root, mul));
    }
    for (; i < n; ++i) out[i] = scale * std::sqrt(Shifted ? in[i] + shift : in[i]);
}

// The Fisher pair on AVX-512. Each costs one division per 8 values and no
// table; both stay within about 1.5 units in the last place of the exact
// result (checked against long-double references over the whole range).
#define VK_AVX512 __attribute__((target("avx512f"), always_inline)) inline

VK_AVX512 __m512d broadcast(double v) { return _mm512_set1_pd(v); }

// c0 + x (c1 + x (c2 + ...)), coefficients in rising order.
VK_AVX512 __m512d horner(__m512d, double c) { return broadcast(c); }
template <class... Rest>
VK_AVX512 __m512d horner(__m512d x, double c, Rest... rest) {
    return _mm512_fmadd_pd(horner(x, rest...), x, broadcast(c));
}

// |magnitude| with the sign bit of `from` (NaN and signed zeros included).
VK_AVX512 __m512d copy_sign(__m512d magnitude, __m512d from) {
    const __m512i sign = _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL));
    return _mm512_castsi512_pd(
        _mm512_ternarylogic_epi64(_mm512_castpd_si512(magnitude), _mm512_castpd_si512(from), sign, 0xD8));
}

// tanh: below |y| = 0.625 the rational approximation of the portable form,
// a + a z P(z) / Q(z); above it 1 - 2 / (e^(2a) + 1) with e^(2a) = 2^k (1 + p),
// 2a = k ln2 + r, |r| <= ln2 / 2, p = e^r - 1 by its Taylor series to r^13,
// so the denominator 2^k p + (2^k + 1) is rounded once. The branch picks the
// numerator, denominator and base before the one division; the sign is y's.
// |y| is capped at 22 (tanh is 1 there); NaN passes through the cap.
VK_AVX512 __m512d tanh_vector(__m512d y) {
    const __m512d one = broadcast(1.0);
    const __m512d a = _mm512_abs_pd(y);
    const __mmask8 near = _mm512_cmp_pd_mask(a, broadcast(0.625), _CMP_LT_OQ);
    const __m512d z = _mm512_mul_pd(a, a);
    const __m512d P = horner(z, -1.61468768441708447952E3, -9.92877231001918586564E1, -9.64399179425052238628E-1);
    const __m512d Q = horner(z, 4.84406305325125486048E3, 2.23548839060100448583E3, 1.12811678491632931402E2, 1.0);
    const __m512d capped = _mm512_min_pd(broadcast(22.0), a);
    const __m512d x = _mm512_add_pd(capped, capped);
    // k = x / ln2 rounded to an integer by adding and taking away 1.5 * 2^52.
    const __m512d k = _mm512_sub_pd(_mm512_fmadd_pd(x, broadcast(1.4426950408889634073599), broadcast(0x1.8p52)),
                                    broadcast(0x1.8p52));
    const __m512d r = _mm512_fnmadd_pd(k, broadcast(1.90821492927058770002e-10),
                                       _mm512_fnmadd_pd(k, broadcast(6.93147180369123816490e-01), x));
    // Even and odd terms as two chains in r^2: half the latency of one chain.
    const __m512d r2 = _mm512_mul_pd(r, r);
    const __m512d even = horner(r2, 1.0 / 2, 1.0 / 24, 1.0 / 720, 1.0 / 40320, 1.0 / 3628800, 1.0 / 479001600);
    const __m512d odd = horner(r2, 1.0 / 6, 1.0 / 120, 1.0 / 5040, 1.0 / 362880, 1.0 / 39916800, 1.0 / 6227020800);
    const __m512d p = _mm512_fmadd_pd(r2, _mm512_fmadd_pd(odd, r, even), r);
    const __m512d power = _mm512_scalef_pd(one, k);
    const __m512d far_den = _mm512_fmadd_pd(power, p, _mm512_add_pd(power, one));
    const __m512d num = _mm512_mask_mul_pd(broadcast(-2.0), near, _mm512_mul_pd(a, z), P);
    const __m512d den = _mm512_mask_blend_pd(near, far_den, Q);
    const __m512d base = _mm512_mask_blend_pd(near, one, a);
    return copy_sign(_mm512_add_pd(base, _mm512_div_pd(num, den)), y);
}

// artanh of x clipped to +-kFisherBound: with u = (1 + a) / (1 - a) = 2^e m,
// m in [1, 2), artanh(a) = e ln2 / 2 + artanh(s), s = (m - 1) / (m + 1) in
// [0, 1/3), so neither term is negative and nothing cancels. e comes from a
// 14-bit estimate of u, at least 0 since u >= 1 (an estimate on the wrong
// side of a higher power of two only moves s a little outside [0, 1/3)), and
// s = ((1 - 2^e) + a (1 + 2^e)) / ((1 + 2^e) + a (1 - 2^e)) rounds each part
// once (1 +- 2^e are exact); for e = 0 this is a itself. artanh(s) by its
// series to s^33. The sign is x's; NaN passes through the clipping.
VK_AVX512 __m512d fisher_vector(__m512d x) {
    const __m512d one = broadcast(1.0);
    const __m512d a = _mm512_min_pd(broadcast(kFisherBound), _mm512_abs_pd(x));
    const __m512d estimate = _mm512_mul_pd(_mm512_add_pd(one, a), _mm512_rcp14_pd(_mm512_sub_pd(one, a)));
    const __m512d e = _mm512_max_pd(_mm512_getexp_pd(estimate), _mm512_setzero_pd());  // NaN stays NaN
    const __m512d power = _mm512_scalef_pd(one, e);
    const __m512d below = _mm512_sub_pd(one, power), above = _mm512_add_pd(one, power);
    const __m512d s = _mm512_div_pd(_mm512_fmadd_pd(a, above, below), _mm512_fmadd_pd(a, below, above));
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d z2 = _mm512_mul_pd(z, z);  // two chains in z^2, as in tanh_vector
    const __m512d odd = _mm512_fmadd_pd(
        horner(z2, 1.0 / 5, 1.0 / 9, 1.0 / 13, 1.0 / 17, 1.0 / 21, 1.0 / 25, 1.0 / 29, 1.0 / 33), z,
        horner(z2, 1.0 / 3, 1.0 / 7, 1.0 / 11, 1.0 / 15, 1.0 / 19, 1.0 / 23, 1.0 / 27, 1.0 / 31));
    const __m512d t = _mm512_fmadd_pd(_mm512_mul_pd(s, z), odd, s);
    const __m512d r = _mm512_fmadd_pd(e, broadcast(0x1.62e42fefa39efp-2),  // ln2 / 2, high and low parts
                                      _mm512_fmadd_pd(e, broadcast(0x1.abc9e3b39803fp-57), t));
    return copy_sign(r, x);
}

// Two vectors of 8 at a time (more independent work in flight), then one,
// then the last few values through a masked vector.
template <__m512d (*F)(__m512d)>
__attribute__((target("avx512f"))) void vectors_avx512(const double* in, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512d first = F(_mm512_loadu_pd(in + i)), second = F(_mm512_loadu_pd(in + i + 8));
        _mm512_storeu_pd(out + i, first);
        _mm512_storeu_pd(out + i + 8, second);
    }
    for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, F(_mm512_loadu_pd(in + i)));
    if (i < n) {
        const __mmask8 last = static_cast<__mmask8>((1u << (n - i)) - 1);
        _mm512_mask_storeu_pd(out + i, last, F(_mm512_maskz_loadu_pd(last, in + i)));
    }
}
#undef VK_AVX512

void block_sqrt_avx512(const double* in, double* out, std::size_t n) {
    scaled_roots_avx512<false>(in, out, n, 0.0, 1.0);
}

void block_anscombe_avx512(const double* in, double* out, std::size_t n) {
    scaled_roots_avx512<true>(in, out, n, 0.375, 2.0);
}

// The AVX-512 blocks where the processor has them and the caller did not ask
// for the portable ones.
bool use_avx512(bool portable) {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has && !portable;
}

// Mean schemes over whole rows: value q of a block takes pattern[q % period]
// as its mean, the pattern being the means repeated over a few rows, so the
// inner loop runs over contiguous values, means included.
#define VK_MEAN_BLOCK(name, expression)                                                                 \
    __attribute__((target_clones("avx512f", "avx2", "default"))) void name(                             \
        const double* in, double* out, std::size_t n, const double* pattern, std::size_t period) {      \
        for (std::size_t base = 0; base < n; base += period) {                                          \
            const std::size_t len = n - base < period ? n - base : period;                              \
            const double* src = in + base;                                                              \
            double* dst = out + base;                                                                   \
            for (std::size_t q = 0; q < len; ++q) {                                                     \
                const double x = src[q], m = pattern[q];                                                \
                dst[q] = (expression);                                                                  \
            }                                                                                           \
        }                                                                                               \
    }

VK_MEAN_BLOCK(mean_division, x / m)
VK_MEAN_BLOCK(mean_substraction, x - m)
VK_MEAN_BLOCK(mean_division_log, log_forward(x / m))
VK_MEAN_BLOCK(mean_substraction_log, log_forward(x - m))
VK_MEAN_BLOCK(mean_inverse_division, x * m)
VK_MEAN_BLOCK(mean_inverse_substraction, x + m)
VK_MEAN_BLOCK(mean_inverse_division_log, log_inverse(x) * m)
VK_MEAN_BLOCK(mean_inverse_substraction_log, log_inverse(x) + m)
#undef VK_MEAN_BLOCK

using MeanBlock = void (*)(const double*, double*, std::size_t, const double*, std::size_t);

MeanBlock mean_block(ValueScheme s, bool inverse) {
    switch (s) {
        case ValueScheme::MeanDivision: return inverse ? mean_inverse_division : mean_division;
        case ValueScheme::MeanSubstraction: return inverse ? mean_inverse_substraction : mean_substraction;
        case ValueScheme::MeanDivisionLog: return inverse ? mean_inverse_division_log : mean_division_log;
        case ValueScheme::MeanSubstractionLog:
            return inverse ? mean_inverse_substraction_log : mean_substraction_log;
        default: return nullptr;
    }
}

// The means repeated over enough rows of `group` values for about 64 values.
std::vector<double> mean_pattern(const double* means, std::size_t group) {
    const std::size_t rows = std::max<std::size_t>(1, 64 / std::max<std::size_t>(1, group));
    std::vector<double> pattern(rows * group);
    for (std::size_t r = 0; r < rows; ++r) std::copy(means, means + group, pattern.begin() + r * group);
    return pattern;
}

using Block = void (*)(const double*, double*, std::size_t);

Block forward_block(ValueScheme s, bool portable) {
    const bool wide = use_avx512(portable);
    switch (s) {
        case ValueScheme::Log: return block_log;
        case ValueScheme::Sqrt: return wide ? block_sqrt_avx512 : block_plain_sqrt;
        case ValueScheme::Reciprocal: return block_reciprocal;
        case ValueScheme::Anscombe: return wide ? block_anscombe_avx512 : block_plain_anscombe;
        case ValueScheme::Fisher: return wide ? vectors_avx512<fisher_vector> : block_fisher;
        default: return nullptr;
    }
}

// Splits [0, n) into contiguous chunks run on several threads when the work
// is large enough to pay for starting them. Chunks whose thread cannot be
// started (a process or container limit) run on the calling thread.
template <class F>
void parallel_for(std::size_t n, std::size_t min_per_thread, F&& body) {
    std::size_t n_threads = std::min<std::size_t>(usable_cpus(), n / std::max<std::size_t>(1, min_per_thread));
    if (n_threads <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::size_t chunk = (n + n_threads - 1) / n_threads;
    auto run = [&body, n, chunk](std::size_t t) {
        std::size_t lo = t * chunk, hi = std::min(n, lo + chunk);
        if (lo < hi) body(lo, hi);
    };
    std::vector<std::thread> pool;
    pool.reserve(n_threads - 1);
    std::size_t started = 1;
    try {
        for (; started < n_threads; ++started) pool.emplace_back(run, started);
    } catch (const std::system_error&) {
    }
    run(0);
    for (std::size_t t = started; t < n_threads; ++t) run(t);
    for (auto& th : pool) th.join();
}

// Values per thread: cheap operations are bound by memory, where a few
// threads suffice; the logarithms and exponentials spread wider.
std::size_t values_per_thread(ValueScheme s) {
    switch (s) {
        case ValueScheme::Sqrt:
        case ValueScheme::Reciprocal:
        case ValueScheme::Anscombe:
        case ValueScheme::MeanDivision:
        case ValueScheme::MeanSubstraction: return 1 << 20;
        default: return 1 << 18;
    }
}

// Mean-scheme value of x with mean m, forward.
inline double mean_forward(ValueScheme s, double x, double m) {
    switch (s) {
        case ValueScheme::MeanDivision: return x / m;
        case ValueScheme::MeanSubstraction: return x - m;
        case ValueScheme::MeanDivisionLog: return log_forward(x / m);
        default: return log_forward(x - m);
    }
}

}  // namespace

bool is_mean_scheme(ValueScheme s) {
    return s == ValueScheme::MeanDivision || s == ValueScheme::MeanSubstraction ||
           s == ValueScheme::MeanDivisionLog || s == ValueScheme::MeanSubstractionLog;
}

void column_means(const double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                  std::size_t n_columns, ValueScheme s, double* means) {
    std::fill(means, means + n_columns, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        for (std::size_t j = 0; j < n_columns; ++j) means[j] += row[columns[j]];
    }
    bool division = s == ValueScheme::MeanDivision || s == ValueScheme::MeanDivisionLog;
    for (std::size_t j = 0; j < n_columns; ++j) {
        means[j] = rows ? means[j] / static_cast<double>(rows) : std::nan("");
        if (division && means[j] == 0.0) means[j] = 1.0;
    }
}

bool portable_kernels_requested() {
    const char* want = std::getenv("VELMAR_VALUE_KERNEL");
    return want != nullptr && std::strcmp(want, "portable") == 0;
}

void forward_columns(const double* in, double* out, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                     std::size_t n_columns, ValueScheme s, const double* means, bool portable) {
    bool every_column = n_columns == cols;
    for (std::size_t j = 0; every_column && j < n_columns; ++j) every_column = columns[j] == static_cast<std::int64_t>(j);
    Block block = forward_block(s, portable);
    if (every_column && block) {
        parallel_for(rows * cols, values_per_thread(s),
                     [&](std::size_t lo, std::size_t hi) { block(in + lo, out + lo, hi - lo); });
        return;
    }
    if (every_column && cols > 0) {
        const MeanBlock mean = mean_block(s, false);
        const std::vector<double> pattern = mean_pattern(means, cols);
        parallel_for(rows, values_per_thread(s) / cols + 1, [&](std::size_t lo, std::size_t hi) {
            mean(in + lo * cols, out + lo * cols, (hi - lo) * cols, pattern.data(), pattern.size());
        });
        return;
    }
    // Row by row: copy the row, then transform its selected columns.
    std::size_t per_row = std::max<std::size_t>(1, cols);
    parallel_for(rows, values_per_thread(s) / per_row + 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) {
            const double* src = in + r * cols;
            double* dst = out + r * cols;
            if (dst != src) std::memcpy(dst, src, cols * sizeof(double));
            if (block) {
                for (std::size_t j = 0; j < n_columns; ++j) block(dst + columns[j], dst + columns[j], 1);
            } else {
                for (std::size_t j = 0; j < n_columns; ++j) dst[columns[j]] = mean_forward(s, dst[columns[j]], means[j]);
            }
        }
    });
}

void inverse_values(const double* in, double* out, std::size_t n, ValueScheme s, const double* means,
                    std::size_t group, bool portable) {
    Block block = nullptr;
    switch (s) {
        case ValueScheme::Log: block = block_inverse_log; break;
        case ValueScheme::Sqrt: block = block_square; break;
        case ValueScheme::Reciprocal: block = block_inverse_reciprocal; break;
        case ValueScheme::Anscombe: block = block_inverse_anscombe; break;
        case ValueScheme::Fisher: block = use_avx512(portable) ? vectors_avx512<tanh_vector> : block_tanh; break;
        default: break;
    }
    if (block) {
        parallel_for(n, values_per_thread(s), [&](std::size_t lo, std::size_t hi) { block(in + lo, out + lo, hi - lo); });
        return;
    }
    if (group == 0) group = 1;
    // Whole groups of values per thread, so every block starts at mean 0; a
    // last partial group is done on its own.
    const MeanBlock mean = mean_block(s, true);
    const std::vector<double> pattern = mean_pattern(means, group);
    const std::size_t whole = n / group;
    parallel_for(whole, values_per_thread(s) / group + 1, [&](std::size_t lo, std::size_t hi) {
        mean(in + lo * group, out + lo * group, (hi - lo) * group, pattern.data(), pattern.size());
    });
    if (whole * group < n) mean(in + whole * group, out + whole * group, n - whole * group, pattern.data(), group);
}

}  // namespace vk
