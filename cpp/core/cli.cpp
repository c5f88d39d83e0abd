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

namespace {

std::string without_error_prefix(const std::string& message) {
    static const std::string prefix = "ERROR: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

// The reason an OSError gives: the system's text for its error number, else
// its own text (h5py words a file of another format so).
std::string os_reason(const py::error_already_set& e) {
    py::object error = e.value();
    py::object number = py::getattr(error, "errno", py::none());
    if (py::isinstance<py::int_>(number))
        return py::module_::import("os").attr("strerror")(number).cast<std::string>();
    return py::str(error).cast<std::string>();
}

py::object converted(const py::object& parser, const char* dest, py::handle value, const char* type) {
    try {
        return py::module_::import("builtins").attr(type)(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    }
    usage_error(parser, argument_name(parser, dest) + ": invalid " + type + " value: " + repr_text(value));
}

}  // namespace

void fail(const std::string& message, int status) { throw Failure(without_error_prefix(message), status); }

void usage_error(const py::object& parser, const std::string& message) {
    parser.attr("error")(without_error_prefix(message));
    // parser.error raises SystemExit; a replaced one that returns still ends the run.
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
}

std::string argument_name(const py::object& parser, const char* dest) {
    for (py::handle action : parser.attr("_actions"))
        if (py::str(action.attr("dest")).cast<std::string>() == dest)
            return "argument " + py::str("/").attr("join")(action.attr("option_strings")).cast<std::string>();
    return std::string("argument ") + dest;
}

py::object int_value(const py::object& parser, const char* dest, py::handle value) {
    return converted(parser, dest, value, "int");
}

py::object float_value(const py::object& parser, const char* dest, py::handle value) {
    return converted(parser, dest, value, "float");
}

py::list finite_floats(const py::object& parser, const char* dest, py::handle text) {
    py::list values;
    py::object isfinite = py::module_::import("math").attr("isfinite");
    for (py::handle piece : text.attr("split")(",")) {
        py::object value = float_value(parser, dest, piece.attr("strip")());
        if (!isfinite(value).cast<bool>())
            usage_error(parser,
                        argument_name(parser, dest) + ": not a finite number: " + repr_text(piece.attr("strip")()));
        values.append(value);
    }
    return values;
}

py::object reading(const std::string& what, const char* option, py::handle path,
                   const std::function<py::object()>& open) {
    try {
        return open();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail("cannot read " + what + " " + repr_text(path) + " (" + option + "): " + os_reason(e));
    }
}

py::object reading_inputs(const std::vector<Input>& inputs, const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object file = py::getattr(e.value(), "filename", py::none());
        if (file.is_none()) throw;
        for (const Input& input : inputs)
            if (file.equal(input.path))
                fail("cannot read " + std::string(input.what) + " " + repr_text(file) + " (" + input.option +
                     "): " + os_reason(e));
        fail("cannot read " + repr_text(file) + ": " + os_reason(e));
    }
}

py::object json_input(const std::string& what, const char* option, py::handle path) {
    py::object builtins = py::module_::import("builtins");
    py::object f = reading(what, option, path, [&] { return builtins.attr("open")(path, "rt"); });
    py::object value;
    try {
        value = reading(what, option, path, [&] { return py::module_::import("json").attr("load")(f); });
    } catch (py::error_already_set& e) {
        f.attr("close")();
        const bool not_json = e.matches(py::module_::import("json").attr("JSONDecodeError").ptr()) ||
                              e.matches(PyExc_UnicodeDecodeError);
        if (!not_json) throw;
        fail(what + " " + repr_text(path) + " (" + option + ") is not valid JSON: " +
             py::str(e.value()).cast<std::string>());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return value;
}

int report_failures(const char* program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const Failure& failure) {
        py::print(std::string(program) + ": error: " + failure.what(),
                  py::arg("file") = py::module_::import("sys").attr("stderr"), py::arg("flush") = true);
        return failure.status();
    }
}

}  // namespace vl::cli
