// The anomaly runner's parts, one source each, compiled into the module
// outlier_sweep:
//   outlier_sweep.cpp           binding and registration (imports, limits,
//                               module functions);
//   outlier_sweep_core.cpp      the wrapper (input checks, repair, sampling,
//                               split, lookback, family run, summary) and the
//                               file entry;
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

namespace sweep {
namespace py = pybind11;

// The default of the time format argument and option.
inline constexpr const char* kDefaultTimeFormat = "%Y-%m-%d %H:%M:%S";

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

// The outside modules the family runs call, bound as module attributes so
// that hosts and tests can replace them.
void import_outside(py::module_& m);
// The family runs and get_sklearn_str_repr (outlier_sweep_families.cpp).
void define(py::module_& m);

}  // namespace families
