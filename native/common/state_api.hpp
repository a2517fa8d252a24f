// The one contract between the two compiled modules of the wheel: what
// vantorel._state (native/state) offers the footer module (native/table_pagination)
// through the capsule `vantorel._state._C_API`: the exact State type, a read of
// its value slot and the C function behind its bound `set`. It lives in
// native/common, where both see it; a change here is a change of both.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel::state {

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

} // namespace vantorel::state
