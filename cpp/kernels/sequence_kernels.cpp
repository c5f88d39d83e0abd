#include "kernels/sequence_kernels.hpp"

#include <cmath>
#include <cstring>

namespace vk {

namespace {

// Dot product of a[0..len) and b[0..len) with independent partial sums, so
// the compiler can keep several vector lanes busy.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
double dot(const double* a, const double* b, std::size_t len) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        for (int j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
    }
    double tail = 0;
    for (; i < len; ++i) tail += a[i] * b[i];
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7])) + tail;
}

// Both sums of centred_lag_sums in one pass: while i + 8 <= n - k the block
// adds to the square sums and the lag sums, then the square sums alone. Eight
// partial sums per sum (lanes 0-3 and 4-7 of two vectors), combined as dot()
// combines its eight.
typedef double Lanes4 __attribute__((vector_size(32)));

inline Lanes4 load4(const double* p) {
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline double combine(Lanes4 lo, Lanes4 hi) {
    const Lanes4 pair = lo + hi;  // (s0 + s4), (s1 + s5), (s2 + s6), (s3 + s7)
    return (pair[0] + pair[1]) + (pair[2] + pair[3]);
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void lag_and_square_sums(const double* x, std::size_t n, double m, std::size_t k, double* num, double* den) {
    const Lanes4 mean = {m, m, m, m};
    Lanes4 q_lo = {0, 0, 0, 0}, q_hi = q_lo, s_lo = q_lo, s_hi = q_lo;
    const std::size_t len = k < n ? n - k : 0;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const Lanes4 a_lo = load4(x + i) - mean, a_hi = load4(x + i + 4) - mean;
        const Lanes4 b_lo = load4(x + i + k) - mean, b_hi = load4(x + i + k + 4) - mean;
        q_lo += a_lo * a_lo;
        q_hi += a_hi * a_hi;
        s_lo += b_lo * a_lo;
        s_hi += b_hi * a_hi;
    }
    const std::size_t lag_tail_start = i;
    for (; i + 8 <= n; i += 8) {
        const Lanes4 a_lo = load4(x + i) - mean, a_hi = load4(x + i + 4) - mean;
        q_lo += a_lo * a_lo;
        q_hi += a_hi * a_hi;
    }
    double q_tail = 0;
    for (; i < n; ++i) {
        const double a = x[i] - m;
        q_tail += a * a;
    }
    double s_tail = 0;
    for (i = lag_tail_start; i < len; ++i) s_tail += (x[i + k] - m) * (x[i] - m);
    *den = combine(q_lo, q_hi) + q_tail;
    *num = k < n ? combine(s_lo, s_hi) + s_tail : 0.0;
}

}  // namespace

void centred_lag_sums(const double* x, std::size_t n, double mean, std::size_t k, double* num, double* den) {
    std::size_t equal = 0;
    while (equal < n && x[equal] == x[0]) ++equal;
    if (equal == n) {  // a constant series: no deviation at all
        *num = 0.0;
        *den = 0.0;
        return;
    }
    lag_and_square_sums(x, n, mean, k, num, den);
}

void centre(const double* x, std::size_t n, double mean, double* dev) {
    std::size_t equal = 0;
    while (equal < n && x[equal] == x[0]) ++equal;
    if (equal == n) mean = x[0];  // a constant series: no deviation at all
    for (std::size_t i = 0; i < n; ++i) dev[i] = x[i] - mean;
}

double sum_squares(const double* c, std::size_t n) { return dot(c, c, n); }

void lagged_dots(const double* c, std::size_t n, std::size_t first_lag, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t k = first_lag + j;
        out[j] = k < n ? dot(c + k, c, n - k) : 0.0;
    }
}

std::vector<double> rising_zero_crossings(const double* c, std::size_t n) {
    std::vector<double> out;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (c[k] < 0 && c[k + 1] >= 0) out.push_back(static_cast<double>(k) - c[k] / (c[k + 1] - c[k]));
    }
    return out;
}

std::vector<std::size_t> complete_lag_rows(const double* x, std::size_t n, std::size_t width, long step_ahead) {
    std::vector<std::size_t> rows;
    if (width == 0 || width > n) return rows;
    // nan_before[i]: number of NaN among x[0..i).
    std::vector<std::size_t> nan_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) nan_before[i + 1] = nan_before[i] + (std::isnan(x[i]) ? 1 : 0);
    const long ln = static_cast<long>(n);
    for (std::size_t t = width - 1; t < n; ++t) {
        // The target row t + step_ahead must lie in 0 .. n-1; tested on the
        // shift alone, so that no sum can overflow for any step_ahead.
        const long lt = static_cast<long>(t);
        if (step_ahead < -lt || step_ahead >= ln - lt) continue;
        const long target = lt + step_ahead;
        if (nan_before[t + 1] != nan_before[t + 1 - width]) continue;
        if (std::isnan(x[target])) continue;
        rows.push_back(t);
    }
    return rows;
}

void fill_lag_table(const double* x, const std::size_t* rows, std::size_t count, std::size_t width,
                    long step_ahead, double* features, double* target) {
    for (std::size_t r = 0; r < count; ++r) {
        const double* newest = x + rows[r];
        double* row = features + r * width;
        for (std::size_t j = 0; j < width; ++j) row[j] = *(newest - j);
        target[r] = x[static_cast<long>(rows[r]) + step_ahead];
    }
}

}  // namespace vk
