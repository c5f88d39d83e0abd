// Command lines as option tables.
//
// A command line is a table of options, one row per add_argument call of
// Python's argparse, in order; `parser` builds the argparse parser from it.
// Each row names its flags and then only the settings it gives, so that the
// parser receives exactly the keyword arguments the row lists:
//
//     const vl::cli::Table table = {
//         "Runner of the job.", nullptr,
//         {
//             Option({"-n", "--count"}).type(named("int")).fallback(4).help("How many."),
//             Option({"-m", "--mode"}).action(named("ModeAction")).choices({"FAST", "SLOW"})
//                 .fallback(named("ModeType.FAST")).help("Mode."),
//             Option({"-f", "--force"}).dest("force").action("store_true").help("Overwrite."),
//         }};
//     py::object args = vl::cli::parse(vl::cli::parser(table, c.globals()), c["argv"]);
//
// Values are given directly (texts, numbers, lists of texts, None) or by a
// name that is looked up when the parser is built, as Python looks up a name
// in a module body: the module's globals, then the builtins, and then dotted
// attributes ("ModeType.FAST"). Argument types, actions and enum defaults are
// therefore the module's own objects, which hosts and tests may replace.
//
// Mistakes a user can mend end a run with one line on standard error,
// "<program>: error: <message>", and no traceback:
//   - an option value the command cannot take is a usage error (status 2),
//     reported by argparse's own parser.error after the usage line, as when an
//     argparse type refuses a value: usage_error(), int_value(), float_value();
//   - an input file that is missing or cannot be read ends the run with status
//     1: reading() turns the OSError of opening it, and the decoding error of a
//     file that is not of its format, into a Failure, which report_failures()
//     prints; fail() raises a Failure of any other kind.
// Every other exception keeps its traceback.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vl::cli {
namespace py = pybind11;

// One value of an option table.
class Value {
public:
    Value(const char* text) : kind_(Kind::TEXT), text_(text) {}
    Value(std::string text) : kind_(Kind::TEXT), text_(std::move(text)) {}
    Value(int number) : kind_(Kind::INT), int_(number) {}
    Value(double number) : kind_(Kind::FLOAT), float_(number) {}
    Value(bool flag) : kind_(Kind::BOOL), int_(flag ? 1 : 0) {}
    Value(std::initializer_list<const char*> texts) : kind_(Kind::TEXTS), texts_(texts.begin(), texts.end()) {}
    // A value computed before the table is written. Only tables built at
    // call time hold one: a table kept in a static holds no Python object,
    // since it outlives the interpreter.
    Value(py::object object) : kind_(Kind::OBJECT), object_(std::move(object)) {}

    static Value none() { return Value(Kind::NONE); }
    // A name looked up in the module's globals, then the builtins; dots
    // separate attributes ("ModeType.FAST").
    static Value named(const char* name) {
        Value v(Kind::NAME);
        v.text_ = name;
        return v;
    }

    py::object resolve(const py::dict& globals) const;

private:
    enum class Kind { NONE, TEXT, INT, FLOAT, BOOL, TEXTS, NAME, OBJECT };
    explicit Value(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    long long int_ = 0;
    double float_ = 0.0;
    std::vector<const char*> texts_;
    py::object object_;
};

inline Value named(const char* name) { return Value::named(name); }
inline Value none() { return Value::none(); }

// One row: the flags of an option and the settings it gives, in order.
class Option {
public:
    Option(std::initializer_list<const char*> flags) : flags_(flags.begin(), flags.end()) {}

    Option& dest(const char* name) { return set("dest", name); }
    Option& type(Value v) { return set("type", std::move(v)); }
    Option& action(Value v) { return set("action", std::move(v)); }
    Option& choices(std::initializer_list<const char*> items) { return set("choices", Value(items)); }
    Option& nargs(const char* n) { return set("nargs", n); }
    Option& required(bool on = true) { return set("required", on); }
    Option& metavar(const char* text) { return set("metavar", text); }
    // argparse's `default` (a C++ keyword).
    Option& fallback(Value v) { return set("default", std::move(v)); }
    Option& help(Value text) { return set("help", std::move(text)); }
    // Any other keyword argument of add_argument.
    Option& set(const char* key, Value v) {
        settings_.emplace_back(key, std::move(v));
        return *this;
    }

    const std::vector<const char*>& flags() const { return flags_; }
    const std::vector<std::pair<const char*, Value>>& settings() const { return settings_; }

private:
    std::vector<const char*> flags_;
    std::vector<std::pair<const char*, Value>> settings_;
};

// A whole command line: the parser's description and epilog (each passed
// only when given) and its options in order.
struct Table {
    const char* description = nullptr;
    const char* epilog = nullptr;
    std::vector<Option> options;
};

// The argparse parser of a table; `globals` are the module's (argparse is
// the module's own `argparse` when it has one).
py::object parser(const Table& table, const py::dict& globals);

// parser.parse_args(argv); a None argv reads sys.argv[1:], as argparse does.
py::object parse(const py::object& parser, const py::object& argv);

// ------------------------------------------------------------- failures --

// A failure of a run that its user can mend, reported in one line.
class Failure : public std::exception {
public:
    Failure(std::string message, int status) : message_(std::move(message)), status_(status) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int status() const { return status_; }

private:
    std::string message_;
    int status_;
};

// Throws Failure(message, status). A leading "ERROR: " of the message is
// dropped: the report line says "error:" itself.
[[noreturn]] void fail(const std::string& message, int status = 1);

// parser.error(message): the usage, then "<prog>: error: <message>" on
// standard error, and SystemExit(2). A leading "ERROR: " is dropped.
[[noreturn]] void usage_error(const py::object& parser, const std::string& message);

// "argument -e/--numEpochs": the option of `dest` as argparse names it in
// its errors.
std::string argument_name(const py::object& parser, const char* dest);

// usage_error for the option `dest`: "argument -x/--xx: <message>".
[[noreturn]] void option_error(const py::object& parser, const char* dest, const std::string& message);

// int(value) and float(value) of the text of the option `dest`; a text that
// does not convert is a usage error worded as argparse words a refused type
// ("argument -e/--numEpochs: invalid int value: '10.5'").
py::object int_value(const py::object& parser, const char* dest, py::handle value);
py::object float_value(const py::object& parser, const char* dest, py::handle value);

// int_value of an option that counts something, `what` ("the batch size"):
// below 1 is an option_error "<what> must be a positive integer (got <the
// text given>)".
py::object positive_int(const py::object& parser, const char* dest, py::handle value, const std::string& what);

// float_value of an option that must be a finite number: NaN and infinities
// are an option_error "<what> must be a finite number (got <the text given>)".
py::object finite_float(const py::object& parser, const char* dest, py::handle value, const std::string& what);

// float_value of an option that must be a positive finite number (a rate, a
// length): anything else, NaN and infinities included, is an option_error
// "<what> must be a positive finite number (got <the text given>)".
py::object positive_float(const py::object& parser, const char* dest, py::handle value, const std::string& what);

// float_value of an option that must be a finite number of at least 0 (a
// penalty weight, a number of hours): anything else is an option_error
// "<what> must be a finite number of at least 0 (got <the text given>)".
py::object non_negative_float(const py::object& parser, const char* dest, py::handle value, const std::string& what);

// The comma-separated numbers of the option `dest` (blanks around each
// stripped), as floats in order; a piece that is no number, or is NaN or
// infinite, is a usage error.
py::list finite_floats(const py::object& parser, const char* dest, py::handle text);

// What an input file is read as. A file that opens but is not of its format
// fails with a decoding error that names no file:
enum class Format {
    ANY,       // none: only the OSError of opening or reading it counts
    TEXT,      // text: UnicodeDecodeError
    JSON,      // JSON text: JSONDecodeError, UnicodeDecodeError
    PICKLE,    // a pickle: UnpicklingError, EOFError (empty or cut short), and the ValueError or
               // OverflowError of an opcode's argument that does not convert (a text file's)
    WORKBOOK,  // an .xlsx workbook: BadZipFile, KeyError (a zip without a workbook's parts)
};

// Runs `open`, which opens (and may read) the input file `path` given by the
// option `option`; an OSError it raises (missing, a folder, no permission,
// not of the file's format) becomes
// Failure("cannot read <what> '<path>' (<option>): <reason>", 1), and so does
// a decoding error of `format` ("... (<option>): not valid JSON: <reason>").
py::object reading(const std::string& what, const char* option, py::handle path,
                   const std::function<py::object()>& open, Format format = Format::ANY);

// Runs `read`, the one read of the file `path` as `format` by code that is
// handed a path (a class that reads its input file itself). A decoding error
// of `format` that it raises keeps its type, text and traceback and is marked
// with `path`, so that reading_inputs() can tell which input could not be
// decoded without the file being read a second time; nothing else changes.
py::object decoding(py::handle path, Format format, const std::function<py::object()>& read);

// An input file as reading() names it, and what it is read as (a decoding
// error marked by decoding() names the input of its path and format, or of
// its path and no format, so that one file given for two inputs is told as
// the one that failed).
struct Input {
    const char* what;
    const char* option;
    py::object path;
    Format format = Format::ANY;
};

// Runs `read`, code that reads the input files `inputs` (and may read
// others, such as the files an embedder package names); an OSError it raises
// for a file it names, or a decoding error marked by decoding(), becomes
// Failure("cannot read <what> '<path>' (<option>): <reason>", 1), or
// "cannot read '<file>': <reason>" for a file that is not among `inputs`. An
// OSError that names no file keeps its traceback, as does every unmarked
// decoding error (it may come from any file `read` reads).
py::object reading_inputs(const std::vector<Input>& inputs, const std::function<py::object()>& read);

// The JSON value of the input file `path`; a file that cannot be read or is
// not JSON text is a Failure naming it as reading() does.
py::object json_input(const std::string& what, const char* option, py::handle path);

// Runs a command's body and returns its exit status; a Failure is printed as
// "<program>: error: <message>" on standard error and gives its status.
int report_failures(const char* program, const std::function<int()>& body);

}  // namespace vl::cli
