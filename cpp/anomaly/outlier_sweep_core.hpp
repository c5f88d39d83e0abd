// The anomaly runner's parts, one source each, compiled into the module
// outlier_sweep:
//   outlier_sweep.cpp           binding and registration (imports, limits,
//                               module functions);
//   outlier_sweep_checks.cpp    the checks of the input frame, its repair and
//                               its sampling;
//   outlier_sweep_core.cpp      the run (settings, split, lookback, family
//                               run, summary) and the file entry;
//   outlier_sweep_families.cpp  the four family runs;
//   outlier_sweep_cli.cpp       the command line.
//
// Every function here receives its arguments bound in a vl::Call. Outside
// objects (the pipeline search, the anomaly pipelines and collections, the
// lookback chooser) are module globals read when they are called, so that
// hosts and tests can replace them; each such call is a named point of the
// run, written `c.global("name")(...)`.
#pragma once

#include "core/pyclass.hpp"

#include <optional>
#include <string>
#include <utility>

namespace sweep {
namespace py = pybind11;

// The default of the time format argument and option.
inline constexpr const char* kDefaultTimeFormat = "%Y-%m-%d %H:%M:%S";

// ------------------------------------------------------------ reports

// The runner reports instead of raising: a refusal is {"error": message}.
inline py::dict error(const py::object& message) {
    py::dict d;
    d["error"] = message;
    return d;
}
inline py::dict error(const std::string& message) { return error(py::str(message)); }

// "{}".format(...) of a message pattern.
template <typename... Args>
inline py::str fill(const char* pattern, Args&&... args) {
    return py::str(pattern).format(std::forward<Args>(args)...);
}

inline void print_traceback(py::error_already_set& e) {
    py::object sys = py::module_::import("sys");
    // An error raised from C code with no Python frame above it has no traceback.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace,
                                                            py::arg("file") = sys.attr("stdout"));
    sys.attr("stdout").attr("flush")();
}

inline py::str exception_text(py::error_already_set& e) { return py::str(e.value()); }

// Runs `body` under a guard for ordinary exceptions (Exception and its
// subclasses); anything else (an interrupt) passes. C++ errors raised by the
// binding layer are reported like Python ones.
template <typename Body, typename OnError>
py::object guarded(Body&& body, OnError&& on_error) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return on_error(e);
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        return on_error(err);
    }
}

// ------------------------------------------------------------ the checks

// The frame and column arguments of a run, read once; the checks take them
// from here (outlier_sweep_checks.cpp).
struct Settings {
    vl::Call& c;
    py::object pd, np;
    py::object time_column, feature_columns, target_columns, time_format;
    // Times given with UTC offsets that differ between rows (a zone across a
    // change of daylight saving time) are kept as UTC instants; this holds
    // each instant's given offset (a Series indexed by the instants), None
    // for every other time column.
    py::object offsets = py::none();
};

// Stages 1 and 2: the input checks and the time column. Returns an error
// dictionary, or None with `work` set to the runner's own frame.
py::object checked_input(vl::Call& c, Settings& s, py::object& work);
// Stage 3: gaps, infinities and constant columns, and the repair of gaps.
std::optional<py::dict> validate_and_repair(Settings& s, py::object& work);
// The sampling of the time column, with resampling of a nearly regular one.
std::optional<py::dict> check_sampling(Settings& s, py::object& work);
// For times given with differing UTC offsets: a dictionary from the text of
// each UTC instant of `work` to the text of that time at its given offset,
// the form the summary reports; None for every other time column.
py::object given_time_texts(const Settings& s, const py::object& work);

// ------------------------------------------------------------ the entries

// outlier_sweep_wrapper(data, ...): the run summary, or {"error": message}.
py::object outlier_sweep_wrapper(vl::Call& c);
// _validated_frame(data, ...): the input checks and repair alone.
py::object validated_frame(vl::Call& c);
// outlier_sweep(dataName, ...): the file entry.
py::object outlier_sweep(vl::Call& c);

// `_split_ratio` and `main`, the command line (outlier_sweep_cli.cpp).
void define_command_line(py::module_& m);

}  // namespace sweep

namespace families {
namespace py = pybind11;

// The family runs and get_sklearn_str_repr (outlier_sweep_families.cpp).
void define(py::module_& m);

}  // namespace families
