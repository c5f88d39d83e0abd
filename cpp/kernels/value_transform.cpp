#include "value_transform.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace vk {
namespace {

constexpr double kFisherBound = 0.99999999;

inline double log_forward(double x) { return x >= 0 ? std::log1p(x) : -std::log1p(-x); }
inline double log_inverse(double y) { return y >= 0 ? std::expm1(y) : -std::expm1(-y); }

inline double fisher_forward(double d) {
    if (d < -kFisherBound) d = -kFisherBound;
    else if (d > kFisherBound) d = kFisherBound;  // NaN passes through both tests
    return std::atanh(d);
}

// Splits [0, n) into contiguous chunks run on several threads when the work
// is large enough to pay for starting them.
template <class F>
void parallel_for(std::size_t n, F&& body) {
    constexpr std::size_t kMinPerThread = 1 << 15;
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t n_threads = std::min<std::size_t>(hw, n / kMinPerThread);
    if (n_threads <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(n_threads - 1);
    std::size_t chunk = (n + n_threads - 1) / n_threads;
    for (std::size_t t = 1; t < n_threads; ++t) {
        std::size_t lo = t * chunk, hi = std::min(n, lo + chunk);
        if (lo < hi) pool.emplace_back([&body, lo, hi] { body(lo, hi); });
    }
    body(0, std::min(n, chunk));
    for (auto& th : pool) th.join();
}

template <class F>
void map_columns(double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns, std::size_t n_columns,
                 F&& f) {
    parallel_for(rows * n_columns, [&](std::size_t lo, std::size_t hi) {
        // Work is counted in values; a chunk covers whole and partial rows.
        std::size_t r = lo / n_columns, j = lo % n_columns;
        double* row = data + r * cols;
        for (std::size_t k = lo; k < hi; ++k) {
            double& v = row[columns[j]];
            v = f(v, j);
            if (++j == n_columns) {
                j = 0;
                row += cols;
            }
        }
    });
}

// f(value, p % group) for every value p.
template <class F>
void map_values(double* data, std::size_t n, std::size_t group, F&& f) {
    if (group == 0) group = 1;
    parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        std::size_t j = lo % group;
        for (std::size_t p = lo; p < hi; ++p) {
            data[p] = f(data[p], j);
            if (++j == group) j = 0;
        }
    });
}

}  // namespace

bool is_mean_scheme(ValueScheme s) {
    return s == ValueScheme::MeanDivision || s == ValueScheme::MeanSubstraction ||
           s == ValueScheme::MeanDivisionLog || s == ValueScheme::MeanSubstractionLog;
}

void column_means(const double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                  std::size_t n_columns, ValueScheme s, double* means) {
    std::fill(means, means + n_columns, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        for (std::size_t j = 0; j < n_columns; ++j) means[j] += row[columns[j]];
    }
    bool division = s == ValueScheme::MeanDivision || s == ValueScheme::MeanDivisionLog;
    for (std::size_t j = 0; j < n_columns; ++j) {
        means[j] = rows ? means[j] / static_cast<double>(rows) : std::nan("");
        if (division && means[j] == 0.0) means[j] = 1.0;
    }
}

void forward_columns(double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                     std::size_t n_columns, ValueScheme s, const double* means) {
    switch (s) {
        case ValueScheme::Log:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return log_forward(x); });
            break;
        case ValueScheme::MeanDivision:
            map_columns(data, rows, cols, columns, n_columns, [means](double x, std::size_t j) { return x / means[j]; });
            break;
        case ValueScheme::MeanSubstraction:
            map_columns(data, rows, cols, columns, n_columns, [means](double x, std::size_t j) { return x - means[j]; });
            break;
        case ValueScheme::MeanDivisionLog:
            map_columns(data, rows, cols, columns, n_columns,
                        [means](double x, std::size_t j) { return log_forward(x / means[j]); });
            break;
        case ValueScheme::MeanSubstractionLog:
            map_columns(data, rows, cols, columns, n_columns,
                        [means](double x, std::size_t j) { return log_forward(x - means[j]); });
            break;
        case ValueScheme::Sqrt:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return std::sqrt(x); });
            break;
        case ValueScheme::Reciprocal:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return 1.0 / (x + 1.0); });
            break;
        case ValueScheme::Anscombe:
            map_columns(data, rows, cols, columns, n_columns,
                        [](double x, std::size_t) { return 2.0 * std::sqrt(x + 0.375); });
            break;
        case ValueScheme::Fisher:
            map_columns(data, rows, cols, columns, n_columns, [](double x, std::size_t) { return fisher_forward(x); });
            break;
    }
}

void inverse_values(double* data, std::size_t n, ValueScheme s, const double* means, std::size_t group) {
    switch (s) {
        case ValueScheme::Log:
            map_values(data, n, group, [](double y, std::size_t) { return log_inverse(y); });
            break;
        case ValueScheme::MeanDivision:
            map_values(data, n, group, [means](double y, std::size_t j) { return y * means[j]; });
            break;
        case ValueScheme::MeanSubstraction:
            map_values(data, n, group, [means](double y, std::size_t j) { return y + means[j]; });
            break;
        case ValueScheme::MeanDivisionLog:
            map_values(data, n, group, [means](double y, std::size_t j) { return log_inverse(y) * means[j]; });
            break;
        case ValueScheme::MeanSubstractionLog:
            map_values(data, n, group, [means](double y, std::size_t j) { return log_inverse(y) + means[j]; });
            break;
        case ValueScheme::Sqrt:
            map_values(data, n, group, [](double y, std::size_t) { return y * y; });
            break;
        case ValueScheme::Reciprocal:
            map_values(data, n, group, [](double y, std::size_t) { return 1.0 / y - 1.0; });
            break;
        case ValueScheme::Anscombe:
            map_values(data, n, group, [](double y, std::size_t) { return y * y / 4.0 - 0.375; });
            break;
        case ValueScheme::Fisher:
            map_values(data, n, group, [](double y, std::size_t) { return std::tanh(y); });
            break;
    }
}

}  // namespace vk
