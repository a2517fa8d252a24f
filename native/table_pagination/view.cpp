// Shorthands shared by the units of the pagination view.
//
// Peer (bench/peer_python/table_pagination_py.py): the `x.value` reads and the
// `a, b = useState(initial=..., component=self)` unpackings of
// TablePagination.renderUi.
#include "view.hpp"

#include "component_calls.hpp"
#include "state_access.hpp"

namespace vantorel::table_pagination {

// The first read is always a generic attribute lookup; only the `value` read can take the State
// core's direct path. A failed lookup returns early, so value_of never receives null.
Owned read_value(PyObject* object, PyObject* name) {
    Owned property = get_attr(object, name);
    if (!property) {
        return property;
    }
    return value_of(property.get());
}

int call_and_discard(PyObject* callable, PyObject* argument) {
    Owned result = call_one(callable, argument);
    return result ? 0 : -1;
}

// Both outputs are written only on success; each failing path returns -1 and leaves them as they
// were.
int use_state(PyObject* use_state_function, PyObject* initial, PyObject* self, Owned* state_out,
              Owned* setter_out) {
    Owned pair = call<calls::use_state>(use_state_function, {initial, self});
    if (!pair) {
        return -1;
    }
    // Two-target unpacking: exact tuples and lists by size, anything else
    // by iteration, with the interpreter's messages.
    PyObject* object = pair.get();
    // The exact check matters: a list or tuple subclass may define its own `__iter__`, so it has
    // to be iterated.
    if (PyTuple_CheckExact(object) || PyList_CheckExact(object)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
        if (size != 2) {
            if (size > 2) {
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            } else {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             size);
            }
            return -1;
        }
        *state_out = Owned::incref(PySequence_Fast_GET_ITEM(object, 0));
        *setter_out = Owned::incref(PySequence_Fast_GET_ITEM(object, 1));
        return 0;
    }
    Owned iterator = Owned::steal(PyObject_GetIter(object));
    if (!iterator) {
        // The message is replaced only when the type has no way to iterate at all. A TypeError
        // raised by an object's own `__iter__` passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(object)->tp_iter == nullptr &&
            !PySequence_Check(object)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(object)->tp_name);
        }
        return -1;
    }
    Owned items[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        items[i] = Owned::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            // PyIter_Next returns null both at the end and on an error, and only the error
            // indicator tells them apart. An iterator that yields one item stops at i = 1 and
            // reports "got 1".
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             i);
            }
            return -1;
        }
    }
    // A third fetch must come back empty to prove there are exactly two items, so an endless
    // iterator is rejected after three.
    Owned extra = Owned::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    // An exception raised while looking for the end counts as a failure even though both items
    // were obtained.
    if (PyErr_Occurred()) {
        return -1;
    }
    *state_out = std::move(items[0]);
    *setter_out = std::move(items[1]);
    return 0;
}

} // namespace vantorel::table_pagination
