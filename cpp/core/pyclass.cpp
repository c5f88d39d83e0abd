#include "pyclass.hpp"

#include <pybind11/eval.h>

#include <cmath>
#include <stdexcept>

namespace vl {

enum class Kind { POS_ONLY, POS_OR_KW, VAR_POS, KW_ONLY, VAR_KW };

struct Param {
    std::string name;
    Kind kind;
    bool has_default = false;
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
    py::dict globals;
};

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- parsing --

static std::string strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Splits at commas that are not nested in brackets or strings.
static std::vector<std::string> split_top_level(std::string_view s) {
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
    if (!last.empty() || !parts.empty()) parts.push_back(last);
    return parts;
}

static void parse_params(Signature& sig, const char* spec) {
    bool kw_only = false;
    for (const std::string& tok : split_top_level(spec ? spec : "")) {
        if (tok.empty()) throw std::invalid_argument("empty parameter in '" + std::string(spec) + "'");
        if (tok == "/") {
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
            kw_only = true;
        } else {
            size_t eq = tok.find('=');
            p.name = strip(tok.substr(0, eq));
            p.kind = kw_only ? Kind::KW_ONLY : Kind::POS_OR_KW;
            if (eq != std::string::npos) {
                p.has_default = true;
                p.text = strip(tok.substr(eq + 1));
                p.value = py::eval(p.text, sig.globals);
            }
        }
        sig.params.push_back(std::move(p));
    }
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
        literal = std::isfinite(d);
    }
    if (!literal && (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v) || py::isinstance<py::dict>(v))) {
        try {
            std::string r = py::repr(v);
            py::module_::import("ast").attr("literal_eval")(r);
            return r;
        } catch (py::error_already_set&) {
        }
    }
    return literal ? std::string(py::repr(v)) : p.text;
}

static std::string text_signature(const Signature& sig, const std::string& internal_name) {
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
        bool last_pos_only = p.kind == Kind::POS_ONLY &&
                             (i + 1 == sig.params.size() || sig.params[i + 1].kind != Kind::POS_ONLY);
        if (last_pos_only) add("/");
    }
    return out + ")\n--\n\n";
}

// ---------------------------------------------------------------- binding --

static std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() > 2 ? ", " : " ";
        if (i && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

struct Binder {
    static void bind(const Signature& sig, Call& call, const py::tuple& args, size_t first, const py::dict& kwargs) {
        const std::string& q = sig.qualname;
        size_t n_args = args.size() - first;
        int self_count = (sig.role == Role::METHOD || sig.role == Role::CLASS_METHOD) ? 1 : 0;
        call.values_.assign(sig.params.size(), py::object());
        std::vector<bool> set(sig.params.size(), false);

        // Positional arguments.
        size_t pi = 0;
        std::vector<py::object> extra;
        for (size_t a = 0; a < n_args; ++a) {
            py::object v = py::reinterpret_borrow<py::object>(args[first + a]);
            while (pi < sig.params.size() && sig.params[pi].kind != Kind::POS_ONLY &&
                   sig.params[pi].kind != Kind::POS_OR_KW)
                ++pi;
            if (pi < sig.params.size() && static_cast<int>(a) < sig.n_positional) {
                call.values_[pi] = v;
                set[pi] = true;
                ++pi;
            } else if (sig.has_var_pos) {
                extra.push_back(v);
            } else {
                int lo = sig.n_required_positional + self_count, hi = sig.n_positional + self_count;
                std::string takes = lo == hi ? std::to_string(hi)
                                             : "from " + std::to_string(lo) + " to " + std::to_string(hi);
                size_t given = n_args + self_count;
                raise(PyExc_TypeError, q + "() takes " + takes + " positional argument" + (hi == 1 ? "" : "s") +
                                           " but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                                           " given");
            }
        }
        call.varargs_ = py::tuple(extra.size());
        for (size_t i = 0; i < extra.size(); ++i) call.varargs_[i] = extra[i];

        // Keyword arguments.
        call.varkw_ = py::dict();
        std::vector<std::string> pos_only_as_kw;
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            bool found = false;
            for (size_t i = 0; i < sig.params.size(); ++i) {
                const Param& p = sig.params[i];
                if (p.name != key || p.kind == Kind::VAR_POS || p.kind == Kind::VAR_KW) continue;
                if (p.kind == Kind::POS_ONLY) {
                    pos_only_as_kw.push_back(key);
                    break;
                }
                if (set[i]) raise(PyExc_TypeError, q + "() got multiple values for argument '" + key + "'");
                call.values_[i] = py::reinterpret_borrow<py::object>(item.second);
                set[i] = true;
                found = true;
                break;
            }
            if (found) continue;
            if (sig.has_var_kw) {
                call.varkw_[item.first] = item.second;
            } else if (!pos_only_as_kw.empty()) {
                raise(PyExc_TypeError, q + "() got some positional-only arguments passed as keyword arguments: " +
                                           quoted_list(pos_only_as_kw));
            } else {
                raise(PyExc_TypeError, q + "() got an unexpected keyword argument '" + key + "'");
            }
        }

        // Defaults and missing arguments.
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            if (set[i] || p.kind == Kind::VAR_POS || p.kind == Kind::VAR_KW) continue;
            if (p.has_default) call.values_[i] = p.value;
            else (p.kind == Kind::KW_ONLY ? missing_kw : missing_pos).push_back(p.name);
        }
        if (!missing_pos.empty() || !missing_kw.empty()) {
            bool pos = !missing_pos.empty();
            auto& names = pos ? missing_pos : missing_kw;
            raise(PyExc_TypeError, q + "() missing " + std::to_string(names.size()) + " required " +
                                       (pos ? "positional" : "keyword-only") + " argument" +
                                       (names.size() == 1 ? "" : "s") + ": " + quoted_list(names));
        }
    }
};

py::object Call::operator[](std::string_view name) const {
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
    if (globals_.contains(name)) return globals_[name];
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

// One dispatcher for every callable of the library.
static py::object dispatch(const Signature* sig, py::args args, py::kwargs kwargs) {
    size_t first = 0;
    py::handle self = py::none();
    if (sig->role == Role::METHOD || sig->role == Role::CLASS_METHOD || sig->role == Role::PROPERTY) {
        if (args.size() == 0)
            raise(PyExc_TypeError, sig->qualname + "() missing 1 required positional argument: '" +
                                       (sig->role == Role::CLASS_METHOD ? "cls" : "self") + "'");
        self = args[0];
        first = 1;
    }
    Call call(*sig, self, sig->globals);
    Binder::bind(*sig, call, args, first, kwargs);
    py::object result = sig->fn(call);
    return result ? result : py::none();
}

static py::object make_callable(py::module_& m, const std::string& name, const std::string& qualname, Role role,
                                const char* params, Impl fn, const char* doc) {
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
    std::string full_doc = text_signature(*sig, internal) + (doc ? doc : "");
    py::options opts;
    opts.disable_function_signatures();
    py::cpp_function f([sig](py::args args, py::kwargs kwargs) { return dispatch(sig, args, kwargs); },
                       py::name(internal.c_str()), py::doc(full_doc.c_str()), py::scope(m));
    return std::move(f);
}

// ------------------------------------------------------------------ class --

Class::Class(py::module_& m, const char* name, py::tuple bases, const char* doc) : m_(m), qualname_(name) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    cls_ = py::module_::import("builtins").attr("type")(name, bases, ns);
    m.attr(name) = cls_;
}

Class::Class(py::module_& m, py::object cls) : m_(m), cls_(std::move(cls)) {
    qualname_ = py::str(cls_.attr("__qualname__"));
}

Class& Class::method(const char* name, const char* params, Impl fn, const char* doc) {
    py::object f = make_callable(m_, name, qualname_ + "." + name, Role::METHOD, params, fn, doc);
    py::object bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
    if (!bound) throw py::error_already_set();
    py::setattr(cls_, name, bound);
    return *this;
}

Class& Class::static_method(const char* name, const char* params, Impl fn, const char* doc) {
    py::object f = make_callable(m_, name, qualname_ + "." + name, Role::STATIC, params, fn, doc);
    py::setattr(cls_, name, py::module_::import("builtins").attr("staticmethod")(f));
    return *this;
}

Class& Class::class_method(const char* name, const char* params, Impl fn, const char* doc) {
    py::object f = make_callable(m_, name, qualname_ + "." + name, Role::CLASS_METHOD, params, fn, doc);
    py::setattr(cls_, name, py::module_::import("builtins").attr("classmethod")(f));
    return *this;
}

Class& Class::property(const char* name, Impl getter, const char* doc) {
    py::object f = make_callable(m_, name, qualname_ + "." + name, Role::PROPERTY, "", getter, nullptr);
    py::object prop = py::module_::import("builtins").attr("property")(
        f, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    py::setattr(cls_, name, prop);
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    py::setattr(cls_, name, std::move(value));
    return *this;
}

// -------------------------------------------------------------- functions --

// Module functions are instances of one small class whose __call__ is a
// property yielding the compiled function: calling costs nothing extra,
// inspect follows __wrapped__ to the text signature, and __reduce__ names the
// function so pickle (and joblib's process workers) find it by reference.
static py::object function_type() {
    static py::object* type = nullptr;
    if (type) return *type;
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__module__"] = "builtins";
    ns["__qualname__"] = "velmar_function";
    ns["__doc__"] = py::none();
    py::object cls = builtins.attr("type")("velmar_function", py::make_tuple(builtins.attr("object")), ns);
    Class(builtins, cls)
        .property("__call__", [](Call& k) -> py::object { return k.self().attr("__wrapped__"); })
        .method("__reduce__", "", [](Call& k) -> py::object { return k.self().attr("__qualname__"); })
        .method("__repr__", "", [](Call& k) -> py::object {
            return py::str("<function {}.{}>").format(k.self().attr("__module__"), k.self().attr("__qualname__"));
        });
    type = new py::object(cls);
    return cls;
}

py::object function(py::module_& m, const char* name, const char* params, Impl fn, const char* doc) {
    py::object compiled = make_callable(m, name, name, Role::FUNCTION, params, fn, doc);
    py::object f = function_type()();
    f.attr("__wrapped__") = compiled;
    f.attr("__name__") = name;
    f.attr("__qualname__") = name;
    f.attr("__module__") = m.attr("__name__");
    f.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    m.attr(name) = f;
    return f;
}

// ---------------------------------------------------------------- helpers --

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    try {
        return py::module_::import((std::string(module) + "." + name).c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
}

py::tuple bases(std::initializer_list<const char*> refs) {
    py::tuple out(refs.size());
    size_t i = 0;
    for (const char* ref : refs) {
        std::string s(ref);
        size_t colon = s.find(':');
        out[i++] = py::module_::import(s.substr(0, colon).c_str()).attr(s.substr(colon + 1).c_str());
    }
    return out;
}

}  // namespace vl
