// Lookback window choice for the anomaly runner: one autoregressive order per
// approach, chosen per column by a compiled kernel (kernels/ar_order) and the
// largest over the columns taken.
#include "core/pyclass.hpp"
#include "kernels/ar_order.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::f_style | py::array::forcecast>;

// The approach name picks the kernel's criterion, and unknown names raise ValueError. The kernel
// is run on each selected column, and the largest order it returns is given back as a float.
py::object intelligent_lookback_window(vl::Call& c) {
    const std::string approach = py::str(c["approach"]).cast<std::string>();
    vk::ArCriterion crit;
    if (approach == "aic") crit = vk::ArCriterion::Aic;
    else if (approach == "bic") crit = vk::ArCriterion::Bic;
    else if (approach == "t-stat") crit = vk::ArCriterion::TStat;
    else if (approach == "cv") crit = vk::ArCriterion::HoldOut;
    else if (approach == "model-cv") crit = vk::ArCriterion::RollingCv;
    else if (approach == "multi-stat") crit = vk::ArCriterion::Pacf;
    else
        vl::raise(PyExc_ValueError, "unknown lookback approach " + py::repr(c["approach"]).cast<std::string>() +
                                        "; use one of 'aic', 'bic', 't-stat', 'cv', 'model-cv', 'multi-stat'");
    py::object max_lb = c["max_lookback"];
    // Any integer-like object is accepted, numpy integers included, but bools are refused even
    // though they are integers in Python.
    if (!PyIndex_Check(max_lb.ptr()) || py::isinstance<py::bool_>(max_lb))
        vl::raise(PyExc_TypeError, "max_lookback must be an integer");
    const int max_lag = py::int_(max_lb).cast<int>();
    // The per-target approaches read the target columns; the multi-series
    // statistic reads every feature column.
    py::object cols = crit == vk::ArCriterion::Pacf ? c["feature_columns"] : c["target_columns"];
    if (cols.is_none()) cols = c["feature_columns"];
    py::module_ np = py::module_::import("numpy");
    py::object X = np.attr("asarray")(c["X"]);
    if (X.attr("ndim").cast<int>() == 1) X = X.attr("reshape")(-1, 1);
    if (X.attr("ndim").cast<int>() != 2) vl::raise(PyExc_ValueError, "X must be a 2-D array");
    py::object block = cols.is_none() ? X : X.attr("__getitem__")(py::make_tuple(vl::slice(), py::list(cols)));
    // The column-major copy keeps each column contiguous, so column j starts at values.data() +
    // j*rows.
    Array values = Array::ensure(block.attr("astype")(np.attr("float64")));
    if (!values) throw py::error_already_set();
    const int64_t rows = values.shape(0), ncols = values.shape(1);
    double best = std::nan("");
    // With max_lookback below 1 the kernel never runs and the result stays NaN; the GIL is
    // released while the kernel reads the raw columns.
    if (max_lag >= 1) {
        py::gil_scoped_release release;
        for (int64_t j = 0; j < ncols; ++j) {
            double order = vk::ar_order(values.data() + j * rows, rows, max_lag, crit);
            // NaN orders from a column are skipped, so one failing column does not hide the
            // others.
            if (!std::isnan(order) && (std::isnan(best) || order > best)) best = order;
        }
    }
    return py::float_(best);
}

}  // namespace

VL_MODULE(lookback, m) {
    vl::function(m, "intelligent_lookback_window",
                 "X, feature_columns=None, target_columns=None, approach='aic', max_lookback=50",
                 intelligent_lookback_window,
                 "A lookback window for the rows of X: the autoregressive order that `approach` chooses ('aic', "
                 "'bic', 't-stat', 'cv', 'model-cv' or 'multi-stat'), at most max_lookback, the largest over the "
                 "target columns (all feature columns for 'multi-stat'); NaN when no column yields one.");
}
