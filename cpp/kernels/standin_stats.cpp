#include "kernels/standin_stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vk {
namespace {

// Solves the symmetric system A x = b (size m) by Gaussian elimination with
// partial pivoting; a pivot this small marks a singular direction, whose
// unknown is set to 0.
void solve(std::vector<double>& A, std::vector<double>& b, int m, double* x) {
    // The singularity threshold is relative to the largest diagonal entry before elimination, so
    // it follows the data's units. An all-zero diagonal uses 1e-12.
    double scale = 0.0;
    for (int i = 0; i < m; ++i) scale = std::max(scale, std::fabs(A[i * m + i]));
    const double tiny = 1e-12 * (scale > 0 ? scale : 1.0);
    std::vector<bool> dead(m, false);
    for (int c = 0; c < m; ++c) {
        int piv = c;
        for (int r = c + 1; r < m; ++r)
            if (std::fabs(A[r * m + c]) > std::fabs(A[piv * m + c])) piv = r;
        if (std::fabs(A[piv * m + c]) < tiny) {
            dead[c] = true;
            continue;
        }
        if (piv != c) {
            for (int k = 0; k < m; ++k) std::swap(A[c * m + k], A[piv * m + k]);
            std::swap(b[c], b[piv]);
        }
        for (int r = 0; r < m; ++r) {
            if (r == c) continue;
            const double f = A[r * m + c] / A[c * m + c];
            if (f == 0.0) continue;
            for (int k = c; k < m; ++k) A[r * m + k] -= f * A[c * m + k];
            b[r] -= f * b[c];
        }
    }
    for (int c = 0; c < m; ++c) x[c] = dead[c] ? 0.0 : b[c] / A[c * m + c];
}

}  // namespace

void cusum(const double* z, int64_t n, int64_t d, double k, double* out) {
    std::vector<double> up(d, 0.0), down(d, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        double best = 0.0;
        for (int64_t c = 0; c < d; ++c) {
            const double v = z[i * d + c];
            // Sums restart at 0 instead of going negative. With k = 0.5 and v = 2, up grows by 1.5
            // while down stays at 0.
            up[c] = std::max(0.0, up[c] + v - k);
            down[c] = std::max(0.0, down[c] - v - k);
            best = std::max(best, std::max(up[c], down[c]));
        }
        out[i] = best;
    }
}

void histogram_fit(const double* X, int64_t n, int64_t d, int64_t bins, double* edges, double* counts) {
    for (int64_t c = 0; c < d; ++c) {
        double lo = X[c], hi = X[c];
        for (int64_t i = 1; i < n; ++i) {
            lo = std::min(lo, X[i * d + c]);
            hi = std::max(hi, X[i * d + c]);
        }
        // A constant column gets one unit-wide range around its value.
        if (!(hi > lo)) {
            lo -= 0.5;
            hi += 0.5;
        }
        double* e = edges + c * (bins + 1);
        for (int64_t b = 0; b <= bins; ++b) e[b] = lo + (hi - lo) * double(b) / double(bins);
        double* cnt = counts + c * bins;
        std::fill(cnt, cnt + bins, 0.0);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t b = histogram_bin(e, bins, X[i * d + c]);
            if (b >= 0) cnt[b] += 1.0;
        }
    }
}

int64_t histogram_bin(const double* edges, int64_t bins, double v) {
    // NaN fails both tests and gives -1. The bin comes from the uniform width rather than a
    // search. With edges 0..2 and 4 bins, v = 2 gives 4, which is clamped to bin 3, so the top
    // edge is counted.
    if (!(v >= edges[0]) || !(v <= edges[bins])) return -1;
    const double width = (edges[bins] - edges[0]) / double(bins);
    int64_t b = int64_t((v - edges[0]) / width);
    return std::min(std::max(b, int64_t(0)), bins - 1);
}

bool autoregression_fit(const double* z, int64_t n, int p, bool trend, double* coef) {
    const int m = 1 + (trend ? 1 : 0) + p;
    // Row t supplies one equation for t = p .. n-1, so there are n - p equations. With p = 2 and a
    // trend, m = 4 and n must be at least 6.
    if (n - p < m) return false;
    std::vector<double> A(m * m, 0.0), b(m, 0.0), row(m);
    for (int64_t t = p; t < n; ++t) {
        int k = 0;
        row[k++] = 1.0;
        if (trend) row[k++] = double(t);
        for (int i = 1; i <= p; ++i) row[k++] = z[t - i];
        for (int r = 0; r < m; ++r) {
            b[r] += row[r] * z[t];
            for (int c = 0; c < m; ++c) A[r * m + c] += row[r] * row[c];
        }
    }
    solve(A, b, m, coef);
    return true;
}

double autoregression_step(const double* coef, int p, bool trend, const double* end, int64_t t) {
    int k = 0;
    double v = coef[k++];
    if (trend) v += coef[k++] * double(t);
    // The order is intercept, slope, phi_1 .. phi_p, matching the row built in autoregression_fit.
    for (int i = 1; i <= p; ++i) v += coef[k++] * end[-i];
    return v;
}

}  // namespace vk
