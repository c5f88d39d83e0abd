// Direct recursive forecasts of the lookback estimator: when the window step
// is a plain Flatten and the final estimator a scikit-learn linear model or
// regression forest of an exact known type, each step is computed from the
// fitted coefficients or trees (the same arithmetic as the model's predict,
// without its input validation), with the value scheme applied per value.
// Implemented in lookback_direct.cpp; used by the recursive forecast of
// lookback_models_multistep.cpp.
#pragma once

#include "core/pyclass.hpp"
#include "kernels/value_transform.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace lookback {
namespace py = pybind11;

// The fitted final estimator as plain arrays.
class DirectModel {
public:
    // The model of `est` for rows of `features` values and `outputs` values
    // per prediction, or nothing when `est` is of no type handled here.
    static std::optional<DirectModel> of(py::handle est, std::size_t features, std::size_t outputs);

    // Trees compare float32 values of the features.
    bool reads_float32() const { return !trees_.empty(); }

    // out[0 .. outputs) for the feature row x (all finite).
    void predict(const double* x, double* out) const;

private:
    struct Tree {
        std::vector<std::int64_t> left, right, feature;
        std::vector<double> threshold, value;
        // The trees compare the float32 value of a feature with the threshold.
        double leaf_value(const double* x) const;
    };

    static py::object numpy();
    template <class T>
    static std::vector<T> contiguous(const py::object& a, const char* dtype);
    static std::optional<DirectModel> linear_model(py::handle est, std::size_t features, std::size_t outputs);
    static std::optional<DirectModel> forest(py::handle est, py::handle members, std::size_t features,
                                             std::size_t outputs);

    std::size_t features_ = 0, outputs_ = 0;
    std::vector<double> coef_, intercept_;
    std::vector<Tree> trees_;
    bool averaged_ = true;
};

// The recursive loop of a plain window and a direct model. The raw window
// (the last L rows) and its transformed values are kept; each step reads
// the transformed feature values, predicts, brings the prediction back to
// the raw scale (infinities become NaN, as in the estimator's prediction),
// and appends a row of zeros holding the prediction in the target columns.
// A step whose features are not all finite is left to the general loop.
class DirectRecursion {
public:
    std::vector<double> raw;        // L rows x n_cols, oldest first
    std::vector<double> predictions;  // steps done x outputs
    std::size_t steps_done = 0;

    // Set-up from the forecast rows X (L + 1 rows: the window and one row of
    // zeros) or nothing when this loop does not apply.
    static std::optional<DirectRecursion> make(py::handle self, py::handle X, long long max_lookback,
                                               py::handle flatten_type);

    // Runs up to `steps` steps; stops early at a step with features that are
    // not all finite (or, for trees, not finite as float32 values).
    void run(long long steps);

    std::size_t window_rows() const { return L_; }
    std::size_t columns() const { return n_cols_; }
    std::size_t outputs() const { return targets_.size(); }

private:
    static std::optional<DirectRecursion> build(py::handle self, py::handle X, long long max_lookback,
                                                py::handle flatten_type);
    void scale_row(std::size_t row);

    std::vector<double> scaled;  // raw with the value scheme applied
    std::size_t L_ = 0, n_cols_ = 0;
    std::vector<std::int64_t> features_, targets_, transformed_columns_;
    std::optional<vk::ValueScheme> scheme_;
    DirectModel model_;
};

}  // namespace lookback
