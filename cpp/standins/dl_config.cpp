// The deep-learning model configuration: a Config filled from the dict of a
// JSON text, with its layer records.
//
// JSON keys: "layers" (a list of objects with "type", "units" and optionally
// "dropout" and "recurrent_dropout"), and the optional top-level settings
// "prediction_type", "num_classes", "num_features", "prediction_length" and
// "distribution_buckets", which become attributes of the same names. Every
// top-level key is also kept in `configs`.
#include "core/pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace {

using vl::repr_of;

using vl::is_int;

// Stores the four arguments as attributes without checking them; from_json_dict validates units
// and both rates before it builds a LayerConfig.
py::object layer_init(vl::Call& c) {
    for (const char* k : {"type", "units", "dropout", "recurrent_dropout"}) c.self().attr(k) = c[k];
    return py::none();
}

// The !r conversions quote string values, so a type of "lstm" prints as 'lstm'.
py::object layer_repr(vl::Call& c) {
    const py::object& s = c.self();
    return py::str("LayerConfig(type={!r}, units={!r}, dropout={!r}, recurrent_dropout={!r})")
        .format(s.attr("type"), s.attr("units"), s.attr("dropout"), s.attr("recurrent_dropout"));
}

// Starts a Config with an empty configs dict and layers list; the optional settings attributes
// exist only after from_json_dict finds their keys.
py::object config_init(vl::Call& c) {
    c.self().attr("configs") = py::dict();
    c.self().attr("layers") = py::list();
    return py::none();
}

// None passes through unchanged, so an absent rate stays None on the layer.
py::object check_rate(const std::string& where, const char* name, py::object value) {
    if (value.is_none()) return value;
    // bool is refused explicitly because True and False also pass PyIndex_Check.
    bool number = !py::isinstance<py::bool_>(value) && (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()));
    double d = number ? py::float_(value).cast<double>() : -1.0;
    // The range is half-open: 0 and 0.5 pass, while 1, 1.0, -0.1 and NaN fail the comparison and
    // raise.
    if (!number || !(d >= 0.0 && d < 1.0))
        vl::raise(PyExc_ValueError, where + ": \"" + name + "\" must be a number from 0 up to 1, got " + repr_of(value));
    return value;
}

// Every layer is checked before self is touched, so a bad layer raises and leaves an earlier
// configuration as it was.
py::object from_json_dict(vl::Call& c) {
    py::object d = c["d"];
    if (!py::isinstance<py::dict>(d))
        vl::raise(PyExc_TypeError, "a configuration is a JSON object (dict), got " + repr_of(py::type::of(d)));
    py::dict top = py::reinterpret_borrow<py::dict>(d);
    py::list records;
    if (top.contains("layers")) {
        py::object given = top["layers"];
        if (!py::isinstance<py::list>(given) && !py::isinstance<py::tuple>(given))
            vl::raise(PyExc_ValueError, "\"layers\" must be a list of layer objects, got " + repr_of(given));
        py::object layer_type = c.global("LayerConfig");
        int i = 0;
        for (py::handle item : given) {
            // The counter starts at 0, so the third entry's messages name "layer 2".
            std::string where = "layer " + std::to_string(i++);
            if (!py::isinstance<py::dict>(item))
                vl::raise(PyExc_ValueError, where + " must be an object with \"type\" and \"units\", got " + repr_of(item));
            py::dict rec = py::reinterpret_borrow<py::dict>(item);
            if (!rec.contains("type") || !rec.contains("units"))
                vl::raise(PyExc_ValueError, where + " needs both \"type\" and \"units\"");
            py::object units = rec["units"];
            // A units of 0, a negative count or a non-integer such as 8.0 is refused.
            if (!is_int(units) || py::int_(units).cast<long long>() < 1)
                vl::raise(PyExc_ValueError, where + ": \"units\" must be a positive integer, got " + repr_of(units));
            py::object dropout = check_rate(where, "dropout", rec.contains("dropout") ? py::object(rec["dropout"]) : py::none());
            py::object rec_dropout = check_rate(
                where, "recurrent_dropout",
                rec.contains("recurrent_dropout") ? py::object(rec["recurrent_dropout"]) : py::none());
            records.append(layer_type(rec["type"], units, dropout, rec_dropout));
        }
    }
    const py::object& self = c.self();
    // configs holds a new dict built from top, so later changes to the caller's dict do not reach
    // it.
    self.attr("configs") = py::dict(top);
    // layers is replaced, not extended, so calling again does not stack layers.
    self.attr("layers") = records;
    for (const char* key : {"prediction_type", "num_classes", "num_features", "prediction_length",
                            "distribution_buckets"})
        if (top.contains(key)) self.attr(key) = top[key];
    return self;
}

}  // namespace

VL_MODULE(config, m) {
    vl::Class(m, "LayerConfig", vl::bases({"builtins:object"}), "One recurrent layer of a configuration.")
        .method("__init__", "type, units, dropout=None, recurrent_dropout=None", layer_init)
        .method("__repr__", "", layer_repr);

    vl::Class(m, "Config", vl::bases({"builtins:object"}),
              "A deep-learning model configuration, filled from the dict of a JSON text by from_json_dict.")
        .method("__init__", "", config_init)
        .method("from_json_dict", "d", from_json_dict,
                "Fills the configuration from the dict of a JSON object and returns it.");
}
