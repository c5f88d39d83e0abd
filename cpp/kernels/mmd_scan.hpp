// RBF-kernel maximum mean discrepancy over sets of row vectors, and the
// window location of the alert-window search.
//
// The kernel is k(x, y) = exp(-gamma * ||x - y||^2); the squared biased MMD
// of two sets X and Y is mean k(X, X) + mean k(Y, Y) - 2 mean k(X, Y), every
// mean taken over all pairs, diagonals included. The sums take any finite
// gamma (0 and negative ones included); a NaN or infinite one is a setting
// they cannot take (an infinite gamma times a distance of 0 is NaN), so
// callers refuse it before calling them.
#pragma once

#include <cstdint>

namespace vk {

// Row sets stacked row-wise: set s is rows [off[s], off[s + 1]) of a
// row-major matrix of width d.
//
// out[s * n_gammas + g] = mean over all pairs (a, b) of set s of
// exp(-gammas[g] * ||x_a - x_b||^2).
//
// Sets may share rows (rows equal bit for bit are one row): sets that each
// lack a few rows of the union, such as the drops of one query window, get
// their sums from those over the union less the kernel values of the rows
// they lack, so each pair of distinct rows is evaluated once.
void rbf_set_self_means(const double* X, int64_t d, const int64_t* off, int64_t n_sets, const double* gammas,
                        int64_t n_gammas, double* out);

// The number of distinct rows (equal bit for bit) of a row-major matrix.
int64_t distinct_rows(const double* X, int64_t rows, int64_t d);

// The instruction set of the window scan: the widest the processor offers,
// or a narrower one (for tests), read from VELMAR_MMD_KERNEL=avx512|avx2|
// anything else for portable code by mmd_path_requested(). That reads the
// environment, which another thread may be changing: call it with the GIL
// held and pass the answer on.
enum class MmdPath { widest, avx2, portable };
MmdPath mmd_path_requested();

// The sums of a window scan. E holds n rows of width d (row-major); window w
// is rows first[w] .. last[w] of E, both included (0 <= first <= last < n);
// the query sets are stacked in Q as above. Writes
//   cross[(w * n_sets + s) * n_gammas + g] = mean k(Q_s, E_w) for gamma g,
//   wself[w * n_gammas + g]               = mean k(E_w, E_w) for gamma g.
// The kernel values of every distinct query row with every row that a window
// holds are formed once, as blocked matrix products over groups of nearby
// windows; a set that lacks a few rows of the union of the sets (such as one
// drop of a query window) takes the window's sum over the union less the
// sums of the rows it lacks, so the cost grows with windows x distinct rows,
// not windows x stacked rows. The window self-terms come from banded sums.
// Runs on the calling thread.
void rbf_window_means(const double* Q, const int64_t* qoff, int64_t n_sets, const double* E, int64_t n, int64_t d,
                      const int64_t* first, const int64_t* last, int64_t n_windows, const double* gammas,
                      int64_t n_gammas, double* cross, double* wself, MmdPath path = MmdPath::widest);

// The summed squared distances of a window scan:
//   dist[s * ldd + w] = sum over g of qself[s * G + g] + mean k(E_w, E_w)
//                       - 2 mean k(Q_s, E_w),
// with qself as rbf_set_self_means gives it (the search's distance matrix,
// without the per-gamma sums in between).
void rbf_window_distances(const double* Q, const int64_t* qoff, int64_t n_sets, const double* qself, const double* E,
                          int64_t n, int64_t d, const int64_t* first, const int64_t* last, int64_t n_windows,
                          const double* gammas, int64_t n_gammas, double* dist, int64_t ldd,
                          MmdPath path = MmdPath::widest);

// An estimate of the time rbf_window_distances takes on one CPU, in
// nanoseconds: the database rows the windows cover times (distinct query rows
// + longest window) x (width + gammas), for the products and kernel values,
// plus the window sums (rows of each window x columns of the sets) and a term
// per window and set. The coefficients of each path were fitted to times
// measured on one core of an x86 server with AVX-512 (within about 30 % over
// widths 4 to 256, 3 to 160 distinct rows, windows of 3 to 120 rows, 1 to 4
// gammas), so that a caller can tell whether a scan pays for spreading it
// over CPUs.
double rbf_window_distances_cost_ns(const int64_t* first, const int64_t* last, int64_t n_windows, int64_t distinct,
                                    int64_t n_sets, int64_t d, int64_t n_gammas, MmdPath path = MmdPath::widest);

// Outcome of locating a window in an ascending array of times.
enum class WindowStatus { found, none, off_tolerance, too_short, misordered };

struct WindowFind {
    WindowStatus status = WindowStatus::none;
    int64_t first = -1, last = -1;  // positions when found (first < last)
};

// The window that ends at the entry nearest to `end` and starts at the entry
// nearest to `end - length` (ties: the lowest position). `too_short` for
// fewer than two entries; `misordered` when t[1] < t[0] and both are
// positive; `none` when the start is not before the end or `end` or
// `length` is NaN; `off_tolerance`
// when `has_tolerance` and the span divided by `length` lies outside
// [1 - tolerance, 1 + tolerance].
WindowFind locate_window(const double* t, int64_t n, double end, double length, bool has_tolerance,
                         double tolerance);

}  // namespace vk
