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
#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace vl::cli
