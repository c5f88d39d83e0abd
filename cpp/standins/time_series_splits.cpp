// Time-ordered train/test split: the last n_test_size rows are the test part.
#include "core/pyclass.hpp"

namespace py = pybind11;

namespace {

// The row count n comes from len(X), and the test size must be a Python or numpy integer with 1 <=
// n_test < n, so both parts are non-empty. For example, n = 10 and n_test_size = 3 give train rows
// 0..6 and test rows 7..9.
py::object split(vl::Call& c) {
    py::object np = c.global("np");
    const py::ssize_t n = py::len(c["X"]);
    py::object size = c.self().attr("n_test_size");
    if (!py::isinstance<py::int_>(size) && !py::isinstance(size, np.attr("integer")))
        vl::raise(PyExc_TypeError, "n_test_size must be an integer");
    const long long n_test = size.cast<long long>();
    if (n_test < 1 || n_test >= n)
        vl::raise(PyExc_ValueError, "n_test_size=" + std::to_string(n_test) + " must be at least 1 and below the "
                                    "number of samples (" + std::to_string(n) + ")");
    py::object train = np.attr("arange")(n - n_test);
    py::object test = np.attr("arange")(n - n_test, n);
    // Wrapping the single pair in a tuple and iterating over it lets callers loop over split() as
    // they would any splitter, and it matches get_n_splits always answering 1.
    return py::iter(py::make_tuple(py::make_tuple(train, test)));
}

}  // namespace

VL_MODULE(time_series_splits, m) {
    vl::imports(m, {"import numpy as np"});
    vl::Class(m, "TimeSeriesTrainTestSplit", vl::bases({"builtins:object"}),
              "One time-ordered split: the first rows train, the last n_test_size rows test.")
        .method("__init__", "n_test_size=1",
                [](vl::Call& c) -> py::object {
                    c.self().attr("n_test_size") = c["n_test_size"];
                    return py::none();
                })
        .method("split", "X, y=None, groups=None", split, "Yields one (train indices, test indices) pair.")
        .method("get_n_splits", "X=None, y=None, groups=None",
                [](vl::Call&) -> py::object { return py::int_(1); })
        .method("__repr__", "",
                [](vl::Call& c) -> py::object {
                    // {!r} puts the repr of the stored value in the text, so a string size shows
                    // with its quotes.
                    return py::str("TimeSeriesTrainTestSplit(n_test_size={!r})").format(c.self().attr("n_test_size"));
                });
}
