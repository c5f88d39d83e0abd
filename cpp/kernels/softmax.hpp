// Row-wise softmax.
#pragma once

#include <cstdint>

namespace vk {

// Softmax over each row of `rows` x `width` values, in place, shifted by the
// row's largest value so that large logits do not overflow. A row holding
// NaN, +inf, or only -inf values becomes all NaN.
template <class T>
void softmax_rows(T* data, int64_t rows, int64_t width);

}  // namespace vk
