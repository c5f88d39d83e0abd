// Lookback-window forecasting estimator: ZorvikTimeSeriesEstimator chains
// window transformers and a final regressor, puts values on a chosen scale
// and back, keeps a lookback history, and predicts one or many steps ahead
// (sliding window, forecast, recursive, multi-output) with prediction
// intervals through an ensemble regressor. Three presets build the step list
// themselves from a window transformer and an auto-ensembling regressor.
#include "core/pyclass.hpp"
#include "forecasting/lookback_direct.hpp"
#include "forecasting/lookback_models_core.hpp"
#include "forecasting/lookback_support.hpp"
#include "kernels/value_transform.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;
using namespace lookback;

namespace {

constexpr const char* kWindowKinds4[] = {"NormalizedFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
                                         "DifferenceFlatten"};

py::tuple kinds(Call& c, bool with_look_ahead_kinds) {
    py::list out;
    for (const char* k : kWindowKinds4) out.append(c.global(k));
    if (with_look_ahead_kinds) {
        out.append(c.global("LocalizedFlattenX"));
        out.append(c.global("DifferenceFlattenX"));
    }
    return py::tuple(out);
}

py::list list_of(py::object a, py::object b) {
    py::list out;
    out.append(a);
    out.append(b);
    return out;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object first_transformer(py::handle self) { return self.attr("transformer_steps")[py::int_(0)]; }

// get_max_lookback(lookback_win) when look-ahead columns are known, the
// window itself on an estimator restored from an older state.
py::object window_rows(Call& c) {
    py::object self = c.self();
    if (!self.attr("look_ahead_fcolumns").is_none()) return c.global("get_max_lookback")(self.attr("lookback_win"));
    return self.attr("lookback_win");
}

// Unpacks a pair returned by the transformer chain.
std::pair<py::object, py::object> unpack_pair(py::object res) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(res);
    if (py::len(seq) != 2) {
        vl::raise(PyExc_ValueError, "expected a pair (Xt, yt) from the transformer chain");
    }
    return {seq[0], seq[1]};
}

// The objects of every step but the last.
py::list transformer_objects(py::handle steps) {
    py::list out;
    for (py::handle s : slice_of(steps, py::none(), py::int_(-1)))
        out.append(py::reinterpret_borrow<py::object>(s)[py::int_(1)]);
    return out;
}

// Takes (Xt, yt) from a transformer's result: the first two items of a
// tuple, or the whole result as Xt.
void take_result(py::object res, py::object& Xt, py::object& yt) {
    if (is_instance(res, builtin("tuple"))) {
        py::object first = res[py::int_(0)], second = res[py::int_(1)];
        Xt = first;
        yt = second;
    } else {
        Xt = res;
    }
}

// Refuses a table that is not 2-D (rows by columns) or holds complex values.
void check_table(Call& c, py::handle X, const char* what) {
    py::object np = c.global("np");
    long long ndim = py::int_(np.attr("ndim")(X)).cast<long long>();
    if (ndim != 2)
        vl::raise(PyExc_ValueError, std::string(what) + " must be a 2-D array (rows by columns), got " +
                                        std::to_string(ndim) + " dimension(s); a single series is X.reshape(-1, 1)");
    if (truthy(np.attr("iscomplexobj")(X)))
        vl::raise(PyExc_ValueError, std::string(what) + " holds complex values; only real numbers are supported");
}

// Raises scikit-learn's NotFittedError before a prediction or a score of an
// estimator that was never fitted.
void require_fitted(Call& c) {
    if (!c.self().attr("transformer_steps").is_none()) return;
    py::object err = vl::import_from("sklearn.exceptions", "NotFittedError");
    std::string name = py::str(py::type::of(c.self()).attr("__name__"));
    PyErr_SetObject(err.ptr(), py::str("This " + name +
                                       " instance is not fitted yet. Call 'fit' with appropriate arguments before "
                                       "using this estimator.").ptr());
    throw py::error_already_set();
}

// The scheme that "auto" chose is kept under this name, so that a refit and
// the reported parameters can tell a choice of "auto" from a scheme set as such.
constexpr const char* kAutoChoice = "_auto_data_transformation_choice";

// ------------------------------------------------------- construction --

py::object init_impl(Call& c) {
    py::object self = c.self();
    c.global("BaseEstimator").attr("__init__")(self);
    py::object look_ahead = c["look_ahead_fcolumns"];
    if (look_ahead.is_none()) look_ahead = py::list();
    self.attr("steps") = c["steps"];
    self.attr("scoring") = c.global("get_scorer")("neg_mean_absolute_error");
    self.attr("cv") = py::none();
    for (const char* k : {"feature_columns", "target_columns", "time_column", "lookback_win", "pred_win",
                          "init_time_optimization", "data_transformation_scheme"})
        self.attr(k) = c[k];
    self.attr("algorithm") = py::str("_") + py::str(c["data_transformation_scheme"]);
    for (const char* k : {"multistep_prediction_strategy", "multistep_prediction_win", "multivariate_column_encoding",
                          "store_lookback_history"})
        self.attr(k) = c[k];
    self.attr("named_steps") = self.attr("_get_named_steps")(self.attr("steps"));
    self.attr("transformer_steps") = py::none();
    self.attr("is_automate_run") = py::bool_(true);
    self.attr("look_ahead_fcolumns") = look_ahead;
    const py::dict& kwarg = c.varkw();
    if (kwarg.contains("estimator")) self.attr("estimator") = kwarg["estimator"];
    return py::none();
}

py::object get_named_steps(Call& c) {
    py::dict out;
    for (py::handle step : c["steps"]) {
        py::object s = py::reinterpret_borrow<py::object>(step);
        out[s[py::int_(0)]] = s[py::int_(1)];
    }
    return std::move(out);
}

py::object set_scoring(Call& c) {
    c.self().attr("scoring") = c["scoring"];
    return c.self();
}

py::object set_cross_validation(Call& c) {
    c.self().attr("cv") = c["cv"];
    return c.self();
}

py::object validate_steps(Call& c) {
    py::object steps = c["steps"];
    if (py::len(steps) == 0) fail(c, "VELMARTSLIBS0043E");
    py::list transformers = transformer_objects(steps);
    py::object final_object = steps[py::int_(-1)][py::int_(1)];
    if (py::len(transformers) == 0) fail(c, "VELMARTSLIBS0043E");
    if (!truthy(c.global("check_object_is_estimator")(final_object))) fail(c, "VELMARTSLIBS0044E");
    return py::none();
}

py::object init_transformer_and_estimator(Call& c) {
    py::object self = c.self();
    self.attr("_validate_steps")(self.attr("steps"));
    py::object steps = self.attr("steps");
    self.attr("transformer_steps") = transformer_objects(steps);
    if (truthy(self.attr("init_time_optimization")) && truthy(self.attr("is_automate_run"))) return py::none();
    self.attr("estimator") = steps[py::int_(-1)][py::int_(1)];
    return py::none();
}

// ------------------------------------------------------------ fitting --

py::object data_fit_transform(Call& c) {
    py::object Xt = c["X"], yt = c["y"];
    for (py::handle h : c.self().attr("transformer_steps")) {
        py::object t = py::reinterpret_borrow<py::object>(h);
        take_result(py::hasattr(t, "fit_transform") ? t.attr("fit_transform")(Xt, yt)
                                                    : t.attr("fit")(Xt, yt).attr("transform")(Xt),
                    Xt, yt);
    }
    return py::make_tuple(Xt, yt);
}

py::object data_transform(Call& c) {
    require_fitted(c);
    py::object Xt = c["X"], yt = c["y"];
    for (py::handle h : c.self().attr("transformer_steps"))
        take_result(py::reinterpret_borrow<py::object>(h).attr("transform")(Xt), Xt, yt);
    return py::make_tuple(Xt, yt);
}

py::object display_transformations(Call& c) {
    py::object self = c.self();
    py::object X = self.attr("_input_data_transformation")(c["X"]);
    return self.attr("_data_fit_transform")(X, c["y"]);
}

py::object fit_impl(Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    check_table(c, X, "X");
    // A scheme that "auto" chose is chosen again from the new data.
    py::dict attrs = self.attr("__dict__");
    if (attrs.contains(kAutoChoice) && attrs.contains("data_transformation_scheme") &&
        py_eq(attrs["data_transformation_scheme"], attrs[kAutoChoice]))
        self.attr("data_transformation_scheme") = py::str("auto");
    if (truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    X = self.attr("_input_data_transformation")(X);
    self.attr("_init_transformer_and_estimator")();
    auto [Xt, yt] = unpack_pair(self.attr("_data_fit_transform")(X, c["y"]));
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::tuple post_shape = Xt.attr("shape");
    if (self.attr("cv").is_none()) {
        py::object splitter = vl::import_from("velmar_ts_libs.zorvik.joint_optimizers.cv.time_series_splits",
                                              "TimeSeriesTrainTestSplit");
        long long n_test = static_cast<long long>(static_cast<double>(py::len(Xt)) * 0.3);
        self.attr("cv") = splitter(py::arg("n_test_size") = n_test);
    }
    py::object est = self.attr("estimator");
    if (py::hasattr(est, "set_params") && PyCallable_Check(est.attr("set_params").ptr()) &&
        est.attr("get_params")().contains("input_dimension") && truthy(c.global("check_model_type_is_dl")(est))) {
        py::object in_dim = est.attr("get_params")()["input_dimension"];
        py::object new_dim = py::len(in_dim) >= 2 ? py::make_tuple(post_shape[1], in_dim[py::int_(1)])
                                                  : py::make_tuple(post_shape[1]);
        est.attr("set_params")(py::arg("input_dimension") = new_dim);
    }
    est.attr("fit")(Xt, yt);
    self.attr("is_automate_run") = py::bool_(true);
    return self;
}

py::object score_impl(Call& c) {
    py::object self = c.self();
    require_fitted(c);
    check_table(c, c["X"], "X");
    py::object X = self.attr("_input_data_transformation")(c["X"]);
    auto [Xt, yt] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = c["y"]));
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::dict params;
    if (!c.is_none("sample_weight")) params["sample_weight"] = c["sample_weight"];
    return self.attr("scoring")(self.attr("estimator"), Xt, yt, **params);
}

// ---------------------------------------------- value transformations --

std::optional<vk::ValueScheme> parse_scheme(py::handle scheme) {
    static const std::pair<const char*, vk::ValueScheme> table[] = {
        {"log", vk::ValueScheme::Log},
        {"mean_division", vk::ValueScheme::MeanDivision},
        {"mean_substraction", vk::ValueScheme::MeanSubstraction},
        {"mean_division_log", vk::ValueScheme::MeanDivisionLog},
        {"mean_substraction_log", vk::ValueScheme::MeanSubstractionLog},
        {"sqrt", vk::ValueScheme::Sqrt},
        {"reciprocal", vk::ValueScheme::Reciprocal},
        {"anscombe", vk::ValueScheme::Anscombe},
        {"fisher", vk::ValueScheme::Fisher},
    };
    for (const auto& [name, s] : table)
        if (py_eq(scheme, py::str(name))) return s;
    return std::nullopt;
}

bool is_numpy_value(Call& c, py::handle x) {
    py::object np = c.global("np");
    return is_instance(x, np.attr("ndarray")) || is_instance(x, np.attr("generic"));
}

using DoubleArray = py::array_t<double, py::array::c_style>;

// Rows that a forecast appends after the known rows (zero rows, or the rows of
// future look-ahead values). While a forecast of `owner` runs, the mean
// schemes take their means over the rows before these, so that the stored
// means, and the rescaling of the prediction with them, describe the known
// rows only. One per thread: nested forecasts set their own and restore the
// outer one.
struct AppendedRows {
    PyObject* owner = nullptr;
    long long rows = 0;
};
thread_local AppendedRows appended_rows;

class AppendedRowsScope {
public:
    AppendedRowsScope(py::handle owner, long long rows) : saved_(appended_rows) {
        appended_rows = {owner.ptr(), rows};
    }
    ~AppendedRowsScope() { appended_rows = saved_; }
    AppendedRowsScope(const AppendedRowsScope&) = delete;
    AppendedRowsScope& operator=(const AppendedRowsScope&) = delete;

private:
    AppendedRows saved_;
};

py::object input_data_transformation(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object scheme = self.attr("data_transformation_scheme");
    // Tables and lists are transformed as their numpy array is.
    if (!scheme.is_none() && !is_numpy_value(c, X)) X = np.attr("asarray")(X);
    if (py::isinstance<py::str>(scheme) && py_eq(scheme, py::str("auto"))) {
        // Rows holding a value <= 0 (NaN never counts) rule the log scale out.
        py::object le = py::reinterpret_steal<py::object>(PyObject_RichCompare(X.ptr(), py::int_(0).ptr(), Py_LE));
        if (!le) throw py::error_already_set();
        py::object rows = np.attr("count_nonzero")(np.attr("any")(le, py::arg("axis") = 1));
        scheme = py_cmp(rows, 0, Py_GT) ? py::object(py::none()) : py::object(py::str("log"));
        self.attr("data_transformation_scheme") = scheme;
        py::setattr(self, kAutoChoice, scheme);
    }
    if (scheme.is_none() || !is_numpy_value(c, X)) return X;

    if (truthy(np.attr("iscomplexobj")(X)))
        vl::raise(PyExc_ValueError, "X holds complex values; only real numbers are supported");
    // The caller's table is read, never written: the result is a new array.
    DoubleArray table = np.attr("asarray")(X, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C");
    // The transformed columns: every feature or target column, once, ascending.
    py::list clm_index = builtin("sorted")(builtin("set")(self.attr("feature_columns")) |
                                           builtin("set")(self.attr("target_columns")));
    auto s = parse_scheme(scheme);
    if (!s) fail(c, "VELMARTSLIBS0042E");
    if (table.ndim() != 2)
        vl::raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(table.ndim()) +
                                        "-dimensional, but 2 were indexed");
    const py::ssize_t rows = table.shape(0), cols = table.shape(1);
    // Column numbers as numpy reads them (negative from the end), each once.
    std::vector<std::int64_t> columns;
    std::vector<std::size_t> position_of(py::len(clm_index));
    for (size_t i = 0; i < position_of.size(); ++i) {
        long long col;
        try {
            col = as_index(clm_index[i]);
        } catch (py::error_already_set& e) {
            // Column numbers that are not integers fail as numpy indexing fails.
            if (!e.matches(PyExc_TypeError)) throw;
            vl::raise(PyExc_IndexError, "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and "
                                        "integer or boolean arrays are valid indices");
        }
        long long norm = col < 0 ? col + cols : col;
        if (norm < 0 || norm >= cols)
            vl::raise(PyExc_IndexError, "index " + std::to_string(col) + " is out of bounds for axis 1 with size " +
                                            std::to_string(cols));
        auto it = std::find(columns.begin(), columns.end(), norm);
        position_of[i] = static_cast<size_t>(it - columns.begin());
        if (it == columns.end()) columns.push_back(norm);
    }
    std::vector<double> means(columns.size());
    const double* data = table.data();
    DoubleArray result({rows, cols});
    bool mean_scheme = vk::is_mean_scheme(*s);
    if (mean_scheme) {
        self.attr("mean_clm_index") = clm_index;
        py::ssize_t known = rows;
        if (appended_rows.owner == self.ptr()) known = std::max<py::ssize_t>(0, rows - appended_rows.rows);
        {
            py::gil_scoped_release release;
            vk::column_means(data, known, cols, columns.data(), columns.size(), *s, means.data());
        }
        DoubleArray stored(static_cast<py::ssize_t>(position_of.size()));
        for (size_t i = 0; i < position_of.size(); ++i) stored.mutable_data()[i] = means[position_of[i]];
        self.attr("mean_clm") = stored;
    }
    {
        double* out = result.mutable_data();
        const bool portable = vk::portable_kernels_requested();
        py::gil_scoped_release release;
        vk::forward_columns(data, out, rows, cols, columns.data(), columns.size(), *s, means.data(), portable);
    }
    return std::move(result);
}

py::object output_data_transformation(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object y = c["y"];
    py::object scheme = self.attr("data_transformation_scheme");
    if (scheme.is_none() || !is_numpy_value(c, y)) return y;
    auto s = parse_scheme(scheme);
    if (!s) return y;

    std::vector<double> target_means;
    if (vk::is_mean_scheme(*s)) {
        // Each value is rescaled with the stored mean of its own target
        // column; values come one per target column, in target order.
        DoubleArray means = np.attr("asarray")(self.attr("mean_clm"), py::arg("dtype") = np.attr("float64"));
        py::list index = py::list(self.attr("mean_clm_index"));
        py::list targets = py::list(self.attr("target_columns"));
        if (py::len(targets) == 0) vl::raise(PyExc_ValueError, "no target columns to rescale predictions for");
        for (py::handle t : targets) {
            bool found = false;
            for (size_t i = 0; i < py::len(index); ++i)
                if (py_eq(index[i], t)) {
                    target_means.push_back(means.data()[i]);
                    found = true;
                    break;
                }
            if (!found)
                vl::raise(PyExc_ValueError, "no stored mean for target column " + std::string(py::str(t)));
        }
    }
    bool scalar = is_instance(y, np.attr("generic"));
    // Read in place when the values already are contiguous doubles.
    DoubleArray in = np.attr("asarray")(y, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C");
    DoubleArray out(std::vector<py::ssize_t>(in.shape(), in.shape() + in.ndim()));
    size_t n = static_cast<size_t>(out.size());
    size_t group = std::max<size_t>(1, target_means.size());
    if (target_means.size() > 1 && n % group != 0)
        vl::raise(PyExc_ValueError, "cannot reshape array of size " + std::to_string(n) + " into shape (" +
                                        std::to_string(group) + ")");
    {
        const double* src = in.data();
        double* dst = out.mutable_data();
        const double* means = target_means.data();
        const bool portable = vk::portable_kernels_requested();
        py::gil_scoped_release release;
        vk::inverse_values(src, dst, n, *s, means, group, portable);
    }
    if (scalar) return out[py::tuple()];
    return std::move(out);
}

// -------------------------------------------------------- column roles --

py::object is_exogenous(Call& c) {
    py::object self = c.self();
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    if (look_ahead.is_none()) return py::bool_(false);
    if (py::len(look_ahead) != 0) return py::bool_(true);
    py::object features = self.attr("feature_columns"), targets = self.attr("target_columns");
    if (!py_eq(builtin("set")(features), builtin("set")(targets))) return py::bool_(true);
    if (py::len(features) <= 0) return py::bool_(true);
    return py::bool_(false);
}

py::object is_future_exogenous(Call& c) {
    py::object self = c.self();
    return py::bool_(truthy(self.attr("is_exogenous_pipeline_")) && py::len(self.attr("look_ahead_fcolumns")) > 0);
}

py::object adjust_indices(Call& c) {
    py::object self = c.self();
    if (truthy(self.attr("is_exogenous_pipeline_")))
        vl::raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    py::object targets = c["target_columns"], features = c["feature_columns"];
    if (targets.is_none()) targets = py::list();
    if (features.is_none()) features = py::list();
    self.attr("target_columns") = targets;
    self.attr("feature_columns") = features;
    for (py::handle h : self.attr("transformer_steps")) {
        py::object s = py::reinterpret_borrow<py::object>(h);
        if (!py::hasattr(s, "_adjust_indices")) continue;
        py::object hook = s.attr("_adjust_indices");
        if (!PyCallable_Check(hook.ptr())) continue;
        bool targets_only = is_instance(self, c.global("DifferenceFlattenAutoEnsembler")) ||
                            is_instance(self, c.global("LocalizedFlattenAutoEnsembler"));
        hook(py::arg("target_columns") = targets, py::arg("feature_columns") = targets_only ? targets : features);
    }
    return py::none();
}

py::object reset_fc_cols_and_lookback(Call& c) {
    py::object features = c["feature_columns"], targets = c["target_columns"], lookback = c["lookback_win"];
    py::list look_ahead, fc_cols, new_lookback;
    if (py::isinstance<py::list>(lookback)) {
        long long idx = 0;
        for (py::handle item : lookback) {
            py::object feature = features[py::int_(idx)];
            if (py_cmp(item, 0, Py_LT)) {
                check_assertion(!targets.contains(feature), "feature col should not be part of target col.");
                look_ahead.append(feature);
            } else {
                fc_cols.append(feature);
                new_lookback.append(item);
            }
            ++idx;
        }
        features = fc_cols;
        lookback = new_lookback;
    }
    return py::make_tuple(features, lookback, look_ahead);
}

py::object multi_variate_col_encoder(Call& c) {
    py::object self = c.self();
    py::object Xt = c["Xt"];
    size_t T = py::len(self.attr("target_columns"));
    if (!(T > 1)) return Xt;
    if (!is_instance(first_transformer(self), kinds(c, false))) return Xt;
    size_t n = py::len(Xt);
    size_t windows = static_cast<size_t>(static_cast<double>(n) / static_cast<double>(T));
    DoubleArray mask({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(T)});
    double* m = mask.mutable_data();
    std::fill(m, m + n * T, 0.0);
    for (size_t w = 0; w < windows; ++w)
        for (size_t j = 0; j < T; ++j) m[(w * T + j) * T + j] = 1.0;
    return c.global("np").attr("hstack")(py::make_tuple(Xt, mask));
}

// ------------------------------------------------ history and exogenous --

py::object store_lookback_history(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    if (!truthy(self.attr("store_lookback_history"))) fail(c, "VELMARTSLIBS0045E");
    py::object X = c["X"];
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

// ----------------------------------------------------- prediction core --

// Replaces infinities of a floating-point prediction by NaN; integer and
// boolean predictions cannot hold any.
void infinities_to_nan(Call& c, py::object& y_pred) {
    py::object np = c.global("np");
    if (is_instance(y_pred, np.attr("ndarray"))) {
        std::string kind = py::str(y_pred.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "b") return;
    }
    y_pred[np.attr("isinf")(y_pred)] = py::none();
}

py::object predict_core(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object n = X.attr("shape")[py::int_(0)];
    X = self.attr("_input_data_transformation")(X);
    auto [Xt, unused] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = py::none()));
    (void)unused;
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    py::object y_pred = self.attr("estimator").attr("predict")(Xt);
    py::object target_transformer = c.global("TargetTransformer");
    bool one_step = py_eq(self.attr("pred_win"), py::int_(1));
    if (one_step) {
        long long T = static_cast<long long>(py::len(self.attr("target_columns")));
        y_pred = y_pred.attr("reshape")(-1, T);
        py::object first = first_transformer(self);
        if (is_instance(first, target_transformer)) {
            y_pred = first.attr("inverse_transform")(y_pred);
            y_pred = y_pred.attr("reshape")(-1, py::len(self.attr("target_columns")));
        }
    } else if (is_instance(first_transformer(self), target_transformer)) {
        y_pred = first_transformer(self).attr("inverse_transform")(y_pred);
        bool look_ahead_known = !self.attr("look_ahead_fcolumns").is_none();
        if (is_instance(first_transformer(self), kinds(c, look_ahead_known)))
            y_pred = rows_by_step(np, y_pred, py::int_(py::len(self.attr("target_columns"))));
    }
    y_pred = self.attr("_output_data_transformation")(y_pred);
    infinities_to_nan(c, y_pred);
    if (!py_eq(self.attr("pred_win"), py::int_(1))) return y_pred;

    // Front padding with None so that the result has one row per input row.
    long long rows = as_index(n);
    long long m = static_cast<long long>(py::len(y_pred));
    py::object cols = y_pred.attr("shape")[py::int_(1)];
    py::object num_predictions = c["num_predictions"];
    long long pad_rows, keep;
    if (py_cmp(num_predictions, 0, Py_GT)) {
        long long p = as_index(num_predictions);
        pad_rows = std::max(rows - p, 0LL);
        keep = std::min(p, m);
    } else {
        pad_rows = m == 0 ? 0 : std::max(rows - m, 0LL);
        keep = m;
    }
    py::object padding = np.attr("full")(py::make_tuple(pad_rows, cols), py::none(), py::arg("dtype") = "object");
    py::object tail = slice_of(y_pred, py::int_(m - keep), py::none());
    return np.attr("concatenate")(list_of(padding, tail));
}

py::object predict_sliding_window(Call& c) {
    py::object self = c.self();
    return self.attr("_predict")(c["X"]).attr("reshape")(-1, py::len(self.attr("target_columns")));
}

// ---------------------------------------------------------- prediction --

// X checked as the forecast and the sliding-window prediction take it: a
// float table (check_array's conversion), refused when it is not 2-D, holds
// complex values or holds a NaN.
py::object checked_rows(Call& c, py::object X) {
    if (auto table = core::float_table(X)) {
        // check_array returns such a table as it is.
        if (core::holds_nan(*table)) fail(c, "VELMARTSLIBS0067E");
        return X;
    }
    py::object np = c.global("np");
    X = c.global("check_array")(X, py::arg("dtype") = np.attr("float64"), py::arg("force_all_finite") = false,
                                py::arg("ensure_2d") = false, py::arg("ensure_min_samples") = 0);
    check_table(c, X, "X");
    if (core::holds_nan(py::reinterpret_borrow<py::array>(X))) fail(c, "VELMARTSLIBS0067E");
    return X;
}

// The inner prediction of a forecast over its rows X (the last window of
// known rows, then `appended` future rows).
py::object inner_forecast(Call& c, py::object X, long long appended, const py::object& max_lookback) {
    py::object self = c.self();
    py::object pred_win = self.attr("pred_win");
    py::object strategy = self.attr("multistep_prediction_strategy");
    AppendedRowsScope scope(self, appended);
    if (py_eq(self.attr("multistep_prediction_win"), py::int_(1))) {
        py::object y_pred = self.attr("predict_sliding_window")(X);
        if (py_eq(pred_win, py::int_(0))) return slice_of(y_pred, max_lookback - py::int_(1), py::none());
        return slice_of(y_pred, max_lookback, py::none());
    }
    if (py_eq(pred_win, py::int_(1)) && is_str(strategy, "recursive"))
        return self.attr("_recursive_predict_helper")(X);
    py::object y_pred = self.attr("predict_multi_step_sliding_window")(X);
    return y_pred.attr("reshape")(-1, py::len(self.attr("target_columns")));
}

py::object predict_impl(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"], supporting = c["supporting_features"], prediction_type = c["prediction_type"];
    if (is_instance(supporting, np.attr("matrix"))) supporting = np.attr("squeeze")(np.attr("asarray")(supporting));
    require_fitted(c);
    py::object max_lookback = window_rows(c);
    if (!X.is_none()) X = checked_rows(c, X);
    py::object score = c.global("Score");
    if (!prediction_type.is_none() &&
        py_eq(prediction_type.attr("lower")(), score.attr("PREDICT_SLIDING_WINDOW"))) {
        if (X.is_none()) vl::raise(PyExc_ValueError, "a sliding-window prediction needs the rows X to predict in");
        py::object pred_win = self.attr("pred_win");
        if (py_eq(pred_win, py::int_(1))) return self.attr("predict_sliding_window")(X);
        if (py_cmp(pred_win, 1, Py_GT)) return self.attr("predict_multi_step_sliding_window")(X);
        fail(c, "VELMARTSLIBS0046E", {prediction_type});
    }
    if (!prediction_type.is_none() && !py_eq(prediction_type.attr("lower")(), score.attr("PREDICT_FORECAST")))
        fail(c, "VELMARTSLIBS0046E", {prediction_type});

    // The typed forecast: the settings read once, the last window of known
    // rows and the future rows assembled without reading older rows.
    const core::ModuleNames names{np, c.global("ZorvikTimeSeriesEstimator"), c.global("TargetTransformer")};
    if (auto settings = core::read_forecast_settings(self, names, max_lookback)) {
        if (auto rows = core::forecast_rows(*settings, self, X, supporting)) {
            if (settings->one_step) return core::one_step_forecast(*settings, self, names, *rows);
            return inner_forecast(c, *rows, static_cast<long long>(rows->shape(0)) - settings->window, max_lookback);
        }
    }

    // Forecast: history in front, the last window kept, future rows after it.
    if (truthy(self.attr("store_lookback_history"))) X = self.attr("_add_lookback_history_to_X")(X);
    else if (X.is_none()) fail(c, "VELMARTSLIBS0045E");
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (py_cmp(n_rows - max_lookback, 0, Py_LT))
        fail(c, "VELMARTSLIBS0047E", {format_value(max_lookback), format_value(n_rows)});
    py::object look_ahead = self.attr("look_ahead_fcolumns");
    py::object pred_win = self.attr("pred_win");
    py::object strategy = self.attr("multistep_prediction_strategy");
    bool one_step_route = py_eq(self.attr("multistep_prediction_win"), py::int_(1));
    // A sliding-window forecast predicts from one appended row and keeps the
    // rows after the window: it cannot give the steps of a longer window.
    if (one_step_route && py_cmp(pred_win, 1, Py_GT))
        vl::raise(PyExc_ValueError,
                  "a forecast of pred_win=" + std::string(py::str(pred_win)) +
                      " steps needs multistep_prediction_strategy=\"multioutput\" with multistep_prediction_win=" +
                      std::string(py::str(pred_win)) + " (the estimator has multistep_prediction_strategy=" +
                      std::string(py::repr(strategy)) + " and multistep_prediction_win=1)");
    long long appended = 0;  // rows after the known ones
    if (!look_ahead.is_none() && py::len(look_ahead) > 0) {
        py::object block = supporting.is_none() ? self.attr("look_ahead_mean") : supporting;
        long long known = as_index(X.attr("shape")[py::int_(0)]);
        X = self.attr("_add_exogenous_to_X")(X, block);
        appended = as_index(X.attr("shape")[py::int_(0)]) - known;
        X = slice_of(X, py::object(X.attr("shape")[py::int_(0)]) - (max_lookback + pred_win), py::none());
        X[np.attr("isnan")(X)] = 0.0;
    } else {
        py::object keep = look_ahead.is_none() ? self.attr("lookback_win") : max_lookback;
        X = slice_of(X, py::object(X.attr("shape")[py::int_(0)]) - keep, py::none());
        if (py_cmp(pred_win, 0, Py_GT)) {
            py::object rows = is_str(strategy, "recursive") ? pred_win : self.attr("multistep_prediction_win");
            py::object dummy = np.attr("zeros")(py::make_tuple(rows, X.attr("shape")[py::int_(1)]));
            appended = as_index(dummy.attr("shape")[py::int_(0)]);
            X = np.attr("concatenate")(py::make_tuple(X, dummy));
        }
    }
    return inner_forecast(c, X, appended, max_lookback);
}

// Writes `forecast` into the target columns of a new row of zeros.
py::object fed_back_row(Call& c, py::object forecast, py::object n_cols) {
    py::object np = c.global("np");
    py::object row = np.attr("zeros")(py::make_tuple(1, n_cols));
    np.attr("put")(row, c.self().attr("target_columns"), forecast);
    return row;
}

void require_steps(py::handle steps) {
    if (py_cmp(steps, 1, Py_LT))
        vl::raise(PyExc_ValueError, "multistep_prediction_win must be at least 1 for a multi-step forecast, got " +
                                        std::string(py::str(steps)));
}

py::object recursive_predict_helper(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = c.global("get_max_lookback")(self.attr("lookback_win"));
    if (py::hasattr(self, "is_recursive_multi_step_sliding") &&
        py_eq(self.attr("is_recursive_multi_step_sliding"), py::bool_(true))) {
        return slice_of(self.attr("predict_sliding_window")(X), max_lookback, py::none());
    }
    py::object steps = self.attr("multistep_prediction_win");
    require_steps(steps);
    long long n_steps = as_index(steps);
    py::object preds;
    long long first_step = 0;
    // A plain window and a known linear model or forest: steps computed
    // directly, as long as their features stay finite.
    if (auto direct = DirectRecursion::make(self, X, as_index(max_lookback), c.global("Flatten"))) {
        {
            py::gil_scoped_release release;  // plain arrays only from here to the end of the loop
            direct->run(n_steps);
        }
        first_step = static_cast<long long>(direct->steps_done);
        const py::ssize_t n_out = static_cast<py::ssize_t>(direct->outputs());
        py::array_t<double> done({static_cast<py::ssize_t>(first_step), n_out});
        std::copy(direct->predictions.begin(), direct->predictions.end(), done.mutable_data());
        // Predictions come back as the general loop gives them: Python floats.
        preds = done.attr("astype")(py::str("O"));
        if (first_step == n_steps) return preds.attr("flatten")().attr("reshape")(-1, n_out);
        const py::ssize_t rows = static_cast<py::ssize_t>(direct->window_rows());
        const py::ssize_t cols = static_cast<py::ssize_t>(direct->columns());
        py::array_t<double> window({rows + 1, cols});
        double* w = window.mutable_data();
        std::copy(direct->raw.begin(), direct->raw.end(), w);
        std::fill(w + rows * cols, w + (rows + 1) * cols, 0.0);
        X = window;
    }
    for (long long step = first_step; step < n_steps; ++step) {
        py::object pred = slice_of(self.attr("predict_sliding_window")(X), max_lookback, py::none());
        X = slice_of(X, py::int_(1), max_lookback);
        py::object n_cols = X.attr("shape")[py::int_(1)];
        X = np.attr("concatenate")(py::make_tuple(X, fed_back_row(c, pred, n_cols)));
        py::object dummy = np.attr("full")(py::make_tuple(self.attr("pred_win"), n_cols), 0.0);
        X = np.attr("concatenate")(py::make_tuple(X, dummy));
        preds = preds ? np.attr("concatenate")(py::make_tuple(preds, pred)) : pred;
    }
    return preds.attr("flatten")().attr("reshape")(-1, py::len(self.attr("target_columns")));
}

py::object predict_recursive_multi_step(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (!py_eq(n_rows, max_lookback))
        fail(c, "VELMARTSLIBS0048E", {format_value(max_lookback), format_value(n_rows)});
    if (!py_eq(self.attr("pred_win"), py::int_(1))) fail(c, "VELMARTSLIBS0049E");
    py::object steps = self.attr("multistep_prediction_win");
    if (py_eq(steps, py::int_(1))) return self.attr("predict")(X);
    if (!py_eq(self.attr("feature_columns"), self.attr("target_columns"))) fail(c, "VELMARTSLIBS0050E");
    require_steps(steps);
    long long n_steps = as_index(steps);
    py::object window = X.attr("copy")();
    py::object all;
    for (long long step = 0; step < n_steps; ++step) {
        py::object forecast = self.attr("predict")(window);
        py::object row = fed_back_row(c, forecast, window.attr("shape")[py::int_(1)]);
        window = np.attr("append")(slice_of(window, py::int_(1), py::none()), row, py::arg("axis") = 0);
        all = step == 0 ? forecast : np.attr("concatenate")(py::make_tuple(all, forecast), py::arg("axis") = 0);
    }
    return all;
}

py::object multi_step_sliding_window(Call& c) {
    py::object self = c.self();
    py::object max_lookback = window_rows(c);
    if (py_cmp(max_lookback, 0, Py_GT)) {
        py::object strategy = self.attr("multistep_prediction_strategy");
        if (is_str(strategy, "recursive")) {
            // The flag makes every forecast of the jobs a single step; it is
            // cleared however the jobs end.
            self.attr("is_recursive_multi_step_sliding") = py::bool_(true);
            py::object result;
            try {
                result = self.attr("_use_parallel_version_of_multi_step_sliding_window")(c["X"])
                             .attr("reshape")(-1, py::len(self.attr("target_columns")));
            } catch (...) {
                self.attr("is_recursive_multi_step_sliding") = py::bool_(false);
                throw;
            }
            self.attr("is_recursive_multi_step_sliding") = py::bool_(false);
            return result;
        }
        if (is_str(strategy, "multioutput"))
            return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(c["X"]);
    }
    fail(c, "VELMARTSLIBS0051E");
}

py::object parallel_multi_step(Call& c) {
    py::object self = c.self();
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    long long lookback = as_index(max_lookback);
    long long stop = as_index(X.attr("shape")[py::int_(0)]) - as_index(self.attr("multistep_prediction_win")) + 1;
    py::list windows;
    for (long long i = lookback; i < stop; ++i) windows.append(slice_of(X, py::int_(i - lookback), py::int_(i)));
    // The jobs are made as joblib asks for them.
    py::object jobs = builtin("map")(c.global("delayed")(self.attr("predit_recursive_multi_step")), windows);
    // One worker fewer than the CPUs, but never none.
    long long workers = std::max(1LL, as_index(c.global("cpu_count")()) - 1);
    py::list ans = py::list(c.global("Parallel")(py::arg("n_jobs") = workers)(jobs));
    py::list flat;
    for (py::handle item : ans) flat.append(item.attr("flatten")());
    return c.global("pd").attr("DataFrame")(flat).attr("values");
}

py::object multioutput_multi_step(Call& c) {
    py::object self = c.self();
    return self.attr("_predict")(c["X"]).attr("reshape")(-1, py::len(self.attr("target_columns")));
}

// ------------------------------------------------- prediction intervals --

py::object transformer_helper(Call& c) {
    return rows_by_step(c.global("np"), c["y_pred"], py::int_(py::len(c.self().attr("target_columns"))));
}

py::object interval_bounds(Call& c, py::object Xt) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object target_transformer = c.global("TargetTransformer");
    py::object bounds = self.attr("estimator").attr("predict_proba")(Xt).attr("transpose")();
    py::object lower = bounds[py::int_(0)], upper = bounds[py::int_(1)];
    if (py_cmp(self.attr("pred_win"), 1, Py_GT)) {
        if (is_instance(first_transformer(self), target_transformer)) {
            lower = first_transformer(self).attr("inverse_transform")(lower);
            upper = first_transformer(self).attr("inverse_transform")(upper);
            if (is_instance(first_transformer(self), kinds(c, false))) {
                lower = self.attr("_transformer_helper")(lower);
                upper = self.attr("_transformer_helper")(upper);
            }
        }
    } else {
        size_t T = py::len(self.attr("target_columns"));
        if (T == 1 && py::len(lower.attr("shape")) == 1) {
            lower = lower.attr("reshape")(-1, 1);
            upper = upper.attr("reshape")(-1, 1);
        }
        if (is_instance(first_transformer(self), target_transformer)) {
            lower = first_transformer(self).attr("inverse_transform")(lower).attr("reshape")(-1, py::len(self.attr("target_columns")));
            upper = first_transformer(self).attr("inverse_transform")(upper).attr("reshape")(-1, py::len(self.attr("target_columns")));
        }
    }
    lower = self.attr("_output_data_transformation")(lower);
    upper = self.attr("_output_data_transformation")(upper);
    return np.attr("array")(list_of(lower, upper)).attr("transpose")();
}

py::object predict_proba_impl(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    if (!is_instance(self.attr("estimator"), c.global("EnsembleRegressor"))) fail(c, "VELMARTSLIBS0053E");
    require_fitted(c);
    check_table(c, X, "X");
    py::object pred_win = self.attr("pred_win");
    long long appended = 0;  // zero rows after the given ones
    if (py_cmp(pred_win, 0, Py_GT)) {
        py::object rows;
        if (is_str(self.attr("multistep_prediction_strategy"), "recursive")) {
            if (py::hasattr(self, "recursive_cnt")) {
                self.attr("recursive_cnt") = py::object(self.attr("recursive_cnt")) - py::int_(1);
                rows = pred_win;
            } else {
                // The outermost call owns the counter and removes it however
                // the recursion ends.
                self.attr("recursive_cnt") = self.attr("multistep_prediction_win");
                py::object result;
                try {
                    result = self.attr("_recursive_predict_proba_helper")(X);
                } catch (...) {
                    if (py::hasattr(self, "recursive_cnt")) py::delattr(self, "recursive_cnt");
                    throw;
                }
                if (py::hasattr(self, "recursive_cnt")) py::delattr(self, "recursive_cnt");
                return result;
            }
        } else {
            rows = self.attr("multistep_prediction_win");
        }
        py::object dummy = np.attr("full")(py::make_tuple(rows, X.attr("shape")[py::int_(1)]), 0.0);
        appended = as_index(dummy.attr("shape")[py::int_(0)]);
        X = np.attr("concatenate")(py::make_tuple(X, dummy));
    }
    {
        AppendedRowsScope scope(self, appended);
        X = self.attr("_input_data_transformation")(X);
    }
    auto [Xt, unused] = unpack_pair(self.attr("_data_transform")(X, py::arg("y") = py::none()));
    (void)unused;
    if (truthy(self.attr("multivariate_column_encoding"))) Xt = self.attr("_multi_variate_col_encoder")(Xt);
    try {
        return interval_bounds(c, Xt);
    } catch (py::error_already_set& e) {
        // Ordinary failures of the interval computation are reported as one
        // catalogue error; interruptions and exits pass through.
        if (!e.matches(PyExc_Exception)) throw;
        fail_from(c, "VELMARTSLIBS0052E", e);
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set translated;
        fail_from(c, "VELMARTSLIBS0052E", translated);
    }
}

py::object recursive_predict_proba_helper(Call& c) {
    py::object self = c.self();
    py::object np = c.global("np");
    py::object X = c["X"];
    py::object max_lookback = window_rows(c);
    py::object predictions = self.attr("predict")(X).attr("reshape")(-1, py::len(self.attr("target_columns")));
    py::object steps = self.attr("multistep_prediction_win");
    require_steps(steps);
    long long n_steps = as_index(steps);
    // Every later step slides one lookback window on, so the bounds of the
    // steps line up only when X is exactly that window.
    py::object n_rows = X.attr("shape")[py::int_(0)];
    if (n_steps > 1 && !py_eq(n_rows, max_lookback))
        fail(c, "VELMARTSLIBS0048E", {format_value(max_lookback), format_value(n_rows)});
    py::object pred_probs;
    for (long long step = 0; step < n_steps; ++step) {
        if (step == 0) {
            pred_probs = self.attr("predict_proba")(X);
        } else if (py_cmp(self.attr("recursive_cnt"), 0, Py_GT)) {
            py::object previous = predictions[py::int_(step - 1)];
            X = slice_of(X, py::int_(1), max_lookback);
            X = np.attr("concatenate")(py::make_tuple(X, fed_back_row(c, previous, X.attr("shape")[py::int_(1)])));
            pred_probs = np.attr("concatenate")(py::make_tuple(pred_probs, self.attr("predict_proba")(X)));
        }
    }
    return pred_probs;
}

// --------------------------------------------------- parameter protocol --

py::object get_params_impl(Call& c) {
    py::object self = c.self();
    py::dict ans = c.global("BaseEstimator").attr("get_params")(self, py::arg("deep") = c["deep"]);
    // Presets report the arguments they were built with for the budgets and
    // the job count until one of them is set (preset_setattr drops it from the
    // record), so that a clone is built the same way rather than deriving again
    // from derived values; a value set later is reported as it is, even when it
    // equals the derived one.
    py::dict attrs = self.attr("__dict__");
    if (attrs.contains("_preset_arguments") && py::isinstance<py::dict>(attrs["_preset_arguments"])) {
        py::dict recorded = attrs["_preset_arguments"];
        // States pickled by earlier versions keep the derived values beside the
        // record and no knowledge of what was set: for them a value that differs
        // from the derived one is taken as set.
        py::object derived = attrs.contains("_preset_derived") ? py::object(attrs["_preset_derived"]) : py::none();
        for (auto item : recorded) {
            if (!ans.contains(item.first)) continue;
            bool unchanged = !py::isinstance<py::dict>(derived) || !derived.contains(item.first) ||
                             py_eq(ans[item.first], derived[item.first]);
            if (unchanged) ans[item.first] = item.second;
        }
    }
    // A state saved before look-ahead columns existed holds None; the
    // constructor would turn None into a new list, so a new list is reported.
    if (ans.contains("look_ahead_fcolumns") && ans["look_ahead_fcolumns"].is_none())
        ans["look_ahead_fcolumns"] = py::list();
    if (is_instance(self, c.global("FlattenAutoEnsembler")) && !ans.contains("multivariate_column_encoding") &&
        py::hasattr(self, "multivariate_column_encoding"))
        ans["multivariate_column_encoding"] = self.attr("multivariate_column_encoding");
    // A scheme that "auto" chose is reported as "auto", so that a clone chooses again.
    if (attrs.contains(kAutoChoice) && ans.contains("data_transformation_scheme") &&
        py_eq(ans["data_transformation_scheme"], attrs[kAutoChoice]))
        ans["data_transformation_scheme"] = py::str("auto");
    if (py::hasattr(self, "estimator")) ans["estimator"] = self.attr("estimator");
    return std::move(ans);
}

py::object set_params_impl(Call& c) {
    py::object self = c.self();
    const py::dict& params = c.varkw();
    py::dict temp = c.global("copy").attr("deepcopy")(params);
    py::object steps = self.attr("steps");
    for (py::handle h : steps) {
        py::object step = py::reinterpret_borrow<py::object>(h);
        std::string prefix = std::string(py::str(step[py::int_(0)])) + "__";
        py::dict routed;
        for (auto item : params) {
            std::string key = py::str(item.first);
            if (key.rfind(prefix, 0) == 0) routed[py::str(key.substr(prefix.size()))] = temp.attr("pop")(item.first);
        }
        step[py::int_(1)].attr("set_params")(**routed);
    }
    for (auto item : params) {
        std::string key = py::str(item.first);
        if (key.rfind("lookback_win", 0) == 0)
            steps[py::int_(0)][py::int_(1)].attr("set_params")(py::arg("lookback_win") = item.second);
        // The window step cuts as many target steps as the estimator predicts.
        if (key == "pred_win") {
            py::object first = steps[py::int_(0)][py::int_(1)];
            if (py::dict(first.attr("get_params")(py::arg("deep") = false)).contains("pred_win"))
                first.attr("set_params")(py::arg("pred_win") = item.second);
        }
    }
    // A scheme set anew is taken as given, "auto" included.
    if (temp.contains("data_transformation_scheme") && py::hasattr(self, kAutoChoice)) py::delattr(self, kAutoChoice);
    for (auto item : temp) py::setattr(self, item.first, item.second);
    return self;
}

py::object str_impl(Call& c) {
    py::object self = c.self();
    py::list items = builtin("sorted")(self.attr("get_params")().attr("items")());
    std::string out = std::string(py::str(self.attr("__class__").attr("__name__"))) + "(";
    bool first = true;
    for (py::handle h : items) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(h);
        if (py::isinstance<py::str>(item[0]) && std::string(py::str(item[0])) == "estimator") continue;
        if (!first) out += ",\n\t\t\t\t";
        out += std::string(py::str(item[0])) + "=" + std::string(py::str(item[1]));
        first = false;
    }
    return py::str(out + ")");
}

py::object setstate_impl(Call& c) {
    py::object self = c.self();
    c.global("BaseEstimator").attr("__setstate__")(self, c["state"]);
    if (!py::hasattr(self, "look_ahead_fcolumns")) self.attr("look_ahead_fcolumns") = py::none();
    return py::none();
}

// ---------------------------------------------------------------- presets --

enum PresetKind { FLATTEN = 0, DIFFERENCE = 1, LOCALIZED = 2 };

constexpr const char* kPresetNames[] = {"FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
                                        "LocalizedFlattenAutoEnsembler"};

template <int Kind>
py::object preset_init(Call& c) {
    py::object self = c.self();
    py::object features = c["feature_columns"], targets = c["target_columns"];
    py::object lookback = c["lookback_win"], pred_win = c["pred_win"];
    py::object look_ahead = c["look_ahead_fcolumns"];
    if (look_ahead.is_none()) look_ahead = py::list();
    for (const char* k : {"dag_granularity", "execution_platform", "execution_time_per_pipeline", "total_execution_time",
                          "n_leaders_for_ensemble", "n_estimators_for_pred_interval", "max_samples_for_pred_interval",
                          "ensemble_type", "store_lookback_history"})
        self.attr(k) = c[k];
    py::object n_outputs = Kind == FLATTEN ? py::object(py::int_(py::len(targets)) * pred_win) : pred_win;
    self.attr("n_jobs") =
        c.global("get_optimized_n_jobs")(py::arg("n_jobs") = c["n_jobs"], py::arg("no_outputs") = n_outputs);
    py::dict recorded;
    for (const char* k : {"total_execution_time", "execution_time_per_pipeline", "n_jobs"}) recorded[k] = c[k];

    py::object flatten;
    if (Kind == FLATTEN) {
        if (py::len(targets) > 19 && py_cmp(pred_win, 100, Py_GE)) {
            self.attr("execution_time_per_pipeline") = py::object(self.attr("execution_time_per_pipeline")) * py::int_(2);
            self.attr("total_execution_time") = py::object(self.attr("total_execution_time")) * py::int_(2);
        }
        flatten = py::make_tuple("Flatten", c.global("Flatten")(
                                                py::arg("feature_col_index") = features, py::arg("target_col_index") = targets,
                                                py::arg("lookback_win") = lookback, py::arg("pred_win") = pred_win,
                                                py::arg("look_ahead_fcol_index") = look_ahead));
    } else {
        const char* step_name = Kind == DIFFERENCE ? "DifferenceFlatten" : "LocalizedFlatten";
        bool same_length = py::len(features) == py::len(targets);
        bool use_x = (py::len(look_ahead) > 0 && same_length) || !same_length ||
                     !py_eq(builtin("set")(features), builtin("set")(targets));
        py::dict kw;
        kw["feature_col_index"] = features;
        kw["target_col_index"] = targets;
        kw["lookback_win"] = lookback;
        kw["pred_win"] = pred_win;
        std::string cls = step_name;
        if (use_x) {
            kw["look_ahead_fcol_index"] = look_ahead;
            cls += "X";
        }
        flatten = py::make_tuple(step_name, c.global(cls.c_str())(**kw));
    }
    py::object auto_reg = c.global("prepare_regressor")(
        py::arg("dag_granularity") = c["dag_granularity"],
        py::arg("total_execution_time") = self.attr("total_execution_time"),
        py::arg("execution_time_per_pipeline") = self.attr("execution_time_per_pipeline"),
        py::arg("r_type") = "AutoEnsemble", py::arg("execution_platform") = c["execution_platform"],
        py::arg("n_leaders_for_ensemble") = c["n_leaders_for_ensemble"],
        py::arg("n_estimators_for_pred_interval") = c["n_estimators_for_pred_interval"],
        py::arg("max_samples_for_pred_interval") = c["max_samples_for_pred_interval"],
        py::arg("ensemble_type") = c["ensemble_type"], py::arg("n_jobs") = self.attr("n_jobs"));

    py::dict kw;
    kw["steps"] = list_of(flatten, auto_reg);
    kw["feature_columns"] = features;
    kw["target_columns"] = targets;
    kw["look_ahead_fcolumns"] = look_ahead;
    kw["lookback_win"] = lookback;
    kw["pred_win"] = pred_win;
    for (const char* k : {"time_column", "init_time_optimization", "data_transformation_scheme",
                          "multistep_prediction_strategy", "multistep_prediction_win"})
        kw[k] = c[k];
    if (Kind != FLATTEN) kw["multivariate_column_encoding"] = c["multivariate_column_encoding"];
    kw["store_lookback_history"] = c["store_lookback_history"];
    for (auto item : c.varkw()) {
        if (kw.contains(item.first))
            vl::raise(PyExc_TypeError, "ZorvikTimeSeriesEstimator.__init__() got multiple values for keyword argument '" +
                                           std::string(py::str(item.first)) + "'");
        kw[item.first] = item.second;
    }
    c.global("ZorvikTimeSeriesEstimator").attr("__init__")(self, **kw);
    py::dict(self.attr("__dict__"))["_preset_arguments"] = recorded;
    return py::none();
}

// Assignment, whether direct or through set_params, marks a recorded argument
// as set by dropping it from the record. The record is replaced, not changed
// in place, so a shallow copy sharing it keeps its own.
py::object preset_setattr(Call& c) {
    py::object self = c.self(), name = c["name"];
    c.global("ZorvikTimeSeriesEstimator").attr("__setattr__")(self, name, c["value"]);
    py::dict attrs = self.attr("__dict__");
    if (!attrs.contains("_preset_arguments")) return py::none();
    py::object recorded = attrs["_preset_arguments"];
    if (!py::isinstance<py::dict>(recorded) || !py::dict(recorded).contains(name)) return py::none();
    py::dict kept;
    for (auto item : py::dict(recorded))
        if (!vl::compare(item.first, name, Py_EQ)) kept[item.first] = item.second;
    attrs["_preset_arguments"] = kept;
    return py::none();
}

py::object preset_set_params(Call& c) {
    py::object self = c.self();
    c.global("ZorvikTimeSeriesEstimator").attr("set_params")(self, **c.varkw());
    return self;
}

template <int Kind>
py::object preset_name(Call&) {
    return py::str(kPresetNames[Kind]);
}

constexpr const char* kPresetCommon =
    "feature_columns, target_columns, lookback_win, pred_win, time_column=-1, init_time_optimization=False, "
    "data_transformation_scheme=None, total_execution_time=2, execution_time_per_pipeline=1, "
    "dag_granularity='default', execution_platform='spark_node_random_search', n_leaders_for_ensemble=5, "
    "n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, multistep_prediction_strategy=None, "
    "multistep_prediction_win=1, ensemble_type='voting', ";

template <int Kind>
void add_preset(py::module_& m, py::object base, const char* doc) {
    std::string params = std::string(kPresetCommon) +
                         (Kind == FLATTEN ? "" : "multivariate_column_encoding=False, ") +
                         "store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=None, **kwarg";
    // The parameter text must outlive registration only; the layer parses it at once.
    vl::Class(m, kPresetNames[Kind], py::make_tuple(base), doc)
        .method("__init__", params.c_str(), preset_init<Kind>)
        .method("__setattr__", "name, value", preset_setattr,
                "Sets an attribute; a budget or the job count set this way is reported by get_params from then on.")
        .method("set_params", "attr='steps', **params", preset_set_params,
                "Sets parameters as the base estimator does; the steps built at construction stay as they are.")
        .method("name", "", preset_name<Kind>, "The preset's name.");
}

constexpr const char* kInitDoc =
    "Stores the configuration; nothing is checked or copied until fit.\n\n"
    "Parameters\n"
    "----------\n"
    "steps : list of (name, object) pairs; every step but the last is a window transformer, the last\n"
    "    is the final estimator.\n"
    "feature_columns : list of int, the feature column indices.\n"
    "target_columns : list of int, the target column indices.\n"
    "look_ahead_fcolumns : list of int or None, the look-ahead columns whose future values predict takes\n"
    "    as supporting_features; None is stored as a new empty list.\n"
    "lookback_win : int, the lookback window.\n"
    "pred_win : int, the prediction window.\n"
    "time_column : int, the time column index (stored only).\n"
    "init_time_optimization : bool, keep a final estimator already held instead of taking the last step\n"
    "    at fit.\n"
    "data_transformation_scheme : str or None, data transformation for input and output: the values of\n"
    "    the feature and target columns are put on this scale before windowing and predictions are\n"
    "    brought back from it. One of None, 'log', 'mean_division', 'mean_substraction',\n"
    "    'mean_division_log', 'mean_substraction_log', 'sqrt', 'reciprocal', 'anscombe', 'fisher', or\n"
    "    'auto' ('log' when no value is <= 0, else None).\n"
    "multistep_prediction_strategy : None, 'recursive' or 'multioutput', how a multi-step forecast is\n"
    "    made.\n"
    "multistep_prediction_win : int, the number of steps of a multi-step forecast.\n"
    "multivariate_column_encoding : bool, append target-marker columns to the windowed samples.\n"
    "store_lookback_history : bool, keep the last training rows at fit so that predict can forecast from\n"
    "    them.\n"
    "**kwarg : only 'estimator' is used, the final estimator to hold from the start.";

}  // namespace

VL_MODULE(lookback_models, m) {
    vl::imports(m, {
        "import copy",
        "from typing import List, Optional",
        "import numpy as np",
        "import pandas as pd",
        "from sklearn.base import BaseEstimator",
        "from sklearn.utils.validation import check_array",
        "from velmar_ts_libs.zorvik.transformers.feature_engineering.base import TargetTransformer",
        "from velmar_ts_libs.zorvik.estimators.regression.auto_ensemble_regressor import EnsembleRegressor",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import check_model_type_is_dl, "
        "check_object_is_estimator",
        "from velmar_ts_libs.zorvik.transformers.preprocessing.ts_transformer import Flatten, DifferenceFlatten, "
        "LocalizedFlatten, DifferenceFlattenX, LocalizedFlattenX, NormalizedFlatten, DifferenceNormalizedFlatten",
        "from sklearn.metrics import get_scorer",
        "from joblib import Parallel, delayed",
        "from multiprocessing import cpu_count",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import prepare_regressor, get_optimized_n_jobs",
        "from velmar_ts_libs.utils.messages.messages import Messages",
        "from velmar_ts_libs.utils.score import Score",
        "from velmar_ts_libs.zorvik.estimators.utils.time_series import get_max_lookback",
    });

    vl::Class est(m, "ZorvikTimeSeriesEstimator", vl::bases({"sklearn.base:BaseEstimator"}),
                  "Lookback-window forecasting estimator: window-transformer steps and a final estimator, value "
                  "transformations, lookback history, exogenous and look-ahead columns, one- and multi-step "
                  "prediction and prediction intervals.");
    est.method("__init__",
               "steps, feature_columns, target_columns, look_ahead_fcolumns=None, lookback_win=5, pred_win=1, "
               "time_column=-1, init_time_optimization=False, data_transformation_scheme=None, "
               "multistep_prediction_strategy=None, multistep_prediction_win=1, multivariate_column_encoding=False, "
               "store_lookback_history=False, **kwarg",
               init_impl, kInitDoc)
        .method("_get_named_steps", "steps", get_named_steps)
        .method("set_scoring", "scoring", set_scoring, "Replaces the scorer; returns the estimator.")
        .method("_multi_variate_col_encoder", "Xt", multi_variate_col_encoder)
        .method("_adjust_indices", "target_columns=None, feature_columns=None", adjust_indices)
        .method("set_cross_validation", "cv", set_cross_validation, "Replaces cv; returns the estimator.")
        .method("_input_data_transformation", "X", input_data_transformation)
        .method("_output_data_transformation", "y", output_data_transformation)
        .method("_validate_steps", "steps", validate_steps)
        .method("_data_fit_transform", "X, y=None", data_fit_transform)
        .method("_data_transform", "X, y=None", data_transform)
        .method("_init_transformer_and_estimator", "", init_transformer_and_estimator)
        .method("_store_lookback_history_X", "X", store_lookback_history)
        .method("_add_lookback_history_to_X", "X", add_lookback_history)
        .method("_display_transformations", "X, y=None", display_transformations)
        .method("fit", "X, y=None", fit_impl, "Fits the window transformers and the final estimator; returns self.")
        .method("predict_sliding_window", "X", predict_sliding_window,
                "One prediction per window of the given rows, padded in front to one row per input row.")
        .method("_add_exogenous_to_X", "X, exogenous", add_exogenous)
        .method("__str__", "", str_impl)
        .method("_recursive_predict_helper", "X", recursive_predict_helper)
        .method("predict", "X=None, supporting_features=None, prediction_type=None", predict_impl,
                "Forecast of the steps after the given or stored rows, or sliding-window prediction inside them.")
        .method("_predict", "X, num_predictions=-1", predict_core)
        .method("score", "X, y=None, sample_weight=None", score_impl,
                "Scorer value on the windows of X, in the transformed scale.")
        .method("get_params", "deep=True", get_params_impl,
                "Constructor parameters plus the final estimator, when there is one.")
        .method("set_params", "attr='steps', **params", set_params_impl,
                "Routes step-name__param keys to the steps and sets every other key on the estimator.")
        .method("predit_recursive_multi_step", "X", predict_recursive_multi_step,
                "Recursive multi-step forecast from exactly one lookback window.")
        .method("_use_parallel_version_of_multi_step_sliding_window", "X", parallel_multi_step)
        .method("_use_multioutput_version_of_multi_step_sliding_window", "X", multioutput_multi_step)
        .method("predict_multi_step_sliding_window", "X", multi_step_sliding_window,
                "Multi-step predictions for every window of X, recursive in parallel jobs or multi-output.")
        .method("_transformer_helper", "y_pred", transformer_helper)
        .method("_recursive_predict_proba_helper", "X", recursive_predict_proba_helper)
        .method("predict_proba", "X", predict_proba_impl,
                "Lower and upper prediction bounds through the ensemble regressor.")
        .method("_reset_fc_cols_and_lookback", "feature_columns, target_columns, lookback_win, pred_win",
                reset_fc_cols_and_lookback)
        .property("is_exogenous_pipeline_", is_exogenous, "Whether the estimator takes exogenous inputs.")
        .property("is_future_exogenous_pipeline_", is_future_exogenous,
                  "Whether the estimator takes future values of look-ahead columns.")
        .method("__setstate__", "state", setstate_impl);

    add_preset<FLATTEN>(m, est.obj(), "ZorvikTimeSeriesEstimator with a Flatten window and an auto-ensemble regressor.");
    add_preset<DIFFERENCE>(m, est.obj(),
                           "ZorvikTimeSeriesEstimator with a differencing window and an auto-ensemble regressor.");
    add_preset<LOCALIZED>(m, est.obj(),
                          "ZorvikTimeSeriesEstimator with a localising window and an auto-ensemble regressor.");
}
