// One-hot encoding of symbol codes into a float64 buffer.
#pragma once

#include <cstdint>

namespace vk {

// Where the codes of one segment left their range: the first step (in step
// order) holding a code below 0 or not below the cardinality, with that
// step's smallest and largest code.
struct CodeRangeFault {
    int64_t step = -1;
    int64_t lo = 0, hi = 0;
};

// Codes are converted to 32-bit integers as numpy's astype(int32) does on
// x86-64: floats truncate toward zero (NaN and values beyond the 32-bit range
// become INT32_MIN), wider integers wrap.
//
// Encodes codes[n * stride_n + t * stride_t] (n < n_samples, t < n_steps)
// into out, shaped (n_samples, n_steps, cardinality), in one sequential pass.
// When `zeroed`, out already holds zeros and only the ones are written;
// otherwise every row is written in full. Returns false, with `fault` set
// and `out` partly written, when a code leaves [0, cardinality).
template <class T>
bool one_hot_segment(const T* codes, int64_t stride_n, int64_t stride_t, int64_t n_samples, int64_t n_steps,
                     int64_t cardinality, double* out, bool zeroed, CodeRangeFault& fault);

}  // namespace vk
