/*
 * Computes a per-column offset and scale for a row-major table, then applies the affine map or its
 * inverse to flat buffers. column_scaling makes one pass for min, max, sum and count, plus a
 * second pass for squared deviations under Standard only. scale_forward and scale_inverse need the
 * same offset, scale and group.
 */
#include "scaling.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace vk {

void column_scaling(const double* data, int64_t rows, int64_t cols, ScaleKind kind, double* offset, double* scale) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lo(cols, inf), hi(cols, -inf), sum(cols, 0.0), sq(cols, 0.0);
    std::vector<int64_t> count(cols, 0);
    for (int64_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        for (int64_t c = 0; c < cols; ++c) {
            const double v = row[c];
            if (std::isnan(v)) continue;
            lo[c] = v < lo[c] ? v : lo[c];
            hi[c] = v > hi[c] ? v : hi[c];
            sum[c] += v;
            ++count[c];
        }
    }
    // Two passes: sum is first overwritten by the mean, then squares are taken about it. For a
    // column holding 1 and 3, the mean is 2, sq is 2 and the deviation is 1.
    if (kind == ScaleKind::Standard) {
        for (int64_t c = 0; c < cols; ++c) sum[c] = count[c] ? sum[c] / double(count[c]) : 0.0;
        for (int64_t r = 0; r < rows; ++r) {
            const double* row = data + r * cols;
            for (int64_t c = 0; c < cols; ++c) {
                const double v = row[c];
                if (!std::isnan(v)) sq[c] += (v - sum[c]) * (v - sum[c]);
            }
        }
    }
    for (int64_t c = 0; c < cols; ++c) {
        if (count[c] == 0) {
            offset[c] = 0.0;
            scale[c] = 1.0;
            continue;
        }
        double spread;
        if (kind == ScaleKind::MinMax) {
            offset[c] = lo[c];
            spread = hi[c] - lo[c];
        } else {
            offset[c] = sum[c];
            spread = std::sqrt(sq[c] / double(count[c]));
        }
        // A zero spread (constant column) or a non-finite one falls back to 1, so scale_forward
        // never divides by zero.
        scale[c] = (spread > 0.0 && std::isfinite(spread)) ? spread : 1.0;
    }
}

void scale_forward(const double* in, double* out, int64_t n, const double* offset, const double* scale, int64_t group) {
    // c follows p % group without a division.
    for (int64_t p = 0, c = 0; p < n; ++p) {
        out[p] = (in[p] - offset[c]) / scale[c];
        if (++c == group) c = 0;
    }
}

void scale_inverse(const double* in, double* out, int64_t n, const double* offset, const double* scale, int64_t group) {
    for (int64_t p = 0, c = 0; p < n; ++p) {
        out[p] = in[p] * scale[c] + offset[c];
        if (++c == group) c = 0;
    }
}

}  // namespace vk
