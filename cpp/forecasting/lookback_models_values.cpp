// Value transformations of the lookback estimator: the feature and target
// columns put on the scale of the chosen scheme before windowing, and
// predictions brought back from it, both as compiled kernels.
#include "forecasting/lookback_models_impl.hpp"

#include "kernels/value_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lookback {

namespace {

std::optional<vk::ValueScheme> parse_scheme(py::handle scheme) {
    for (const auto& [name, s] : vk::kValueSchemeNames)
        if (py_eq(scheme, py::str(name))) return s;
    return std::nullopt;
}

bool is_numpy_value(Call& c, py::handle x) {
    py::object np = c.global("np");
    return is_instance(x, np.attr("ndarray")) || is_instance(x, np.attr("generic"));
}

// The appended rows of the forecast that runs on this thread (AppendedRows).
thread_local AppendedRows appended_rows;

}  // namespace

AppendedRowsScope::AppendedRowsScope(py::handle owner, long long rows) : saved_(appended_rows) {
    appended_rows = {owner.ptr(), rows};
}

AppendedRowsScope::~AppendedRowsScope() { appended_rows = saved_; }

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

}  // namespace lookback
