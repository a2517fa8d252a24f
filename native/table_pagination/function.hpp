// The module's function objects.
//
// One type serves the two methods of TablePagination and the five inner
// functions of renderUi. To Python each instance looks like a function
// defined in source: it has the usual attributes, binds as a method when
// fetched from an instance, and gives `inspect.signature` its parameters
// through a code object. The body is a vectorcall entry of the unit that
// implements it.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionId id;
    PyObject* scope;          // the RenderScope of an inner function, else null
    PyObject* defaults;       // call defaults (a tuple), or null
    PyObject* annotations;    // a dict, made on first read when null
    PyObject* defining_class; // the class whose body defines the method, or null
    PyObject* weakrefs;
};

// Makes the function type ready (kept in the records).
int function_type_ready(ModuleRecords& rec);

// A new function object; `scope`, `defaults` and `annotations` are borrowed
// and may be null. Returns null with an exception set on failure.
[[nodiscard]] Owned function_new(FunctionId id, vectorcallfunc body, PyObject* scope,
                                 PyObject* defaults, PyObject* annotations);

inline FunctionObject* as_function(PyObject* callable) {
    return reinterpret_cast<FunctionObject*>(callable);
}

// Records the class that a method's zero-argument super() refers to.
void function_set_defining_class(PyObject* function, PyObject* cls);

// Argument binding for positional-or-keyword parameters, with the
// interpreter's own wording for errors. `names` are the parameter names,
// `out` receives borrowed values (defaults filled in from the function's
// __defaults__). With `extra_keywords` non-null, keywords that name no
// parameter are allowed and marked there (the **kwargs of a signature);
// with `accept_extra_positional`, surplus positional arguments are allowed
// (the *args of a signature). Returns -1 with TypeError set on failure.
struct Parameters {
    PyObject* const* names;
    Py_ssize_t count;
    bool accept_extra_positional;
};
int bind_arguments(PyObject* function, const Parameters& params, PyObject* const* args,
                   size_t nargsf, PyObject* kwnames, PyObject** out, bool* extra_keywords);

// For functions that take no arguments: -1 with TypeError for any argument.
int reject_arguments(PyObject* function, size_t nargsf, PyObject* kwnames);

} // namespace vantorel::table_pagination
