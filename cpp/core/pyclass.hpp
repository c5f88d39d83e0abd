// The shared class layer.
//
// Every class of the library is an ordinary Python class made with
// type(name, bases, namespace) at module initialisation; its methods are C++
// functions and its state lives in the instance __dict__, so the estimator
// protocol (get_params, clone, repr), pickle, deepcopy and subclassing behave
// as for a class written in Python.
//
// All callables go through one calling convention: a parameter list written
// as in a Python `def` ("X, y=None, *, sample_weight=None, **fit_params") is
// parsed once at registration, defaults are evaluated then in the module's
// globals, and each call is bound against it exactly as Python binds a call
// (same TypeError texts). The C++ implementation receives the bound values in
// a `Call`. Since every function shares one signature, module sources
// instantiate none of pybind11's function machinery and build quickly.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

// The glue kit (what a line of Python does, from C++) comes with the class layer.
#include "glue.hpp"

#include <string>
#include <string_view>
#include <vector>

// Declares the initialisation of an extension module, like PYBIND11_MODULE,
// but safe to run more than once in a process: a module file imported under
// two names (by bare name and by package path) is initialised twice, and the
// module definition must then stay the one Python already registered. An
// exception raised while the module initialises reaches the importer as it
// was raised (pybind11 would wrap it in an ImportError).
#define VL_MODULE(name, variable)                                                        \
    static void vl_module_body_##name(::pybind11::module_&);                              \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                \
        PYBIND11_CHECK_PYTHON_VERSION                                                     \
        PYBIND11_ENSURE_INTERNALS_READY                                                   \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, -1, nullptr,    \
                                  nullptr, nullptr, nullptr, nullptr};                    \
        auto variable = ::pybind11::reinterpret_steal<::pybind11::module_>(PyModule_Create(&def)); \
        if (!variable) return nullptr;                                                    \
        try {                                                                             \
            vl_module_body_##name(variable);                                              \
            return variable.release().ptr();                                              \
        } catch (::pybind11::error_already_set & e) {                                     \
            /* A Python error reaches the importer unchanged, as from a module body. */   \
            e.restore();                                                                  \
            return nullptr;                                                               \
        }                                                                                 \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                    \
    }                                                                                     \
    static void vl_module_body_##name(::pybind11::module_& variable)

namespace vl {
namespace py = pybind11;

struct Signature;

// Bound arguments of one call.
class Call {
public:
    Call(const Signature& sig, py::handle self, py::dict globals)
        : sig_(sig), self_(py::reinterpret_borrow<py::object>(self)), globals_(std::move(globals)) {}

    // The instance (or class, for class methods); None for plain functions.
    const py::object& self() const { return self_; }
    // The bound value of a named parameter (its default when not passed).
    py::object operator[](std::string_view name) const;
    bool is_none(std::string_view name) const { return (*this)[name].is_none(); }
    // Extra positional / keyword arguments collected by *args / **kwargs.
    const py::tuple& varargs() const { return varargs_; }
    const py::dict& varkw() const { return varkw_; }
    // A module global, read at call time so that hosts and tests can patch it.
    py::object global(const char* name) const;
    const py::dict& globals() const { return globals_; }

private:
    friend struct Binder;
    const Signature& sig_;
    py::object self_;
    py::dict globals_;
    std::vector<py::object> values_;
    py::tuple varargs_;
    py::dict varkw_;
};

using Impl = py::object (*)(Call&);

// A class under construction; `obj()` is the Python type object.
class Class {
public:
    Class(py::module_& m, const char* name, py::tuple bases, const char* doc = nullptr);
    // An instance method; the parameter list excludes self.
    Class& method(const char* name, const char* params, Impl fn, const char* doc = nullptr);
    Class& static_method(const char* name, const char* params, Impl fn, const char* doc = nullptr);
    Class& class_method(const char* name, const char* params, Impl fn, const char* doc = nullptr);
    // A property; the getter receives a Call whose self() is the instance, the
    // optional setter one with the parameter "value". Without a setter the
    // property is read-only.
    Class& property(const char* name, Impl getter, const char* doc = nullptr, Impl setter = nullptr);
    Class& attr(const char* name, py::object value);

    py::object obj() const { return cls_; }

private:
    py::object member(const char* name, int role, const char* params, Impl fn, const char* doc);

    py::module_ m_;
    py::object cls_;
    std::string qualname_;
};

// A module-level function that pickles by reference and shows its signature
// to inspect. Returns the function object (also set as a module attribute).
py::object function(py::module_& m, const char* name, const char* params, Impl fn, const char* doc = nullptr);

// Builds a tuple of base classes from "module:Name" references, e.g.
// bases({"sklearn.base:BaseEstimator"}); "builtins:object" for a plain class.
py::tuple bases(std::initializer_list<const char*> refs);

}  // namespace vl
