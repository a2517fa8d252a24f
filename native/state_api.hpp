// What the module vantorel._state offers the other compiled module of the
// wheel, through the capsule `vantorel._state._C_API`: the exact State type,
// a read of its value slot and the C function behind its bound `set`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel_state {

inline constexpr const char state_api_capsule_name[] = "vantorel._state._C_API";

struct StateApi {
    // State itself; its subclasses are other types and get none of this.
    PyTypeObject* type;
    // The value of an instance of exactly `type`, borrowed; null, with no
    // error set, while a cycle's clearing has emptied the slot.
    PyObject* (*value)(PyObject* state);
    // State.set's function: a builtin method with this function and an exact
    // State as its self is that state's setter.
    PyCFunction set;
};

} // namespace vantorel_state
