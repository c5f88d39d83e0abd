// The anomaly estimators of the stand-in table. Each variant fits on a 2-D
// table of rows and gives one real score per row through the method its
// catalogue entry names; the work is delegated to the closest scikit-learn
// estimator or to a plain statistic (kernels/standin_stats). Scores grow with
// abnormality, except where the catalogue gives the entry the sign -1
// (NeuralNetworkNSA, SampleSVDD, SPAD, ExtendedSPAD), whose scores grow with
// normality.
#include "kernels/standin_stats.hpp"
#include "standins/catalogue/common.hpp"
#include "standins/catalogue/families.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace catalogue {
namespace anomaly {

// Fits and scores anomaly variants selected by the class integer `_variant`. fit validates the
// input as a float table of at least two rows, stores column centres and scales, standardises the
// rows and builds the variant's model as attributes on self. score first checks that fit has run
// and that the column count matches, standardises with the same stored center_ and scale_, and
// reduces the stored model to one number per row. Helpers cover scaling, native histogram kernels
// run with the GIL released, and classifiers trained against uniform negative samples. score reads
// only attributes that fit wrote for the same variant.
inline py::object sk(const char* module, const char* name) { return vl::import_from(module, name); }

// The input as a float table (1-D input is one column), checked by
// scikit-learn: numbers only, finite, at least `min_rows` rows.
inline py::object table(const py::object& self, const py::object& X, int min_rows) {
    // A 1-D input becomes an n×1 column, so a plain series is treated as one feature rather than
    // one row.
    py::object arr = np().attr("asarray")(X);
    if (py::int_(arr.attr("ndim")).cast<int>() == 1) arr = arr.attr("reshape")(-1, 1);
    py::dict kw;
    kw["dtype"] = np().attr("float64");
    kw["ensure_min_samples"] = min_rows;
    kw["estimator"] = self;
    // Passing the estimator lets check_array name it in its error messages; min_rows is 2 when
    // fitting and 1 when scoring.
    return sk("sklearn.utils", "check_array")(arr, **kw);
}

inline py::object fitted_table(const py::object& self, const py::object& X) {
    // Any variant reaches here only after fit has set n_features_in_, so a missing attribute means
    // the estimator is unfitted.
    if (!vl::has_attr(self, "n_features_in_")) not_fitted(self);
    py::object Z = table(self, X, 1);
    long long d = vl::cols(Z);
    long long want = py::int_(self.attr("n_features_in_")).cast<long long>();
    // Scoring with a different column count than fit would break broadcasting against center_ and
    // scale_, so it is rejected up front.
    if (d != want)
        value_error(self, "X has " + std::to_string(d) + " columns, but the estimator was fitted with " +
                              std::to_string(want));
    return Z;
}

// Column means and deviations (a constant column keeps the scale 1).
inline void learn_scaling(const py::object& self, const py::object& X) {
    // Population deviation (numpy's default ddof 0) per column.
    py::object mean = X.attr("mean")(0);
    py::object sd = X.attr("std")(0);
    // Columns whose deviation is at most 1e-12 get scale 1, so a constant column maps to zeros
    // instead of dividing by zero.
    sd = np().attr("where")(sd.attr("__gt__")(1e-12), sd, 1.0);
    self.attr("center_") = mean;
    self.attr("scale_") = sd;
}

inline py::object scaled(const py::object& self, const py::object& X) {
    // Uses whatever center_ and scale_ hold; RobustPCA replaces them with median and MAD, so its
    // scaled rows differ from the other variants'.
    return X.attr("__sub__")(self.attr("center_")).attr("__truediv__")(self.attr("scale_"));
}

inline py::object random_state(const py::object& self) {
    return vl::attr_or(self, "random_state", py::none());
}

inline py::object kw_call(const py::object& fn, py::dict kw) { return fn(**kw); }

inline py::object neg(const py::object& a) { return a.attr("__neg__")(); }

inline py::object rows_sum(const py::object& a) { return a.attr("sum")(py::arg("axis") = 1); }

// Per-column (lower, upper) range widened by `delta` of its width.
inline std::pair<py::object, py::object> widened_range(const py::object& Z, double delta) {
    // Column-wise minimum and maximum over the rows.
    py::object lo = Z.attr("min")(0), hi = Z.attr("max")(0);
    py::object width = hi.attr("__sub__")(lo);
    // A zero-width (constant) column is padded as if its width were 1. For example, range [0, 10]
    // with delta 0.1 becomes [-1, 11], and a constant column at 5 becomes [4.9, 5.1].
    width = np().attr("where")(width.attr("__gt__")(0), width, 1.0);
    py::object pad = width.attr("__mul__")(delta);
    return {lo.attr("__sub__")(pad), hi.attr("__add__")(pad)};
}


inline py::object default_components(const py::object& self, long long d) {
    py::object k = self.attr("n_components");
    // With n_components unset, half the columns rounded up, at least 1: d = 5 gives 3, d = 4 gives
    // 2, d = 1 gives 1.
    if (k.is_none()) return py::int_(std::max(1LL, (d + 1) / 2));
    return k;
}

// Histogram tables of the columns of Z (bins from the parameter n_bins).
inline void learn_histograms(const py::object& self, const py::object& Z) {
    const long long bins = int_param(self, "n_bins", 1);
    Array a = Array::ensure(Z);
    const long long n = a.shape(0), d = a.shape(1);
    // Edges are laid out row-major as d×(bins+1) and counts as d×bins, one row per column;
    // histogram_score indexes them the same way.
    Array edges({d, bins + 1}), counts({d, bins});
    {
        // The arrays are allocated and their pointers taken while the GIL is held; only the native
        // kernel runs without it.
        py::gil_scoped_release release;
        vk::histogram_fit(a.data(), n, d, bins, edges.mutable_data(), counts.mutable_data());
    }
    self.attr("bin_edges_") = edges;
    self.attr("bin_counts_") = counts;
    self.attr("n_bins_") = bins;
    // The training row count is kept as the denominator of SPAD's smoothed frequencies.
    self.attr("n_train_rows_") = n;
}

// Sum over columns of log-probabilities of each row's bins: Laplace-smoothed
// bin frequencies for SPAD (kHBOS: heights relative to the tallest bin, as
// negative logs).
inline py::object histogram_score(const py::object& self, const py::object& Z, bool hbos) {
    Array a = Array::ensure(Z);
    Array edges = Array::ensure(self.attr("bin_edges_"));
    Array counts = Array::ensure(self.attr("bin_counts_"));
    const long long bins = py::int_(self.attr("n_bins_")).cast<long long>();
    const double total = py::float_(self.attr("n_train_rows_")).cast<double>();
    const long long n = a.shape(0), d = a.shape(1);
    Array out(n);
    {
        const double* x = a.data();
        const double* e = edges.data();
        const double* cnt = counts.data();
        double* o = out.mutable_data();
        // After this point only raw pointers and C++ objects may be touched, which is why every
        // Python attribute is read above.
        py::gil_scoped_release release;
        std::vector<double> tallest(d, 0.0);
        for (long long c = 0; c < d; ++c)
            tallest[c] = *std::max_element(cnt + c * bins, cnt + (c + 1) * bins);
        for (long long i = 0; i < n; ++i) {
            double s = 0.0;
            for (long long c = 0; c < d; ++c) {
                const long long b = vk::histogram_bin(e + c * (bins + 1), bins, x[i * d + c]);
                // A negative bin index from histogram_bin is treated as an empty bin (count 0).
                const double count = b < 0 ? 0.0 : cnt[c * bins + b];
                // kHBOS: the tallest bin scores 0 and emptier bins score more; an empty bin with
                // tallest count 49 adds log 50 ≈ 3.91. SPAD instead adds
                // log((count+1)/(total+bins)), e.g. count 9 of 100 rows in 10 bins gives
                // log(10/110). This is a log-probability that grows with normality.
                if (hbos) s -= std::log((count + 1.0) / (tallest[c] + 1.0));
                else s += std::log((count + 1.0) / (total + double(bins)));
            }
            o[i] = s;
        }
    }
    return out;
}

// Z with its principal components appended (ExtendedSPAD).
inline py::object with_components(const py::object& self, const py::object& Z) {
    // pca_ is fitted on Z in fit, so training and scoring append the same projection.
    py::object comps = self.attr("pca_").attr("transform")(Z);
    // The component scores are appended as extra columns, so the histograms cover d original
    // columns plus the PCA columns.
    return np().attr("hstack")(py::make_tuple(Z, comps));
}

inline py::object mixture(const py::object& self, bool bayesian) {
    py::dict kw;
    kw["n_components"] = self.attr("n_components");
    kw["covariance_type"] = self.attr("covariance_type");
    kw["random_state"] = random_state(self);
    return kw_call(bayesian ? sk("sklearn.mixture", "BayesianGaussianMixture")
                            : sk("sklearn.mixture", "GaussianMixture"),
                   kw);
}

inline py::object negatives(const py::object& self, const py::object& Z, long long n) {
    const double ratio = real_param(self, "sample_ratio", 0.0, 1e6);
    const double delta = real_param(self, "sample_delta", 0.0, 1e6);
    if (ratio <= 0) value_error(self, "sample_ratio must be positive, got " + std::to_string(ratio));
    // The negative count is ceil(n·ratio), at least 1: n = 100 and ratio 0.5 give 50 rows, and
    // ratio 0.001 still gives 1.
    const long long m = std::max(1LL, (long long)std::ceil(double(n) * ratio));
    auto [lo, hi] = widened_range(Z, delta);
    // A RandomState built from random_state makes the negatives reproducible for a fixed seed.
    py::object rng = np().attr("random").attr("RandomState")(random_state(self));
    // Each column is drawn independently and uniformly within its widened range, so the negatives
    // fill a box around the data.
    return rng.attr("uniform")(lo, hi, py::make_tuple(m, vl::cols(Z)));
}

// Fits a classifier of the rows (class 0) against uniform negative samples
// drawn in the rows' range widened by sample_delta (class 1), sample_ratio
// of them per row.
inline void fit_negative_sampling(const py::object& self, const py::object& Z, py::object clf) {
    const long long n = vl::rows(Z);
    py::object neg_rows = negatives(self, Z, n);
    // Real rows come first and negatives after, matching the zeros-then-ones label vector built
    // next.
    py::object data = np().attr("vstack")(py::make_tuple(Z, neg_rows));
    py::object labels = np().attr("concatenate")(
        py::make_tuple(np().attr("zeros")(n), np().attr("ones")(vl::rows(neg_rows))));
    QuietConvergence quiet;
    clf.attr("fit")(data, labels);
    self.attr("classifier_") = clf;
}

inline py::object probability_of(const py::object& self, const py::object& Z, double label) {
    py::object clf = self.attr("classifier_");
    py::object proba = clf.attr("predict_proba")(Z);
    // The probability column is found by matching the label in classes_ rather than assuming its
    // position.
    py::list classes = py::list(clf.attr("classes_"));
    for (size_t k = 0; k < classes.size(); ++k)
        if (py::float_(classes[k]).cast<double>() == label)
            return proba[py::make_tuple(vl::slice(), py::int_(k))];
    // If the requested label never reached the classifier, every row gets probability 0.
    return np().attr("zeros")(vl::rows(Z));
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    const int kind = class_int(self, "_variant");
    // Fitting needs at least two rows, so deviations, quantiles and the neighbour caps below are
    // defined.
    py::object X = table(self, c["X"], 2);
    const long long n = vl::rows(X), d = vl::cols(X);
    self.attr("n_features_in_") = d;
    // Every variant gets center_ and scale_ so score can standardise uniformly, even those that
    // score raw X.
    learn_scaling(self, X);
    py::object Z = scaled(self, X);
    py::dict kw;
    switch (kind) {
        case kEnsembler: {
            kw["random_state"] = random_state(self);
            py::object forest = kw_call(sk("sklearn.ensemble", "IsolationForest"), kw).attr("fit")(Z);
            py::object cov = sk("sklearn.covariance", "EmpiricalCovariance")().attr("fit")(Z);
            self.attr("members_") = py::make_tuple(forest, cov);
            // Both members are oriented so larger means more abnormal: the negated forest score
            // and the Mahalanobis distance, whose square root is taken.
            py::object s1 = neg(forest.attr("score_samples")(Z));
            py::object s2 = np().attr("sqrt")(cov.attr("mahalanobis")(Z));
            py::list stats;
            for (py::object s : {s1, s2}) {
                py::object sd = s.attr("std")();
                // Each member stores its training mean, its deviation floored at 1e-12, and its 95
                // % quantile. score z-scores with the first two and votes with the third.
                stats.append(py::make_tuple(s.attr("mean")(), py::float_(std::max(sd.cast<double>(), 1e-12)),
                                            np().attr("quantile")(s, 0.95)));
            }
            self.attr("member_stats_") = stats;
            break;
        }
        case kRobustPCA: {
            // RobustPCA overwrites the mean and deviation from learn_scaling with the column
            // median and MAD. The factor 1.4826 matches MAD to a normal deviation, and a zero MAD
            // falls back to 1.
            py::object med = np().attr("median")(X, py::arg("axis") = 0);
            py::object mad = np().attr("median")(np().attr("abs")(X.attr("__sub__")(med)), py::arg("axis") = 0)
                                 .attr("__mul__")(1.4826);
            self.attr("center_") = med;
            self.attr("scale_") = np().attr("where")(mad.attr("__gt__")(1e-12), mad, 1.0);
            kw["n_components"] = default_components(self, d);
            // The PCA is fitted on rows rescaled by the new median and MAD, the same scaling score
            // applies.
            self.attr("pca_") = kw_call(sk("sklearn.decomposition", "PCA"), kw).attr("fit")(scaled(self, X));
            break;
        }
        case kGMM:
        case kBayesianGMM: {
            // The method is checked before any fitting, so a bad value fails without training a
            // mixture.
            std::string method = py::str(self.attr("method"));
            if (method != "quantile" && method != "stddev")
                value_error(self, "method must be 'quantile' or 'stddev', got " +
                                      py::repr(self.attr("method")).cast<std::string>());
            py::object model = mixture(self, kind == kBayesianGMM);
            {
                QuietConvergence quiet;
                model.attr("fit")(Z);
            }
            self.attr("mixture_") = model;
            py::object nll = neg(model.attr("score_samples")(Z));
            // The threshold is taken over training negative log-likelihoods: their 95 % quantile,
            // or mean plus three deviations. score subtracts it, so positive scores lie beyond the
            // threshold.
            self.attr("threshold_") = method == "quantile"
                                          ? np().attr("quantile")(nll, 0.95)
                                          : nll.attr("mean")().attr("__add__")(nll.attr("std")().attr("__mul__")(3.0));
            break;
        }
        case kExtendedIForest:
        case kPartitionForest: {
            py::object Zr = Z;
            if (kind == kExtendedIForest) {
                py::object rng = np().attr("random").attr("RandomState")(random_state(self));
                // QR of a d×d Gaussian matrix gives a random orthonormal Q (element 0). The forest
                // then splits along rotated axes, and score applies the same stored rotation.
                py::object q = np().attr("linalg").attr("qr")(rng.attr("normal")(py::arg("size") = py::make_tuple(d, d)));
                self.attr("rotation_") = q[py::int_(0)];
                Zr = Z.attr("__matmul__")(self.attr("rotation_"));
            }
            kw["n_estimators"] = int_param(self, "n_estimators", 1);
            kw["random_state"] = random_state(self);
            self.attr("forest_") = kw_call(sk("sklearn.ensemble", "IsolationForest"), kw).attr("fit")(Zr);
            break;
        }
        case kGraphLasso: {
            // On the standardised rows' covariance, with a small ridge so that a
            // constant column stays solvable; one column has no graph to learn.
            py::object eye = np().attr("eye")(d);
            // The 1e-6 ridge keeps a constant column's covariance invertible after standardisation
            // made it all zeros.
            py::object cov = sk("sklearn.covariance", "empirical_covariance")(Z).attr("__add__")(eye.attr("__mul__")(1e-6));
            py::object precision;
            if (d == 1) {
                // A single column has no off-diagonal structure, so its 1×1 covariance is simply
                // inverted.
                precision = np().attr("linalg").attr("inv")(cov);
            } else {
                kw["alpha"] = self.attr("alpha");
                kw["max_iter"] = self.attr("max_iter");
                kw["mode"] = self.attr("mode");
                // With covariance 'precomputed', GraphicalLasso takes the matrix itself as input
                // instead of raw rows.
                kw["covariance"] = "precomputed";
                py::object model = kw_call(sk("sklearn.covariance", "GraphicalLasso"), kw);
                {
                    QuietConvergence quiet;
                    model.attr("fit")(cov);
                }
                cov = model.attr("covariance_");
                precision = model.attr("precision_");
            }
            // location_ records the training column means, the centre that score also subtracts.
            self.attr("location_") = self.attr("center_");
            self.attr("covariance_") = cov;
            self.attr("precision_") = precision;
            break;
        }
        case kGraphicalModel: {
            int_param(self, "sliding_window_size", 0);
            py::object learner = self.attr("base_learner");
            // A supplied base_learner is cloned, so the user's object is never fitted in place;
            // score calls mahalanobis on it.
            learner = learner.is_none() ? sk("sklearn.covariance", "EmpiricalCovariance")()
                                        : sk("sklearn.base", "clone")(learner);
            // The scale flag picks standardised or raw rows, and score must use the same choice.
            learner.attr("fit")(vl::truthy(self.attr("scale")) ? Z : X);
            self.attr("learner_") = learner;
            break;
        }
        case kHotelling:
            // Hotelling fits and scores raw X, so its distances are in the original units.
            self.attr("covariance_model_") = sk("sklearn.covariance", "EmpiricalCovariance")().attr("fit")(X);
            break;
        case kLOF: {
            // n_neighbors is capped at n − 1, so a small table still fits: 20 requested with 5
            // rows becomes 4.
            kw["n_neighbors"] = std::min<long long>(int_param(self, "n_neighbors", 1), n - 1);
            kw["novelty"] = true;
            self.attr("lof_") = kw_call(sk("sklearn.neighbors", "LocalOutlierFactor"), kw).attr("fit")(Z);
            break;
        }
        case kKNN: {
            // n_neighbors is capped at n, so kneighbors on new rows never asks for more neighbours
            // than stored rows.
            kw["n_neighbors"] = std::min<long long>(int_param(self, "n_neighbors", 1), n);
            self.attr("neighbors_") = kw_call(sk("sklearn.neighbors", "NearestNeighbors"), kw).attr("fit")(Z);
            break;
        }
        case kNSA:
        case kNeuralNSA: {
            py::object data = vl::truthy(self.attr("scale")) ? Z : X;
            py::object clf;
            if (kind == kNSA) {
                py::object base = self.attr("base_model");
                if (base.is_none()) {
                    kw["random_state"] = random_state(self);
                    clf = kw_call(sk("sklearn.ensemble", "RandomForestClassifier"), kw);
                } else {
                    clf = sk("sklearn.base", "clone")(base);
                }
            } else {
                const long long width = int_param(self, "layer_width", 1);
                const long long layers = int_param(self, "n_hidden_layers", 1);
                // The hidden layers form a tuple of n_hidden_layers copies of layer_width, e.g.
                // width 32 and 3 layers give (32, 32, 32).
                py::tuple hidden(layers);
                for (long long i = 0; i < layers; ++i) hidden[i] = py::int_(width);
                kw["hidden_layer_sizes"] = hidden;
                kw["batch_size"] = int_param(self, "batch_size", 1);
                kw["max_iter"] = int_param(self, "epochs", 1);
                kw["random_state"] = random_state(self);
                real_param(self, "dropout", 0.0, 1.0);
                clf = kw_call(sk("sklearn.neural_network", "MLPClassifier"), kw);
            }
            fit_negative_sampling(self, data, clf);
            break;
        }
        case kPCAT2:
        case kPCAQ: {
            kw["n_components"] = default_components(self, d);
            self.attr("pca_") = kw_call(sk("sklearn.decomposition", "PCA"), kw).attr("fit")(Z);
            break;
        }
        case kSVDD: {
            const double fraction = real_param(self, "sample_fraction", 0.0, 1.0);
            // The subset size is ceil(fraction·n), at least 2 and at most n: n = 100 with fraction
            // 0.3 gives 30, and fraction 0 gives 2.
            const long long m = std::min(n, std::max(2LL, (long long)std::ceil(fraction * double(n))));
            py::object rng = np().attr("random").attr("RandomState")(random_state(self));
            // Rows are drawn without replacement, so the subset has no duplicates.
            py::object rows = rng.attr("choice")(n, m, py::arg("replace") = false);
            kw["nu"] = real_param(self, "nu", 1e-9, 1.0);
            kw["gamma"] = "scale";
            self.attr("svm_") = kw_call(sk("sklearn.svm", "OneClassSVM"), kw).attr("fit")(Z[rows]);
            break;
        }
        case kCUSUM:
            real_param(self, "slack", 0.0, 1e9);
            break;
        case kSPAD:
        case kHBOS:
            learn_histograms(self, Z);
            break;
        case kExtendedSPAD:
            self.attr("pca_") = sk("sklearn.decomposition", "PCA")().attr("fit")(Z);
            // The histograms are learned on the widened table, so score must widen its rows the
            // same way before binning.
            learn_histograms(self, with_components(self, Z));
            break;
        case kOutOfBounds: {
            const double lo = real_param(self, "lower_quantile", 0.0, 1.0);
            const double hi = real_param(self, "upper_quantile", 0.0, 1.0);
            // Both quantiles must lie in range and strictly ordered; equal quantiles are rejected.
            if (!(lo < hi)) value_error(self, "lower_quantile must be below upper_quantile");
            py::object qlo = np().attr("quantile")(X, lo, py::arg("axis") = 0);
            py::object qhi = np().attr("quantile")(X, hi, py::arg("axis") = 0);
            py::object width = qhi.attr("__sub__")(qlo);
            self.attr("lower_") = qlo;
            self.attr("upper_") = qhi;
            // The per-column quantile gap becomes the unit for distances outside it; a gap of at
            // most 1e-12 becomes 1.
            self.attr("width_") = np().attr("where")(width.attr("__gt__")(1e-12), width, 1.0);
            break;
        }
        case kAutoEncoder: {
            py::object hidden = self.attr("hidden_size");
            kw["hidden_layer_sizes"] =
                py::make_tuple(hidden.is_none() ? py::int_(std::max(1LL, d / 2)) : py::int_(hidden));
            kw["max_iter"] = int_param(self, "epochs", 1);
            kw["random_state"] = random_state(self);
            kw["verbose"] = vl::truthy(self.attr("verbose"));
            py::object net = kw_call(sk("sklearn.neural_network", "MLPRegressor"), kw);
            {
                QuietConvergence quiet;
                // One column is a plain regression target, not a column vector.
                net.attr("fit")(Z, d == 1 ? py::object(Z.attr("reshape")(-1)) : Z);
            }
            self.attr("network_") = net;
            break;
        }
        case kKDE: {
            kw["bandwidth"] = self.attr("bandwidth");
            self.attr("density_") = kw_call(sk("sklearn.neighbors", "KernelDensity"), kw).attr("fit")(Z);
            break;
        }
    }
    return self;
}

py::object score(vl::Call& c) {
    const py::object& self = c.self();
    const int kind = class_int(self, "_variant");
    // Scoring accepts one row upward, but the column count must match the fitted one.
    py::object X = fitted_table(self, c["X"]);
    py::object Z = scaled(self, X);
    switch (kind) {
        case kEnsembler: {
            // Members are stored as (forest, covariance) in the order their stats were appended,
            // which the counter k relies on.
            py::tuple members = self.attr("members_");
            py::list stats = self.attr("member_stats_");
            py::object s1 = neg(members[0].attr("score_samples")(Z));
            py::object s2 = np().attr("sqrt")(members[1].attr("mahalanobis")(Z));
            py::object total = np().attr("zeros")(vl::rows(Z));
            int k = 0;
            for (py::object s : {s1, s2}) {
                py::tuple st = stats[k++];
                // The predict-only ensembler votes: the share of members whose
                // score passes their 95 % training quantile.
                py::object part = vl::truthy(self.attr("predict_only"))
                                      ? s.attr("__gt__")(st[2]).attr("astype")(np().attr("float64"))
                                      : s.attr("__sub__")(st[0]).attr("__truediv__")(st[1]);
                total = total.attr("__add__")(part);
            }
            return total.attr("__truediv__")(2.0);
        }
        case kRobustPCA:
        case kPCAQ: {
            py::object pca = self.attr("pca_");
            py::object back = pca.attr("inverse_transform")(pca.attr("transform")(Z));
            py::object r = Z.attr("__sub__")(back);
            // Squared reconstruction error after projecting onto the kept components and back;
            // PCAQ uses mean-scaled rows and RobustPCA median-scaled rows.
            return rows_sum(r.attr("__mul__")(r));
        }
        case kPCAT2: {
            py::object pca = self.attr("pca_");
            py::object t = pca.attr("transform")(Z);
            // Component variances are floored at 1e-12 so a degenerate component cannot divide by
            // zero.
            py::object ev = np().attr("maximum")(pca.attr("explained_variance_"), 1e-12);
            return rows_sum(t.attr("__mul__")(t).attr("__truediv__")(ev));
        }
        case kGMM:
        case kBayesianGMM:
            // Negative log-likelihood minus the fitted threshold; the threshold shifts scores
            // without changing their order.
            return neg(self.attr("mixture_").attr("score_samples")(Z)).attr("__sub__")(self.attr("threshold_"));
        case kExtendedIForest:
            // Uses the rotation stored by fit, so a row is scored along the same axes it was
            // trained on.
            return neg(self.attr("forest_").attr("score_samples")(Z.attr("__matmul__")(self.attr("rotation_"))));
        case kPartitionForest:
            return neg(self.attr("forest_").attr("score_samples")(Z));
        case kGraphLasso:
            // Squared Mahalanobis distance of the standardised rows.
            return rows_sum(Z.attr("__matmul__")(self.attr("precision_")).attr("__mul__")(Z));
        case kGraphicalModel: {
            py::object m = self.attr("learner_").attr("mahalanobis")(vl::truthy(self.attr("scale")) ? Z : X);
            const long long w = int_param(self, "sliding_window_size", 0);
            // A window of 0 or 1 returns the per-row distances unchanged.
            if (w <= 1) return m;
            // The mean over each row's trailing window (fewer rows at the start).
            py::object cs = np().attr("concatenate")(py::make_tuple(np().attr("zeros")(1), np().attr("cumsum")(m)));
            const long long n = vl::rows(Z);
            py::object idx = np().attr("arange")(1, n + 1);
            // The prefix sums cs have a leading zero, so cs[i] − cs[start] sums rows start…i−1.
            // For m = [2, 4, 6] and w = 2: sums [2, 6, 10] over counts [1, 2, 2] give [2, 3, 5].
            py::object start = np().attr("maximum")(idx.attr("__sub__")(w), 0);
            py::object sums = cs[idx].attr("__sub__")(cs[start]);
            return sums.attr("__truediv__")(idx.attr("__sub__")(start));
        }
        case kHotelling:
            return self.attr("covariance_model_").attr("mahalanobis")(X);
        case kLOF:
            return neg(self.attr("lof_").attr("score_samples")(Z));
        case kKNN: {
            py::tuple found = self.attr("neighbors_").attr("kneighbors")(Z);
            // kneighbors returns (distances, indices); the score is the mean distance to the k
            // nearest training rows.
            return found[0].attr("mean")(py::arg("axis") = 1);
        }
        case kNSA:
            // kNSA scores the probability of the negative-sample class, while kNeuralNSA scores
            // the real-row class, hence its sign -1.
            return probability_of(self, vl::truthy(self.attr("scale")) ? Z : X, 1.0);
        case kNeuralNSA:
            return probability_of(self, vl::truthy(self.attr("scale")) ? Z : X, 0.0);
        case kSVDD:
            // OneClassSVM's decision function is positive inside the learned boundary.
            return self.attr("svm_").attr("decision_function")(Z);
        case kCUSUM: {
            Array z = Array::ensure(Z);
            // slack is reread from the parameters at score time, so fit stores nothing for CUSUM.
            const double slack = real_param(self, "slack", 0.0, 1e9);
            Array out(z.shape(0));
            {
                const double* zp = z.data();
                double* o = out.mutable_data();
                const long long n = z.shape(0), d = z.shape(1);
                py::gil_scoped_release release;
                // Rows are processed in their given order, so for CUSUM the row order of X
                // matters.
                vk::cusum(zp, n, d, slack, o);
            }
            return out;
        }
        case kSPAD:
            return histogram_score(self, Z, false);
        case kHBOS:
            return histogram_score(self, Z, true);
        case kExtendedSPAD:
            // The rows must be widened with the fitted PCA columns to match the histograms learned
            // in fit.
            return histogram_score(self, with_components(self, Z), false);
        case kOutOfBounds: {
            py::object below = np().attr("maximum")(self.attr("lower_").attr("__sub__")(X), 0.0);
            py::object above = np().attr("maximum")(X.attr("__sub__")(self.attr("upper_")), 0.0);
            // Each column adds its distance outside the [lower, upper] quantile range in units of
            // the range width. With lower 0, upper 10 and x = 13 it adds 0.3, and values inside
            // add 0.
            return rows_sum(below.attr("__add__")(above).attr("__truediv__")(self.attr("width_")));
        }
        case kAutoEncoder: {
            py::object r = Z.attr("__sub__")(
                self.attr("network_").attr("predict")(Z).attr("reshape")(vl::rows(Z), vl::cols(Z)));
            return r.attr("__mul__")(r).attr("mean")(py::arg("axis") = 1);
        }
        case kKDE:
            return neg(self.attr("density_").attr("score_samples")(Z));
    }
    // Reached only when _variant matches no case above.
    value_error(self, "unknown variant");
}

}  // namespace anomaly
}  // namespace catalogue
