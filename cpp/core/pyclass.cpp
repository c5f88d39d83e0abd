/*
 * Registers C++ implementations (Impl) as Python functions and class members that behave like
 * `def`s. Parameter text such as "X, y=None, *, copy=True" is parsed into a Signature at
 * registration, with defaults evaluated in the module's globals. One dispatcher binds each call
 * with CPython's rules and TypeError texts, then passes the filled Call to the implementation.
 * Each compiled pybind11 function is wrapped in a small function type that adds descriptor
 * binding, pickling by qualname and __signature__. Class builds an ordinary class through type()
 * and attaches members, wrapping them in staticmethod, classmethod or property where needed.
 */
#include "pyclass.hpp"

#include <pybind11/eval.h>
#include <structmember.h>

#include <cmath>
#include <stdexcept>

namespace vl {

enum class Kind { POS_ONLY, POS_OR_KW, VAR_POS, KW_ONLY, VAR_KW };

struct Param {
    std::string name;
    Kind kind;
    bool has_default = false;
    // The value is evaluated once and the same object is handed to every call that omits the
    // argument, as with a def's defaults.
    py::object value;      // the default, evaluated at registration
    std::string text;      // the default as written
};

// How the first positional argument is treated.
enum class Role { FUNCTION, METHOD, CLASS_METHOD, STATIC, PROPERTY };

struct Signature {
    std::string name;      // __name__
    std::string qualname;  // used in error messages, as Python does
    Role role = Role::FUNCTION;
    std::vector<Param> params;
    int n_positional = 0;  // positional-only plus positional-or-keyword
    int n_required_positional = 0;
    bool has_var_pos = false;
    bool has_var_kw = false;
    Impl fn = nullptr;
    // This is the module's own __dict__, not a copy, so Call::global sees names rebound in the
    // module after registration.
    py::dict globals;
};

// ---------------------------------------------------------------- parsing --

static std::string strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Splits at commas that are not nested in brackets or strings.
static std::vector<std::string> split_top_level(std::string_view s) {
    // "a, b=(1, 2), c='x,y'" splits into a, b=(1, 2) and c='x,y'; a backslash inside quotes skips
    // the next character.
    std::vector<std::string> parts;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (quote) {
            if (ch == '\\') ++i;
            else if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        } else if (ch == ',' && depth == 0) {
            parts.push_back(strip(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    std::string last = strip(s.substr(start));
    // Empty text yields no parts, so "" means no parameters, while "a," yields a and an empty
    // part.
    if (!last.empty() || !parts.empty()) parts.push_back(last);
    return parts;
}

static void parse_params(Signature& sig, const char* text) {
    bool kw_only = false;
    for (const std::string& tok : split_top_level(text ? text : "")) {
        // An empty part comes from text such as "a,,b" or a trailing comma.
        if (tok.empty()) throw std::invalid_argument("empty parameter in '" + std::string(text) + "'");
        if (tok == "/") {
            // A "/" makes every parameter listed so far positional-only, as in "a, b, /, c".
            for (Param& p : sig.params) p.kind = Kind::POS_ONLY;
            continue;
        }
        if (tok == "*") { kw_only = true; continue; }
        Param p;
        if (tok.rfind("**", 0) == 0) {
            p.name = strip(tok.substr(2));
            p.kind = Kind::VAR_KW;
            sig.has_var_kw = true;
        } else if (tok[0] == '*') {
            p.name = strip(tok.substr(1));
            p.kind = Kind::VAR_POS;
            sig.has_var_pos = true;
            // Named parameters after *args can only be passed by keyword.
            kw_only = true;
        } else {
            size_t eq = tok.find('=');
            p.name = strip(tok.substr(0, eq));
            p.kind = kw_only ? Kind::KW_ONLY : Kind::POS_OR_KW;
            if (eq != std::string::npos) {
                p.has_default = true;
                p.text = strip(tok.substr(eq + 1));
                // The default text is evaluated at registration, so any name it uses (np.nan, say)
                // must already be bound in the module's globals by then.
                p.value = py::eval(p.text, sig.globals);
            }
        }
        sig.params.push_back(std::move(p));
    }
    // For "a, b=1, *, c": n_positional is 2 and n_required_positional is 1.
    for (const Param& p : sig.params) {
        if (p.kind == Kind::POS_ONLY || p.kind == Kind::POS_OR_KW) {
            ++sig.n_positional;
            if (!p.has_default) ++sig.n_required_positional;
        }
    }
}

// A default as inspect can read it back: a literal's repr, else the text as
// written (a dotted name such as np.nan is resolved by inspect itself).
static std::string render_default(const Param& p) {
    py::handle v = p.value;
    bool literal = v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) ||
                   py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v);
    if (py::isinstance<py::float_>(v)) {
        double d = v.cast<double>();
        // repr of nan or inf is not a literal that ast.literal_eval accepts, so such floats fall
        // back to the text as written, e.g. np.nan.
        literal = std::isfinite(d);
    }
    if (!literal && (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v) || py::isinstance<py::dict>(v))) {
        try {
            // A container's repr is used only if literal_eval reads it back, e.g. (1, 2);
            // otherwise the written text is used.
            std::string r = py::repr(v);
            py::module_::import("ast").attr("literal_eval")(r);
            return r;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
    }
    return literal ? std::string(py::repr(v)) : p.text;
}

// inspect reads defaults back from the text signature only as literals or as
// dotted names of literals; a function with any other default (an object made
// at registration) carries an explicit __signature__ instead.
static bool defaults_readable(const Signature& sig) {
    // A default passes if its rendered text is a literal, or if the text is a dotted name
    // (letters, digits, _ and .) whose value is a plain scalar, e.g. np.nan. Anything else needs
    // an explicit signature.
    py::object ast = py::module_::import("ast");
    for (const Param& p : sig.params) {
        if (!p.has_default) continue;
        std::string text = render_default(p);
        try {
            ast.attr("literal_eval")(text);
            continue;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exits go on
        }
        bool dotted = !text.empty();
        for (char ch : text) dotted &= std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.';
        py::handle v = p.value;
        bool literal_value = v.is_none() || py::isinstance<py::bool_>(v) || py::isinstance<py::int_>(v) ||
                             py::isinstance<py::float_>(v) || py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v);
        if (!(dotted && literal_value)) return false;
    }
    return true;
}

static std::string text_signature(const Signature& sig, const std::string& internal_name) {
    // The result has the form "name(a, b=1, *, c)\n--\n\n", the __text_signature__ layout that
    // inspect reads from the start of a docstring.
    std::string out = internal_name + "(";
    bool first = true;
    auto add = [&](const std::string& s) {
        if (!first) out += ", ";
        out += s;
        first = false;
    };
    // self / cls is written as a plain first parameter, as in a Python def:
    // inspect then drops it for bound methods and shows it on the class.
    if (sig.role == Role::METHOD) add("self");
    if (sig.role == Role::CLASS_METHOD) add("cls");
    bool star_written = false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        // A bare * is written once, before the first keyword-only parameter, unless *args has
        // already marked that boundary.
        if (p.kind == Kind::KW_ONLY && !star_written) {
            add("*");
            star_written = true;
        }
        if (p.kind == Kind::VAR_POS) {
            add("*" + p.name);
            star_written = true;
        } else if (p.kind == Kind::VAR_KW) {
            add("**" + p.name);
        } else {
            add(p.has_default ? p.name + "=" + render_default(p) : p.name);
        }
        // The "/" follows the last positional-only parameter.
        bool last_pos_only = p.kind == Kind::POS_ONLY &&
                             (i + 1 == sig.params.size() || sig.params[i + 1].kind != Kind::POS_ONLY);
        if (last_pos_only) add("/");
    }
    return out + ")\n--\n\n";
}

// ---------------------------------------------------------------- binding --

// 'a' and 'b', or 'a', 'b', and 'c', as Python lists missing arguments.
static std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

struct Binder {
    // Binds a call as CPython binds one to a `def` with the same parameters,
    // raising the same TypeError texts. `self_count` is 1 when the first
    // parameter (self / cls) was already taken from the arguments.
    static void bind(const Signature& sig, Call& call, const py::tuple& args, size_t first, const py::dict& kwargs) {
        // For "a, b=1, *args, c", the call f(1, 2, 3, c=4) gives a=1, b=2, args=(3,), c=4.
        const std::string& q = sig.qualname;
        size_t n_args = args.size() - first;
        int self_count = first > 0 ? 1 : 0;
        // One slot per parameter, null until a positional, keyword or default fills it.
        call.values_.assign(sig.params.size(), py::object());
        std::vector<bool> set(sig.params.size(), false);

        // Positional arguments fill the positional parameters in order; the
        // rest go to *args, or are reported once the keywords are bound.
        std::vector<size_t> positional;
        for (size_t i = 0; i < sig.params.size(); ++i)
            if (sig.params[i].kind == Kind::POS_ONLY || sig.params[i].kind == Kind::POS_OR_KW) positional.push_back(i);
        std::vector<py::object> extra;
        for (size_t a = 0; a < n_args; ++a) {
            py::object v = py::reinterpret_borrow<py::object>(args[first + a]);
            if (a < positional.size()) {
                call.values_[positional[a]] = v;
                set[positional[a]] = true;
            } else {
                extra.push_back(v);
            }
        }
        // Without *args the tuple is empty; the surplus is reported after the keywords, whose
        // count enters the message.
        call.varargs_ = py::tuple(sig.has_var_pos ? extra.size() : 0);
        if (sig.has_var_pos)
            for (size_t i = 0; i < extra.size(); ++i) call.varargs_[i] = extra[i];

        call.varkw_ = py::dict();
        // A keyword matches only a positional-or-keyword or keyword-only parameter of that name;
        // positional-only and * or ** names never match.
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            long found = -1;
            for (size_t i = 0; i < sig.params.size(); ++i) {
                const Param& p = sig.params[i];
                if (p.name == key && (p.kind == Kind::POS_OR_KW || p.kind == Kind::KW_ONLY)) found = static_cast<long>(i);
            }
            if (found < 0) {
                if (sig.has_var_kw) {
                    call.varkw_[item.first] = item.second;
                    continue;
                }
                // If any keyword names a positional-only parameter, that message wins over
                // "unexpected keyword argument", as in CPython.
                std::vector<std::string> pos_only_named;
                for (auto other : kwargs) {
                    std::string k = py::str(other.first);
                    for (const Param& p : sig.params)
                        if (p.kind == Kind::POS_ONLY && p.name == k) pos_only_named.push_back(k);
                }
                if (!pos_only_named.empty()) {
                    std::string joined;
                    for (const std::string& n : pos_only_named) joined += (joined.empty() ? "" : ", ") + n;
                    raise(PyExc_TypeError, q + "() got some positional-only arguments passed as keyword arguments: '" +
                                               joined + "'");
                }
                raise(PyExc_TypeError, q + "() got an unexpected keyword argument '" + key + "'");
            }
            // The parameter was already filled positionally, as in f(1, a=2).
            if (set[found]) raise(PyExc_TypeError, q + "() got multiple values for argument '" + key + "'");
            call.values_[found] = py::reinterpret_borrow<py::object>(item.second);
            set[found] = true;
        }

        if (!sig.has_var_pos && !extra.empty()) {
            // For method "a, b=1", obj.m(1, 2, 3) gives lo 2, hi 3 and given 4, hence "Q.m() takes
            // from 2 to 3 positional arguments but 4 were given".
            int lo = sig.n_required_positional + self_count, hi = sig.n_positional + self_count;
            bool plural = lo != hi || hi != 1;
            std::string takes = lo == hi ? std::to_string(hi) : "from " + std::to_string(lo) + " to " + std::to_string(hi);
            size_t given = n_args + self_count, kw_given = 0;
            for (size_t i = 0; i < sig.params.size(); ++i) kw_given += set[i] && sig.params[i].kind == Kind::KW_ONLY;
            std::string kw_text = kw_given == 0 ? ""
                                  : std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                                        std::to_string(kw_given) + " keyword-only argument" + (kw_given != 1 ? "s" : "") +
                                        ")";
            raise(PyExc_TypeError, q + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                                       std::to_string(given) + kw_text +
                                       (given == 1 && kw_given == 0 ? " was" : " were") + " given");
        }

        // Defaults and missing arguments.
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            if (set[i] || p.kind == Kind::VAR_POS || p.kind == Kind::VAR_KW) continue;
            // Defaults fill only unset slots; missing positional names are reported before missing
            // keyword-only ones.
            if (p.has_default) call.values_[i] = p.value;
            else (p.kind == Kind::KW_ONLY ? missing_kw : missing_pos).push_back(p.name);
        }
        if (!missing_pos.empty()) raise(PyExc_TypeError, missing_text(q, missing_pos, "positional"));
        if (!missing_kw.empty()) raise(PyExc_TypeError, missing_text(q, missing_kw, "keyword-only"));
    }

    static std::string missing_text(const std::string& q, const std::vector<std::string>& names, const char* kind) {
        return q + "() missing " + std::to_string(names.size()) + " required " + kind + " argument" +
               (names.size() == 1 ? "" : "s") + ": " + quoted_list(names);
    }
};

py::object Call::operator[](std::string_view name) const {
    // A *args or **kwargs name returns the collected tuple or dict. An unknown name is a C++
    // logic_error, a mistake in the Impl rather than a Python TypeError.
    for (size_t i = 0; i < sig_.params.size(); ++i)
        if (sig_.params[i].name == name) {
            const Param& p = sig_.params[i];
            if (p.kind == Kind::VAR_POS) return varargs_;
            if (p.kind == Kind::VAR_KW) return varkw_;
            return values_[i];
        }
    throw std::logic_error(sig_.qualname + " has no parameter '" + std::string(name) + "'");
}

py::object Call::global(const char* name) const {
    // Module globals come first, then builtins, as Python resolves a global name at run time.
    if (globals_.contains(name)) return globals_[name];
    py::module_ builtins = py::module_::import("builtins");
    if (vl::has_attr(builtins, name)) return builtins.attr(name);
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

// One dispatcher for every callable of the library.
static py::object dispatch(const Signature* sig, py::args args, py::kwargs kwargs) {
    size_t first = 0;
    py::handle self = py::none();
    // A property getter also receives the instance as its first argument.
    if (sig->role == Role::METHOD || sig->role == Role::CLASS_METHOD || sig->role == Role::PROPERTY) {
        if (args.size() == 0) {
            // Called unbound without an instance: self is missing along with
            // every other required positional argument not given by keyword.
            std::vector<std::string> missing{sig->role == Role::CLASS_METHOD ? "cls" : "self"};
            // For method "a, b=1", Cls.m() gives "Cls.m() missing 2 required positional arguments:
            // 'self' and 'a'".
            for (const Param& p : sig->params)
                if ((p.kind == Kind::POS_ONLY || p.kind == Kind::POS_OR_KW) && !p.has_default &&
                    !(p.kind == Kind::POS_OR_KW && kwargs.contains(p.name.c_str())))
                    missing.push_back(p.name);
            raise(PyExc_TypeError, Binder::missing_text(sig->qualname, missing, "positional"));
        }
        // self is kept in the Call and skipped in binding through first=1.
        self = args[0];
        first = 1;
    }
    Call call(*sig, self, sig->globals);
    Binder::bind(*sig, call, args, first, kwargs);
    try {
        // A null result from the Impl becomes None. A pybind11 cast_error becomes a TypeError
        // prefixed with the qualname.
        py::object result = sig->fn(call);
        return result ? result : py::none();
    } catch (py::cast_error& e) {
        // A value of the wrong type met a C++ conversion inside the method.
        raise(PyExc_TypeError, sig->qualname + "(): " + e.what());
    }
}

// The signature inspect shows, with the default objects themselves.
static py::object explicit_signature(const Signature& sig) {
    py::object inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    py::list params;
    if (sig.role == Role::METHOD) params.append(P("self", P.attr("POSITIONAL_OR_KEYWORD")));
    if (sig.role == Role::CLASS_METHOD) params.append(P("cls", P.attr("POSITIONAL_OR_KEYWORD")));
    for (const Param& p : sig.params) {
        const char* kind = p.kind == Kind::POS_ONLY    ? "POSITIONAL_ONLY"
                           : p.kind == Kind::POS_OR_KW ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::KW_ONLY   ? "KEYWORD_ONLY"
                           : p.kind == Kind::VAR_POS   ? "VAR_POSITIONAL"
                                                       : "VAR_KEYWORD";
        // The defaults are the evaluated objects themselves, not their text.
        py::object value = p.has_default ? py::object(p.value) : py::object(P.attr("empty"));
        params.append(P(p.name, P.attr(kind), py::arg("default") = value));
    }
    return inspect.attr("Signature")(params);
}

static py::object make_callable(py::module_& m, const std::string& name, const std::string& qualname, Role role,
                                const char* params, Impl fn, const char* doc, py::object* shown = nullptr) {
    // Signatures live as long as the functions that use them: for the process.
    auto* sig = new Signature();
    sig->name = name;
    sig->qualname = qualname;
    sig->role = role;
    sig->fn = fn;
    sig->globals = m.attr("__dict__");
    parse_params(*sig, params);
    // pybind11 treats functions named __init__ / __setstate__ as its own
    // constructors; those are registered under another internal name.
    std::string internal = (name == "__init__" || name == "__setstate__") ? "_" + name.substr(2, name.size() - 4)
                                                                          : name;
    // The docstring opens with the text signature under the internal name: __init__ becomes _init
    // and __setstate__ becomes _setstate, so that pybind11 does not treat them as its
    // constructors.
    std::string full_doc = text_signature(*sig, internal) + (doc ? doc : "");
    // When the text cannot express a default, the caller must provide `shown` for the explicit
    // signature. Properties pass none, and their parameters ("" or "value") have no defaults.
    if (!defaults_readable(*sig)) {
        if (!shown)
            throw std::invalid_argument(sig->qualname + ": a default that is not a literal needs a function that can carry a signature");
        *shown = explicit_signature(*sig);
    }
    py::options opts;
    // pybind11's own signature line is turned off, so the docstring starts with the text signature
    // built above.
    opts.disable_function_signatures();
    py::cpp_function f([sig](py::args args, py::kwargs kwargs) { return dispatch(sig, args, kwargs); },
                       py::name(internal.c_str()), py::doc(full_doc.c_str()), py::scope(m));
    return std::move(f);
}

// -------------------------------------------------------------- functions --

// Every method and module function is an instance of one small C type that
// behaves like a Python function: calling forwards to the compiled function
// (kept as __wrapped__, where inspect finds the text signature), __get__
// binds it to an instance, and __reduce__ names it so that pickle (and
// joblib's process workers) find it by reference.
struct FunctionObject {
    PyObject_HEAD
    PyObject* wrapped;
    // The instance dict holds __name__, __qualname__, __wrapped__ and a cached __signature__.
    PyObject* dict;
};

static PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(reinterpret_cast<FunctionObject*>(self)->wrapped, args, kwargs);
}

static PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class, the function itself comes back; looked up on an instance, a bound
    // method, as with Python functions.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// When __reduce__ returns a string, pickle stores the object as the global of that name in its
// __module__, so it is found again by qualified name.
static PyObject* function_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

static PyObject* function_repr(PyObject* self) {
    py::object o = py::reinterpret_borrow<py::object>(self);
    try {
        return py::str("<function {}.{}>").format(o.attr("__module__"), o.attr("__qualname__")).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// __signature__, for readers that do not follow __wrapped__, such as
// inspect.getfullargspec, which TensorFlow and Keras use. A signature set on the
// function (one whose defaults are objects made at registration) is kept in its
// __dict__; otherwise it is read from the text signature when first asked (the
// module is then importable, so dotted defaults resolve) and kept there too,
// since parsing the text costs far more than scikit-learn's get_params, which
// asks for the constructor's signature on every call.
static PyObject* function_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // A signature set explicitly, or cached by an earlier call, is returned as is.
    if (f->dict) {
        PyObject* kept = PyDict_GetItemString(f->dict, "__signature__");
        if (kept) return Py_NewRef(kept);
    }
    try {
        py::object wrapped = py::reinterpret_borrow<py::object>(f->wrapped);
        py::object read = py::module_::import("inspect").attr("signature")(wrapped);
        if (!f->dict && !(f->dict = PyDict_New())) throw py::error_already_set();
        if (PyDict_SetItemString(f->dict, "__signature__", read.ptr()) != 0) throw py::error_already_set();
        return read.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

static int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItemString(f->dict, "__signature__", value);
    if (PyDict_DelItemString(f->dict, "__signature__") == 0) return 0;
    // A failed delete leaves a KeyError from the dict, which is replaced by AttributeError here.
    PyErr_SetString(PyExc_AttributeError, "__signature__");
    return -1;
}

static void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->wrapped);
    Py_XDECREF(f->dict);
    type->tp_free(self);
    // PyType_FromSpec makes a heap type; the reference each instance holds on it is released after
    // the instance memory is freed.
    Py_DECREF(type);
}

static py::handle function_type() {
    // The type is created on first use and kept for the process.
    static PyObject* type = nullptr;
    if (type) return type;
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr}, {nullptr}};
    // A member named __dictoffset__ tells PyType_FromSpec where the instance dict lives, so
    // ordinary attribute assignment stores into `dict`.
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr}, {nullptr}};
    static PyGetSetDef getset[] = {{"__signature__", function_signature, function_set_signature, nullptr, nullptr},
                                   {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                   {nullptr}};
    static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(function_call)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {Py_tp_getset, getset},
                                  {0, nullptr}};
    static PyType_Spec spec = {"velmar_ts_libs.function", sizeof(FunctionObject), 0, Py_TPFLAGS_DEFAULT, slots};
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

static py::object python_function(py::object compiled, const std::string& name, const std::string& qualname,
                                  py::handle module_name, const char* doc) {
    py::handle type = function_type();
    // PyObject_New does not zero the fields, so both are set straight away.
    auto* f = PyObject_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (!f) throw py::error_already_set();
    f->wrapped = compiled.release().ptr();
    f->dict = PyDict_New();
    // From here `out` owns the object, so a failed dict creation frees it through dealloc, which
    // accepts a null dict.
    py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    if (!f->dict) throw py::error_already_set();
    // inspect.signature follows __wrapped__ to the compiled function's text signature.
    out.attr("__wrapped__") = py::reinterpret_borrow<py::object>(f->wrapped);
    out.attr("__name__") = name;
    out.attr("__qualname__") = qualname;
    out.attr("__module__") = module_name;
    out.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return out;
}

py::object function(py::module_& m, const char* name, const char* params, Impl fn, const char* doc) {
    py::object shown;
    // A module function uses its name as its qualname too.
    py::object f = python_function(make_callable(m, name, name, Role::FUNCTION, params, fn, doc, &shown), name, name,
                                   m.attr("__name__"), doc);
    // The explicit signature goes through the __signature__ setter into the dict, where the getter
    // finds it before parsing any text.
    if (shown) f.attr("__signature__") = shown;
    m.attr(name) = f;
    return f;
}

// ------------------------------------------------------------------ class --

Class::Class(py::module_& m, const char* name, py::tuple bases, const char* doc) : m_(m), qualname_(name) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Calling type() builds an ordinary Python class with the given bases.
    cls_ = py::module_::import("builtins").attr("type")(name, bases, ns);
    m.attr(name) = cls_;
}

py::object Class::member(const char* name, int role, const char* params, Impl fn, const char* doc) {
    // The qualname "Cls.name" appears in error texts and serves pickle.
    std::string qualname = qualname_ + "." + name;
    py::object shown;
    py::object f = python_function(make_callable(m_, name, qualname, static_cast<Role>(role), params, fn, doc, &shown),
                                   name, qualname, m_.attr("__name__"), doc);
    if (shown) f.attr("__signature__") = shown;
    return f;
}

Class& Class::method(const char* name, const char* params, Impl fn, const char* doc) {
    py::setattr(cls_, name, member(name, static_cast<int>(Role::METHOD), params, fn, doc));
    return *this;
}

Class& Class::static_method(const char* name, const char* params, Impl fn, const char* doc) {
    py::object f = member(name, static_cast<int>(Role::STATIC), params, fn, doc);
    // A STATIC role keeps the first argument, and staticmethod stops it from being bound.
    py::setattr(cls_, name, py::module_::import("builtins").attr("staticmethod")(f));
    return *this;
}

Class& Class::class_method(const char* name, const char* params, Impl fn, const char* doc) {
    py::object f = member(name, static_cast<int>(Role::CLASS_METHOD), params, fn, doc);
    // classmethod passes the class first, and dispatch takes it as `cls`.
    py::setattr(cls_, name, py::module_::import("builtins").attr("classmethod")(f));
    return *this;
}

Class& Class::property(const char* name, Impl getter, const char* doc, Impl setter) {
    std::string qualname = qualname_ + "." + name;
    // The getter and setter are plain compiled functions, without the function wrapper; the setter
    // takes the instance and one parameter, "value".
    py::object fget = make_callable(m_, name, qualname, Role::PROPERTY, "", getter, nullptr);
    py::object fset = setter ? make_callable(m_, name, qualname, Role::METHOD, "value", setter, nullptr)
                             : py::object(py::none());
    py::object prop = py::module_::import("builtins").attr("property")(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    py::setattr(cls_, name, prop);
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    py::setattr(cls_, name, std::move(value));
    return *this;
}

// ---------------------------------------------------------------- helpers --

py::tuple bases(std::initializer_list<const char*> refs) {
    py::tuple out(refs.size());
    size_t i = 0;
    for (const char* ref : refs) {
        std::string s(ref);
        // Each ref reads "module:Name", e.g. "sklearn.base:BaseEstimator", which imports
        // sklearn.base and takes its attribute.
        size_t colon = s.find(':');
        out[i++] = py::module_::import(s.substr(0, colon).c_str()).attr(s.substr(colon + 1).c_str());
    }
    return out;
}

}  // namespace vl
