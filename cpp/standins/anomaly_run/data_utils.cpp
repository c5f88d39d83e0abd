// Column look-up helper of the data utilities.
#include "core/pyclass.hpp"

namespace py = pybind11;

VL_MODULE(data_utils, m) {
    vl::function(m, "is_present", "columns, names",
                 [](vl::Call& c) -> py::object {
                     // A single name or a list of names; every one must be among the columns.
                     // None, an empty list and names that cannot be compared are not present.
                     py::object names = c["names"];
                     if (names.is_none()) return py::bool_(false);
                     py::list available(c["columns"]);
                     if (py::isinstance<py::str>(names) || !vl::has_attr(names, "__iter__"))
                         return py::bool_(available.contains(names));
                     py::list wanted(names);
                     if (py::len(wanted) == 0) return py::bool_(false);
                     for (py::handle name : wanted) {
                         if (name.is_none() || !available.contains(name)) return py::bool_(false);
                     }
                     return py::bool_(true);
                 },
                 "True when every name (a single name or a list of them) is one of the columns.");
}
