// Lookback window cutting over a row-major (rows x columns) float64 buffer.
//
// A window of L rows starting at row w covers rows w .. w+L-1; its targets are
// the rows w+L .. w+L+pw-1 that follow it. Sample layouts:
//  - flat: for each selected column, its L window values in time order,
//    then for each look-ahead column its pw future values; targets step-major
//    (for each step, one value per target column);
//  - stacked: one sample per (window, target) pair, the samples of a window
//    consecutive in target order: the target's own segment, then one segment
//    per extra column, then the look-ahead values; targets are the pw future
//    values of that target, in the scale of its own segment.
// Segment modes turn the L raw values of one column into values relative to
// the window, and the stacked targets into the same scale; each target scale
// is kept as (anchor, mean, scale) per sample so that it inverts exactly.
#pragma once

#include <cstdint>

namespace vk {

enum WindowMode : int {
    kRaw = 0,                   // the L values
    kDifference = 1,            // L-1 consecutive differences
    kLocalized = 2,             // L-1 values minus the window's last value
    kNormalized = 3,            // L values standardised by the window's mean and deviation
    kDifferenceNormalized = 4,  // L-1 differences standardised by their mean and deviation
};

// Number of values one column's window of L rows gives under `mode`.
int64_t segment_width(int mode, int64_t L);

// Windows of raw values: out[w * out_stride + k * L + j] = X[(w + j) * n_cols + cols[k]]
// for w < n_windows, k < n_sel, j < L. Needs n_windows + L - 1 <= n_rows.
void cut_windows(const double* X, int64_t n_rows, int64_t n_cols, const int64_t* cols, int64_t n_sel,
                 int64_t L, int64_t n_windows, double* out, int64_t out_stride);

// Windows as (window, step, column) tensors:
// out[(w * L + j) * n_sel + k] = X[(w + j) * n_cols + cols[k]]. Needs
// n_windows + L - 1 <= n_rows.
void tensor_windows(const double* X, int64_t n_cols, const int64_t* cols, int64_t n_sel, int64_t L,
                    int64_t n_windows, double* out);

// Flat samples (see above). Xt has n_windows rows of n_feat * L + n_ahead * pw
// values, yt n_windows rows of pw * n_tgt values.
void flat_windows(const double* X, int64_t n_rows, int64_t n_cols, int64_t n_windows, int64_t L, int64_t pw,
                  const int64_t* feat, int64_t n_feat, const int64_t* ahead, int64_t n_ahead, const int64_t* tgt,
                  int64_t n_tgt, double* Xt, double* yt);

// Stacked samples (see above), n_windows * n_tgt of them. Xt rows hold
// (1 + n_extra) * segment_width(mode, L) + n_ahead * pw values, yt rows pw
// values, stats rows (anchor, mean, scale).
void stacked_windows(const double* X, int64_t n_rows, int64_t n_cols, int64_t n_windows, int64_t L, int64_t pw,
                     int mode, const int64_t* tgt, int64_t n_tgt, const int64_t* extra, int64_t n_extra,
                     const int64_t* ahead, int64_t n_ahead, double* Xt, double* yt, double* stats);

// Inverse of the stacked targets: values[s * pw + k] is step k of sample s in
// the transformed scale; out receives it in the scale of the target column.
void stacked_inverse(int mode, const double* stats, int64_t n_samples, int64_t pw, const double* values,
                     double* out);

}  // namespace vk
