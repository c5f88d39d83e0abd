// Stand-in for the sibling module `vexmor_features_cli_runner` of the
// incident pipeline directory: the alert filter.
//
// filter_alerts(alerts, filters, verbose=False) returns a new list of the
// alert records (the same objects, in the given order) that satisfy every
// entry of the dict `filters`: the record holds the field, and the filter's
// value occurs in the text of the record's value (a substring test; a value
// of None or an empty text accepts any record holding the field).
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

py::object filter_alerts(vl::Call& c) {
    py::object alerts = c["alerts"];
    py::object filters = c["filters"];
    if (!py::isinstance<py::dict>(filters))
        vl::raise(PyExc_TypeError, "filters must be a dict mapping field names to values");
    std::vector<std::pair<py::object, py::object>> entries;
    for (auto item : py::reinterpret_borrow<py::dict>(filters)) {
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        entries.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                             value.is_none() ? py::object(py::none()) : py::object(py::str(value)));
    }
    py::list kept;
    int64_t total = 0;
    for (py::handle rec : alerts) {
        ++total;
        bool ok = py::isinstance<py::dict>(rec);
        for (size_t i = 0; ok && i < entries.size(); ++i) {
            py::dict d = py::reinterpret_borrow<py::dict>(rec);
            if (!d.contains(entries[i].first)) {
                ok = false;
                break;
            }
            if (entries[i].second.is_none()) continue;
            py::str have = py::str(d[entries[i].first]);
            ok = PySequence_Contains(have.ptr(), entries[i].second.ptr()) == 1;
        }
        if (ok) kept.append(rec);
    }
    if (vl::truthy(c["verbose"]))
        py::print("INFO: filter_alerts kept " + std::to_string(py::len(kept)) + " of " + std::to_string(total) +
                  " alerts with " + py::repr(filters).cast<std::string>());
    return std::move(kept);
}

}  // namespace

VL_MODULE(vexmor_features_cli_runner, m) {
    m.attr("__doc__") = "Alert filter of the incident pipeline.";
    vl::function(m, "filter_alerts", "alerts, filters, verbose=False", filter_alerts,
                 "The alert records (dicts) that hold every field of `filters` with the filter's\n"
                 "value occurring in the text of the record's value, in the given order.");
}
