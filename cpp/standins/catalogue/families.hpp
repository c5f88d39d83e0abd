// The families of stand-in classes that the table in catalogue.cpp builds:
// their variants and the methods each class gets. The pass-through step and
// the series models are in forecasting.cpp, the anomaly estimators in
// anomaly.cpp.
#pragma once

#include "standins/catalogue/common.hpp"

namespace catalogue {

// The statistical series models (the variants of the series family).
enum Series : int { kMean, kLast, kARIMA, kSARIMA, kTrend, kMultiTrend };

// The anomaly estimators (the variants of the anomaly family). Scores grow
// with abnormality, except for the variants the table gives the sign -1.
enum Anomaly : int {
    kEnsembler,        // isolation forest and Mahalanobis distance, z-scored and averaged
    kRobustPCA,        // PCA residual after median / MAD scaling
    kGMM,              // negative log-likelihood of a Gaussian mixture minus its threshold
    kBayesianGMM,      // the same with a variational Bayesian mixture
    kExtendedIForest,  // isolation forest on randomly rotated axes
    kGraphLasso,       // sparse precision (graphical lasso), squared Mahalanobis distance
    kGraphicalModel,   // squared Mahalanobis distance of a covariance learner, optionally averaged
    kHotelling,        // Hotelling's T^2
    kLOF,              // local outlier factor
    kKNN,              // mean distance to the nearest training rows
    kNSA,              // classifier of rows against uniform negative samples
    kNeuralNSA,        // the same with a multi-layer perceptron; scores normality
    kPCAT2,            // T^2 in the principal subspace
    kPCAQ,             // squared prediction error outside the principal subspace
    kPartitionForest,  // isolation forest
    kSVDD,             // one-class SVM on a sample of rows; scores normality
    kCUSUM,            // two-sided CUSUM of standardised columns
    kSPAD,             // sum of log bin probabilities; scores normality
    kExtendedSPAD,     // SPAD over the columns and their principal components
    kOutOfBounds,      // distance outside the trained quantile range
    kAutoEncoder,      // reconstruction error of a bottleneck perceptron
    kKDE,              // negative log density of a Gaussian kernel density
    kHBOS,             // histogram-based outlier score
};

// The pass-through step: fit returns the instance, transform X, inverse y.
namespace passthrough {
py::object fit(vl::Call& c);
py::object transform(vl::Call& c);
py::object inverse(vl::Call& c);
}  // namespace passthrough

// The series models: fit on the target columns of X; predict by prediction type.
namespace series {
py::object fit(vl::Call& c);
py::object predict(vl::Call& c);
}  // namespace series

// The anomaly estimators: fit on a 2-D table; score gives one real per row.
namespace anomaly {
py::object fit(vl::Call& c);
py::object score(vl::Call& c);
}  // namespace anomaly

}  // namespace catalogue
