#include "forecasting/lookback_models_core.hpp"

#include "core/sealed_rows.hpp"

#include "kernels/forecast_layout.hpp"
#include "kernels/nan_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

namespace lookback::core {

namespace {

bool is_exact_array(py::handle h) { return Py_TYPE(h.ptr()) == py::detail::npy_api::get().PyArray_Type_; }
bool is_array(py::handle h) { return py::detail::npy_api::get().PyArray_Check_(h.ptr()); }

// ------------------------------------------------------- checked rows --

// The rows [0, rows) at `start` of the sealed storage were found free of
// NaN. Only a weak reference is kept; all access happens with the GIL held.
// The record is never destroyed, so nothing runs after the interpreter ends.
struct CheckedPrefix {
    PyObject* owner_ref = nullptr;  // weak reference to the sealed storage
    const char* start = nullptr;
    py::ssize_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
};
CheckedPrefix* checked_prefix = new CheckedPrefix();

// The sealed storage (core/sealed_rows.hpp) that X reads, when X and every
// array between them are read-only: StageChain's buffer of the observations
// of a long forecast while its loop runs, whose rows no one else can change
// and which the chain writes only past the rows it has handed out. Any other
// array, whatever its class or flags, is checked whole at every call: a
// writeable view taken earlier or a flag set back and forth can change it
// behind a read-only face.
py::handle sealed_storage(const py::array& X) {
    py::handle a = X;
    for (;;) {
        auto* proxy = py::detail::array_proxy(a.ptr());
        if (proxy->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) return py::handle();
        if (vl::sealed_rows::enrolled(a)) return a;
        PyObject* base = proxy->base;
        if (!base || !is_array(base)) return py::handle();
        a = base;
    }
}

bool record_matches(const CheckedPrefix& r, const py::array& X, py::handle owner) {
    if (!r.owner_ref || !owner) return false;
    PyObject* alive = PyWeakref_GetObject(r.owner_ref);
    return alive == owner.ptr() && r.start == static_cast<const char*>(X.data()) && r.cols == X.shape(1) &&
           r.row_stride == X.strides(0) && r.col_stride == X.strides(1) && X.shape(0) >= r.rows;
}

double nan_value() { return std::nan(""); }

// Whether every value at data + r * rs + j * cs can be read as a double in
// place: an aligned start and strides of whole doubles (else memcpy reads).
bool aligned_doubles(const char* data, py::ssize_t rs, py::ssize_t cs) {
    constexpr auto size = static_cast<py::ssize_t>(sizeof(double));
    return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0 && rs % size == 0 && cs % size == 0;
}

// A column list of exact Python integers as C++ integers (negative ones
// count from the end, as numpy reads them); nothing for anything else.
std::optional<std::vector<std::int64_t>> int_columns(py::handle value) {
    if (!PyList_CheckExact(value.ptr())) return std::nullopt;
    std::vector<std::int64_t> out;
    for (py::handle item : value) {
        if (!PyLong_CheckExact(item.ptr())) return std::nullopt;
        long long v = PyLong_AsLongLong(item.ptr());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        out.push_back(v);
    }
    return out;
}

// An exact Python integer as a C++ one; nothing for anything else.
std::optional<std::int64_t> exact_int(py::handle v) {
    if (!PyLong_CheckExact(v.ptr())) return std::nullopt;
    long long out = PyLong_AsLongLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return out;
}

std::optional<vk::ValueScheme> scheme_of(py::handle scheme) {
    if (!PyUnicode_CheckExact(scheme.ptr())) return std::nullopt;
    const std::string name = py::str(scheme);
    for (const auto& [text, s] : vk::kValueSchemeNames)
        if (name == text) return s;
    return std::nullopt;
}

// The estimator's prediction steps that the core stands in for; a subclass
// or an instance that replaces one of them takes the general route.
constexpr const char* kOwnSteps[] = {"predict_sliding_window", "_predict", "_input_data_transformation",
                                     "_output_data_transformation", "_data_transform", "_add_lookback_history_to_X",
                                     "_add_exogenous_to_X"};

bool own_steps(py::handle self, const py::object& base) {
    auto* type = Py_TYPE(self.ptr());
    PyObject** dict_slot = _PyObject_GetDictPtr(self.ptr());
    PyObject* dict = dict_slot ? *dict_slot : nullptr;
    // The names, interned once and kept for the process.
    static PyObject** keys = [] {
        auto** out = new PyObject*[std::size(kOwnSteps)];
        for (std::size_t i = 0; i < std::size(kOwnSteps); ++i) out[i] = PyUnicode_InternFromString(kOwnSteps[i]);
        return out;
    }();
    for (std::size_t i = 0; i < std::size(kOwnSteps); ++i) {
        PyObject* key = keys[i];
        if (!key) throw py::error_already_set();
        PyObject* mine = _PyType_Lookup(type, key);
        PyObject* theirs = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), key);
        if (!mine || mine != theirs) return false;
        if (dict && PyDict_GetItemWithError(dict, key)) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}

using DoubleArray = py::array_t<double, py::array::c_style>;

// Takes Xt from a transformer's result as the chain does: the first of at
// least two items of a tuple (a shorter one fails as indexing it does), or
// the whole result.
void take_result(const py::object& res, py::object& Xt) {
    if (PyTuple_Check(res.ptr())) {
        py::object first = res[py::int_(0)];
        (void)py::object(res[py::int_(1)]);  // accessors are lazy: read it
        Xt = first;
    } else {
        Xt = res;
    }
}

}  // namespace

bool holds_nan(const py::array& X) {
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    const py::ssize_t rs = X.strides(0), cs = X.strides(1);
    const char* data = static_cast<const char*>(X.data());
    py::handle owner = sealed_storage(X);
    CheckedPrefix& record = *checked_prefix;
    const py::ssize_t from = record_matches(record, X, owner) ? record.rows : 0;
    bool found;
    if (!aligned_doubles(data, rs, cs)) {
        found = false;
        for (py::ssize_t r = from; r < rows && !found; ++r)
            for (py::ssize_t j = 0; j < cols && !found; ++j) {
                double v;
                std::memcpy(&v, data + r * rs + j * cs, sizeof v);
                found = std::isnan(v);
            }
    } else {
        const double* base = reinterpret_cast<const double*>(data + from * rs);
        const std::int64_t n = rows - from, rstride = rs / 8, cstride = cs / 8;
        if (n * cols > 65536) {
            py::gil_scoped_release release;
            found = vk::any_nan(base, n, cols, rstride, cstride);
        } else {
            found = vk::any_nan(base, n, cols, rstride, cstride);
        }
    }
    if (!found && owner) {
        PyObject* ref = PyWeakref_NewRef(owner.ptr(), nullptr);
        if (!ref) {
            PyErr_Clear();  // an owner without weak references is simply not remembered
        } else {
            Py_XDECREF(record.owner_ref);
            record = {ref, data, rows, cols, rs, cs};
        }
    }
    return found;
}

std::optional<py::array> float_table(py::handle X) {
    if (!is_exact_array(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 2 || a.shape(1) < 1 || !a.dtype().is(py::dtype::of<double>())) return std::nullopt;
    return a;
}

std::optional<ForecastSettings> read_forecast_settings(py::handle self, const ModuleNames& names,
                                                       py::handle max_lookback) {
    try {
        if (!own_steps(self, names.estimator_class)) return std::nullopt;
        ForecastSettings s;
        auto window = exact_int(max_lookback);
        auto pred_win = exact_int(self.attr("pred_win"));
        auto steps = exact_int(self.attr("multistep_prediction_win"));
        if (!window || *window < 1 || !pred_win || *pred_win < 1 || !steps) return std::nullopt;
        s.window = *window;
        s.pred_win = *pred_win;
        // A one-step route over a longer window is refused by the general route.
        if (*steps == 1 && s.pred_win > 1) return std::nullopt;
        s.look_ahead = self.attr("look_ahead_fcolumns");
        if (s.look_ahead.is_none()) return std::nullopt;
        auto ahead = int_columns(s.look_ahead);
        if (!ahead) return std::nullopt;
        s.look_ahead_columns = *ahead;
        if (ahead->empty()) {
            py::object strategy = self.attr("multistep_prediction_strategy");
            const bool recursive = vl::is_str(strategy, "recursive");
            s.zero_rows = recursive ? s.pred_win : *steps;
            if (s.zero_rows < 0) return std::nullopt;
        }
        s.store_history = vl::truthy(self.attr("store_lookback_history"));
        if (s.store_history) {
            s.history = self.attr("lookback_data_X");
            auto h = float_table(s.history);
            if (!h) return std::nullopt;
        }
        s.one_step = *steps == 1 && s.pred_win == 1;
        if (!s.one_step) return s;

        py::object scheme = self.attr("data_transformation_scheme");
        auto features = int_columns(self.attr("feature_columns"));
        auto targets = int_columns(self.attr("target_columns"));
        if (!features || !targets || targets->empty()) return std::nullopt;
        s.n_targets = static_cast<std::int64_t>(targets->size());
        if (!scheme.is_none()) {
            s.scheme = scheme_of(scheme);
            if (!s.scheme) return std::nullopt;  // "auto" and unknown names: the general route reports them
            std::vector<std::int64_t> cols = *features;
            cols.insert(cols.end(), targets->begin(), targets->end());
            std::sort(cols.begin(), cols.end());
            cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
            s.scheme_columns = cols;
            for (std::int64_t t : *targets)
                s.target_slots.push_back(static_cast<std::size_t>(
                    std::find(cols.begin(), cols.end(), t) - cols.begin()));
        }
        s.transformers = self.attr("transformer_steps");
        if (!PyList_CheckExact(s.transformers.ptr()) || py::len(s.transformers) == 0) return std::nullopt;
        s.first = s.transformers[py::int_(0)];
        int tt = PyObject_IsInstance(s.first.ptr(), names.target_transformer.ptr());
        if (tt < 0) throw py::error_already_set();
        s.first_is_target_transformer = tt != 0;
        s.encode = vl::truthy(self.attr("multivariate_column_encoding"));
        s.estimator = self.attr("estimator");
        return s;
    } catch (py::error_already_set& e) {
        // Anything unexpected is left to the general route, which reports it
        // as it always has.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

namespace {

// A 2-D float64 array as the layout kernels read it; an empty table for none.
vk::StridedRows strided(const std::optional<py::array>& a) {
    if (!a) return {};
    return {static_cast<const char*>(a->data()), a->shape(0), a->strides(0), a->strides(1)};
}

}  // namespace

std::optional<py::array> forecast_rows(const ForecastSettings& s, py::handle self, py::handle X,
                                       py::handle supporting) {
    std::optional<py::array> given;
    if (!X.is_none()) {
        given = float_table(X);
        if (!given) return std::nullopt;
    }
    std::optional<py::array> history;
    if (s.store_history) {
        history = float_table(s.history);
        if (!history) return std::nullopt;
    }
    if (!history && !given) return std::nullopt;
    const py::ssize_t cols = given ? given->shape(1) : history->shape(1);
    if (history && history->shape(1) != cols) return std::nullopt;
    const py::ssize_t from_history = history ? history->shape(0) : 0;
    const py::ssize_t from_given = given ? given->shape(0) : 0;
    if (from_history + from_given < s.window) return std::nullopt;

    // The future rows: zeros, or the look-ahead values (supplied, else the
    // stored means) in their columns.
    const bool with_look_ahead = !s.look_ahead_columns.empty();
    py::ssize_t future = s.zero_rows;
    std::optional<py::array> block;
    std::vector<py::ssize_t> ahead;
    if (with_look_ahead) {
        py::object b = supporting.is_none() ? py::object(self.attr("look_ahead_mean"))
                                            : py::reinterpret_borrow<py::object>(supporting);
        if (!is_exact_array(b.ptr())) return std::nullopt;
        py::array a = py::reinterpret_borrow<py::array>(b);
        if (!a.dtype().is(py::dtype::of<double>()) || (a.ndim() != 1 && a.ndim() != 2)) return std::nullopt;
        if (a.ndim() == 1) a = a.attr("reshape")(-1, 1);
        if (a.shape(0) != s.pred_win)
            vl::raise(PyExc_ValueError, "number of rows in exogenous cols should match with pred win.");
        if (static_cast<py::ssize_t>(s.look_ahead_columns.size()) != a.shape(1))
            vl::raise(PyExc_ValueError, "exogenous cols not in proper format.");
        for (std::int64_t col : s.look_ahead_columns) {
            const std::int64_t c = col < 0 ? col + cols : col;
            if (c < 0 || c >= cols) return std::nullopt;  // numpy's index error, from the general route
            ahead.push_back(static_cast<py::ssize_t>(c));
        }
        block = a;
        future = s.pred_win;
    }

    DoubleArray rows({static_cast<py::ssize_t>(s.window) + future, cols});
    double* out = rows.mutable_data();
    vk::last_rows_then_fill(strided(history), strided(given), cols, s.window, future,
                            with_look_ahead ? nan_value() : 0.0, out);
    if (!with_look_ahead) return py::array(std::move(rows));
    double* tail = out + s.window * cols;
    const py::array& a = *block;
    for (std::size_t idx = 0; idx < ahead.size(); ++idx)
        for (py::ssize_t r = 0; r < future; ++r) {
            double v;
            std::memcpy(&v, static_cast<const char*>(a.data()) + r * a.strides(0) +
                                static_cast<py::ssize_t>(idx) * a.strides(1),
                        sizeof v);
            tail[r * cols + ahead[idx]] = v;
        }
    // Every missing value of the window, known rows included, becomes 0.0.
    for (double* v = out; v != out + rows.size(); ++v)
        if (std::isnan(*v)) *v = 0.0;
    return py::array(std::move(rows));
}

namespace {

bool is_numpy_value(const ModuleNames& names, py::handle y) {
    int a = PyObject_IsInstance(y.ptr(), names.np.attr("ndarray").ptr());
    if (a < 0) throw py::error_already_set();
    if (a) return true;
    int g = PyObject_IsInstance(y.ptr(), names.np.attr("generic").ptr());
    if (g < 0) throw py::error_already_set();
    return g != 0;
}

// The forward value transformation of the forecast rows (the first `known`
// of them are data): the means of a mean scheme come from the known rows and
// are stored on the estimator as the forward transformation stores them.
py::object forward(const ForecastSettings& s, py::handle self, const py::array& rows, py::ssize_t known,
                   std::vector<double>& target_means) {
    if (!s.scheme) return rows;
    const py::ssize_t n = rows.shape(0), cols = rows.shape(1);
    // Column numbers as numpy reads them, each once.
    std::vector<std::int64_t> columns;
    std::vector<std::size_t> position_of(s.scheme_columns.size());
    for (std::size_t i = 0; i < s.scheme_columns.size(); ++i) {
        const std::int64_t col = s.scheme_columns[i];
        const std::int64_t norm = col < 0 ? col + cols : col;
        if (norm < 0 || norm >= cols)
            vl::raise(PyExc_IndexError, "index " + std::to_string(col) + " is out of bounds for axis 1 with size " +
                                            std::to_string(cols));
        auto it = std::find(columns.begin(), columns.end(), norm);
        position_of[i] = static_cast<std::size_t>(it - columns.begin());
        if (it == columns.end()) columns.push_back(norm);
    }
    std::vector<double> means(columns.size());
    const double* data = static_cast<const double*>(rows.data());
    if (vk::is_mean_scheme(*s.scheme)) {
        py::list index;
        for (std::int64_t col : s.scheme_columns) index.append(py::int_(col));
        self.attr("mean_clm_index") = index;
        vk::column_means(data, static_cast<std::size_t>(known), static_cast<std::size_t>(cols), columns.data(),
                         columns.size(), *s.scheme, means.data());
        DoubleArray stored(static_cast<py::ssize_t>(position_of.size()));
        for (std::size_t i = 0; i < position_of.size(); ++i) stored.mutable_data()[i] = means[position_of[i]];
        self.attr("mean_clm") = stored;
        for (std::size_t slot : s.target_slots) target_means.push_back(stored.data()[slot]);
    }
    DoubleArray out({n, cols});
    vk::forward_columns(data, out.mutable_data(), static_cast<std::size_t>(n), static_cast<std::size_t>(cols),
                        columns.data(), columns.size(), *s.scheme, means.data(), vk::portable_kernels_requested());
    return std::move(out);
}

// The inverse value transformation of the predictions.
py::object inverse(const ForecastSettings& s, const ModuleNames& names, py::object y,
                   const std::vector<double>& target_means) {
    if (!s.scheme || !is_numpy_value(names, y)) return y;
    const bool scalar = !is_array(y.ptr());
    DoubleArray in = names.np.attr("asarray")(y, py::arg("dtype") = names.np.attr("float64"), py::arg("order") = "C");
    DoubleArray out(std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
    const std::size_t n = static_cast<std::size_t>(out.size());
    const std::size_t group = std::max<std::size_t>(1, target_means.size());
    if (target_means.size() > 1 && n % group != 0)
        vl::raise(PyExc_ValueError, "cannot reshape array of size " + std::to_string(n) + " into shape (" +
                                        std::to_string(group) + ")");
    vk::inverse_values(in.data(), out.mutable_data(), n, *s.scheme, target_means.data(), group,
                       vk::portable_kernels_requested());
    if (scalar) return out[py::tuple()];
    return std::move(out);
}

// Infinities of a floating-point prediction become NaN; integer and boolean
// predictions hold none.
void infinities_to_nan(const ModuleNames& names, py::object& y) {
    if (is_exact_array(y.ptr())) {
        py::array a = py::reinterpret_borrow<py::array>(y);
        const char kind = a.dtype().kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return;
        if (a.dtype().is(py::dtype::of<double>()) && a.writeable() && a.ndim() == 2 &&
            a.strides(1) == static_cast<py::ssize_t>(sizeof(double)) &&
            aligned_doubles(static_cast<const char*>(a.data()), a.strides(0), a.strides(1))) {
            char* base = static_cast<char*>(a.mutable_data());
            for (py::ssize_t r = 0; r < a.shape(0); ++r) {
                double* row = reinterpret_cast<double*>(base + r * a.strides(0));
                for (py::ssize_t j = 0; j < a.shape(1); ++j)
                    if (std::isinf(row[j])) row[j] = nan_value();
            }
            return;
        }
    } else if (is_array(y.ptr())) {
        const char kind = py::reinterpret_borrow<py::array>(y).dtype().kind();
        if (kind == 'i' || kind == 'u' || kind == 'b') return;
    }
    y[names.np.attr("isinf")(y)] = py::none();
}

}  // namespace

py::object one_step_forecast(const ForecastSettings& s, py::handle self, const ModuleNames& names,
                             const py::array& rows) {
    const py::ssize_t n = rows.shape(0);
    std::vector<double> target_means;
    py::object Xt = forward(s, self, rows, static_cast<py::ssize_t>(s.window), target_means);
    for (py::handle t : s.transformers) take_result(t.attr("transform")(Xt), Xt);
    if (s.encode) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::object y = s.estimator.attr("predict")(Xt);
    y = y.attr("reshape")(-1, s.n_targets);
    if (s.first_is_target_transformer) {
        y = s.first.attr("inverse_transform")(y);
        y = y.attr("reshape")(-1, s.n_targets);
    }
    y = inverse(s, names, std::move(y), target_means);
    infinities_to_nan(names, y);

    // The one-row-per-input-row layout (front padding of None), from the
    // window on: padding rows of None, then the predictions.
    const py::ssize_t m = py::len(y);
    const py::ssize_t pad = m == 0 ? 0 : std::max<py::ssize_t>(n - m, 0);
    const py::ssize_t skip = std::min<py::ssize_t>(s.window, pad + m);
    if (is_exact_array(y.ptr())) {
        py::array a = py::reinterpret_borrow<py::array>(y);
        if (a.ndim() == 2 && a.dtype().is(py::dtype::of<double>())) {
            const py::ssize_t cols = a.shape(1);
            const py::ssize_t out_rows = pad + m - skip;
            py::array out = names.np.attr("empty")(py::make_tuple(out_rows, cols), py::arg("dtype") = "object");
            PyObject** items = static_cast<PyObject**>(out.mutable_data());
            for (py::ssize_t r = 0; r < out_rows; ++r) {
                const py::ssize_t k = skip + r;  // row of the padded layout
                for (py::ssize_t j = 0; j < cols; ++j) {
                    PyObject* v;
                    if (k < pad) {
                        v = Py_None;
                        Py_INCREF(v);
                    } else {
                        double d;
                        std::memcpy(&d, static_cast<const char*>(a.data()) + (k - pad) * a.strides(0) +
                                            j * a.strides(1),
                                    sizeof d);
                        v = PyFloat_FromDouble(d);
                        if (!v) throw py::error_already_set();
                    }
                    PyObject*& slot = items[r * cols + j];
                    Py_XDECREF(slot);
                    slot = v;
                }
            }
            return out;
        }
    }
    // Other predictions are laid out by numpy, as the step-by-step route does.
    py::object cols = y.attr("shape")[py::int_(1)];
    py::object padding = names.np.attr("full")(py::make_tuple(pad, cols), py::none(), py::arg("dtype") = "object");
    py::list parts;
    parts.append(padding);
    parts.append(y[vl::slice(py::int_(0), py::none())]);
    py::object padded = names.np.attr("concatenate")(parts).attr("reshape")(-1, s.n_targets);
    return padded[vl::slice(py::int_(s.window), py::none())];
}

}  // namespace lookback::core
