// TranslationOutlier: a covariate-prediction anomaly model. For every target
// column it trains one regressor that predicts that column from the other
// target columns of the same row, and it scores a row by the mean over the
// target columns of the squared difference between value and prediction.
//
// The regressor is the deep-learning DNNRegressor when it can be imported and
// built (looked up at every fit, so an installation without it works), and
// otherwise scikit-learn's MLPRegressor with its default settings; the reason
// for falling back is printed.
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

// The other target columns of target t, in target order: a copy of the list
// without the first occurrence of t.
py::object source_columns(const py::object& targets, const py::handle& t) {
    py::object cols = targets.attr("copy")();
    cols.attr("remove")(t);
    return cols;
}

py::object source_block(const py::object& X, const py::object& targets, const py::handle& t) {
    return X[py::make_tuple(vl::slice(), source_columns(targets, t))];
}

py::object target_column(const py::object& X, const py::handle& t) {
    return X[py::make_tuple(vl::slice(), t)].attr("reshape")(-1, 1);
}

// A repeated target would be predicted from itself (the copy of the list
// loses only its first occurrence), which scores that column as perfectly
// predicted: refused. An empty list is taken: it scores every row NaN, the
// mean over no columns.
void check_targets(const py::object& targets) {
    if (!PyList_Check(targets.ptr())) return;  // None, tuples and arrays fail where they are used
    for (py::handle t : targets)
        if (targets.attr("count")(t).cast<py::ssize_t>() > 1)
            vl::raise(PyExc_ValueError, "TranslationOutlier: target_columns names column " +
                                            py::repr(t).cast<std::string>() +
                                            " more than once; each target column may appear once");
}

py::object init(vl::Call& c) {
    c.self().attr("feature_columns") = c["feature_columns"];
    c.self().attr("target_columns") = c["target_columns"];
    return py::none();
}

py::object covariate_model(vl::Call& c) {
    py::object src = c["src"];
    py::object model = c.global("MLPRegressor")();
    try {
        py::object dnn = vl::import_from("velmar_ts_libs.deps.zorvik.deep_learning.regressor", "DNNRegressor");
        py::object n_src = src.attr("shape")[py::int_(1)];
        model = dnn(py::arg("input_dimension") = py::make_tuple(n_src), py::arg("output_dimension") = 1);
    } catch (py::error_already_set& e) {
        // Interrupts and exit requests are not Exceptions and propagate.
        if (!e.matches(PyExc_Exception)) throw;
        py::module_::import("builtins").attr("print")(e.value());
    }
    py::object fitted = model.attr("fit")(src, c["tgt"]);
    return py::make_tuple(model, fitted);
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object X = c["X"];
    py::object targets = self.attr("target_columns");
    check_targets(targets);
    py::dict graph;
    for (py::handle t : targets)
        graph[t] = self.attr("_covariate_model")(source_block(X, targets, t), target_column(X, t));
    // Only a fit that succeeded for every target replaces the models.
    self.attr("graph") = graph;
    return self;
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object targets = self.attr("target_columns");
    check_targets(targets);
    py::object rows = X.attr("shape")[py::int_(0)];
    py::object predictions = np.attr("zeros")(py::make_tuple(rows, py::len(targets)));
    py::object graph = self.attr("graph");
    py::ssize_t i = 0;
    for (py::handle t : targets) {
        py::object model = graph[t][py::int_(0)];
        py::object p = model.attr("predict")(source_block(X, targets, t));
        if (np.attr("ndim")(p).cast<int>() >= 2 && np.attr("shape")(p)[py::int_(1)].cast<py::ssize_t>() == 1)
            p = np.attr("reshape")(p, -1);
        predictions[py::make_tuple(vl::slice(), py::int_(i))] = p;
        ++i;
    }
    py::object actual = X[py::make_tuple(vl::slice(), targets)];
    py::object diff = actual - predictions;
    return np.attr("mean")(diff * diff, py::arg("axis") = 1);
}

py::object anomaly_score(vl::Call& c) { return c.self().attr("predict")(c["X"]); }

}  // namespace

VL_MODULE(TranslationOutlier, m) {
    vl::imports(m, {
        "from sklearn.base import BaseEstimator",
        "from sklearn.neural_network import MLPRegressor",
        "import numpy as np",
    });

    vl::Class(m, "TranslationOutlier", vl::bases({"sklearn.base:BaseEstimator"}),
              "Covariate-prediction anomaly model: each target column is predicted from the other target columns, "
              "and a row scores the mean squared prediction error over the target columns.")
        .method("__init__", "feature_columns=None, target_columns=None", init)
        .method("fit", "X, y=None", fit, "Trains one regressor per target column; returns self.")
        .method("_covariate_model", "src, tgt", covariate_model,
                "Builds and fits the regressor of one target: DNNRegressor when available, else MLPRegressor. "
                "Returns (regressor, value returned by its fit).")
        .method("predict", "X", predict, "The score of every row: mean squared prediction error over the targets.")
        .method("anomaly_score", "X", anomaly_score, "Same as predict.");
}
