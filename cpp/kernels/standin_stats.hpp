// Small statistics kernels of the stand-in estimators: CUSUM, histogram
// densities and least-squares autoregressions. Plain loops
// over contiguous row-major float64 buffers.
#pragma once

#include <cstdint>

namespace vk {

// Two-sided CUSUM over standardised values z (n rows x d columns) with slack
// k: out[i] is the largest upper or lower sum of any column at row i.
void cusum(const double* z, int64_t n, int64_t d, double k, double* out);

// Equal-width histograms of each column over its range in X (n x d):
// edges d x (bins + 1), counts d x bins.
void histogram_fit(const double* X, int64_t n, int64_t d, int64_t bins, double* edges, double* counts);
// Index of the bin of v, or -1 outside the edges.
int64_t histogram_bin(const double* edges, int64_t bins, double v);

// Least squares of z[t] on (1, t, z[t-1], ..., z[t-p]) for t = p .. n-1, the
// time column only when `trend`. coef receives 1 + trend + p values
// (intercept, [slope], phi_1 .. phi_p). Returns false when there are fewer
// equations than unknowns.
bool autoregression_fit(const double* z, int64_t n, int p, bool trend, double* coef);
// One prediction of z at time t from the p values before it, end[-1] being
// the latest (z[t-1]).
double autoregression_step(const double* coef, int p, bool trend, const double* end, int64_t t);

}  // namespace vk
