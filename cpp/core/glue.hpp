// The glue kit: what one line of Python does, written once for the C++ side.
//
// Module code reaches Python objects through these helpers rather than
// through CPython calls of its own: truth and comparisons, operators and
// %-formatting, index conversion, text forms, typed attribute reads, slices,
// printing, and the import statements of a module preamble. Each helper does
// exactly what the Python expression named in its comment does, raising what
// that expression raises.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vl {
namespace py = pybind11;

// ------------------------------------------------------------------ errors --

// Raises a Python exception of the given type from C++.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// raise Exception(text).
[[noreturn]] void raise_exception(const std::string& text);
// True unless the interpreter runs with assertions disabled (python -O), so
// that `assert` statements of the Python form are skipped as Python skips them.
bool assertions_enabled();
// ValueError("<type(self).__name__>: <what>"), the form of an estimator's
// complaint about its arguments.
[[noreturn]] void value_error(py::handle self, const std::string& what);
// scikit-learn's NotFittedError("<type(self).__name__> is not fitted yet: call
// fit first").
[[noreturn]] void not_fitted(py::handle self);

// ------------------------------------------------------- truth, comparison --

// bool(o), raising what bool() raises (for instance on a numpy array).
bool truthy(py::handle o);
// `a OP b` for a rich comparison op (Py_EQ, Py_LT, ...) as containers decide
// it: bool() of the comparison's result, except that for == and != identical
// objects count as equal without being asked (so a NaN object equals itself,
// as in `x in [x]`).
bool compare(py::handle a, py::handle b, int op);
// The same against an integer: `a OP b` with b a Python int.
bool compare(py::handle a, long long b, int op);
// compare(a, b, Py_EQ).
bool equals(py::handle a, py::handle b);
// The object `a OP b` evaluates to (a numpy array for arrays).
py::object richcompare(py::handle a, py::handle b, int op);
// bool(a OP b) exactly as the expression evaluates, with no identity shortcut:
// NaN is unequal to itself.
bool expr_compare(py::handle a, py::handle b, int op);
// isinstance(o, str) and o == text.
bool is_str(py::handle o, const char* text);
// An integer other than a bool: anything operator.index() accepts.
bool is_int(py::handle o);

// --------------------------------------------------------------- operators --

// `a OP b` for a binary number operator (PyNumber_Add, PyNumber_Remainder, ...).
py::object binop(py::handle a, py::handle b, PyObject* (*op)(PyObject*, PyObject*));
// text % args, Python's %-formatting.
std::string percent(const char* text, py::tuple args);

// ------------------------------------------------------ conversions, text --

// operator.index(o) as a C++ integer, as range() takes its bounds: values that
// are not integers fail with Python's own TypeError ("'float' object cannot be
// interpreted as an integer").
long long as_index(py::handle o);
// repr(o).
std::string repr_of(py::handle o);
// str(o).
std::string str_of(py::handle o);
// type(o).__name__.
std::string class_name(py::handle o);

// ----------------------------------------------------------------- lookups --

// builtins.<name>: the built-in function or type of that name.
py::object builtin(const char* name);
// `import numpy`: the numpy module.
py::module_ numpy();
// hasattr(obj, name), as Python answers it: an AttributeError (or a subclass)
// raised by the lookup means the attribute is absent; any other error the
// lookup raises (a KeyboardInterrupt, a property's ValueError) propagates.
bool has_attr(py::handle obj, const char* name);
// getattr(obj, name), or a null object when the attribute is absent (the
// lookup raised AttributeError); any other error propagates, as has_attr.
py::object attr_or_null(py::handle obj, const char* name);
// getattr(obj, name, fallback): fallback when the attribute is absent (the
// lookup raised AttributeError); any other error propagates, as has_attr.
py::object attr_or(py::handle obj, const char* name, py::handle fallback);
// getattr(obj, name) converted to a C++ value (a value that does not convert
// raises TypeError from the calling method).
template <class T>
T attr_as(py::handle obj, const char* name) {
    return obj.attr(name).cast<T>();
}
// X.shape[0] and X.shape[1] as C++ integers.
long long rows(py::handle X);
long long cols(py::handle X);

// ------------------------------------------------------------------ slices --

// slice(start, stop); a null handle stands for an omitted bound.
py::object slice(py::handle start = py::handle(), py::handle stop = py::handle());
// obj[start:stop]; a null handle stands for an omitted bound.
py::object slice_of(py::handle obj, py::handle start, py::handle stop);

// ------------------------------------------------------------------ output --

// print(text) to the current standard output.
void say(const std::string& text);

// ---------------------------------------------------------------- warnings --

// `with warnings.catch_warnings(): warnings.filterwarnings("ignore",
// message, category)` for as long as the object lives: the warnings of
// `category` whose text matches the regular expression `message` are held
// back. The filters are restored however the scope is left; a Python error
// being raised meanwhile is kept.
class QuietWarnings {
public:
    explicit QuietWarnings(py::handle category, const char* message = "");
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    py::object ctx_;
};

// ---------------------------------------------------------------- settings --

// The bandwidths (gammas) of an RBF kernel, `values` being a number or a
// sequence of numbers, read as numpy.atleast_1d(numpy.asarray(values,
// dtype="float64")): a non-empty flat list, else ValueError("gammas must be a
// non-empty list of numbers"), each of them finite (refuse_non_finite, the
// argument named `name`).
std::vector<double> read_gammas(py::handle values, const std::string& name);
// ValueError("<name> must be finite numbers, got <value> (<name>[<i>])") for
// the first of n gammas that is NaN or infinite, <value> written as Python
// writes it (nan, inf or -inf); nothing when all are finite. A bandwidth is a
// setting, not data: an infinite gamma would read a distance of 0 as NaN, and
// -inf any distance.
void refuse_non_finite(const double* gammas, long long n, const std::string& name);

// ----------------------------------------------------------------- imports --

// Python's `from module import name`: the attribute, else the submodule of
// that name; a missing name raises ImportError.
py::object import_from(const char* module, const char* name);

// `import <name>` for a sibling script of a folder whose modules import each
// other by bare name (the incident pipeline directory) and are also
// importable by package path: the bare name first and, when no module of that
// name is on the search path and the importing module `importer` was itself
// loaded by package path, the same name in the importer's package.
py::object import_sibling(const std::string& importer, const char* name);
py::object import_sibling(const py::module_& importer, const char* name);

// A module preamble: its import statements, written as in Python and run in
// order, each binding module attributes as the statement binds names:
//
//   vl::imports(m, {
//       "import copy",
//       "import numpy as np",
//       "import scipy.fft as scipy_fft",
//       "from sklearn.base import BaseEstimator, clone",
//       "from . import common_stuff as com",            // a sibling script
//       "from .recurrent_codec import recurrent_codec",  // a name from one
//   });
//
// `import a.b` imports a.b and binds the top package `a`, as Python does. A
// leading dot names a sibling script, found as import_sibling() finds it. The
// names bound are module attributes that module functions read at call time
// (Call::global), so hosts and tests can replace them.
void imports(py::module_& m, std::initializer_list<const char*> statements);

}  // namespace vl
