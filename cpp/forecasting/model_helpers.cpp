// Estimator inspection helpers: deep-learning and estimator checks, fitted
// meta attributes, and a holder for model build functions.
#include "core/pyclass.hpp"

namespace py = pybind11;

namespace {

// scikeras is imported per call, so the module imports without TensorFlow.
py::object check_model_type_is_dl(vl::Call& c) {
    py::object regressor, classifier;
    try {
        regressor = vl::import_from("scikeras.wrappers", "KerasRegressor");
        classifier = vl::import_from("scikeras.wrappers", "KerasClassifier");
    } catch (py::error_already_set& e) {
        // A missing scikeras, or a missing dependency that makes its import fail, gives False
        // instead of an error; any other import failure still propagates.
        if (e.matches(PyExc_ImportError)) return py::bool_(false);
        throw;
    }
    py::object model = c["model"];
    return py::bool_(py::isinstance(model, regressor) || py::isinstance(model, classifier));
}

// The scikeras imports come before any isinstance test and are not guarded, so an ImportError
// propagates when scikeras cannot be imported, even for a plain scikit-learn estimator.
py::object check_object_is_estimator(vl::Call& c) {
    py::object regressor = vl::import_from("scikeras.wrappers", "KerasRegressor");
    py::object classifier = vl::import_from("scikeras.wrappers", "KerasClassifier");
    py::object model = c["model"];
    return py::bool_(py::isinstance(model, c.global("BaseEstimator")) || py::isinstance(model, regressor) ||
                     py::isinstance(model, classifier));
}

// The nine attributes read from a fitted estimator; the result dict keeps this order for those
// found.
constexpr const char* kMetaAttributes[] = {"coef_",  "intercept_", "alpha_",
                                           "lambda_", "sigma_", "tree_", "feature_importances_",
                                           "n_features_", "n_outputs_"};

py::object get_estimator_meta_attributes(vl::Call& c) {
    py::object est = c["est"];
    py::object ndarray = c.global("np").attr("ndarray");
    py::dict meta;
    for (const char* name : kMetaAttributes) {
        // Any ordinary failure to read the attribute (an Exception) means the
        // estimator lacks it; an interrupt or an exit request propagates.
        py::object v;
        try {
            // Reading the attribute can run property code on the estimator, so any Exception it
            // raises counts as the attribute being absent.
            v = est.attr(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        // numpy arrays become nested lists through tolist(); every other value, such as a tree
        // object, is stored as read.
        meta[name] = py::isinstance(v, ndarray) ? v.attr("tolist")() : v;
    }
    // None, not an empty dict, when none of the nine attributes could be read.
    if (meta.empty()) return py::none();
    return std::move(meta);
}

}  // namespace

VL_MODULE(model_helpers, m) {
    // These imports are the names that c.global("np") and c.global("BaseEstimator") resolve to in
    // this module.
    vl::imports(m, {
        "import numpy as np",
        "from sklearn.base import BaseEstimator",
    });

    // __call__ is a read-only property that yields the stored function, not a method of its own.
    vl::Class(m, "BuildFnWrapper", vl::bases({"builtins:object"}))
        .method("__init__", "func", [](vl::Call& c) -> py::object {
            c.self().attr("func") = c["func"];
            return py::none();
        })
        .property("__call__", [](vl::Call& c) -> py::object { return c.self().attr("func"); });

    vl::function(m, "get_estimator_meta_attributes", "est", get_estimator_meta_attributes,
                 "return estimator meta data");
    vl::function(m, "check_model_type_is_dl", "model", check_model_type_is_dl,
                 "True when the model is a scikeras KerasRegressor or KerasClassifier; False without scikeras.");
    vl::function(m, "check_object_is_estimator", "model", check_object_is_estimator,
                 "True when the model is a scikit-learn estimator or a scikeras wrapper.");
}
