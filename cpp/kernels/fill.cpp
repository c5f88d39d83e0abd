/*
 * Forward-fills NaN gaps in one row-major pass, carrying each column's last valid value, which
 * starts as `leading` for every column.
 */
#include "fill.hpp"

#include <cmath>
#include <vector>

namespace vk {

void forward_fill(double* data, std::size_t rows, std::size_t cols, double leading) {
    std::vector<double> last(cols, leading);
    for (std::size_t r = 0; r < rows; ++r) {
        double* row = data + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isnan(row[c])) row[c] = last[c];
            else last[c] = row[c];
        }
    }
}

}  // namespace vk
