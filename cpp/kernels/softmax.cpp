/*
 * Softmax in place, row by row, in one instantiation each for float and double. A first pass finds
 * the row's largest value and any NaN; the row is then exponentiated, summed and normalised.
 */
#include "kernels/softmax.hpp"

#include <cmath>
#include <limits>

namespace vk {

template <class T>
void softmax_rows(T* data, int64_t rows, int64_t width) {
    for (int64_t r = 0; r < rows; ++r) {
        T* row = data + r * width;
        T top = -std::numeric_limits<T>::infinity();
        bool nan = false;
        for (int64_t k = 0; k < width; ++k) {
            if (std::isnan(row[k])) nan = true;
            else if (row[k] > top) top = row[k];
        }
        if (nan) {
            for (int64_t k = 0; k < width; ++k) row[k] = std::numeric_limits<T>::quiet_NaN();
            continue;
        }
        // The sum is kept in double, so float rows lose less to rounding. The top entry
        // contributes exp(0) = 1, so total is at least 1.
        double sum = 0.0;
        for (int64_t k = 0; k < width; ++k) {
            T e = std::exp(row[k] - top);
            row[k] = e;
            sum += static_cast<double>(e);
        }
        const T total = static_cast<T>(sum);
        for (int64_t k = 0; k < width; ++k) row[k] /= total;
    }
}

template void softmax_rows<float>(float*, int64_t, int64_t);
template void softmax_rows<double>(double*, int64_t, int64_t);

}  // namespace vk
