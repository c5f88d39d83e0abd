// The time-series objects of the package's time-series library, as the
// deep-learning estimators use them: a series of (time tick, value)
// observations, a multi-series of named member series, and a builder that
// collects forecast observations into a new series.
//
// A series keeps its ticks (1-D, strictly increasing, int64 or float64) and its
// values (float64: one number per observation, or one row of numbers) in the
// instance __dict__ as `time_ticks` and `values`, with an optional `key`.
#include "core/pyclass.hpp"
#include "kernels/time_grid.hpp"
#include "standins/time_series_objects.hpp"

#include <string>

namespace py = pybind11;

namespace {

using standins::is_integer;
using standins::number;

using vl::numpy;

using vl::repr_of;

// Ticks are validated before values, so a bad tick array is reported first. Integer or unsigned
// ticks become int64 and float ticks float64.
py::object series_init(vl::Call& c) {
    py::module_ np = numpy();
    py::object ticks = np.attr("asarray")(c["time_ticks"]);
    py::object kind = ticks.attr("dtype").attr("kind");
    if (ticks.attr("ndim").cast<int>() != 1)
        vl::raise(PyExc_ValueError, "time_ticks must be one-dimensional, got shape " + repr_of(ticks.attr("shape")));
    const int64_t n = py::len(ticks);
    // An empty array passes whatever its kind. np.asarray([]) gives float64, which is then stored
    // as int64 because integral is true for n == 0.
    if (n > 0 && !kind.equal(py::str("i")) && !kind.equal(py::str("u")) && !kind.equal(py::str("f")))
        vl::raise(PyExc_TypeError, "time_ticks must be numbers, got dtype " + repr_of(ticks.attr("dtype")));
    bool integral = n == 0 || !kind.equal(py::str("f"));
    ticks = np.attr("ascontiguousarray")(ticks, py::arg("dtype") = integral ? np.attr("int64") : np.attr("float64"));
    // Only float ticks are checked for NaN or infinity, since int64 ticks cannot hold them.
    if (!integral && !np.attr("isfinite")(ticks).attr("all")().cast<bool>())
        vl::raise(PyExc_ValueError, "time_ticks must be finite");
    // Ticks [1, 2, 2] give differences [1, 0], so the repeated 2 fails the strict-increase check.
    if (n > 1 && !(np.attr("diff")(ticks).attr("__gt__")(0)).attr("all")().cast<bool>())
        vl::raise(PyExc_ValueError, "time_ticks must be strictly increasing");

    py::object values;
    try {
        values = np.attr("ascontiguousarray")(c["values"], py::arg("dtype") = np.attr("float64"));
    } catch (py::error_already_set& e) {
        // numpy conversion failures such as ragged rows or strings become one ValueError naming
        // the expected layout. Any other exception passes through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        vl::raise(PyExc_ValueError, "values must be numbers, one number or one row of numbers per observation");
    }
    const int nd = values.attr("ndim").cast<int>();
    // Values must be 1-D or 2-D with one row per tick. A 1-D array of n numbers and an (n, w)
    // array are both kept as given, not reshaped.
    if ((nd != 1 && nd != 2) || py::len(values) != n)
        vl::raise(PyExc_ValueError, "values must hold one number or one row of numbers for each of the " +
                                        std::to_string(n) + " time ticks, got shape " + repr_of(values.attr("shape")));
    const py::object& self = c.self();
    self.attr("time_ticks") = ticks;
    self.attr("values") = values;
    // The key is stored unchecked. resample carries it over to the new series.
    self.attr("key") = c["key"];
    return py::none();
}

py::object series_len(vl::Call& c) { return py::int_(py::len(c.self().attr("time_ticks"))); }

// Builds a new TimeSeries on a regular grid starting at the first tick and stepping by
// sampling_rate, keeping the key. The series itself is left unchanged.
py::object series_resample(vl::Call& c) {
    const py::object& self = c.self();
    py::module_ np = numpy();
    py::object rate_obj = c["sampling_rate"];
    // number() first checks that sampling_rate is numeric. Zero or negative rates are then refused
    // before any grid is built.
    if (number("sampling_rate", rate_obj) <= 0)
        vl::raise(PyExc_ValueError, "sampling_rate must be positive, got " + repr_of(rate_obj));
    py::object interpolator = c["interpolator"];
    int fill;
    if (interpolator.equal(py::str("linear"))) fill = vk::kFillLinear;
    else if (interpolator.equal(py::str("prev"))) fill = vk::kFillPrevious;
    else vl::raise(PyExc_ValueError, "interpolator must be 'linear' or 'prev', got " + repr_of(interpolator));

    py::object ticks = self.attr("time_ticks");
    py::object values = self.attr("values");
    // A 1-D value array is viewed as one column for the kernel and flattened back at the end, so
    // the result keeps the input's dimensionality.
    const bool one_column = values.attr("ndim").cast<int>() == 1;
    py::object rows = one_column ? values.attr("reshape")(-1, 1) : values;
    auto v = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(rows);
    const int64_t n = py::len(ticks), width = v.shape(1);
    // The integer path needs both integer ticks and an integral rate. Ticks 0, 3, 7 with rate 2
    // stay int64; the same ticks with rate 2.5 take the float64 path and yield float ticks.
    const bool integral =
        np.attr("issubdtype")(ticks.attr("dtype"), np.attr("integer")).cast<bool>() && is_integer(rate_obj);
    py::object out_ticks, out_values;
    if (integral) {
        auto t = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ticks);
        const int64_t rate = py::int_(rate_obj).cast<int64_t>();
        // The grid size is computed while the GIL is still held, so the output arrays can be
        // allocated before the kernel fills their raw buffers without the GIL.
        const int64_t m = vk::grid_size<int64_t>(t.data(), n, rate);
        py::array_t<int64_t> gt(m);
        py::array_t<double> gv({m, width});
        {
            py::gil_scoped_release nogil;
            vk::resample_grid<int64_t>(t.data(), v.data(), n, width, rate, fill, gt.mutable_data(), gv.mutable_data());
        }
        out_ticks = gt;
        out_values = gv;
    } else {
        auto t = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(ticks);
        const double rate = number("sampling_rate", rate_obj);
        const int64_t m = vk::grid_size<double>(t.data(), n, rate);
        py::array_t<double> gt(m);
        py::array_t<double> gv({m, width});
        {
            py::gil_scoped_release nogil;
            vk::resample_grid<double>(t.data(), v.data(), n, width, rate, fill, gt.mutable_data(), gv.mutable_data());
        }
        out_ticks = gt;
        out_values = gv;
    }
    // Undoes the one-column view so a 1-D input gives 1-D output values.
    if (one_column) out_values = out_values.attr("reshape")(-1);
    return c.global("TimeSeries")(out_ticks, out_values, py::arg("key") = self.attr("key"));
}

// Series are always held in memory, so materialize returns the same object rather than a copy.
py::object series_materialize(vl::Call& c) { return c.self(); }

py::object series_last(vl::Call& c) {
    const py::object& self = c.self();
    py::object ticks = self.attr("time_ticks");
    if (py::len(ticks) == 0) vl::raise(PyExc_IndexError, "the series has no observations");
    // item() and tolist() turn the numpy scalar and row into plain Python values: a float for a
    // 1-D series, a list of floats for a 2-D one.
    py::object tick = ticks[py::int_(-1)].attr("item")();
    py::object value = self.attr("values")[py::int_(-1)].attr("tolist")();
    return c.global("Observation")(tick, value);
}

py::object observation_init(vl::Call& c) {
    c.self().attr("time_tick") = c["time_tick"];
    c.self().attr("value") = c["value"];
    return py::none();
}

py::object observation_repr(vl::Call& c) {
    return py::str("Observation(time_tick={!r}, value={!r})").format(c.self().attr("time_tick"), c.self().attr("value"));
}

// Accepts any object with a keys method and indexing. Its entries are copied into a new dict, so
// keys added to or removed from the caller's mapping later do not change the members. Each member
// must be this module's TimeSeries.
py::object multi_init(vl::Call& c) {
    py::object given = c["series"];
    if (!vl::has_attr(given, "keys"))
        vl::raise(PyExc_TypeError, "series must be a mapping of keys to time series, got " +
                                       repr_of(py::type::of(given)));
    py::dict members;
    py::object series_type = c.global("TimeSeries");
    for (py::handle key : given.attr("keys")()) {
        py::object member = given[key];
        if (!py::isinstance(member, series_type))
            vl::raise(PyExc_TypeError, "member " + repr_of(key) + " is not a TimeSeries");
        members[key] = member;
    }
    c.self().attr("series") = members;
    return py::none();
}

// Returns a list instead of a dict view, so callers can index the keys.
py::object multi_keys(vl::Call& c) { return py::list(c.self().attr("series").attr("keys")()); }
py::object multi_getitem(vl::Call& c) { return c.self().attr("series")[c["key"]]; }
py::object multi_len(vl::Call& c) { return py::int_(py::len(c.self().attr("series"))); }

py::object builder_init(vl::Call& c) {
    c.self().attr("observations") = py::list();
    return py::none();
}

// Any length-2 sequence other than a string counts as an observation. Only the tick is checked
// here; the value is stored as given until result builds the TimeSeries.
py::object builder_add(vl::Call& c) {
    py::object obs = c["observation"];
    if (py::isinstance<py::str>(obs) || !vl::has_attr(obs, "__len__") || py::len(obs) != 2)
        vl::raise(PyExc_ValueError, "an observation is a pair (time tick, value), got " + repr_of(obs));
    py::object tick = obs[py::int_(0)];
    number("the time tick", tick);
    py::list observations = c.self().attr("observations");
    if (py::len(observations) > 0) {
        py::object previous = observations[py::len(observations) - 1][py::int_(0)];
        // Python's > is used, so int and float ticks may mix. A failed comparison returns -1, and
        // the pending Python exception is re-raised.
        int later = PyObject_RichCompareBool(tick.ptr(), previous.ptr(), Py_GT);
        if (later < 0) throw py::error_already_set();
        if (!later)
            vl::raise(PyExc_ValueError, "time ticks must increase: " + repr_of(tick) + " follows " + repr_of(previous));
    }
    observations.append(py::make_tuple(tick, obs[py::int_(1)]));
    return py::none();
}

// Splits the stored pairs into tick and value lists and hands them to TimeSeries, which runs all
// its checks. A value of the wrong shape therefore surfaces here, not in add.
py::object builder_result(vl::Call& c) {
    py::list observations = c.self().attr("observations");
    py::list ticks, values;
    for (py::handle o : observations) {
        ticks.append(o[py::int_(0)]);
        values.append(o[py::int_(1)]);
    }
    py::module_ np = numpy();
    // With no observations, explicit empty int64 ticks and empty values are passed, giving an
    // empty series with integer ticks.
    if (py::len(observations) == 0)
        return c.global("TimeSeries")(np.attr("zeros")(0, py::arg("dtype") = "int64"), np.attr("zeros")(0));
    return c.global("TimeSeries")(ticks, values);
}

// Each call returns a new, independent builder with its own observation list.
py::object make_builder(vl::Call& c) { return c.global("TimeSeriesBuilder")(); }

}  // namespace

// The package module itself: `velmar_ts_libs.deps.mervo`.
VL_MODULE(mervo, m) {
    vl::Class(m, "Observation", vl::bases({"builtins:object"}), "One observation of a series.")
        .method("__init__", "time_tick, value", observation_init)
        .method("__repr__", "", observation_repr);

    vl::Class(m, "TimeSeries", vl::bases({"builtins:object"}),
              "A series of observations: strictly increasing time ticks, one number or one row of numbers each.")
        .method("__init__", "time_ticks, values, key=None", series_init)
        .method("__len__", "", series_len)
        .method("resample", "sampling_rate, interpolator", series_resample,
                "The series on the grid first tick, first + sampling_rate, ... up to the last tick; "
                "interpolator 'linear' joins neighbouring observations by a straight line, 'prev' repeats "
                "the last observation at or before each grid tick.")
        .method("materialize", "", series_materialize, "The series with its observations in memory (itself).")
        .method("last", "", series_last, "The last observation.");

    vl::Class(m, "MultiTimeSeries", vl::bases({"builtins:object"}), "Member series under their keys.")
        .method("__init__", "series", multi_init)
        .method("keys", "", multi_keys)
        .method("__getitem__", "key", multi_getitem)
        .method("__len__", "", multi_len);

    vl::Class(m, "TimeSeriesBuilder", vl::bases({"builtins:object"}),
              "Collects observations in time order into a new series.")
        .method("__init__", "", builder_init)
        .method("add", "observation", builder_add, "Adds the pair (time tick, value).")
        .method("result", "", builder_result, "The series of the observations added so far.");

    vl::function(m, "builder", "", make_builder, "A new, empty series builder.");
}
