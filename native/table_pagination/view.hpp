// Shorthands shared by the units of the pagination view (view.cpp): attribute
// reads, a call whose result is dropped, and the two-target unpacking of a
// useState call.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

[[nodiscard]] inline Owned get_attr(PyObject* object, PyObject* name) {
    return Owned::steal(PyObject_GetAttr(object, name));
}

// `object.<name>.value`, both reads made in that order.
[[nodiscard]] Owned read_value(PyObject* object, PyObject* name);

// Calls `callable(argument)` and drops the result; -1 with the error set.
int call_and_discard(PyObject* callable, PyObject* argument);

// `useState(initial=initial, component=self)` unpacked as a pair; the
// function is the one looked up by the caller. -1 with the error set.
int use_state(PyObject* use_state_function, PyObject* initial, PyObject* self, Owned* state,
              Owned* setter);

} // namespace vantorel::table_pagination
