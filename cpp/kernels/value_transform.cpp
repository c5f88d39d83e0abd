#include "value_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace vk {
namespace {

constexpr double kFisherBound = 0.99999999;

inline double log_forward(double x) { return x >= 0 ? std::log1p(x) : -std::log1p(-x); }
inline double log_inverse(double y) { return y >= 0 ? std::expm1(y) : -std::expm1(-y); }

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

// e^x for |x| <= 700, branch-free so that loops over it vectorise: x = n ln2
// + r with |r| <= ln2 / 2, and a rational approximation of e^r.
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
    std::uint64_t biased = double_to_bits(n + 4503599627371519.0) & 0x7ffULL;
    return e * bits_to_double(biased << 52);
}

// tanh, branch-free: a rational approximation near 0 and 1 - 2 / (e^2|y| + 1)
// elsewhere, saturating at |y| = 22 where tanh is 1 in double precision.
inline double tanh_rational(double y) {
    double a = std::fabs(y);
    double z = y * y;
    double near0 = y + y * z *
                           ((-9.64399179425052238628E-1 * z - 9.92877231001918586564E1) * z -
                            1.61468768441708447952E3) /
                           (((z + 1.12811678491632931402E2) * z + 2.23548839060100448583E3) * z +
                            4.84406305325125486048E3);
    double capped = a < 22.0 ? a : 22.0;
    double far = 1.0 - 2.0 / (exp_rational(2.0 * capped) + 1.0);
    far = std::copysign(far, y);
    double out = a < 0.625 ? near0 : far;
    return (y != y || a == 0.0) ? y : out;  // NaN and signed zeros come back as they are
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void tanh_block(const double* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = tanh_rational(in[i]);
}

inline double fisher_forward(double d) {
    if (d < -kFisherBound) d = -kFisherBound;
    else if (d > kFisherBound) d = kFisherBound;  // NaN passes through both tests
    return std::atanh(d);
}

// Splits [0, n) into contiguous chunks run on several threads when the work
// is large enough to pay for starting them.
template <class F>
void parallel_for(std::size_t n, F&& body) {
    constexpr std::size_t kMinPerThread = 1 << 15;
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t n_threads = std::min<std::size_t>(hw, n / kMinPerThread);
    if (n_threads <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(n_threads - 1);
    std::size_t chunk = (n + n_threads - 1) / n_threads;
    for (std::size_t t = 1; t < n_threads; ++t) {
        std::size_t lo = t * chunk, hi = std::min(n, lo + chunk);
        if (lo < hi) pool.emplace_back([&body, lo, hi] { body(lo, hi); });
    }
    body(0, std::min(n, chunk));
    for (auto& th : pool) th.join();
}

template <class F>
void map_columns(double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns, std::size_t n_columns,
                 F&& f) {
    parallel_for(rows * n_columns, [&](std::size_t lo, std::size_t hi) {
        // Work is counted in values; a chunk covers whole and partial rows.
        std::size_t r = lo / n_columns, j = lo % n_columns;
        double* row = data + r * cols;
        for (std::size_t k = lo; k < hi; ++k) {
            double& v = row[columns[j]];
            v = f(v, j);
            if (++j == n_columns) {
                j = 0;
                row += cols;
            }
        }
    });
}

template <class F>
void map_plain(const double* in, double* out, std::size_t n, F&& f) {
    parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) out[p] = f(in[p]);
    });
}

// f(value, p % group) for every value p.
template <class F>
void map_values(const double* in, double* out, std::size_t n, std::size_t group, F&& f) {
    if (group == 0) group = 1;
    parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        std::size_t j = lo % group;
        for (std::size_t p = lo; p < hi; ++p) {
            out[p] = f(in[p], j);
            if (++j == group) j = 0;
        }
    });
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

void forward_columns(double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                     std::size_t n_columns, ValueScheme s, const double* means) {
    switch (s) {
        case ValueScheme::Log:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return log_forward(x); });
            break;
        case ValueScheme::MeanDivision:
            map_columns(data, rows, cols, columns, n_columns, [means](double x, std::size_t j) { return x / means[j]; });
            break;
        case ValueScheme::MeanSubstraction:
            map_columns(data, rows, cols, columns, n_columns, [means](double x, std::size_t j) { return x - means[j]; });
            break;
        case ValueScheme::MeanDivisionLog:
            map_columns(data, rows, cols, columns, n_columns,
                        [means](double x, std::size_t j) { return log_forward(x / means[j]); });
            break;
        case ValueScheme::MeanSubstractionLog:
            map_columns(data, rows, cols, columns, n_columns,
                        [means](double x, std::size_t j) { return log_forward(x - means[j]); });
            break;
        case ValueScheme::Sqrt:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return std::sqrt(x); });
            break;
        case ValueScheme::Reciprocal:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return 1.0 / (x + 1.0); });
            break;
        case ValueScheme::Anscombe:
            map_columns(data, rows, cols, columns, n_columns,
                        [](double x, std::size_t) { return 2.0 * std::sqrt(x + 0.375); });
            break;
        case ValueScheme::Fisher:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return fisher_forward(x); });
            break;
    }
}

void inverse_values(const double* in, double* out, std::size_t n, ValueScheme s, const double* means,
                    std::size_t group) {
    switch (s) {
        case ValueScheme::Log:
            map_plain(in, out, n, [](double y) { return log_inverse(y); });
            break;
        case ValueScheme::MeanDivision:
            map_values(in, out, n, group, [means](double y, std::size_t j) { return y * means[j]; });
            break;
        case ValueScheme::MeanSubstraction:
            map_values(in, out, n, group, [means](double y, std::size_t j) { return y + means[j]; });
            break;
        case ValueScheme::MeanDivisionLog:
            map_values(in, out, n, group, [means](double y, std::size_t j) { return log_inverse(y) * means[j]; });
            break;
        case ValueScheme::MeanSubstractionLog:
            map_values(in, out, n, group, [means](double y, std::size_t j) { return log_inverse(y) + means[j]; });
            break;
        case ValueScheme::Sqrt:
            map_plain(in, out, n, [](double y) { return y * y; });
            break;
        case ValueScheme::Reciprocal:
            map_plain(in, out, n, [](double y) { return 1.0 / y - 1.0; });
            break;
        case ValueScheme::Anscombe:
            map_plain(in, out, n, [](double y) { return y * y / 4.0 - 0.375; });
            break;
        case ValueScheme::Fisher:
            parallel_for(n, [&](std::size_t lo, std::size_t hi) { tanh_block(in + lo, out + lo, hi - lo); });
            break;
    }
}

}  // namespace vk
