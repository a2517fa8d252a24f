// The one cast between a method's C signature and the PyCFunction slot of a
// PyMethodDef: the interpreter calls each method with the arguments its flags
// name, so the cast goes through a plain function pointer, as the C API expects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel {

template <typename Function> PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace vantorel
