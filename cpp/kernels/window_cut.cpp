/*
 * Cuts lookback windows out of a row-major float64 table into sample rows for forecasting models.
 * Raw windows come out either column by column or step by step; flat samples add the look-ahead
 * values and step-major targets, reusing the raw cut for their feature part. Stacked samples
 * re-express each column's window through segment, which also reports the target's (anchor, mean,
 * scale). stacked_windows stores that triple per sample, and stacked_inverse must be given the
 * same triples and the same mode to bring predictions back to the column's scale. The functions
 * read as many rows as the window counts demand, so callers size X and every output to match.
 */
#include "kernels/window_cut.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace vk {
namespace {

// The two modes whose segment is built from consecutive differences and so loses one value.
bool has_differences(int mode) { return mode == kDifference || mode == kDifferenceNormalized; }

// A deviation this small relative to the level is rounding noise of a
// constant window: such windows are left unscaled.
double usable_scale(double mean, double sd) {
    // Threshold grows with the level: for mean 100 it is 1.01e-10, so a deviation of 1e-11 gives
    // scale 1.0 and the window is only centred.
    return sd > 1e-12 * (1.0 + std::fabs(mean)) ? sd : 1.0;
}

// Population mean and deviation of n values; for n <= 0 it leaves (0, 1), which the difference
// modes hit when L is 1.
void mean_and_scale(const double* v, int64_t n, double& mean, double& scale) {
    mean = 0.0;
    scale = 1.0;
    if (n <= 0) return;
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += v[i];
    mean = s / double(n);
    double ss = 0.0;
    for (int64_t i = 0; i < n; ++i) ss += (v[i] - mean) * (v[i] - mean);
    scale = usable_scale(mean, std::sqrt(ss / double(n)));
}

// Writes the segment of the L raw values v; returns (anchor, mean, scale).
void segment(int mode, const double* v, int64_t L, double* out, double* work, double stat[3]) {
    // The anchor is always the last raw value of the window, whatever the mode, because the
    // stacked targets and their inverse start from it.
    const double last = v[L - 1];
    stat[0] = last;
    stat[1] = 0.0;
    stat[2] = 1.0;
    switch (mode) {
        case kRaw:
            std::memcpy(out, v, sizeof(double) * L);
            break;
        case kDifference:
            for (int64_t j = 0; j + 1 < L; ++j) out[j] = v[j + 1] - v[j];
            break;
        case kLocalized:
            // Only the first L-1 values are written, since the last one minus itself would always
            // be 0.
            for (int64_t j = 0; j + 1 < L; ++j) out[j] = v[j] - last;
            break;
        case kNormalized:
            mean_and_scale(v, L, stat[1], stat[2]);
            for (int64_t j = 0; j < L; ++j) out[j] = (v[j] - stat[1]) / stat[2];
            break;
        case kDifferenceNormalized:
            for (int64_t j = 0; j + 1 < L; ++j) work[j] = v[j + 1] - v[j];
            // Statistics are taken over the L-1 differences, not over the raw values.
            mean_and_scale(work, L - 1, stat[1], stat[2]);
            for (int64_t j = 0; j + 1 < L; ++j) out[j] = (work[j] - stat[1]) / stat[2];
            break;
    }
}

}  // namespace

// For example, L = 5 gives 4 values under the difference and localized modes and 5 under raw and
// normalized.
int64_t segment_width(int mode, int64_t L) { return has_differences(mode) || mode == kLocalized ? L - 1 : L; }

void cut_windows(const double* X, int64_t n_rows, int64_t n_cols, const int64_t* cols, int64_t n_sel, int64_t L,
                 int64_t n_windows, double* out, int64_t out_stride) {
    if (n_windows <= 0 || n_sel <= 0 || L <= 0) return;
    // Rows read: windows 0 .. n_windows-1 each span L rows, so 3 windows of 2 rows need rows 0 ..
    // 3, a span of 4.
    const int64_t span = n_windows + L - 1;
    (void)n_rows;
    // The selected columns are gathered once into contiguous runs; every
    // window segment is then one contiguous copy, and the output is written
    // in order, window after window.
    std::vector<double> columns(static_cast<size_t>(span * n_sel));
    for (int64_t r = 0; r < span; ++r) {
        const double* row = X + r * n_cols;
        // Stored column-major: column k occupies columns[k*span .. k*span+span-1].
        for (int64_t k = 0; k < n_sel; ++k) columns[k * span + r] = row[cols[k]];
    }
    for (int64_t w = 0; w < n_windows; ++w) {
        double* dst = out + w * out_stride;
        // Window w of column k is the L values starting at offset w of that column's run.
        const double* src = columns.data() + w;
        for (int64_t k = 0; k < n_sel; ++k) std::memcpy(dst + k * L, src + k * span, sizeof(double) * L);
    }
}

void tensor_windows(const double* X, int64_t n_cols, const int64_t* cols, int64_t n_sel, int64_t L,
                    int64_t n_windows, double* out) {
    // Unlike cut_windows, this reads X row by row with no gather buffer, writing output strictly
    // in order.
    for (int64_t w = 0; w < n_windows; ++w)
        for (int64_t j = 0; j < L; ++j) {
            const double* row = X + (w + j) * n_cols;
            for (int64_t k = 0; k < n_sel; ++k) *out++ = row[cols[k]];
        }
}

void flat_windows(const double* X, int64_t n_rows, int64_t n_cols, int64_t n_windows, int64_t L, int64_t pw,
                  const int64_t* feat, int64_t n_feat, const int64_t* ahead, int64_t n_ahead, const int64_t* tgt,
                  int64_t n_tgt, double* Xt, double* yt) {
    if (n_windows <= 0) return;
    // Each Xt row holds the feature windows first and then the look-ahead block, so cut_windows is
    // handed this width as its stride and fills only the leading n_feat*L values.
    const int64_t width = n_feat * L + n_ahead * pw;
    cut_windows(X, n_rows, n_cols, feat, n_feat, L, n_windows, Xt, width);
    for (int64_t w = 0; w < n_windows; ++w) {
        // Future rows start right after the window, at w+L, and run to w+L+pw-1; X must reach that
        // far.
        const double* future = X + (w + L) * n_cols;
        double* xa = Xt + w * width + n_feat * L;
        for (int64_t a = 0; a < n_ahead; ++a)
            for (int64_t s = 0; s < pw; ++s) xa[a * pw + s] = future[s * n_cols + ahead[a]];
        double* y = yt + w * pw * n_tgt;
        for (int64_t s = 0; s < pw; ++s)
            for (int64_t t = 0; t < n_tgt; ++t) y[s * n_tgt + t] = future[s * n_cols + tgt[t]];
    }
}

void stacked_windows(const double* X, int64_t n_rows, int64_t n_cols, int64_t n_windows, int64_t L, int64_t pw,
                     int mode, const int64_t* tgt, int64_t n_tgt, const int64_t* extra, int64_t n_extra,
                     const int64_t* ahead, int64_t n_ahead, double* Xt, double* yt, double* stats) {
    (void)n_rows;
    if (n_windows <= 0) return;
    // The segment width fixes every offset in a row: target segment, then one segment per extra
    // column, then the look-ahead values.
    const int64_t seg = segment_width(mode, L);
    const int64_t width = (1 + n_extra) * seg + n_ahead * pw;
    // work holds the L-1 differences; it gets at least one slot so that data() is usable when L is
    // 1.
    std::vector<double> v(static_cast<size_t>(L)), work(static_cast<size_t>(L > 1 ? L : 1));
    double stat[3], ignored[3];
    // Copies the L values of column col in window w into v, stepping by n_cols.
    auto gather = [&](int64_t w, int64_t col) {
        const double* src = X + w * n_cols + col;
        for (int64_t j = 0; j < L; ++j) v[j] = src[j * n_cols];
    };
    for (int64_t w = 0; w < n_windows; ++w) {
        const double* future = X + (w + L) * n_cols;
        for (int64_t t = 0; t < n_tgt; ++t) {
            const int64_t s_idx = w * n_tgt + t;
            double* row = Xt + s_idx * width;
            gather(w, tgt[t]);
            // The target segment is computed first because its stat must survive; the extra
            // columns below reuse v and work but write their statistics into ignored.
            segment(mode, v.data(), L, row, work.data(), stat);
            for (int64_t e = 0; e < n_extra; ++e) {
                gather(w, extra[e]);
                segment(mode, v.data(), L, row + (1 + e) * seg, work.data(), ignored);
            }
            double* xa = row + (1 + n_extra) * seg;
            for (int64_t a = 0; a < n_ahead; ++a)
                for (int64_t s = 0; s < pw; ++s) xa[a * pw + s] = future[s * n_cols + ahead[a]];
            // Targets in the scale of the target's own segment.
            double* y = yt + s_idx * pw;
            // prev starts at the window's last value, so the first difference step is measured
            // from it: with last 10 and futures 12, 15 the targets are 2 and 3.
            double prev = stat[0];
            for (int64_t s = 0; s < pw; ++s) {
                const double f = future[s * n_cols + tgt[t]];
                double z = f;
                switch (mode) {
                    case kRaw: break;
                    case kDifference: z = f - prev; break;
                    case kLocalized: z = f - stat[0]; break;
                    case kNormalized: z = (f - stat[1]) / stat[2]; break;
                    case kDifferenceNormalized: z = (f - prev - stat[1]) / stat[2]; break;
                }
                y[s] = z;
                prev = f;
            }
            // One (anchor, mean, scale) triple per sample, at index w*n_tgt + t, matching the row
            // of Xt and yt.
            std::memcpy(stats + s_idx * 3, stat, sizeof(stat));
        }
    }
}

void stacked_inverse(int mode, const double* stats, int64_t n_samples, int64_t pw, const double* values,
                     double* out) {
    for (int64_t i = 0; i < n_samples; ++i) {
        const double anchor = stats[i * 3], mean = stats[i * 3 + 1], scale = stats[i * 3 + 2];
        const double* z = values + i * pw;
        double* y = out + i * pw;
        // The difference modes rebuild levels by running sums from the anchor: anchor 10 and
        // values 2, 3 give 12 and 15, the reverse of the stacked targets.
        double level = anchor;
        for (int64_t s = 0; s < pw; ++s) {
            switch (mode) {
                case kRaw: y[s] = z[s]; break;
                case kDifference: level += z[s]; y[s] = level; break;
                case kLocalized: y[s] = z[s] + anchor; break;
                case kNormalized: y[s] = z[s] * scale + mean; break;
                // Each standardised difference is first returned to a raw difference (z*scale +
                // mean) and then accumulated.
                case kDifferenceNormalized: level += z[s] * scale + mean; y[s] = level; break;
            }
        }
    }
}

}  // namespace vk
