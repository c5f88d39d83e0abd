// Rows around the given ones: the lookback history kept at fit and put in
// front of the rows of a forecast, and the future rows of the look-ahead
// columns appended after them.
#include "forecasting/lookback_models_impl.hpp"

namespace lookback {

void keep_lookback_history(Call& c, py::object X) {
    py::object self = c.self();
    py::object np = c.global("np");
    if (!truthy(self.attr("store_lookback_history"))) fail(c, "VELMARTSLIBS0045E");
    // Tables and lists are kept as their numpy array, which later rows join.
    if (!is_instance(X, np.attr("ndarray"))) X = np.attr("asarray")(X);
    py::object max_lookback = c.global("get_max_lookback")(self.attr("lookback_win"));
    if (py_cmp(max_lookback, 0, Py_GT)) {
        // The last max_lookback rows, or every row when there are fewer.
        py::object history = slice_of(X, -max_lookback, py::none());
        self.attr("lookback_data_X") = history;
        py::object look_ahead = self.attr("look_ahead_fcolumns");
        if (!look_ahead.is_none() && py::len(look_ahead) > 0) {
            py::object cols = history[py::make_tuple(py::slice(py::none(), py::none(), py::none()), look_ahead)];
            py::object mean = np.attr("nanmean")(cols, py::arg("axis") = 0).attr("reshape")(-1, py::len(look_ahead));
            self.attr("look_ahead_mean") = np.attr("repeat")(mean, self.attr("pred_win"), py::arg("axis") = 0);
        }
    } else {
        self.attr("lookback_data_X") = py::none();
    }
}

py::object store_lookback_history(Call& c) {
    keep_lookback_history(c, c["X"]);
    return py::none();
}

py::object add_lookback_history(Call& c) {
    py::object self = c.self();
    if (!truthy(self.attr("store_lookback_history"))) fail(c, "VELMARTSLIBS0045E");
    py::object X = c["X"];
    py::object max_lookback = c.global("get_max_lookback")(self.attr("lookback_win"));
    bool positive = py_cmp(max_lookback, 0, Py_GT);
    if (X.is_none()) return positive ? self.attr("lookback_data_X").attr("copy")() : py::object(py::none());
    if (!positive) return X;
    py::object history = self.attr("lookback_data_X");
    try {
        return c.global("np").attr("concatenate")(list_of(history, X));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail_from(c, "VELMARTSLIBS0055E", e, {py::str(e.value())});
    }
}

py::object add_exogenous(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"], exogenous = c["exogenous"];
    if (py::len(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
    py::object pred_win = self.attr("pred_win");
    py::tuple shape = exogenous.attr("shape");
    // Checked in every mode: a wrong shape would be broadcast or cut silently.
    if (!py_eq(pred_win, shape[0]))
        vl::raise(PyExc_ValueError, "number of rows in exogenous cols should match with pred win.");
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (!py_eq(py::int_(py::len(look_ahead)), shape[1]))
        vl::raise(PyExc_ValueError, "exogenous cols not in proper format.");
    py::object new_rows = np.attr("full")(py::make_tuple(pred_win, X.attr("shape")[py::int_(1)]), np.attr("nan"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    long long idx = 0;
    for (py::handle col : look_ahead) {
        new_rows[py::make_tuple(all, col)] = exogenous[py::make_tuple(all, py::int_(idx))];
        ++idx;
    }
    return np.attr("vstack")(py::make_tuple(X, new_rows));
}

}  // namespace lookback
