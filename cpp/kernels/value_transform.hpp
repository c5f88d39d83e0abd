// Element-wise value transformations of a table and their inverses, used by
// the lookback forecasting estimator to put data on another scale before
// windowing and to bring predictions back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vk {

enum class ValueScheme {
    Log,                  // ln(1 + x) for x >= 0, -ln(1 - x) below
    MeanDivision,         // x / m
    MeanSubstraction,     // x - m
    MeanDivisionLog,      // log scheme of x / m
    MeanSubstractionLog,  // log scheme of x - m
    Sqrt,                 // sqrt(x)
    Reciprocal,           // 1 / (x + 1)
    Anscombe,             // 2 sqrt(x + 3/8)
    Fisher,               // artanh of x clipped to +-0.99999999
};

// Each scheme by the name the estimators take for it.
inline constexpr std::pair<const char*, ValueScheme> kValueSchemeNames[] = {
    {"log", ValueScheme::Log},
    {"mean_division", ValueScheme::MeanDivision},
    {"mean_substraction", ValueScheme::MeanSubstraction},
    {"mean_division_log", ValueScheme::MeanDivisionLog},
    {"mean_substraction_log", ValueScheme::MeanSubstractionLog},
    {"sqrt", ValueScheme::Sqrt},
    {"reciprocal", ValueScheme::Reciprocal},
    {"anscombe", ValueScheme::Anscombe},
    {"fisher", ValueScheme::Fisher},
};

bool is_mean_scheme(ValueScheme s);

// Means over all rows of the given columns of a row-major table, summed row
// by row as numpy's mean along axis 0 does. Under the division schemes a
// mean of 0 is stored as 1.0.
void column_means(const double* data, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                  std::size_t n_columns, ValueScheme s, double* means);

// Whether VELMAR_VALUE_KERNEL=portable asks for the portable loops in place of
// the AVX-512 ones (for tests). It reads the environment, which another
// thread may be changing: call it with the GIL held and pass the answer on.
bool portable_kernels_requested();

// Writes into `out` the row-major table `in` (rows x cols) with the given
// columns (distinct, each in [0, cols)) transformed; `out` may be `in`.
// `means` holds one mean per entry of `columns` for the mean schemes and is
// ignored otherwise.
void forward_columns(const double* in, double* out, std::size_t rows, std::size_t cols, const std::int64_t* columns,
                     std::size_t n_columns, ValueScheme s, const double* means, bool portable = false);

// Inverse transformation of n values from `in` into `out` (which may be the
// same buffer). For the mean schemes value p is combined with means[p % group].
void inverse_values(const double* in, double* out, std::size_t n, ValueScheme s, const double* means,
                    std::size_t group, bool portable = false);

}  // namespace vk
