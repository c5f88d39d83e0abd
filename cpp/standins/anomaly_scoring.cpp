// Statistical scorers of anomaly error series. Each takes an error series
// (n values, or an n x 1 column; NaN entries allowed, as in the windowed
// front rows), an observation window and a threshold (a number, or one per
// row), and scores every row against the rows before it in one pass of
// running sums (cpp/kernels/anomaly_scores.hpp):
//   chi_square_score       (scores, thresholds), chi-square of the window
//   q_score                (scores, thresholds), -log10 tail probability of the window mean
//   window_score           (scores, thresholds), deviations against the last window
//   adaptive_window_score  (scores, thresholds), against an exponentially weighted window
//   contextual_score       [(start, end, value), ...] runs of rows above their window threshold
// Scores and thresholds have the shape of the series.
#include "core/pyclass.hpp"
#include "kernels/anomaly_scores.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Inputs {
    Array series;
    Array thresholds;  // one per row
    int64_t n = 0;
    int64_t window = 0;
};

Inputs read(const char* who, const py::object& series, const py::object& window, const py::object& threshold) {
    py::object np = py::module_::import("numpy");
    const std::string name(who);
    Inputs in;
    py::object s = np.attr("asarray")(series, py::arg("dtype") = np.attr("float64"));
    const int ndim = vl::attr_as<int>(s, "ndim");
    if (ndim == 0 || ndim > 2 || (ndim == 2 && vl::cols(s) != 1))
        vl::raise(PyExc_ValueError, name + ": the error series must be one column (n values or n x 1), got shape " +
                                        py::str(s.attr("shape")).cast<std::string>());
    in.series = Array::ensure(s.attr("reshape")(-1));
    if (!in.series) throw py::error_already_set();
    in.n = in.series.shape(0);
    // The running sums cannot carry an infinite entry: every later row would
    // score infinite or zero, long after the entry has left its window.
    for (int64_t i = 0; i < in.n; ++i)
        if (std::isinf(in.series.data()[i]))
            vl::raise(PyExc_ValueError, name + ": the error series holds an infinite value at row " + std::to_string(i) +
                                            " (an input row with an infinite value gives one); only finite values and "
                                            "NaN can be scored");
    if (!PyIndex_Check(window.ptr()) || py::isinstance<py::bool_>(window))
        vl::raise(PyExc_TypeError, name + ": observation_window must be an integer, got " +
                                       py::repr(window).cast<std::string>());
    in.window = py::int_(window).cast<int64_t>();
    if (in.window < 1)
        vl::raise(PyExc_ValueError, name + ": observation_window must be at least 1, got " + std::to_string(in.window));
    py::object t;
    try {
        t = np.attr("asarray")(threshold, py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        vl::raise(PyExc_TypeError, name + ": scoring_threshold must be a number or an array of numbers, got " +
                                       py::repr(threshold).cast<std::string>());
    }
    const int64_t size = t.attr("size").cast<int64_t>();
    if (size != 1 && size != in.n)
        vl::raise(PyExc_ValueError, name + ": scoring_threshold must be one number or one per row (" +
                                        std::to_string(in.n) + "), got " + std::to_string(size) + " values");
    t = t.attr("reshape")(-1);
    if (size == 1) t = np.attr("full")(in.n, t[py::int_(0)]);
    in.thresholds = Array::ensure(t);
    if (!in.thresholds) throw py::error_already_set();
    return in;
}

using Scorer = void (*)(const double*, int64_t, int64_t, const double*, double*, double*);

py::object scored(vl::Call& c, const char* who, Scorer fn) {
    py::object series = c["anomaly_score"];
    Inputs in = read(who, series, c["observation_window"], c["scoring_threshold"]);
    Array score(std::vector<py::ssize_t>{py::ssize_t(in.n)});
    Array threshold(std::vector<py::ssize_t>{py::ssize_t(in.n)});
    {
        py::gil_scoped_release release;
        fn(in.series.data(), in.n, in.window, in.thresholds.data(), score.mutable_data(), threshold.mutable_data());
    }
    py::object shape = py::module_::import("numpy").attr("shape")(series);
    return py::make_tuple(score.attr("reshape")(shape), threshold.attr("reshape")(shape));
}

py::object chi_square(vl::Call& c) { return scored(c, "chi_square_score", vk::chi_square_scores); }
py::object q(vl::Call& c) { return scored(c, "q_score", vk::q_scores); }
py::object window(vl::Call& c) { return scored(c, "window_score", vk::window_scores); }
py::object adaptive(vl::Call& c) { return scored(c, "adaptive_window_score", vk::adaptive_window_scores); }

py::object contextual(vl::Call& c) {
    Inputs in = read("contextual_score", c["anomaly_score"], c["observation_window"], c["scoring_threshold"]);
    std::vector<vk::Interval> found;
    {
        py::gil_scoped_release release;
        found = vk::contextual_intervals(in.series.data(), in.n, in.window, in.thresholds.data());
    }
    py::list out;
    for (const auto& iv : found) out.append(py::make_tuple(iv.start, iv.end, iv.value));
    return std::move(out);
}

}  // namespace

VL_MODULE(anomaly, m) {
    const char* params = "anomaly_score, observation_window=10, scoring_threshold=10";
    vl::function(m, "chi_square_score", params, chi_square,
                 "Chi-square of each row's window against the rows before it: (scores, thresholds).");
    vl::function(m, "q_score", params, q,
                 "-log10 of the two-sided normal tail probability of each window mean: (scores, thresholds).");
    vl::function(m, "window_score", params, window,
                 "Deviation of each row from the window before it, in its standard deviations: (scores, thresholds).");
    vl::function(m, "adaptive_window_score", params, adaptive,
                 "Deviation of each row from an exponentially weighted window, against a threshold that follows the "
                 "window's spread: (scores, thresholds).");
    vl::function(m, "contextual_score", "anomaly_score, scoring_threshold=10, observation_window=10", contextual,
                 "Runs of rows whose window deviation exceeds the threshold, as (start, end, largest deviation).");
}
