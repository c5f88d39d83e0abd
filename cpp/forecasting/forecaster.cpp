// Forecaster: a scikit-learn Pipeline of transformer steps (which may
// transform X and y) and a final estimator, over a 2-D table whose rows are
// time steps. It pushes its time-series parameters into the steps, keeps a
// lookback history of untransformed training rows, accepts future values of
// look-ahead exogenous columns, sizes a deep-learning final estimator from the
// transformed data, can hand fitting and prediction to an interval regressor,
// and gives forecasts, prediction intervals and multi-step scores, inverting
// the target transformations on the way out.
//
// Beyond the plain pipeline semantics it is careful about a few things:
//  - a StateSpaceEstimator final estimator is always fitted itself (an
//    interval regressor is never consulted for it, so fitting only the
//    regressor would leave nothing to predict with);
//  - look-ahead column lists are pushed into the steps as copies, so a step
//    that edits its list cannot change the default list every pipeline shares;
//  - a negative lookback (an empty or all-look-ahead window) counts as no
//    known rows, and never cuts a future row;
//  - look-ahead means are computed in floating point (an all-NaN column gives
//    NaN, later filled with 0.0) and belong to the fit that computed them;
//  - a 1 x k numpy matrix of future values that already has the (pred_win,
//    look-ahead columns) shape is taken as it is;
//  - prediction intervals use the supplied future look-ahead values (or the
//    stored means) like predict, and bounds come back ordered after the
//    inverse transformation;
//  - predictions of a final estimator that declares output_type are brought
//    back to the target scale like any other.
#include "core/object_arrays.hpp"
#include "core/pyclass.hpp"
#include "kernels/forecast_layout.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using vl::truthy;
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

const char* const kPushed[] = {"feature_columns", "target_columns", "lookback_win", "pred_win",
                               "time_column",     "id_column",      "look_ahead_columns"};

using vl::raise_exception;

using vl::compare;
using vl::is_str;

py::object final_estimator(const py::object& self) {
    py::object steps = self.attr("steps");
    return steps[py::int_(-1)][py::int_(1)];
}

bool is_state_space(vl::Call& c) { return py::isinstance(final_estimator(c.self()), c.global("StateSpaceEstimator")); }

bool declares(const py::object& est, const char* name) { return est.attr("get_params")().contains(name); }

py::object shape_at(const py::object& X, int axis) { return X.attr("shape")[py::int_(axis)]; }

py::object rows_from(const py::object& X, const py::object& start) {
    return X[py::make_tuple(vl::slice(start), vl::slice())];
}

// ------------------------------------------------------------ input --

// Whether X is a plain 2-D array of dtype kind `kind` whose feature and target
// columns are in-range integer indices (the column indices, resolved, go to
// `selected` when given).
bool plain_table(const py::object& self, const py::object& X, const py::object& np, char kind,
                 std::vector<int64_t>* selected = nullptr) {
    if (!py::type::of(X).is(np.attr("ndarray"))) return false;
    if (X.attr("ndim").cast<int>() != 2 || X.attr("dtype").attr("kind").cast<std::string>() != std::string(1, kind))
        return false;
    const int64_t n_cols = shape_at(X, 1).cast<int64_t>();
    for (const char* name : {"feature_columns", "target_columns"}) {
        py::object cols = self.attr(name);
        if (!PyList_CheckExact(cols.ptr())) return false;
        for (py::handle col : cols) {
            if (!PyLong_CheckExact(col.ptr())) return false;
            const int64_t v = py::reinterpret_borrow<py::int_>(col).cast<int64_t>();
            if (v < -n_cols || v >= n_cols) return false;
            if (selected) selected->push_back(v < 0 ? v + n_cols : v);
        }
    }
    return true;
}

// Whether every item of the given columns of a C-contiguous object table is
// exactly a Python float (converting them to float would change nothing).
bool columns_hold_floats(const py::array& X, const std::vector<int64_t>& columns) {
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    PyObject* const* items = static_cast<PyObject* const*>(X.data());
    for (py::ssize_t r = 0; r < rows; ++r)
        for (int64_t c : columns)
            if (!PyFloat_CheckExact(items[r * cols + c])) return false;
    return true;
}

// Input conversion. Two common cases take one pass: an object table whose
// feature and target columns already hold Python floats is copied as it is,
// and a float table is boxed straight into Python floats (its converted
// columns would hold the same floats). Everything else goes the general way:
// copy, object dtype, then the feature and target columns cast to float.
py::object check_X_impl(const py::object& self, py::object X, const py::object& np) {
    if (!py::isinstance(X, np.attr("ndarray")) && !py::isinstance(X, np.attr("generic"))) return X;
    std::vector<int64_t> selected;
    if (plain_table(self, X, np, 'O', &selected)) {
        py::array copy = py::reinterpret_borrow<py::array>(np.attr("array")(X, py::arg("copy") = true, py::arg("order") = "C"));
        if (columns_hold_floats(copy, selected)) return std::move(copy);
    }
    if (plain_table(self, X, np, 'f')) {
        auto values = py::array_t<double>::ensure(X);
        if (!values) throw py::error_already_set();
        return vl::boxed_floats(values);
    }
    X = X.attr("copy")();
    if (!compare(X.attr("dtype"), py::str("object"), Py_EQ)) X = X.attr("astype")(py::module_::import("builtins").attr("object"));
    py::object joined = self.attr("feature_columns") + self.attr("target_columns");
    py::object cols = py::list(py::set(joined));
    py::object key = py::make_tuple(vl::slice(), cols);
    X.attr("__setitem__")(key, X[key].attr("astype")(py::module_::import("builtins").attr("float")));
    return X;
}

py::object check_X(vl::Call& c) { return check_X_impl(c.self(), c["X"], c.global("np")); }

// Whether every step before the final estimator is one of the package's
// window transformers as such (a class that defines _window_base itself, not
// a subclass): they read any numeric table as its float values.
bool steps_read_floats(const py::object& self) {
    py::object steps = self.attr("steps");
    const py::ssize_t n = py::ssize_t(py::len(steps));
    if (n < 2) return false;
    static PyObject* marker = PyUnicode_InternFromString("_window_base");  // kept for the process
    for (py::ssize_t pos = 0; pos + 1 < n; ++pos) {
        py::object step = steps[py::int_(pos)][py::int_(1)];
        PyObject* dict = Py_TYPE(step.ptr())->tp_dict;
        const int has = dict ? PyDict_Contains(dict, marker) : 0;
        if (has < 0) throw py::error_already_set();
        if (!has) return false;
    }
    return true;
}

// The rows a prediction or a score hands the steps. A float table whose
// feature and target columns are in range goes as it is to steps that read
// float values: converted, its items would be the same floats boxed one by
// one and read back by those steps. Anything else is converted.
bool float64_table(const py::object& self, const py::object& X, const py::object& np) {
    if (!py::type::of(X).is(np.attr("ndarray"))) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    return a.ndim() == 2 && a.dtype().is(py::dtype::of<double>()) && plain_table(self, X, np, 'f');
}

py::object model_rows(const py::object& self, const py::object& X, const py::object& np) {
    if (float64_table(self, X, np) && steps_read_floats(self)) return X;
    return check_X_impl(self, X, np);
}

py::object set_scoring(vl::Call& c) {
    c.self().attr("scoring") = c["scoring"];
    return py::none();
}

py::object init(vl::Call& c) {
    const py::object& self = c.self();
    for (const char* k : {"steps", "id_column", "feature_columns", "target_columns", "lookback_win", "pred_win",
                          "time_column", "store_lookback_history", "scoring", "pred_interval_regressor",
                          "look_ahead_columns"})
        self.attr(k) = c[k];
    return py::none();
}

// ------------------------------------------------ history and exogenous --

void drop_look_ahead_mean(const py::object& self) {
    if (vl::has_attr(self, "look_ahead_mean") &&
        py::reinterpret_borrow<py::dict>(self.attr("__dict__")).contains("look_ahead_mean"))
        self.attr("__delattr__")("look_ahead_mean");
}

py::object store_history_impl(vl::Call& c, const py::object& X) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (!truthy(self.attr("store_lookback_history"))) raise_exception("Lookback information is not stored inside model");
    py::object m = c.global("get_max_lookback")(self.attr("lookback_win"));
    if (compare(m, py::int_(0), Py_GT)) {
        self.attr("lookback_data_X") = rows_from(X, -m).attr("copy")();
        py::object columns = self.attr("look_ahead_columns");
        const py::ssize_t n_ahead = py::len(columns);
        if (n_ahead > 0) {
            py::object block = self.attr("lookback_data_X")[py::make_tuple(vl::slice(), columns)];
            py::object values = np.attr("asarray")(block, py::arg("dtype") = np.attr("float64"));
            py::object mean;
            {
                // An all-NaN column has no mean: NaN, without numpy's warning.
                py::object warnings = py::module_::import("warnings");
                py::object guard = warnings.attr("catch_warnings")();
                guard.attr("__enter__")();
                try {
                    warnings.attr("simplefilter")("ignore", py::module_::import("builtins").attr("RuntimeWarning"));
                    mean = np.attr("nanmean")(values, py::arg("axis") = 0);
                } catch (...) {
                    guard.attr("__exit__")(py::none(), py::none(), py::none());
                    throw;
                }
                guard.attr("__exit__")(py::none(), py::none(), py::none());
            }
            self.attr("look_ahead_mean") = mean;
            self.attr("look_ahead_mean") = self.attr("look_ahead_mean").attr("reshape")(-1, n_ahead);
            self.attr("look_ahead_mean") =
                np.attr("repeat")(self.attr("look_ahead_mean"), self.attr("pred_win"), py::arg("axis") = 0);
        } else {
            drop_look_ahead_mean(self);
        }
    } else {
        self.attr("lookback_data_X") = py::none();
        drop_look_ahead_mean(self);
    }
    return py::none();
}

py::object store_history(vl::Call& c) { return store_history_impl(c, c["X"]); }

py::object add_history_impl(vl::Call& c, const py::object& X) {
    const py::object& self = c.self();
    if (!truthy(self.attr("store_lookback_history"))) raise_exception("Lookback information is not stored inside model");
    py::object m = c.global("get_max_lookback")(self.attr("lookback_win"));
    const bool positive = compare(m, py::int_(0), Py_GT);
    if (X.is_none()) return positive ? py::object(self.attr("lookback_data_X").attr("copy")()) : py::object(py::none());
    if (!positive) return X;
    return c.global("np").attr("concatenate")(py::make_tuple(self.attr("lookback_data_X"), X));
}

py::object add_history(vl::Call& c) { return add_history_impl(c, c["X"]); }

py::object add_exogenous_impl(vl::Call& c, const py::object& X, py::object exogenous) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (py::len(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
    py::object pred_win = self.attr("pred_win");
    if (!compare(pred_win, py::int_(py::len(exogenous)), Py_EQ))
        vl::raise(PyExc_AssertionError, "number of rows in exogenous cols should match with pred win.");
    py::object columns = self.attr("look_ahead_columns");
    if (!compare(py::int_(py::len(columns)), shape_at(exogenous, 1), Py_EQ))
        vl::raise(PyExc_AssertionError, "exogenous cols not in proper format.");
    py::object rows = np.attr("full")(py::make_tuple(pred_win, shape_at(X, 1)), np.attr("nan"));
    py::ssize_t idx = 0;
    for (py::handle val : columns) {
        rows.attr("__setitem__")(py::make_tuple(vl::slice(), val),
                                 exogenous[py::make_tuple(vl::slice(), py::int_(idx))]);
        ++idx;
    }
    return np.attr("vstack")(py::make_tuple(X, rows));
}

py::object add_exogenous(vl::Call& c) { return add_exogenous_impl(c, c["X"], c["exogenous"]); }

// -------------------------------------------------- forward and inverse --

py::object set_steps_for_fit(vl::Call& c) {
    const py::object& self = c.self();
    for (py::handle step : self.attr("steps")) {
        py::object est = py::reinterpret_borrow<py::object>(step)[py::int_(1)];
        py::dict params;
        for (const char* name : kPushed) {
            if (!est.attr("get_params")().contains(name)) continue;
            py::object value = self.attr(name);
            // Each step gets a list of its own: steps that edit theirs must not
            // reach the pipeline's (possibly shared default) list.
            if (std::string(name) == "look_ahead_columns" && PyList_Check(value.ptr())) {
                value = py::reinterpret_steal<py::object>(PySequence_List(value.ptr()));
                if (!value) throw py::error_already_set();
            }
            params[name] = value;
        }
        if (py::len(params) > 0) est.attr("set_params")(**params);
    }
    return py::none();
}

// Splits a step's result into (X, y): a tuple gives its first two items.
void take_result(const py::object& result, py::object& X, py::object& y) {
    if (py::isinstance<py::tuple>(result)) {
        X = result[py::int_(0)];
        y = result[py::int_(1)];
    } else {
        X = result;
    }
}

py::tuple forward_fit_impl(vl::Call& c, py::object Xt, py::object yt) {
    const py::object& self = c.self();
    py::list steps(self.attr("steps"));
    const py::ssize_t n_steps = py::len(steps);
    py::object xy_scaler = c.global("XYScaler");
    py::object column_kinds = py::make_tuple(c.global("TSColumnTransformer"), c.global("FeatureUnion"));
    for (py::ssize_t pos = 0; pos + 1 < n_steps; ++pos) {
        py::object step = steps[pos];
        py::object name = step[py::int_(0)], transformer = step[py::int_(1)];
        py::object result;
        if (vl::has_attr(transformer, "fit_transform"))
            result = transformer.attr("fit_transform")(Xt, yt);
        else if (py::isinstance(transformer, xy_scaler))
            result = transformer.attr("fit")(Xt, yt).attr("transform")(Xt, yt);
        else
            result = transformer.attr("fit")(Xt, yt).attr("transform")(Xt);
        py::object new_X;
        take_result(result, new_X, yt);
        const int appends = PyObject_IsInstance(transformer.ptr(), column_kinds.ptr());
        if (appends < 0) throw py::error_already_set();
        if (appends == 1) {
            py::object w_in = shape_at(Xt, 1), w_out = shape_at(new_X, 1);
            const int64_t k = (w_out - w_in).cast<int64_t>();
            py::list added;
            for (int64_t i = 0; i < k; ++i) added.append(w_in + py::int_(i));
            for (py::ssize_t later = pos + 1; later + 1 < n_steps; ++later) {
                py::object est = steps[later][py::int_(1)];
                if (!est.attr("get_params")().contains("feature_columns")) continue;
                if (!est.attr("get_params")().contains("lookback_win")) continue;
                py::object fc = est.attr("feature_columns");
                const py::ssize_t n = py::len(fc);
                py::list widened;
                for (py::handle v : fc) widened.append(v);
                for (py::handle v : added) widened.append(v);
                est.attr("feature_columns") = widened;
                py::object lw = est.attr("lookback_win");
                py::list window;
                if (PyList_Check(lw.ptr())) {
                    for (py::handle v : lw) window.append(v);
                } else {
                    for (py::ssize_t i = 0; i < n; ++i) window.append(lw);
                }
                for (int64_t i = 0; i < k; ++i) window.append(1);
                est.attr("lookback_win") = window;
            }
        }
        if (compare(shape_at(new_X, 1), shape_at(Xt, 1), Py_LT))
            c.global("LOGGER").attr("info")("Applying %s has reduced the number of columns. It may results in violation",
                                            py::str(name));
        Xt = new_X;
    }
    return py::make_tuple(Xt, yt);
}

py::object forward_fit(vl::Call& c) { return forward_fit_impl(c, c["X"], c["y"]); }

py::tuple forward_impl(const py::object& self, py::object Xt, py::object yt) {
    py::list steps(self.attr("steps"));
    for (py::ssize_t pos = 0; pos + 1 < py::ssize_t(py::len(steps)); ++pos) {
        py::object transformer = steps[pos][py::int_(1)];
        take_result(transformer.attr("transform")(Xt), Xt, yt);
    }
    return py::make_tuple(Xt, yt);
}

py::object forward(vl::Call& c) { return forward_impl(c.self(), c["X"], c["y"]); }

// Rows of n values regrouped by blocks of n rows: each block of n rows by p
// columns becomes one row listing column 0 of every row, then column 1, ...
py::object regroup(const py::object& np, const py::object& given, py::ssize_t n) {
    py::object y = np.attr("asarray")(given);
    if (n == 0) vl::raise(PyExc_ZeroDivisionError, "division by zero: target_columns holds no column");
    const int64_t blocks = int64_t(double(py::len(y)) / double(n));
    py::object whole = y[vl::slice(py::none(), py::int_(blocks * n))];
    const int nd = y.attr("ndim").cast<int>();
    if (nd == 2 && y.attr("dtype").attr("kind").cast<std::string>() == "f") {
        Array values = Array::ensure(whole);
        if (!values) throw py::error_already_set();
        const int64_t p = values.shape(1);
        Array out(std::vector<py::ssize_t>{py::ssize_t(blocks), py::ssize_t(n * p)});
        {
            py::gil_scoped_release release;
            vk::regroup_blocks(values.data(), blocks, n, p, out.mutable_data());
        }
        return std::move(out);
    }
    if (nd == 1) return whole.attr("reshape")(blocks, n);
    py::list shape;
    shape.append(blocks);
    shape.append(n);
    py::list axes;
    axes.append(0);
    for (int d = 1; d < nd; ++d) shape.append(shape_at(y, d));
    for (int d = nd; d >= 1; --d) axes.append(d);
    int64_t width = n;
    for (int d = 1; d < nd; ++d) width *= shape_at(y, d).cast<int64_t>();
    return whole.attr("reshape")(py::tuple(shape)).attr("transpose")(py::tuple(axes)).attr("reshape")(blocks, width);
}

py::object inverse_impl(vl::Call& c, py::object y) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::list steps(self.attr("steps"));
    py::object target_kind = c.global("TargetTransformer"), dual_kind = c.global("DualTransformer");
    for (py::ssize_t pos = py::ssize_t(py::len(steps)) - 2; pos >= 0; --pos) {
        py::object step = steps[pos][py::int_(1)];
        if (py::isinstance(step, target_kind)) {
            y = step.attr("inverse_transform")(y);
            const py::ssize_t n = py::len(self.attr("target_columns"));
            if (compare(self.attr("pred_win"), py::int_(1), Py_EQ))
                y = y.attr("reshape")(-1, n);
            else
                y = regroup(np, y, n);
        } else if (py::isinstance(step, dual_kind)) {
            y = step.attr("inverse_transform")(y);
        }
    }
    return y;
}

py::object inverse(vl::Call& c) { return inverse_impl(c, c["y"]); }

// --------------------------------------------------------------- fit --

py::tuple fit_data(vl::Call& c, const py::object& X, const py::object& y, bool state_space) {
    if (state_space) return forward_fit_impl(c, X, y);
    if (truthy(c.self().attr("store_lookback_history"))) store_history_impl(c, X);
    return forward_fit_impl(c, X, y);
}

py::object fit(vl::Call& c) {
    const py::object& self = c.self();
    py::object X = check_X_impl(self, c["X"], c.global("np"));
    py::object final = final_estimator(self);
    const bool state_space = is_state_space(c);
    if (self.attr("lookback_win").is_none() && !state_space) raise_exception("Set the lookback window to integer value");
    drop_look_ahead_mean(self);
    set_steps_for_fit(c);
    py::tuple data = fit_data(c, X, c["y"], state_space);
    if (py::len(data) != 2) vl::raise(PyExc_ValueError, "the forward transformation must give (X, y)");
    py::object Xt = data[0], yt = data[1];
    if (!state_space) {
        py::object post_shape = Xt.attr("shape");
        py::object setter = vl::attr_or_null(final, "set_params");
        const bool dl = setter && PyCallable_Check(setter.ptr()) && declares(final, "input_dimension") &&
                        declares(final, "output_dimension") && truthy(c.global("check_model_type_is_dl")(final));
        if (dl) {
            py::object in_dim = final.attr("get_params")()["input_dimension"];
            if (!PySequence_Check(in_dim.ptr()) && !vl::has_attr(in_dim, "__len__"))
                vl::raise(PyExc_ValueError, "the final estimator's input_dimension must be a tuple of one or two "
                                            "sizes, got " + py::repr(in_dim).cast<std::string>());
            py::object new_in;
            if (py::len(in_dim) > 1) {
                if (py::len(post_shape) < 3)
                    vl::raise(PyExc_ValueError,
                              "the final estimator takes (steps, features) input (input_dimension " +
                                  py::repr(in_dim).cast<std::string>() +
                                  "), but the transformed data has only " + std::to_string(py::len(post_shape)) +
                                  " axes; use a transformer that gives windows as tensors");
                new_in = py::make_tuple(post_shape[py::int_(1)], post_shape[py::int_(2)]);
            } else {
                new_in = py::make_tuple(post_shape[py::int_(1)]);
            }
            py::object n_targets = py::int_(py::len(self.attr("target_columns")));
            py::object new_out;
            py::dict params = final.attr("get_params")();
            if (params.contains("output_type")) {
                py::object kind = final.attr("get_params")()["output_type"];
                if (compare(kind, py::str("flatten"), Py_EQ)) {
                    new_out = py::object(self.attr("pred_win")) * n_targets;
                    yt = yt.attr("reshape")(shape_at(Xt, 0), new_out);
                } else if (compare(kind, py::str("structured"), Py_EQ)) {
                    new_out = py::make_tuple(self.attr("pred_win"), n_targets);
                } else {
                    raise_exception("Output Dimension is not set properly");
                }
            } else {
                new_out = py::object(self.attr("pred_win")) * n_targets;
            }
            final.attr("set_params")(py::arg("input_dimension") = new_in);
            final.attr("set_params")(py::arg("output_dimension") = new_out);
        }
    }
    py::object regressor = self.attr("pred_interval_regressor");
    if (!state_space && truthy(regressor)) {
        regressor.attr("estimator") = vl::import_from("sklearn.base", "clone")(final);
        regressor.attr("fit")(Xt, yt);
    } else {
        final.attr("fit")(Xt, yt);
    }
    return self;
}

py::object get_fit_X_y(vl::Call& c) {
    const py::object& self = c.self();
    const bool state_space = is_state_space(c);
    if (self.attr("lookback_win").is_none() && !state_space) raise_exception("Set the lookback window");
    drop_look_ahead_mean(self);
    set_steps_for_fit(c);
    return fit_data(c, c["X"], c["y"], state_space);
}

// -------------------------------------------------------- prediction --

py::object append_dummy_rows(vl::Call& c, const py::object& X) {
    py::object pred_win = c.self().attr("pred_win");
    if (!compare(pred_win, py::int_(0), Py_GT)) return X;
    py::object np = c.global("np");
    py::object dummy = np.attr("full")(py::make_tuple(pred_win, shape_at(X, 1)), 0.0);
    return np.attr("concatenate")(py::make_tuple(X, dummy));
}

// The future values given for the look-ahead columns, as a plain array. A
// numpy matrix that already has the (pred_win, look-ahead columns) shape is
// kept as it is; any other matrix is flattened (a single value to one value).
py::object plain_future_values(vl::Call& c, py::object values) {
    py::object np = c.global("np");
    if (!py::isinstance(values, np.attr("matrix"))) return values;
    const py::object& self = c.self();
    py::object arr = np.attr("asarray")(values);
    py::object wanted = py::make_tuple(self.attr("pred_win"), py::len(self.attr("look_ahead_columns")));
    if (compare(arr.attr("shape"), wanted, Py_EQ)) return arr;
    py::object flat = np.attr("squeeze")(arr);
    if (flat.attr("ndim").cast<int>() == 0) flat = flat.attr("reshape")(1);
    return flat;
}

// The rows that the transformer steps receive for a prediction type.
// `future` selects future look-ahead rows for "forecast" when the pipeline
// has look-ahead columns; otherwise the future steps are rows of 0.0.
py::object prediction_rows(vl::Call& c, py::object X, const py::object& type, bool future,
                           const py::object& supporting) {
    const py::object& self = c.self();
    if (truthy(self.attr("store_lookback_history")) && !is_str(type, "training")) X = add_history_impl(c, X);
    if (is_str(type, "forecast")) {
        py::object m = c.global("get_max_lookback")(self.attr("lookback_win"));
        if (compare(shape_at(X, 0) - m, py::int_(0), Py_LT))
            raise_exception("lookback window cannot be greater than the data-set size.");
        // A window of no past rows (0, or -1 for an empty list) keeps none.
        if (compare(m, py::int_(0), Py_LT)) m = py::int_(0);
        if (future && py::len(self.attr("look_ahead_columns")) > 0) {
            py::object values = supporting.is_none() ? vl::attr_or_null(self, "look_ahead_mean") : supporting;
            if (!values)
                vl::raise(PyExc_AttributeError,
                          "'Forecaster' object has no attribute 'look_ahead_mean': the last fit stored no look-ahead "
                          "means (they need store_lookback_history and a positive lookback_win); pass "
                          "supporting_features with the future values of the look-ahead columns");
            X = add_exogenous_impl(c, X, values);
            X = rows_from(X, shape_at(X, 0) - (m + py::object(self.attr("pred_win"))));
            X.attr("__setitem__")(c.global("pd").attr("isnull")(X), 0.0);
            return X;
        }
        X = rows_from(X, shape_at(X, 0) - m);
        return append_dummy_rows(c, X);
    }
    if (is_str(type, "rolling")) return append_dummy_rows(c, X);
    return X;
}

// A forecast reads only the last rows of the window from X: a long X is cut
// to them before it is converted (the result is the same; values in rows the
// forecast never reads are not inspected).
py::object forecast_tail(vl::Call& c, const py::object& X, const py::object& type) {
    if (!is_str(type, "forecast") || X.is_none() || is_state_space(c)) return X;
    py::object np = c.global("np");
    if (!py::isinstance(X, np.attr("ndarray")) || X.attr("ndim").cast<int>() != 2) return X;
    py::object m = c.global("get_max_lookback")(c.self().attr("lookback_win"));
    if (!PyLong_CheckExact(m.ptr())) return X;
    const long long rows = shape_at(X, 0).cast<long long>();
    int overflow = 0;
    const long long window = PyLong_AsLongLongAndOverflow(m.ptr(), &overflow);
    if (overflow || window <= 0 || window >= rows) return X;
    return rows_from(X, py::int_(rows - window));
}

// The rows of a "forecast" built in one float buffer, when the pipeline's
// steps read floats and there are no look-ahead columns: the last m known
// rows (the stored history, then X) followed by pred_win rows of 0.0. A null
// object when the general way must build them (and report what it reports).
py::object float_forecast_rows(vl::Call& c, const py::object& X, const py::object& type, bool state_space) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    if (state_space || !is_str(type, "forecast")) return py::object();
    py::object ahead = self.attr("look_ahead_columns");
    if (!PyList_CheckExact(ahead.ptr()) || PyList_GET_SIZE(ahead.ptr()) != 0) return py::object();
    py::object m_obj = c.global("get_max_lookback")(self.attr("lookback_win"));
    py::object pw_obj = self.attr("pred_win");
    if (!PyLong_CheckExact(m_obj.ptr()) || !PyLong_CheckExact(pw_obj.ptr())) return py::object();
    const long long m = std::max(0LL, m_obj.cast<long long>()), pred_win = pw_obj.cast<long long>();
    if (m_obj.cast<long long>() < 0 || pred_win < 0 || !steps_read_floats(self)) return py::object();
    // The tables are read where they are (any strides); only a stored
    // history of another float64 byte order is converted.
    std::optional<py::array> given, history;
    if (!X.is_none()) {
        if (!float64_table(self, X, np)) return py::object();
        given = py::reinterpret_borrow<py::array>(X);
    }
    if (truthy(self.attr("store_lookback_history"))) {
        py::object stored = vl::attr_or_null(self, "lookback_data_X");
        if (!stored || !py::type::of(stored).is(np.attr("ndarray"))) return py::object();
        py::object values = stored.attr("dtype").attr("kind").cast<std::string>() == "f" ? stored
                                                                                          : vl::unboxed_floats(stored);
        if (!values || values.attr("ndim").cast<int>() != 2 || values.attr("dtype").attr("itemsize").cast<int>() != 8)
            return py::object();
        history = py::array(values).dtype().is(py::dtype::of<double>()) ? py::reinterpret_borrow<py::array>(values)
                                                                        : py::array(Array::ensure(values));
    } else if (X.is_none()) {
        return py::object();
    }
    const py::ssize_t cols = given ? given->shape(1) : history->shape(1);
    if (history && history->shape(1) != cols) return py::object();
    const py::ssize_t from_history = history ? history->shape(0) : 0, from_given = given ? given->shape(0) : 0;
    if (from_history + from_given < m) return py::object();
    Array rows(std::vector<py::ssize_t>{py::ssize_t(m + pred_win), cols});
    auto strided = [](const std::optional<py::array>& a) -> vk::StridedRows {
        if (!a) return {};
        return {static_cast<const char*>(a->data()), a->shape(0), a->strides(0), a->strides(1)};
    };
    vk::last_rows_then_fill(strided(history), strided(given), cols, m, pred_win, 0.0, rows.mutable_data());
    return std::move(rows);
}

py::object get_predict_X(vl::Call& c) {
    py::object X = check_X_impl(c.self(), forecast_tail(c, c["X"], c["prediction_type"]), c.global("np"));
    if (is_state_space(c)) return forward_impl(c.self(), X, py::none())[0];
    X = prediction_rows(c, X, c["prediction_type"], false, py::none());
    return forward_impl(c.self(), X, py::none())[0];
}

void unpack_two(const py::object& result, py::object& a, py::object& b) {
    py::tuple items = py::tuple(py::module_::import("builtins").attr("tuple")(result));
    if (py::len(items) != 2)
        vl::raise(PyExc_ValueError, "the interval regressor's predict must return (predictions, intervals), got " +
                                        std::to_string(py::len(items)) + " items");
    a = items[0];
    b = items[1];
}

py::object to_target_rows(vl::Call& c, const py::object& y) {
    return y.attr("reshape")(-1, py::len(c.self().attr("target_columns")));
}

// A prediction type outside the four is read as "sliding"; when that gives
// the final estimator no rows, the error names the type rather than leaving
// the estimator to report an empty array.
void check_type_rows(const py::object& type, const py::object& Xt, const char* who) {
    for (const char* known : {"forecast", "rolling", "training", "sliding"})
        if (is_str(type, known)) return;
    if (!vl::has_attr(Xt, "shape") || py::len(Xt.attr("shape")) == 0 || shape_at(Xt, 0).cast<py::ssize_t>() != 0) return;
    vl::raise(PyExc_ValueError, std::string(who) + ": prediction_type " + py::repr(type).cast<std::string>() +
                                    " is none of \"forecast\", \"rolling\", \"training\" or \"sliding\"; read as "
                                    "\"sliding\", it gave the final estimator no rows (pass X, or use \"forecast\")");
}

py::object predict(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object supporting = plain_future_values(c, c["supporting_features"]);
    py::object X = c["X"];
    py::object type = c["prediction_type"];
    // A forecast from a float table reads only its last rows, straight into one buffer.
    const bool state_space = is_state_space(c);
    py::object rows = float_forecast_rows(c, X, type, state_space);
    if (!rows && !X.is_none()) X = model_rows(self, forecast_tail(c, X, type), np);
    py::object final = final_estimator(self);
    py::object y_pred;
    if (state_space) {
        py::object Xt = forward_impl(self, X, py::none())[0];
        y_pred = final.attr("predict")(Xt, py::arg("prediction_type") = type);
        y_pred = inverse_impl(c, y_pred);
    } else {
        X = rows ? rows : prediction_rows(c, X, type, true, supporting);
        py::object Xt = forward_impl(self, X, py::none())[0];
        check_type_rows(type, Xt, "Forecaster.predict");
        py::object regressor = self.attr("pred_interval_regressor");
        if (truthy(regressor)) {
            py::object intervals;
            unpack_two(regressor.attr("predict")(Xt, py::arg("alpha") = 0.05), y_pred, intervals);
        } else {
            y_pred = final.attr("predict")(Xt);
        }
        y_pred = y_pred.attr("reshape")(shape_at(Xt, 0), -1);
        y_pred = inverse_impl(c, y_pred);
    }
    if (is_str(type, "forecast") || is_str(type, "rolling")) return to_target_rows(c, y_pred);
    return y_pred;
}

py::object predict_interval(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object type = c["prediction_type"];
    py::object X = model_rows(self, forecast_tail(c, c["X"], type), np);
    if (is_state_space(c))
        vl::raise(PyExc_ValueError,
                  "predict_interval: a StateSpaceEstimator final estimator gives no prediction intervals; use predict");
    py::object regressor = self.attr("pred_interval_regressor");
    if (regressor.is_none())
        vl::raise(PyExc_ValueError,
                  "predict_interval needs an interval regressor: construct the Forecaster with "
                  "pred_interval_regressor and fit it");
    py::object supporting = plain_future_values(c, c["supporting_features"]);
    X = prediction_rows(c, X, type, true, supporting);
    py::object Xt = forward_impl(self, X, py::none())[0];
    check_type_rows(type, Xt, "Forecaster.predict_interval");
    py::object y_pred, y_pis;
    unpack_two(regressor.attr("predict")(Xt, py::arg("alpha") = 0.05), y_pred, y_pis);
    py::object rows = shape_at(Xt, 0);
    py::object lower = y_pis[py::make_tuple(vl::slice(), py::int_(0))].attr("reshape")(rows, -1);
    py::object upper = y_pis[py::make_tuple(vl::slice(), py::int_(1))].attr("reshape")(rows, -1);
    y_pred = y_pred.attr("reshape")(rows, -1);
    y_pred = inverse_impl(c, y_pred);
    lower = inverse_impl(c, lower);
    upper = inverse_impl(c, upper);
    // A decreasing target transformation swaps the bounds.
    py::object low = np.attr("minimum")(lower, upper), high = np.attr("maximum")(lower, upper);
    lower = low;
    upper = high;
    if (is_str(type, "forecast")) {
        y_pred = to_target_rows(c, y_pred);
        lower = to_target_rows(c, lower);
        upper = to_target_rows(c, upper);
    }
    return np.attr("hstack")(py::make_tuple(lower, y_pred, upper));
}

// ----------------------------------------------------------- scoring --

// Row r holds the target rows r .. r+pred_win-1 one after another.
py::object ground_truth(vl::Call& c, const py::object& X) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object pred_win = self.attr("pred_win");
    py::module_::import("builtins").attr("range")(pred_win);  // a pred_win that is no integer fails here
    py::object targets = X[py::make_tuple(vl::slice(), self.attr("target_columns"))];
    py::object values = vl::unboxed_floats(targets);
    if (!values) values = np.attr("ascontiguousarray")(targets, py::arg("dtype") = np.attr("float64"));
    Array T = Array::ensure(values);
    if (!T) throw py::error_already_set();
    const int64_t n = T.shape(0), cols = T.ndim() > 1 ? T.shape(1) : 1;
    const int64_t pw = py::int_(pred_win).cast<int64_t>();
    if (pw < 1) return np.attr("hstack")(py::list());  // numpy's error for nothing to stack
    if (pw > n + 1)
        vl::raise(PyExc_ValueError, "score: pred_win " + std::to_string(pw) + " is larger than the " +
                                        std::to_string(n) + " rows of X plus one; no window can be scored");
    const int64_t n_out = n - pw + 1;
    Array out(std::vector<py::ssize_t>{py::ssize_t(n_out), py::ssize_t(pw * cols)});
    if (n_out > 0) {
        py::gil_scoped_release release;
        vk::consecutive_row_windows(T.data(), n, cols, pw, out.mutable_data());
    }
    return out;
}

py::object score(vl::Call& c) {
    const py::object& self = c.self();
    py::object np = c.global("np");
    py::object X = model_rows(self, c["X"], np);
    py::object y_gt = ground_truth(c, X);
    if (!truthy(self.attr("store_lookback_history"))) {
        py::object k = c.global("get_max_lookback")(self.attr("lookback_win"));
        // Windows without known rows before them: none for a negative window.
        if (PyNumber_Check(k.ptr()) && compare(k, py::int_(0), Py_LT)) k = py::int_(0);
        y_gt = rows_from(y_gt, k);
    }
    py::object y_pred = self.attr("predict")(X, py::arg("prediction_type") = "sliding");
    py::object scoring = self.attr("scoring");
    py::object func = scoring.attr("_score_func");
    py::object extra = scoring.attr("_kwargs");
    py::dict kw;
    if (!c.is_none("sample_weight")) kw["sample_weight"] = c["sample_weight"];
    if (!PyMapping_Check(extra.ptr()))
        vl::raise(PyExc_TypeError, "the scorer's keyword arguments must be a mapping, not " +
                                       py::str(py::type::of(extra).attr("__name__")).cast<std::string>());
    for (auto item : py::dict(extra)) {
        if (kw.contains(item.first))
            vl::raise(PyExc_TypeError, "the score function got multiple values for keyword argument '" +
                                           py::str(item.first).cast<std::string>() + "'");
        kw[item.first] = item.second;
    }
    py::object value = func(y_gt, y_pred, **kw);
    return py::object(scoring.attr("_sign")) * value;
}

}  // namespace

VL_MODULE(_forecaster, m) {
    vl::imports(m, {
        "import logging",
        "import numpy as np",
        "import pandas as pd",
        "from sklearn.metrics import get_scorer",
        "from sklearn.pipeline import FeatureUnion, Pipeline",
        "from velmar_ts_libs.deps.zorvik.preprocessing.transformer import DualTransformer, XYScaler",
        "from velmar_ts_libs.deps.zorvik.preprocessing.ts_column_transformer import TSColumnTransformer",
        "from velmar_ts_libs.deps.zorvik.preprocessing.ts_transformer import TargetTransformer",
        "from velmar_ts_libs.deps.zorvik.time_series.models.base import StateSpaceEstimator",
        "from velmar_ts_libs.deps.zorvik.utils.model_helpers import check_model_type_is_dl",
        "from velmar_ts_libs.deps.zorvik.utils.sequence_helpers import get_max_lookback",
    });
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    vl::Class(m, "Forecaster", vl::bases({"sklearn.pipeline:Pipeline"}),
              "A pipeline of transformers (which may transform X and y) and a final estimator for forecasting, "
              "with a lookback history, exogenous and look-ahead columns, prediction intervals and multi-step "
              "scores.")
        .method("__init__",
                "steps, *, feature_columns=None, target_columns=None, time_column=None, id_column=None, "
                "lookback_win=None, pred_win=None, store_lookback_history=False, "
                "scoring=get_scorer(\"neg_mean_absolute_error\"), pred_interval_regressor=None, "
                "look_ahead_columns=[]",
                init)
        .method("set_scoring", "scoring", set_scoring, "Set the scoring mechanism.")
        .method("_check_X", "X", check_X,
                "A numpy X as a new object array whose feature and target columns hold floats; any other X as is.")
        .method("_add_exogenous_to_X", "X, exogenous", add_exogenous,
                "X followed by pred_win rows of NaN whose look-ahead columns hold the future values.")
        .method("_store_lookback_history_X", "X", store_history,
                "Keeps the last rows of the training input and the look-ahead means.")
        .method("_add_lookback_history_to_X", "X", add_history, "The stored history followed by the rows of X.")
        .method("_forward_fit_data_transformation", "X, y=None", forward_fit,
                "Fits the transformer steps in order and returns the transformed (X, y).")
        .method("_forward_data_transformation", "X, y=None", forward,
                "Applies the fitted transformer steps in order and returns (X, y).")
        .method("_inverse_data_transformation", "y=None", inverse,
                "Brings predictions back through the target transformations, last step first.")
        .method("_get_fit_X_y", "X, y=None", get_fit_X_y,
                "The transformed training data (Xt, yt), without fitting the final estimator.")
        .method("_set_steps_for_fit", "", set_steps_for_fit,
                "Pushes the time-series parameters into every step that declares them.")
        .method("fit", "X, y=None", fit, "Fits the transformer steps and the final estimator (or interval regressor).")
        .method("_get_predict_X", "X, prediction_type=\"forecast\"", get_predict_X,
                "The input the final estimator receives for a prediction type.")
        .method("predict", "X=None, supporting_features=None, prediction_type=\"forecast\"", predict,
                "Predictions for a prediction type: forecast, rolling, training or sliding.")
        .method("predict_interval", "X, prediction_type=\"forecast\", supporting_features=None", predict_interval,
                "Lower bounds, predictions and upper bounds side by side (alpha 0.05).")
        .method("score", "X, y=None, sample_weight=None", score,
                "The scorer's signed value of the sliding predictions against the windowed targets of X.");
}
