// TSColumnTransformer: appends derived columns to a table. Each entry of
// `transformers` is (name, transformer, columns); at fit a clone of each
// transformer is fitted on X[:, columns] (as floats), and transform returns
// every column of X followed by the outputs of the fitted clones, in entry
// order, so the new columns always sit at the right-hand end.
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

// Every error of this file is a ValueError prefixed with the class name; the call never returns.
[[noreturn]] void value_error(const std::string& what) { vl::raise(PyExc_ValueError, "TSColumnTransformer: " + what); }

// Only 2-D input is accepted: a 1-D series is refused here rather than reshaped, unlike
// transformer outputs in as_columns.
py::object as_table(const py::object& np, const py::object& X) {
    py::object a = np.attr("asarray")(X);
    if (a.attr("ndim").cast<int>() != 2)
        value_error("expected a 2-D array (rows by columns), got " + py::str(a.attr("ndim")).cast<std::string>() +
                    " dimension(s)");
    return a;
}

// Keeps every row and the given column selection, converted to float64. numpy's ValueError or
// TypeError on non-numeric data becomes the class's ValueError; other errors pass through
// unchanged.
py::object columns_of(const py::object& np, const py::object& X, py::handle cols) {
    py::object sub = X.attr("__getitem__")(py::make_tuple(vl::slice(), cols));
    try {
        return np.attr("asarray")(sub, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        value_error(std::string("the columns ") + py::repr(cols).cast<std::string>() + " must hold numbers: " + e.what());
    }
}

// Normalises one transformer's output to a 2-D block. A tuple result is cut to its first element,
// and 1-D output becomes a single column, e.g. shape (100,) becomes (100, 1). The row count must
// equal the input's so that hstack can line the blocks up.
py::object as_columns(const py::object& np, py::object out, int64_t rows, const std::string& name) {
    if (py::isinstance<py::tuple>(out)) out = out.attr("__getitem__")(0);
    out = np.attr("asarray")(out);
    int nd = out.attr("ndim").cast<int>();
    if (nd == 1) out = out.attr("reshape")(-1, 1);
    else if (nd != 2) value_error("the transformer '" + name + "' must return a 1-D or 2-D array");
    if (out.attr("shape").attr("__getitem__")(0).cast<int64_t>() != rows)
        value_error("the transformer '" + name + "' returned " +
                    py::str(out.attr("shape").attr("__getitem__")(0)).cast<std::string>() + " rows for " +
                    std::to_string(rows) + " rows of input");
    return out;
}

py::object init(vl::Call& c) {
    c.self().attr("transformers") = c["transformers"];
    return py::none();
}

// Each transformer is cloned before fitting, so the caller's objects are left unfitted. y goes
// unchanged to every clone. With transformers None, transformers_ is empty and transform returns X
// alone.
py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object X = as_table(np, c["X"]);
    py::object clone = vl::import_from("sklearn.base", "clone");
    py::list fitted;
    py::object entries = self.attr("transformers");
    if (!entries.is_none())
        for (py::handle entry : entries) {
            // py::tuple converts any sequence, so an entry given as a list is accepted too.
            py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(entry));
            if (py::len(t) != 3) value_error("each entry of transformers must be (name, transformer, columns)");
            py::object est = clone(t[1]);
            est.attr("fit")(columns_of(np, X, t[2]), c["y"]);
            fitted.append(py::make_tuple(t[0], est, t[2]));
        }
    self.attr("transformers_") = fitted;
    // The column count is kept so that transform can refuse tables of another width.
    self.attr("n_features_in_") = X.attr("shape").attr("__getitem__")(1);
    return self;
}

py::object transform(vl::Call& c) {
    const py::object& self = c.self();
    // The presence of transformers_, set only by fit, marks the object as fitted; otherwise
    // sklearn's NotFittedError is raised.
    if (!vl::has_attr(self, "transformers_")) {
        py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
        PyErr_SetObject(err.ptr(), py::str("TSColumnTransformer is not fitted yet: call fit first").ptr());
        throw py::error_already_set();
    }
    py::object np = c.global("np");
    py::object X = as_table(np, c["X"]);
    // equal() compares as Python values, so a numpy integer stored at fit matches a plain int.
    if (!X.attr("shape").attr("__getitem__")(1).equal(self.attr("n_features_in_")))
        value_error("X has " + py::str(X.attr("shape").attr("__getitem__")(1)).cast<std::string>() +
                    " columns, but the transformer was fitted on " + py::str(self.attr("n_features_in_")).cast<std::string>());
    const int64_t rows = X.attr("shape").attr("__getitem__")(0).cast<int64_t>();
    py::list parts;
    parts.append(X);
    for (py::handle entry : self.attr("transformers_")) {
        // Entries of transformers_ are the tuples fit built, so they are borrowed without
        // conversion.
        py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
        parts.append(as_columns(np, t[1].attr("transform")(columns_of(np, X, t[2])), rows, py::str(t[0])));
    }
    // X comes first and the blocks follow in entry order, so the derived columns sit after the
    // original ones.
    return np.attr("hstack")(parts);
}

py::object fit_transform(vl::Call& c) {
    // Calling through attributes lets a subclass's fit and transform take part.
    c.self().attr("fit")(c["X"], c["y"]);
    return c.self().attr("transform")(c["X"]);
}

}  // namespace

VL_MODULE(ts_column_transformer, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class(m, "TSColumnTransformer", vl::bases({"sklearn.base:TransformerMixin", "sklearn.base:BaseEstimator"}),
              "Appends the outputs of transformers of selected columns to the right-hand end of X.")
        .method("__init__", "transformers=None", init)
        .method("fit", "X, y=None", fit)
        .method("transform", "X", transform, "Every column of X, then the new columns of each transformer.")
        .method("fit_transform", "X, y=None", fit_transform);
}
