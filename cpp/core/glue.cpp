/*
 * Implements the header's helpers as thin wrappers over CPython and pybind11 calls. Each CPython
 * call that fails turns its pending Python error into py::error_already_set, so the original
 * exception reaches the caller unchanged. The import part splits a statement into words, parses
 * the name list into (name, bound-as) pairs and binds module attributes; relative forms go through
 * import_sibling. QuietWarnings enters a catch_warnings context in its constructor and leaves it
 * in its destructor, so the filter lasts exactly as long as the object.
 */
#include "glue.hpp"

#include <pybind11/numpy.h>

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vl {

// ------------------------------------------------------------------ errors --

void raise(PyObject* type, const std::string& message) {
    // PyErr_SetString makes the error pending; error_already_set then fetches it, and pybind11
    // raises it again at the Python boundary.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_exception(const std::string& text) { raise(PyExc_Exception, text); }

bool assertions_enabled() {
    // sys.flags.optimize is 0 without -O, 1 with -O and 2 with -OO, so any nonzero level counts as
    // disabled.
    return py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
}

void value_error(py::handle self, const std::string& what) {
    raise(PyExc_ValueError, class_name(self) + ": " + what);
}

void not_fitted(py::handle self) {
    py::object err = import_from("sklearn.exceptions", "NotFittedError");
    // The message is passed as the exception value, so Python instantiates the class with it when
    // the error is raised.
    PyErr_SetObject(err.ptr(), py::str(class_name(self) + " is not fitted yet: call fit first").ptr());
    throw py::error_already_set();
}

// ------------------------------------------------------- truth, comparison --

bool truthy(py::handle o) {
    // PyObject_IsTrue returns -1 with an exception set, otherwise 0 or 1.
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    // For Py_EQ and Py_NE, PyObject_RichCompareBool answers identical objects itself without
    // calling __eq__. This is the identity shortcut the header describes.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, long long b, int op) { return compare(a, py::int_(b), op); }

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

py::object richcompare(py::handle a, py::handle b, int op) {
    // The result is a new reference, or null on error; reinterpret_steal takes it over without a
    // further incref.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// This tests the full result object, so float('nan') compared with itself under Py_EQ gives False
// here, while compare() gives True.
bool expr_compare(py::handle a, py::handle b, int op) { return truthy(richcompare(a, b, op)); }

bool is_str(py::handle o, const char* text) { return py::isinstance<py::str>(o) && compare(o, py::str(text), Py_EQ); }

// bool subclasses int and so passes PyIndex_Check, which is why it is excluded here: True gives
// false, numpy.int64(3) gives true.
bool is_int(py::handle o) { return PyIndex_Check(o.ptr()) && !py::isinstance<py::bool_>(o); }

// --------------------------------------------------------------- operators --

py::object binop(py::handle a, py::handle b, PyObject* (*op)(PyObject*, PyObject*)) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string percent(const char* text, py::tuple args) {
    // For example, percent("%d rows", (3,)) yields "3 rows"; a single argument must still come
    // wrapped in a tuple.
    return py::str(binop(py::str(text), args, PyNumber_Remainder));
}

// ------------------------------------------------------ conversions, text --

long long as_index(py::handle o) {
    // PyNumber_Index raises TypeError for anything without __index__, for instance 2.0.
    PyObject* i = PyNumber_Index(o.ptr());
    if (!i) throw py::error_already_set();
    // Values outside the Py_ssize_t range raise OverflowError. Because -1 is also a valid result,
    // PyErr_Occurred tells the two apart; the temporary is released first since it is not needed
    // either way.
    Py_ssize_t v = PyLong_AsSsize_t(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::string repr_of(py::handle o) { return py::repr(o).cast<std::string>(); }

std::string str_of(py::handle o) { return py::str(o).cast<std::string>(); }

std::string class_name(py::handle o) { return py::str(py::type::of(o).attr("__name__")).cast<std::string>(); }

// ----------------------------------------------------------------- lookups --

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::module_ numpy() { return py::module_::import("numpy"); }

py::object attr_or_null(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    // The null object returned for an absent name converts to false, which has_attr and the `if`
    // in import_from rely on.
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

bool has_attr(py::handle obj, const char* name) { return static_cast<bool>(attr_or_null(obj, name)); }

py::object attr_or(py::handle obj, const char* name, py::handle fallback) {
    py::object value = attr_or_null(obj, name);
    // The fallback is borrowed, so the returned object holds its own reference to it.
    return value ? value : py::reinterpret_borrow<py::object>(fallback);
}

// Indexing goes through Python, so this works for any object whose shape can be indexed.
long long rows(py::handle X) { return X.attr("shape")[py::int_(0)].cast<long long>(); }

long long cols(py::handle X) { return X.attr("shape")[py::int_(1)].cast<long long>(); }

// ------------------------------------------------------------------ slices --

py::object slice(py::handle start, py::handle stop) {
    // A null handle passes nullptr, which PySlice_New reads as None: slice() is slice(None, None),
    // and slice_of then gives obj[:].
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object slice_of(py::handle obj, py::handle start, py::handle stop) { return obj[slice(start, stop)]; }

// ------------------------------------------------------------------ output --

void say(const std::string& text) { builtin("print")(text); }

QuietWarnings::QuietWarnings(py::handle category, const char* message) {
    py::module_ warnings = py::module_::import("warnings");
    // __enter__ saves the current filter list so that __exit__ can put it back.
    ctx_ = warnings.attr("catch_warnings")();
    ctx_.attr("__enter__")();
    // filterwarnings inserts at the front, so this filter wins over existing ones; the default
    // message "" matches every text.
    warnings.attr("filterwarnings")("ignore", py::arg("message") = message, py::arg("category") = category);
}

QuietWarnings::~QuietWarnings() {
    // A destructor cannot raise: an error while restoring is dropped, and
    // leaves the filters as they are.
    PyObject *type, *value, *trace;
    // An error pending at destruction is parked, so the __exit__ call runs with none set and the
    // error comes back afterwards.
    PyErr_Fetch(&type, &value, &trace);
    // __exit__(None, None, None) restores the saved filters and suppresses nothing.
    PyObject* r = PyObject_CallMethod(ctx_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

// ---------------------------------------------------------------- settings --

std::vector<double> read_gammas(py::handle values, const std::string& name) {
    using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;
    py::module_ np = numpy();
    // A scalar such as 0.5 becomes [0.5]; a nested list stays 2-D and is rejected below. The
    // ensure step gives a C-contiguous double buffer.
    Values gam = Values::ensure(np.attr("atleast_1d")(np.attr("asarray")(values, py::arg("dtype") = "float64")));
    // ensure returns a null array with the Python error set when conversion fails.
    if (!gam) throw py::error_already_set();
    if (gam.ndim() != 1 || gam.shape(0) == 0) raise(PyExc_ValueError, "gammas must be a non-empty list of numbers");
    // With name "gammas", [0.1, nan] raises "gammas must be finite numbers, got nan (gammas[1])".
    refuse_non_finite(gam.data(), gam.shape(0), name);
    return std::vector<double>(gam.data(), gam.data() + gam.shape(0));
}

void refuse_non_finite(const double* gammas, long long n, const std::string& name) {
    for (long long i = 0; i < n; ++i) {
        const double g = gammas[i];
        if (std::isfinite(g)) continue;
        const char* text = std::isnan(g) ? "nan" : g > 0 ? "inf" : "-inf";
        raise(PyExc_ValueError, name + " must be finite numbers, got " + text + " (" + name + "[" +
                                    std::to_string(i) + "])");
    }
}

// ----------------------------------------------------------------- imports --

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    // One lookup, as the statement makes: only an absent name goes on to the
    // submodule; any other error of the lookup (an interrupt) propagates.
    if (py::object value = attr_or_null(mod, name)) return value;
    try {
        // For module "a" and name "b" this imports "a.b", and the submodule becomes the value.
        return py::module_::import((std::string(module) + "." + name).c_str());
    } catch (py::error_already_set& e) {
        // Any ImportError from importing the submodule becomes the generic message below; other
        // errors propagate.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
}

py::object import_sibling(const std::string& importer, const char* name) {
    py::object importlib = py::module_::import("importlib");
    try {
        return importlib.attr("import_module")(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // ModuleNotFoundError.name is the module that was not found. The fallback runs only when
        // that is exactly `name`, so a missing dependency of the sibling itself is raised again.
        py::object missing = attr_or_null(e.value(), "name");
        size_t dot = importer.rfind('.');
        // Importer "pkg.sub.mod" with name "helpers" falls back to "pkg.sub.helpers"; a top-level
        // importer has no package and raises again.
        std::string package = dot == std::string::npos ? std::string() : importer.substr(0, dot);
        if (package.empty() || !missing || missing.is_none() || str_of(missing) != name) throw;
        return importlib.attr("import_module")(package + "." + name);
    }
}

py::object import_sibling(const py::module_& importer, const char* name) {
    return import_sibling(str_of(importer.attr("__name__")), name);
}

namespace {

// The words of a statement: names (dots included), commas on their own.
std::vector<std::string> words(const char* statement) {
    // "from . import a as b, c" gives from, ., import, a, as, b, a comma, c; runs of spaces
    // collapse.
    std::vector<std::string> out;
    std::string word;
    for (const char* p = statement; *p; ++p) {
        const char ch = *p;
        if (std::isspace(static_cast<unsigned char>(ch)) || ch == ',') {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (ch == ',') out.emplace_back(",");
        } else {
            word += ch;
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

[[noreturn]] void bad_statement(const char* statement) {
    throw std::invalid_argument(std::string("not an import statement: '") + statement + "'");
}

// The names of an import list: (name, bound as) pairs, from words[at] on.
std::vector<std::pair<std::string, std::string>> import_list(const std::vector<std::string>& w, size_t at,
                                                             const char* statement) {
    // The words are read as: a name, an optional "as X", then a comma or the end. For example, a
    // as b , c yields (a, b) and (c, c).
    std::vector<std::pair<std::string, std::string>> out;
    while (at < w.size()) {
        std::string name = w[at++], as = name;
        if (at + 1 < w.size() && w[at] == "as") {
            as = w[at + 1];
            at += 2;
        }
        // A comma where a name belongs, as in "import , a" or "a as ,".
        if (name == "," || as == ",") bad_statement(statement);
        out.emplace_back(name, as);
        // Each pair must be followed by a comma separator unless the list ends there.
        if (at < w.size() && w[at++] != ",") bad_statement(statement);
    }
    if (out.empty()) bad_statement(statement);
    return out;
}

void run_import(py::module_& m, const char* statement) {
    const std::vector<std::string> w = words(statement);
    if (w.size() >= 2 && w[0] == "import") {
        for (const auto& [name, as] : import_list(w, 1, statement)) {
            py::module_ mod = py::module_::import(name.c_str());
            // `import a.b as c` binds c to the submodule a.b itself.
            if (as != name) {
                m.attr(as.c_str()) = mod;
                continue;
            }
            const std::string top = name.substr(0, name.find('.'));
            // `import a.b` binds only the top package `a`; by then it is already imported as the
            // parent of a.b.
            m.attr(top.c_str()) = top == name ? mod : py::module_::import(top.c_str());
        }
        return;
    }
    if (w.size() < 4 || w[0] != "from" || w[2] != "import") bad_statement(statement);
    const std::string& from = w[1];
    for (const auto& [name, as] : import_list(w, 3, statement)) {
        // "from . import x" binds the sibling module x itself.
        if (from == ".") {
            m.attr(as.c_str()) = import_sibling(m, name.c_str());
        } else if (from[0] == '.') {
            const std::string sibling = from.substr(1);
            // "from .mod import name" takes an attribute of the sibling module, with no submodule
            // fallback, unlike import_from.
            py::object value = attr_or_null(import_sibling(m, sibling.c_str()), name.c_str());
            if (!value) raise(PyExc_ImportError, "cannot import name '" + name + "' from '" + sibling + "'");
            m.attr(as.c_str()) = value;
        } else {
            m.attr(as.c_str()) = import_from(from.c_str(), name.c_str());
        }
    }
}

}  // namespace

void imports(py::module_& m, std::initializer_list<const char*> statements) {
    // Statements run in order. If one fails, its error propagates and the bindings made by the
    // earlier ones remain.
    for (const char* statement : statements) run_import(m, statement);
}

}  // namespace vl
