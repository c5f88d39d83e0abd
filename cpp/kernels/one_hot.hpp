// One-hot encoding of symbol codes into a float64 buffer.
#pragma once

#include <cstdint>

namespace vk {

// Where the codes of one segment left their range: the first step (in step
// order) holding a code below 0 or not below the cardinality, or a float code
// that is not finite, with that step's smallest and largest code (integers
// in lo/hi, truncated float codes in flo/fhi).
struct CodeRangeFault {
    int64_t step = -1;
    bool is_float = false;
    bool non_finite = false;  // the step holds a NaN or infinite float code
    int64_t lo = 0, hi = 0;
    double flo = 0.0, fhi = 0.0;
};

// Integer codes are checked on their full value; float codes are truncated
// toward zero (2.7 is symbol 2, -0.5 symbol 0) and checked as floats, before
// any conversion, so a NaN, an infinity or a value beyond the integers'
// range is a fault rather than some symbol.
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
