/*
 * Estimates an autoregressive order of a series. It keeps at most the last max_rows values,
 * standardises them and caps the largest lag by the row count. The order is then chosen by partial
 * autocorrelation, by coefficient t-statistics, by out-of-sample residuals, or by an information
 * criterion. Gram accumulates normal equations once for the largest lag, and every smaller order
 * solves its leading block. NaN means no order was found.
 */
#include "kernels/ar_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vk {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Normal equations of y_t on [1, y_{t-1}, ..., y_{t-P}] over a range of t.
struct Gram {
    int dim;
    // Only the upper triangle (b >= a) is filled; at() mirrors it.
    std::vector<double> g;  // dim x dim
    std::vector<double> c;  // dim
    double yy = 0.0;
    int64_t count = 0;
    explicit Gram(int d) : dim(d), g(size_t(d) * d, 0.0), c(d, 0.0) {}
    // t must be at least dim - 1, so that every lag y[t - j] exists.
    void add(const double* y, int64_t t) {
        std::vector<double> x(dim);
        x[0] = 1.0;
        for (int j = 1; j < dim; ++j) x[j] = y[t - j];
        for (int a = 0; a < dim; ++a) {
            for (int b = a; b < dim; ++b) g[size_t(a) * dim + b] += x[a] * x[b];
            c[a] += x[a] * y[t];
        }
        yy += y[t] * y[t];
        ++count;
    }
    void merge(const Gram& o) {
        for (size_t i = 0; i < g.size(); ++i) g[i] += o.g[i];
        for (int i = 0; i < dim; ++i) c[i] += o.c[i];
        yy += o.yy;
        count += o.count;
    }
    double at(int a, int b) const { return a <= b ? g[size_t(a) * dim + b] : g[size_t(b) * dim + a]; }
};

// Cholesky solve of the leading k x k system, with a small ridge for
// collinear lags. Returns false when the system is not positive definite.
bool solve(const Gram& G, int k, std::vector<double>& b, std::vector<double>* inv_diag = nullptr) {
    // Since the lags are ordered, the leading k x k block is the model with k - 1 lags plus the
    // intercept.
    std::vector<double> L(size_t(k) * k, 0.0);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j <= i; ++j) {
            // The ridge skips the intercept. A diagonal entry of 500 becomes 500 + 5e-6 + 1e-12.
            double s = G.at(i, j) + (i == j && i > 0 ? 1e-8 * G.at(i, i) + 1e-12 : 0.0);
            for (int q = 0; q < j; ++q) s -= L[size_t(i) * k + q] * L[size_t(j) * k + q];
            if (i == j) {
                // The negated test also rejects NaN.
                if (!(s > 0.0)) return false;
                L[size_t(i) * k + i] = std::sqrt(s);
            } else {
                L[size_t(i) * k + j] = s / L[size_t(j) * k + j];
            }
        }
    }
    std::vector<double> z(k);
    // Forward substitution solves L z = c, then back substitution solves L' b = z.
    for (int i = 0; i < k; ++i) {
        double s = G.c[i];
        for (int q = 0; q < i; ++q) s -= L[size_t(i) * k + q] * z[q];
        z[i] = s / L[size_t(i) * k + i];
    }
    b.assign(k, 0.0);
    for (int i = k - 1; i >= 0; --i) {
        double s = z[i];
        for (int q = i + 1; q < k; ++q) s -= L[size_t(q) * k + i] * b[q];
        b[i] = s / L[size_t(i) * k + i];
    }
    if (inv_diag) {
        // diag of (L L')^-1 = column sums of squares of L^-1.
        inv_diag->assign(k, 0.0);
        std::vector<double> col(k);
        for (int e = 0; e < k; ++e) {
            for (int i = 0; i < k; ++i) {
                double s = (i == e) ? 1.0 : 0.0;
                for (int q = 0; q < i; ++q) s -= L[size_t(i) * k + q] * col[q];
                // Entries above e of column e of L^-1 are zero because L is lower triangular.
                col[i] = i < e ? 0.0 : s / L[size_t(i) * k + i];
            }
            for (int i = 0; i < k; ++i) (*inv_diag)[e] += col[i] * col[i];
        }
    }
    return true;
}

// Residual sum of squares of coefficients b (leading k) on the rows of G.
double rss(const Gram& G, const std::vector<double>& b, int k) {
    // Expands |y - Xb|^2 as yy - 2b'c + b'Gb. Rounding can make this negative, so it is clipped at
    // 0.
    double s = G.yy;
    for (int a = 0; a < k; ++a) {
        s -= 2.0 * b[a] * G.c[a];
        for (int q = 0; q < k; ++q) s += b[a] * G.at(a, q) * b[q];
    }
    return std::max(s, 0.0);
}

// Durbin-Levinson recursion on the autocorrelations. Returns the largest lag whose partial
// autocorrelation exceeds 1.96 / sqrt(n), so n = 400 gives a bound of 0.098. The recursion stops
// early if its denominator vanishes.
double pacf_order(const std::vector<double>& y, int P) {
    const int64_t n = int64_t(y.size());
    std::vector<double> r(P + 1, 0.0);
    for (int k = 0; k <= P; ++k)
        for (int64_t t = k; t < n; ++t) r[k] += y[t] * y[t - k];
    if (!(r[0] > 0.0)) return kNaN;
    for (int k = 1; k <= P; ++k) r[k] /= r[0];
    r[0] = 1.0;
    const double bound = 1.96 / std::sqrt(double(n));
    std::vector<double> phi(P + 1, 0.0), prev(P + 1, 0.0);
    int last = 0;
    for (int k = 1; k <= P; ++k) {
        double num = r[k], den = 1.0;
        for (int j = 1; j < k; ++j) num -= prev[j] * r[k - j], den -= prev[j] * r[j];
        if (!(std::fabs(den) > 1e-12)) break;
        phi[k] = num / den;
        for (int j = 1; j < k; ++j) phi[j] = prev[j] - phi[k] * prev[k - j];
        if (std::fabs(phi[k]) > bound) last = k;
        prev = phi;
    }
    return last > 0 ? double(last) : kNaN;
}

}  // namespace

double ar_order(const double* data, int64_t n, int max_lag, ArCriterion criterion, int64_t max_rows) {
    // Keeps the tail: with n 1000 and max_rows 600, the data start at index 400.
    if (n > max_rows) data += n - max_rows, n = max_rows;
    // Standardised copy; non-finite or constant series give no order.
    double mean = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(data[i])) return kNaN;
        mean += data[i];
    }
    if (n < 2) return kNaN;
    mean /= double(n);
    double var = 0.0;
    for (int64_t i = 0; i < n; ++i) var += (data[i] - mean) * (data[i] - mean);
    var /= double(n);
    if (!(var > 1e-24)) return kNaN;
    const double sd = std::sqrt(var);
    std::vector<double> y(n);
    for (int64_t i = 0; i < n; ++i) y[i] = (data[i] - mean) / sd;

    // At least ten windows per fitted coefficient of the largest model.
    int P = std::min<int64_t>(max_lag, (n - 10) / 11);
    if (P < 1) return kNaN;
    if (criterion == ArCriterion::Pacf) return pacf_order(y, P);

    const int dim = P + 1;
    // Each t from P has all P lags available, so every order is fitted on the same rows.
    const int64_t first = P, windows = n - P;
    std::vector<double> b;
    if (criterion == ArCriterion::HoldOut || criterion == ArCriterion::RollingCv) {
        // Six consecutive blocks of windows; the hold-out trains on the first
        // 70 %, the rolling folds on blocks 0..k+2 and test block k+3.
        const int blocks = criterion == ArCriterion::HoldOut ? 10 : 6;
        std::vector<Gram> part(blocks, Gram(dim));
        // With 100 windows and 10 blocks, t - first = 37 falls in block 3. min guards the last
        // block.
        for (int64_t t = first; t < n; ++t) part[std::min<int64_t>(blocks - 1, (t - first) * blocks / windows)].add(y.data(), t);
        std::vector<std::pair<Gram, Gram>> folds;
        if (criterion == ArCriterion::HoldOut) {
            Gram tr(dim), te(dim);
            for (int i = 0; i < blocks; ++i) (i < 7 ? tr : te).merge(part[i]);
            folds.emplace_back(tr, te);
        } else {
            Gram tr(dim);
            for (int i = 0; i < 3; ++i) tr.merge(part[i]);
            for (int k = 0; k < 3; ++k) {
                // The fold stores a copy of tr, so the merge that follows does not change it.
                folds.emplace_back(tr, part[k + 3]);
                tr.merge(part[k + 3]);
            }
        }
        double best = INFINITY;
        int best_p = 0;
        for (int p = 1; p <= P; ++p) {
            double err = 0.0;
            bool ok = true;
            for (auto& [tr, te] : folds) {
                // If any fold has no test rows or no solution, order p is discarded.
                if (te.count == 0 || !solve(tr, p + 1, b)) { ok = false; break; }
                err += rss(te, b, p + 1) / double(te.count);
            }
            // A strict improvement of 1e-12 is required, so ties keep the smaller order.
            if (ok && err < best - 1e-12) best = err, best_p = p;
        }
        return best_p > 0 ? double(best_p) : kNaN;
    }

    Gram G(dim);
    for (int64_t t = first; t < n; ++t) G.add(y.data(), t);
    const double m = double(windows);
    if (criterion == ArCriterion::TStat) {
        std::vector<double> inv;
        if (!solve(G, dim, b, &inv)) return kNaN;
        const double dof = m - dim;
        if (!(dof > 0)) return kNaN;
        const double s2 = rss(G, b, dim) / dof;
        int last = 0;
        for (int j = 1; j < dim; ++j) {
            double se = std::sqrt(s2 * inv[j]);
            // Takes the highest significant lag, even when lower lags are not significant.
            if (se > 0 && std::fabs(b[j] / se) > 1.96) last = j;
        }
        return last > 0 ? double(last) : kNaN;
    }
    double best = INFINITY;
    int best_p = 0;
    for (int p = 1; p <= P; ++p) {
        if (!solve(G, p + 1, b)) continue;
        // The floor keeps log finite for a perfect fit.
        const double r = std::max(rss(G, b, p + 1), 1e-300);
        // Aic uses 2; any other criterion reaching here uses log(m).
        const double penalty = criterion == ArCriterion::Aic ? 2.0 : std::log(m);
        const double ic = m * std::log(r / m) + penalty * double(p + 1);
        if (ic < best - 1e-12) best = ic, best_p = p;
    }
    return best_p > 0 ? double(best_p) : kNaN;
}

}  // namespace vk
