// Stand-in for the package module
// velmar_ts_libs.deps.mervo.ml.causal_modeling.algorithms.csd_input_adapters:
// the adapters that put time-stamped alert code vectors on an equidistant
// time grid and cut the grid into fixed-length windows.
//
// timeStampedToTimeEquidistant.transform places every event at its nearest
// grid step (origin: the earliest event), moves an event whose step is taken
// by an earlier one to the next free step (so no event is lost and time order
// is kept), fills empty steps with the padding code vector and drops every run
// of `drop_n_consecutive_paddings` or more empty steps. Empty grid steps report
// PADDING_INDEX_MARKER (-1) as their event position.
//
// Codes are 32-bit integers in the grid and window arrays (the one-hot feed
// reads codes as 32-bit integers anyway), which keeps the window array of a
// large partition small.
//
// timeEquidistantToWindowed.fit cuts one window of `wlen` steps starting at
// every grid step, tail-padded with `zeroobj` past the last step; `dropz`
// drops windows that begin with a padding step, `drop_non_tail` those whose
// last step is a padding step inside the grid (windows running past the end of
// the grid are kept). getOriginalIndexes() gives the grid position of every
// window step, PADDING_INDEX_MARKER past the end of the grid.
#include "core/pyclass.hpp"
#include "kernels/alert_grid.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace py = pybind11;
using vl::Call;

namespace {

// Reported as the event position of an empty grid step and as the grid position of a window step
// past the grid end. It is also exposed as PADDING_INDEX_MARKER.
constexpr int64_t kMarker = -1;

using vl::numpy;
using vl::repr_of;

using vl::say;

// Converts with Python's float(). Any Exception raised by that conversion becomes a TypeError,
// while other BaseExceptions propagate unchanged. Zero, negatives, NaN and infinities are refused.
// The !(r > 0.0) form is what catches NaN, since every comparison with NaN is false.
double positive_resolution(py::handle v) {
    double r;
    try {
        r = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vl::raise(PyExc_TypeError, "time_resolution must be a number, got " + repr_of(v));
    }
    if (!(r > 0.0) || !std::isfinite(r))
        vl::raise(PyExc_ValueError, "time_resolution must be a positive finite number of seconds, got " + repr_of(v));
    return r;
}

// Converts through __index__, so Python and NumPy integers are accepted and floats are refused.
// bool is refused explicitly even though it has __index__.
int64_t as_count(py::handle v, const char* what) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i || PyBool_Check(v.ptr())) {
        // Only a failed conversion whose error is not an Exception, such as KeyboardInterrupt, is
        // rethrown as it stands.
        if (!i && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        // Clears the pending conversion error, if any. In the bool case, Py_XDECREF releases the
        // index object that was produced.
        PyErr_Clear();
        Py_XDECREF(i);
        vl::raise(PyExc_TypeError, std::string(what) + " must be an integer, got " + repr_of(v));
    }
    // The index object is a new reference, so it is stolen rather than borrowed.
    return py::reinterpret_steal<py::int_>(i).cast<int64_t>();
}

// Code vectors as a contiguous int64 array (rows x width); `width` is used
// when there are no rows.
py::array_t<int64_t> code_rows(py::handle rows, int64_t width, const char* what) {
    // Converts rows of codes to an int64 table and checks that each code fits in 32 bits. That
    // range is what the int32 grid and window arrays can hold.
    py::module_ np = numpy();
    py::object a = np.attr("asarray")(rows);
    // An empty 1-D input such as [] becomes a 0 x width table, so callers need not shape an empty
    // event list; a negative width is clamped to 0.
    if (py::len(a.attr("shape")) == 1 && py::len(a) == 0)
        return py::array_t<int64_t>(std::vector<py::ssize_t>{0, static_cast<py::ssize_t>(std::max<int64_t>(width, 0))});
    if (a.attr("ndim").cast<int>() != 2)
        vl::raise(PyExc_ValueError, std::string(what) + " must be one code vector per row (2 axes), got shape " +
                                        repr_of(a.attr("shape")));
    // Integer and bool arrays are used directly. Any other kind is cast and compared with the
    // original, so 3.0 passes as 3 and 3.5 is refused.
    const char kind = a.attr("dtype").attr("kind").cast<std::string>()[0];
    if (kind != 'i' && kind != 'u' && kind != 'b') {
        py::object as_int = a.attr("astype")(np.attr("int64"));
        if (!np.attr("array_equal")(as_int, a).cast<bool>())
            vl::raise(PyExc_ValueError, std::string(what) + " must hold whole-number codes");
        a = as_int;
    }
    py::array_t<int64_t> out = np.attr("ascontiguousarray")(a, py::arg("dtype") = np.attr("int64"));
    // For example, a code of 2147483648 (2^31) is refused, while -2147483648 is accepted.
    for (int64_t i = 0, n = out.size(); i < n; ++i)
        if (out.data()[i] < INT32_MIN || out.data()[i] > INT32_MAX)
            vl::raise(PyExc_ValueError, std::string(what) + " hold a code beyond the 32-bit integer range");
    return out;
}

// Reads any iterable of integers into a vector; each element goes through as_count, so the error
// message names `what`.
std::vector<int64_t> code_vector(py::handle v, const char* what) {
    std::vector<int64_t> out;
    for (py::handle x : v) out.push_back(as_count(x, what));
    return out;
}

// ---------------------------------------------------- time-stamped to grid --

py::object grid_init(Call& c) {
    // time_resolution is validated here but stored as given, and transform validates it again on
    // each call.
    py::object self = c.self();
    positive_resolution(c["time_resolution"]);
    self.attr("time_resolution") = c["time_resolution"];
    self.attr("padding_object") = c["padding_object"];
    py::object cls = py::type::of(self);
    // The defaults are looked up on type(self), so a subclass can replace them. As static methods,
    // they are called with the three or two arguments that transform passes.
    self.attr("bucket_assignment_func") =
        c.is_none("bucket_assignment_func") ? cls.attr("_min_distance_bucket_assignment_function") : c["bucket_assignment_func"];
    self.attr("reconciliation_func") =
        c.is_none("reconciliation_func") ? cls.attr("_default_reconciliation_function") : c["reconciliation_func"];
    self.attr("verbose") = c["verbose"];
    return py::none();
}

// The default bucket assignment: it resolves the nearest grid step number of each timestamp
// relative to `origin`. The GIL is released because the kernel only touches the raw buffers.
py::object min_distance_steps(Call& c) {
    py::module_ np = numpy();
    py::array_t<double> t = np.attr("ascontiguousarray")(c["timestamps"], py::arg("dtype") = np.attr("float64"));
    const double origin = py::float_(c["origin"]).cast<double>();
    const double res = positive_resolution(c["time_resolution"]);
    const int64_t n = t.size();
    py::array_t<int64_t> out(n);
    {
        py::gil_scoped_release unlocked;
        vk::nearest_grid_steps(t.data(), n, origin, res, out.mutable_data());
    }
    return std::move(out);
}

// The default reconciliation. np.array copies `steps`, so the kernel can move events in place
// without changing the caller's array. Each entry of `order` is bounds-checked before the kernel
// indexes steps with it.
py::object default_reconciliation(Call& c) {
    py::module_ np = numpy();
    py::array_t<int64_t> steps = np.attr("array")(c["steps"], py::arg("dtype") = np.attr("int64"));
    py::array_t<int64_t> order = np.attr("ascontiguousarray")(c["order"], py::arg("dtype") = np.attr("int64"));
    const int64_t n = steps.size();
    if (order.size() != n) vl::raise(PyExc_ValueError, "steps and order must have the same length");
    for (int64_t k = 0; k < n; ++k)
        if (order.data()[k] < 0 || order.data()[k] >= n) vl::raise(PyExc_ValueError, "order must be a permutation of the events");
    {
        py::gil_scoped_release unlocked;
        vk::resolve_step_collisions(steps.mutable_data(), order.data(), n);
    }
    return std::move(steps);
}

// Validates the events against the padding vector, orders them by time, and asks the two functions
// for distinct grid steps. It then lays out the grid and fills three arrays: int32 code vectors,
// grid times and event positions.
py::object grid_transform(Call& c) {
    py::module_ np = numpy();
    py::object self = c.self();
    const double res = positive_resolution(self.attr("time_resolution"));
    // The padding vector's length fixes the code width that every event must match.
    const std::vector<int64_t> pad = code_vector(self.attr("padding_object"), "padding_object");
    const int64_t width = static_cast<int64_t>(pad.size());
    // An empty event list given as [] becomes 0 x width here, so it passes the width check below.
    py::array_t<int64_t> events = code_rows(c["events"], width, "events");
    py::array_t<double> t = np.attr("ascontiguousarray")(c["timestamp_list"], py::arg("dtype") = np.attr("float64"));
    const int64_t n = events.shape(0);
    if (t.ndim() != 1 || t.size() != n)
        vl::raise(PyExc_ValueError, "expected one timestamp per event: " + std::to_string(n) + " events, " +
                                        std::to_string(t.size()) + " timestamps");
    if (events.shape(1) != width)
        vl::raise(PyExc_ValueError, "the events have " + std::to_string(events.shape(1)) +
                                        " codes each, the padding object " + std::to_string(width));
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(t.data()[i]))
            vl::raise(PyExc_ValueError, "timestamps must be finite numbers; event " + std::to_string(i) + " has " +
                                            repr_of(py::float_(t.data()[i])));
    // Stays 0 when None is given; any value the caller gives must be at least 1.
    int64_t drop_run = 0;
    if (!c.is_none("drop_n_consecutive_paddings")) {
        drop_run = as_count(c["drop_n_consecutive_paddings"], "drop_n_consecutive_paddings");
        if (drop_run < 1) vl::raise(PyExc_ValueError, "drop_n_consecutive_paddings must be at least 1 (or None)");
    }

    // stable_sort keeps events with equal timestamps in input order. For example, t = [5, 3, 5]
    // gives order [1, 0, 2].
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const double* tp = t.data();
    std::stable_sort(order.begin(), order.end(), [tp](int64_t a, int64_t b) { return tp[a] < tp[b]; });
    // The origin is the earliest timestamp, or 0.0 when there are no events.
    const double origin = n ? tp[order[0]] : 0.0;

    // The order goes into a NumPy array because reconciliation_func may be any Python callable.
    py::array_t<int64_t> order_arr(n);
    std::copy(order.begin(), order.end(), order_arr.mutable_data());
    // Both functions receive data in input order, not time order, and must return one step per
    // event indexed the same way.
    py::array_t<int64_t> steps = np.attr("array")(
        self.attr("bucket_assignment_func")(t, py::float_(origin), self.attr("time_resolution")), py::arg("dtype") = np.attr("int64"));
    steps = np.attr("array")(self.attr("reconciliation_func")(steps, order_arr), py::arg("dtype") = np.attr("int64"));
    if (steps.ndim() != 1 || steps.size() != n)
        vl::raise(PyExc_ValueError, "the bucket functions must give one grid step per event");
    // The steps of the events must be distinct and follow their time order.
    for (int64_t k = 1; k < n; ++k)
        if (steps.data()[order[k]] <= steps.data()[order[k - 1]])
            vl::raise(PyExc_ValueError, "the reconciliation function left two events on one grid step or out of time order");

    std::vector<int64_t> grid_step, event_of;
    std::vector<int64_t> pos_of(static_cast<size_t>(n));
    {
        py::gil_scoped_release unlocked;
        // layout_grid fills grid_step with the step number at each kept grid position and event_of
        // with the event there, negative for an empty step. pos_of receives one value per event.
        vk::layout_grid(steps.data(), order.data(), n, drop_run, grid_step, event_of, pos_of.data());
    }
    const int64_t G = static_cast<int64_t>(grid_step.size());
    // One int32 code row per kept grid step; the event codes were range-checked in code_rows.
    py::array_t<int32_t> feavecs(std::vector<py::ssize_t>{G, width});
    py::array_t<double> times(G);
    py::array_t<int64_t> origidx(G);
    {
        // The buffer pointers are taken while the GIL is held; the loop below touches only raw
        // memory and std::vectors.
        int32_t* f = feavecs.mutable_data();
        double* tt = times.mutable_data();
        int64_t* oi = origidx.mutable_data();
        const int64_t* ev = events.data();
        py::gil_scoped_release unlocked;
        for (int64_t g = 0; g < G; ++g) {
            // For example, origin 100.0, resolution 0.5 and step 4 give the time 102.0. Steps
            // after a dropped run keep their own number, so the times still show the gap.
            tt[g] = origin + static_cast<double>(grid_step[g]) * res;
            const int64_t e = event_of[g];
            oi[g] = e < 0 ? kMarker : e;
            // An empty step copies the padding vector instead of an event's codes.
            const int64_t* src = e < 0 ? pad.data() : ev + e * width;
            std::copy(src, src + width, f + g * width);
        }
    }
    if (vl::truthy(self.attr("verbose"))) {
        // The span runs from the first to the last kept step number, so span - G counts the steps
        // inside it that layout_grid removed.
        const int64_t span = n ? grid_step.back() - grid_step.front() + 1 : 0;
        say("INFO: " + std::to_string(n) + " events on a grid of " + std::to_string(G) + " steps (" +
            std::to_string(span - G) + " empty steps dropped)");
    }
    return py::make_tuple(feavecs, times, origidx);
}

// ------------------------------------------------------------ windowing --

py::object win_init(Call& c) {
    // wlen is checked here but stored as given, and fit converts it again. Only the "tail" mode is
    // accepted. _original_indexes starts as None so that getOriginalIndexes refuses to answer
    // before a fit.
    py::object self = c.self();
    const int64_t wlen = as_count(c["wlen"], "wlen");
    if (wlen < 1) vl::raise(PyExc_ValueError, "wlen must be at least 1, got " + std::to_string(wlen));
    py::object mode = c["padding_mode"];
    if (!mode.equal(py::type::of(self).attr("PADDING_MODE_TAILPADDING")))
        vl::raise(PyExc_ValueError, "padding_mode must be PADDING_MODE_TAILPADDING ('tail'), got " + repr_of(mode));
    self.attr("wlen") = c["wlen"];
    self.attr("padding_mode") = mode;
    self.attr("verbose") = c["verbose"];
    self.attr("_original_indexes") = py::none();
    return py::none();
}

// Marks the padding steps of the grid, lets window_starts choose which start positions survive,
// and copies wlen steps for each start, padding past the end. The grid positions are kept for
// getOriginalIndexes.
py::object win_fit(Call& c) {
    py::object self = c.self();
    const int64_t wlen = as_count(self.attr("wlen"), "wlen");
    std::vector<int64_t> zero;
    const bool have_zero = !c.is_none("zeroobj");
    if (have_zero) zero = code_vector(c["zeroobj"], "zeroobj");
    // The zero vector's length sets the width of an empty X. With no zeroobj, an empty 1-D X gets
    // width 0.
    py::array_t<int64_t> X = code_rows(c["X"], have_zero ? static_cast<int64_t>(zero.size()) : 0, "X");
    const int64_t G = X.shape(0), width = X.shape(1);
    // Without zeroobj, padding is the all-zero vector of X's own width.
    if (!have_zero) zero.assign(static_cast<size_t>(width), 0);
    if (static_cast<int64_t>(zero.size()) != width)
        vl::raise(PyExc_ValueError, "zeroobj has " + std::to_string(zero.size()) + " codes, the grid vectors " +
                                        std::to_string(width));
    const bool dropz = vl::truthy(c["dropz"]), drop_non_tail = vl::truthy(c["drop_non_tail"]);

    std::vector<uint8_t> is_pad(static_cast<size_t>(G));
    const int64_t* xs = X.data();
    for (int64_t g = 0; g < G; ++g)
        is_pad[g] = std::equal(zero.begin(), zero.end(), xs + g * width) ? 1 : 0;
    const std::vector<int64_t> starts = vk::window_starts(is_pad.data(), G, wlen, dropz, drop_non_tail);
    const int64_t W = static_cast<int64_t>(starts.size());

    py::array_t<int32_t> windows(std::vector<py::ssize_t>{W, wlen, width});
    py::array_t<int32_t> indexes(std::vector<py::ssize_t>{W, wlen});
    // Grid positions are written as int32, so a grid with more steps than INT32_MAX could not be
    // indexed.
    if (G > INT32_MAX) vl::raise(PyExc_ValueError, "too many grid steps for 32-bit window indexes");
    {
        int32_t* wout = windows.mutable_data();
        int32_t* iout = indexes.mutable_data();
        py::gil_scoped_release unlocked;
        for (int64_t w = 0; w < W; ++w) {
            for (int64_t j = 0; j < wlen; ++j) {
                // For example, with G = 5, wlen = 3 and start 4, the window holds step 4 and then
                // two padding rows, with indexes 4, -1, -1.
                const int64_t g = starts[w] + j;
                int32_t* dst = wout + (w * wlen + j) * width;
                if (g < G) {
                    std::copy(xs + g * width, xs + (g + 1) * width, dst);
                    iout[w * wlen + j] = static_cast<int32_t>(g);
                } else {
                    std::copy(zero.begin(), zero.end(), dst);
                    iout[w * wlen + j] = static_cast<int32_t>(kMarker);
                }
            }
        }
    }
    // Each fit replaces the indexes of the previous one.
    self.attr("_original_indexes") = indexes;
    if (vl::truthy(self.attr("verbose")))
        say("INFO: " + std::to_string(W) + " windows of " + std::to_string(wlen) + " steps from " + std::to_string(G) +
            " grid steps");
    return std::move(windows);
}

// Raises RuntimeError until fit has run once, then returns the stored index array itself.
py::object win_original_indexes(Call& c) {
    py::object idx = c.self().attr("_original_indexes");
    if (idx.is_none()) vl::raise(PyExc_RuntimeError, "getOriginalIndexes() needs a fit() first");
    return idx;
}

}  // namespace

VL_MODULE(csd_input_adapters, m) {
    m.attr("__doc__") = "Adapters from time-stamped alert code vectors to an equidistant time grid and to windows.";
    // The two static methods are the defaults that __init__ picks up when no functions are passed.
    vl::Class(m, "timeStampedToTimeEquidistant", vl::bases({"builtins:object"}),
              "Places time-stamped events on an equidistant grid of `time_resolution` seconds.")
        .method("__init__",
                "time_resolution, padding_object, bucket_assignment_func=None, reconciliation_func=None, verbose=False",
                grid_init)
        .static_method("_min_distance_bucket_assignment_function", "timestamps, origin, time_resolution",
                       min_distance_steps, "The nearest grid step number of each timestamp.")
        .static_method("_default_reconciliation_function", "steps, order", default_reconciliation,
                       "Grid steps made distinct in time order (`order`): an event whose step is\n"
                       "taken moves to the next free step.")
        .method("transform", "events, timestamp_list, drop_n_consecutive_paddings=None", grid_transform,
                "Returns (grid code vectors, grid times, event position of each grid step or\n"
                "PADDING_INDEX_MARKER for an empty step). Runs of at least\n"
                "`drop_n_consecutive_paddings` empty steps are dropped.");
    // PADDING_MODE_TAILPADDING is the only padding mode __init__ accepts, and PADDING_INDEX_MARKER
    // is the value of kMarker.
    vl::Class(m, "timeEquidistantToWindowed", vl::bases({"builtins:object"}),
              "Cuts grid sequences into windows of `wlen` steps, tail-padded.")
        .attr("PADDING_MODE_TAILPADDING", py::str("tail"))
        .attr("PADDING_INDEX_MARKER", py::int_(kMarker))
        .method("__init__", "wlen, padding_mode=\"tail\", verbose=False", win_init)
        .method("fit", "X, zeroobj=None, dropz=False, drop_non_tail=False", win_fit,
                "One window per grid step (windows x wlen x codes); `dropz` drops windows that\n"
                "begin with padding, `drop_non_tail` those that end with padding inside the grid.")
        .method("getOriginalIndexes", "", win_original_indexes,
                "Grid position of every step of the windows of the last fit, or\n"
                "PADDING_INDEX_MARKER past the end of the grid.");
}
