/*
 * Builds argparse parsers from option tables, checks option values, and turns failures a user can
 * mend into one-line reports. parser() resolves each row's settings through Value::resolve and
 * lookup against the module's globals. The value checkers go through converted or checked_float
 * into option_error and usage_error, which end the run with SystemExit(2). For input files,
 * reading() wraps a single open, while decoding() marks a decoding error with its path and format
 * on the exception object itself. reading_inputs() reads that mark to name the input, and the
 * Failure that both raise is printed by report_failures as the exit status.
 */
#include "core/cli.hpp"
#include "core/glue.hpp"

#include <cmath>

namespace vl::cli {

namespace {

// A name as a module body looks it up: its globals, then the builtins.
py::object lookup(const std::string& name, const py::dict& globals) {
    // The str key is built once and used for both the membership test and the fetch.
    py::str key(name);
    if (globals.contains(key)) return globals[key];
    py::module_ builtins = py::module_::import("builtins");
    if (vl::has_attr(builtins, name.c_str())) return builtins.attr(key);
    // Sets a NameError worded like Python's own, so an unknown name in a table fails as it would
    // in a module body.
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
    // Example "ModeType.FAST": dot is 8, lookup gets "ModeType", then at=8 and next=npos, so
    // substr(9, npos) fetches attribute "FAST". For "a.b.c": dot=1, next=3, length 3-1-1=1 gives
    // "b", then at=3 gives "c". With no dot, dot is npos, the whole name is looked up and the loop
    // never runs.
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
    // A module that imports or replaces its own argparse gets its parser from that object.
    py::object argparse = globals.contains("argparse") ? py::object(globals["argparse"])
                                                        : py::object(py::module_::import("argparse"));
    py::dict kw;
    if (table.description) kw["description"] = table.description;
    if (table.epilog) kw["epilog"] = table.epilog;
    // description and epilog are passed only when set, so argparse keeps its own defaults
    // otherwise.
    py::object parser = argparse.attr("ArgumentParser")(**kw);
    py::object add = parser.attr("add_argument");
    for (const Option& option : table.options) {
        // Flags become positional arguments of add_argument and settings become keywords. Names
        // are resolved on every build, so they reflect the globals at that moment.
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

// Only a leading "ERROR: " is dropped: "ERROR: bad size" becomes "bad size", while "x ERROR: y" is
// unchanged.
std::string without_error_prefix(const std::string& message) {
    static const std::string prefix = "ERROR: ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}


// The reason an OSError gives: the system's text for its error number, else
// its own text (h5py words a file of another format so).
std::string os_reason(const py::error_already_set& e) {
    py::object error = e.value();
    // An errno that is not an int (None, as on an OSError raised without one) falls back to the
    // error's own text.
    py::object number = vl::attr_or(error, "errno", py::none());
    if (py::isinstance<py::int_>(number))
        return py::module_::import("os").attr("strerror")(number).cast<std::string>();
    return py::str(error).cast<std::string>();
}

// The attribute a decoding error raised inside decoding() carries: the path
// being read and its format.
const char* const kDecodingMark = "_vl_input_not_decoded";

// "not valid JSON: <the error's text>" when `e` is a decoding error of
// `format`, else an empty text. The text is kept on one line.
std::string decoding_failure(py::error_already_set& e, Format format) {
    // Each check imports its module only when the format needs it.
    auto is = [&](const char* module, const char* name) {
        return e.matches(py::module_::import(module).attr(name).ptr());
    };
    const char* kind = nullptr;
    switch (format) {
    case Format::ANY: break;
    case Format::TEXT:
        if (e.matches(PyExc_UnicodeDecodeError)) kind = "not a text file";
        break;
    case Format::JSON:
        if (is("json", "JSONDecodeError") || e.matches(PyExc_UnicodeDecodeError)) kind = "not valid JSON";
        break;
    case Format::PICKLE:
        if (is("pickle", "UnpicklingError") || e.matches(PyExc_EOFError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            kind = "not a pickle";
        break;
    case Format::WORKBOOK:
        if (is("zipfile", "BadZipFile") || e.matches(PyExc_KeyError)) kind = "not an .xlsx workbook";
        break;
    }
    // An empty text means the error is not a decoding error of this format; the callers then
    // rethrow it.
    if (!kind) return std::string();
    // A KeyError's text is the repr of its key: its one argument is the message.
    py::object error = e.value();
    py::tuple args = vl::attr_or(error, "args", py::tuple());
    // Example KeyError('xl/workbook.xml'): str() would give the quoted repr, and taking args[0]
    // gives the bare name.
    std::string text = e.matches(PyExc_KeyError) && py::len(args) == 1 && py::isinstance<py::str>(args[0])
                           ? args[0].cast<std::string>()
                           : py::str(error).cast<std::string>();
    // Line breaks are replaced with spaces so the report stays on one line.
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return std::string(kind) + ": " + text;
}

py::object converted(const py::object& parser, const char* dest, py::handle value, const char* type) {
    try {
        // Example: int applied to "10.5" raises ValueError, which becomes "invalid int value:
        // '10.5'".
        return builtin(type)(value);
    } catch (py::error_already_set& e) {
        // Only ValueError, TypeError and OverflowError count as a refused value; any other error
        // keeps its traceback.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    }
    // option_error never returns, so control never falls off the end.
    option_error(parser, dest, std::string("invalid ") + type + " value: " + repr_of(value));
}

}  // namespace

void fail(const std::string& message, int status) { throw Failure(without_error_prefix(message), status); }

void usage_error(const py::object& parser, const std::string& message) {
    // The message goes to parser.error without the prefix, since argparse adds "error:" itself.
    parser.attr("error")(without_error_prefix(message));
    // parser.error raises SystemExit; a replaced one that returns still ends the run.
    PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
    throw py::error_already_set();
}

std::string argument_name(const py::object& parser, const char* dest) {
    // Scans the parser's registered actions for the first whose dest matches, and joins its option
    // strings with "/".
    for (py::handle action : parser.attr("_actions"))
        if (py::str(action.attr("dest")).cast<std::string>() == dest)
            return "argument " + py::str("/").attr("join")(action.attr("option_strings")).cast<std::string>();
    // No action with that dest: the bare dest names it.
    return std::string("argument ") + dest;
}

py::object int_value(const py::object& parser, const char* dest, py::handle value) {
    return converted(parser, dest, value, "int");
}

py::object float_value(const py::object& parser, const char* dest, py::handle value) {
    return converted(parser, dest, value, "float");
}

void option_error(const py::object& parser, const char* dest, const std::string& message) {
    usage_error(parser, argument_name(parser, dest) + ": " + message);
}

py::object positive_int(const py::object& parser, const char* dest, py::handle value, const std::string& what) {
    py::object number = int_value(parser, dest, value);
    // RichCompareBool returns -1 on a failed comparison, 1 when the number is below 1, and 0
    // otherwise. Example: "0" and "-3" are refused and "1" passes.
    const int below = PyObject_RichCompareBool(number.ptr(), py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below)
        option_error(parser, dest, what + " must be a positive integer (got " + str_of(value) + ")");
    return number;
}

namespace {

// float_value of `value`, refused as an option_error unless `fits` holds for it.
py::object checked_float(const py::object& parser, const char* dest, py::handle value, bool (*fits)(double),
                         const std::string& refusal) {
    py::object number = float_value(parser, dest, value);
    // The check runs on the converted double, but the refusal quotes the text as given.
    if (!fits(number.cast<double>())) option_error(parser, dest, refusal + " (got " + str_of(value) + ")");
    return number;
}

}  // namespace

py::object finite_float(const py::object& parser, const char* dest, py::handle value, const std::string& what) {
    return checked_float(parser, dest, value, [](double x) { return std::isfinite(x); },
                         what + " must be a finite number");
}

py::object positive_float(const py::object& parser, const char* dest, py::handle value, const std::string& what) {
    return checked_float(parser, dest, value, [](double x) { return std::isfinite(x) && x > 0.0; },
                         what + " must be a positive finite number");
}

py::object non_negative_float(const py::object& parser, const char* dest, py::handle value, const std::string& what) {
    return checked_float(parser, dest, value, [](double x) { return std::isfinite(x) && x >= 0.0; },
                         what + " must be a finite number of at least 0");
}

py::list finite_floats(const py::object& parser, const char* dest, py::handle text) {
    py::list values;
    py::object isfinite = py::module_::import("math").attr("isfinite");
    // Example "1, 2.5" gives [1.0, 2.5]. An empty piece, as in "1,,2", fails float() as an invalid
    // float value. "nan" converts but is refused here.
    for (py::handle piece : text.attr("split")(",")) {
        py::object value = float_value(parser, dest, piece.attr("strip")());
        if (!isfinite(value).cast<bool>())
            option_error(parser, dest, "not a finite number: " + repr_of(piece.attr("strip")()));
        values.append(value);
    }
    return values;
}

py::object reading(const std::string& what, const char* option, py::handle path,
                   const std::function<py::object()>& open, Format format) {
    try {
        return open();
    } catch (py::error_already_set& e) {
        std::string reason;
        // An OSError always yields a reason. Any other error yields one only if it is a decoding
        // error of `format`, and with Format::ANY none does.
        if (e.matches(PyExc_OSError)) reason = os_reason(e);
        else reason = decoding_failure(e, format);
        if (reason.empty()) throw;
        fail("cannot read " + what + " " + repr_of(path) + " (" + option + "): " + reason);
    }
}

py::object decoding(py::handle path, Format format, const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        // The innermost read marks the error; an outer one leaves the mark.
        py::object error = e.value();
        // The mark is set only once, so when decoding() calls nest, the path of the read that
        // actually failed is kept.
        if (!decoding_failure(e, format).empty() && !vl::has_attr(error, kDecodingMark)) {
            if (PyObject_SetAttrString(error.ptr(), kDecodingMark,
                                       py::make_tuple(py::reinterpret_borrow<py::object>(path),
                                                      static_cast<int>(format)).ptr()) != 0) {
                // If the attribute cannot be set, an ordinary Exception is cleared and the
                // original error rethrown unmarked. Anything else, such as an interrupt,
                // propagates.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
        throw;
    }
}

py::object reading_inputs(const std::vector<Input>& inputs, const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        py::object file;
        std::string reason;
        Format format = Format::ANY;
        // OSError carries its own filename, whereas a decoding error names its file only through
        // the mark.
        if (e.matches(PyExc_OSError)) {
            file = vl::attr_or(e.value(), "filename", py::none());
            reason = os_reason(e);
        } else {
            py::object mark = vl::attr_or(e.value(), kDecodingMark, py::none());
            if (!mark.is_none()) {
                file = mark[py::int_(0)];
                format = static_cast<Format>(mark[py::int_(1)].cast<int>());
                reason = decoding_failure(e, format);
            }
        }
        // Unmarked decoding errors, OSErrors without a filename, and errors of other kinds keep
        // their traceback.
        if (!file || file.is_none() || reason.empty()) throw;
        // The first input whose path matches and whose format agrees, or is ANY on either side,
        // names the failure. Example: one path given as both a JSON and a pickle input, with a
        // mark of PICKLE, is reported as the pickle input.
        for (const Input& input : inputs)
            if (file.equal(input.path) &&
                (format == Format::ANY || input.format == Format::ANY || input.format == format))
                fail("cannot read " + std::string(input.what) + " " + repr_of(file) + " (" + input.option +
                     "): " + reason);
        // A file that is not among the inputs is still reported, by its path alone.
        fail("cannot read " + repr_of(file) + ": " + reason);
    }
}

py::object json_input(const std::string& what, const char* option, py::handle path) {
    // Opening is wrapped separately so a missing file fails as an OSError of this input before any
    // JSON is read.
    py::object f = reading(what, option, path, [&] { return builtin("open")(path, "rt"); });
    try {
        py::object value =
            reading(what, option, path, [&] { return py::module_::import("json").attr("load")(f); }, Format::JSON);
        f.attr("close")();
        return value;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

// Only Failure is caught here; Python errors and SystemExit from usage_error pass through
// unchanged.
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
