// Element-wise value transformations. The per-value functions are written
// branch-free (selects instead of jumps, own exp/log approximations) so that
// the block loops vectorise; each block loop is compiled for AVX-512, AVX2 and
// the baseline, chosen at load time. Large inputs are split over threads.
#pragma GCC optimize("no-math-errno")  // lets sqrt vectorise; nothing reads errno

#include "value_transform.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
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
inline double log1p_nonnegative(double a) {
    double u = 1.0 + a;
    double r = log_positive(u) - ((u - 1.0) - a) / u;
    return a == HUGE_VAL ? a : r;  // NaN propagates through the correction
}

// e^x for |x| <= 700: x = n ln2 + r with |r| <= ln2 / 2, and a rational
// approximation of e^r (Cephes coefficients).
inline double exp_rational(double x) {
    constexpr double kLog2e = 1.4426950408889634073599;
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    constexpr double kLn2Hi = 6.93145751953125E-1, kLn2Lo = 1.42860682030941723212E-6;
    double n = (x * kLog2e + kRound) - kRound;
    double r = x - n * kLn2Hi;
    r = r - n * kLn2Lo;
    double rr = r * r;
    double p = r * ((1.26177193074810590878E-4 * rr + 3.02994407707441961300E-2) * rr + 9.99999999999999999910E-1);
    double q = ((3.00198505138664455042E-6 * rr + 2.52448340349684104192E-3) * rr + 2.27265548208155028766E-1) * rr +
               2.00000000000000000009E0;
    double e = 1.0 + 2.0 * p / (q - p);
    // 2^n from the low bits of n + 2^52 + 1023.
    std::uint64_t biased = double_to_bits(n + kTwo52 + 1023.0) & 0x7ffULL;
    return e * bits_to_double(biased << 52);
}

// tanh: a rational approximation near 0 and 1 - 2 / (e^2|y| + 1) elsewhere,
// saturating at |y| = 22 where tanh is 1 in double precision.
inline double tanh_rational(double y) {
    double a = std::fabs(y);
    double z = y * y;
    double near0 = y + y * z *
                           ((-9.64399179425052238628E-1 * z - 9.92877231001918586564E1) * z -
                            1.61468768441708447952E3) /
                           (((z + 1.12811678491632931402E2) * z + 2.23548839060100448583E3) * z +
                            4.84406305325125486048E3);
    double capped = a < 22.0 ? a : 22.0;
    double far = std::copysign(1.0 - 2.0 / (exp_rational(2.0 * capped) + 1.0), y);
    double out = a < 0.625 ? near0 : far;
    return (y != y || a == 0.0) ? y : out;  // NaN and signed zeros come back as they are
}

inline double log_forward(double x) {
    double r = log1p_nonnegative(std::fabs(x));
    return x < 0 ? -r : r;
}

inline double log_inverse(double y) { return y >= 0 ? std::expm1(y) : -std::expm1(-y); }

inline double fisher_forward(double d) {
    d = d < -kFisherBound ? -kFisherBound : d;  // NaN fails both tests and stays NaN
    d = d > kFisherBound ? kFisherBound : d;
    double a = std::fabs(d);
    double r = 0.5 * log1p_nonnegative((a + a) / (1.0 - a));  // artanh(a)
    return d < 0 ? -r : r;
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
VK_BLOCK(block_sqrt, std::sqrt(x))
VK_BLOCK(block_reciprocal, 1.0 / (x + 1.0))
VK_BLOCK(block_anscombe, 2.0 * std::sqrt(x + 0.375))
VK_BLOCK(block_fisher, fisher_forward(x))
VK_BLOCK(block_inverse_log, log_inverse(x))
VK_BLOCK(block_square, x * x)
VK_BLOCK(block_inverse_reciprocal, 1.0 / x - 1.0)
VK_BLOCK(block_inverse_anscombe, x * x / 4.0 - 0.375)
VK_BLOCK(block_tanh, tanh_rational(x))
#undef VK_BLOCK

using Block = void (*)(const double*, double*, std::size_t);

Block forward_block(ValueScheme s) {
    switch (s) {
        case ValueScheme::Log: return block_log;
        case ValueScheme::Sqrt: return block_sqrt;
        case ValueScheme::Reciprocal: return block_reciprocal;
        case ValueScheme::Anscombe: return block_anscombe;
        case ValueScheme::Fisher: return block_fisher;
        default: return nullptr;
    }
}

// CPUs this process may run on (its affinity mask, as taskset or a container
// sets it), at least one.
unsigned usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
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
        case ValueScheme::MeanSubstraction: return 1 << 18;
        default: return 1 << 15;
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

void forward_columns(const double* in, double* out, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                     std::size_t n_columns, ValueScheme s, const double* means) {
    bool every_column = n_columns == cols;
    for (std::size_t j = 0; every_column && j < n_columns; ++j) every_column = columns[j] == static_cast<std::int64_t>(j);
    Block block = forward_block(s);
    if (every_column && block) {
        parallel_for(rows * cols, values_per_thread(s),
                     [&](std::size_t lo, std::size_t hi) { block(in + lo, out + lo, hi - lo); });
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
                    std::size_t group) {
    Block block = nullptr;
    switch (s) {
        case ValueScheme::Log: block = block_inverse_log; break;
        case ValueScheme::Sqrt: block = block_square; break;
        case ValueScheme::Reciprocal: block = block_inverse_reciprocal; break;
        case ValueScheme::Anscombe: block = block_inverse_anscombe; break;
        case ValueScheme::Fisher: block = block_tanh; break;
        default: break;
    }
    if (block) {
        parallel_for(n, values_per_thread(s), [&](std::size_t lo, std::size_t hi) { block(in + lo, out + lo, hi - lo); });
        return;
    }
    if (group == 0) group = 1;
    bool division = s == ValueScheme::MeanDivision || s == ValueScheme::MeanDivisionLog;
    bool logged = s == ValueScheme::MeanDivisionLog || s == ValueScheme::MeanSubstractionLog;
    parallel_for(n, values_per_thread(s), [&](std::size_t lo, std::size_t hi) {
        std::size_t j = lo % group;
        for (std::size_t p = lo; p < hi; ++p) {
            double y = logged ? log_inverse(in[p]) : in[p];
            out[p] = division ? y * means[j] : y + means[j];
            if (++j == group) j = 0;
        }
    });
}

}  // namespace vk
