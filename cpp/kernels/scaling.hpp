// Per-column affine scalings of a table and their inverses, used by the
// scaler stand-ins: value = (x - offset[c]) / scale[c], where column c of a
// flat buffer is position p modulo the group width.
#pragma once

#include <cstdint>

namespace vk {

enum class ScaleKind { MinMax, Standard };

// offset/scale per column of a row-major (rows x cols) table, NaN ignored:
// MinMax gives (min, max - min), Standard (mean, population deviation). A
// column without values, or with a zero spread, gets scale 1 (and offset 0
// when it has no values).
void column_scaling(const double* data, int64_t rows, int64_t cols, ScaleKind kind, double* offset, double* scale);

// out[p] = (in[p] - offset[p % group]) / scale[p % group] over n values;
// out may be in.
void scale_forward(const double* in, double* out, int64_t n, const double* offset, const double* scale, int64_t group);

// out[p] = in[p] * scale[p % group] + offset[p % group].
void scale_inverse(const double* in, double* out, int64_t n, const double* offset, const double* scale, int64_t group);

}  // namespace vk
