#include "core/cli.hpp"

namespace vl::cli {

namespace {

// A name as a module body looks it up: its globals, then the builtins.
py::object lookup(const std::string& name, const py::dict& globals) {
    py::str key(name);
    if (globals.contains(key)) return globals[key];
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, key)) return builtins.attr(key);
    PyErr_SetString(PyExc_NameError, ("name '" + name + "' is not defined").c_str());
    throw py::error_already_set();
}

}  // namespace

py::object Value::resolve(const py::dict& globals) const {
    switch (kind_) {
    case Kind::NONE: return py::none();
    case Kind::TEXT: return py::str(text_);
    case Kind::INT: return py::int_(int_);
    case Kind::FLOAT: return py::float_(float_);
    case Kind::BOOL: return py::bool_(int_ != 0);
    case Kind::OBJECT: return object_;
    case Kind::TEXTS: {
        py::list items;
        for (const char* t : texts_) items.append(t);
        return std::move(items);
    }
    case Kind::NAME: {
        const size_t dot = text_.find('.');
        py::object value = lookup(text_.substr(0, dot), globals);
        for (size_t at = dot; at != std::string::npos;) {
            const size_t next = text_.find('.', at + 1);
            value = value.attr(py::str(text_.substr(at + 1, next == std::string::npos ? next : next - at - 1)));
            at = next;
        }
        return value;
    }
    }
    return py::none();
}

py::object parser(const Table& table, const py::dict& globals) {
    py::object argparse = globals.contains("argparse") ? py::object(globals["argparse"])
                                                        : py::object(py::module_::import("argparse"));
    py::dict kw;
    if (table.description) kw["description"] = table.description;
    if (table.epilog) kw["epilog"] = table.epilog;
    py::object parser = argparse.attr("ArgumentParser")(**kw);
    py::object add = parser.attr("add_argument");
    for (const Option& option : table.options) {
        py::tuple flags(option.flags().size());
        for (size_t i = 0; i < option.flags().size(); ++i) flags[i] = py::str(option.flags()[i]);
        py::dict settings;
        for (const auto& [key, value] : option.settings()) settings[key] = value.resolve(globals);
        add(*flags, **settings);
    }
    return parser;
}

py::object parse(const py::object& parser, const py::object& argv) { return parser.attr("parse_args")(argv); }

}  // namespace vl::cli
