// _Relay(widget, name, relay, weak_callback_type): a callable for a Qt signal.
//
// Each call looks at the widget through its weak reference and, while the
// widget lives and its native side exists, calls
// relay(widget, callback, *signal_args), with the callback that the widget's
// __dict__ holds under `name` (None when missing), resolved first when it is
// held weakly (an instance of `weak_callback_type`: its resolve() gives the
// bound method, or None once its object is gone). The relay refers to the
// widget only weakly, so a Qt connection that holds it keeps no widget alive.
//
// _user_action_relay(acting, before, notes, after, end_action): the relay a
// button gives connect_callback, announce.relay_user_action, compiled (it runs on
// every press): relay(control, call, *signal_args) runs call(), when it is not
// None, with `control` last in `acting`, and then, as a finally block would
// (with call's exception, if any, as the one being handled), takes it out
// again and, when no action is left and `before`, `notes` or `after` holds
// anything, calls end_action(control).
//
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit is
// the inner function of connect_callback in vantorel.material._binding, and
// relay_user_action of vantorel.material.announce.
#include "relay.hpp"

#include "common/methods.hpp"
#include "registrations.hpp"

#include <cstddef>
#include <utility>

namespace vantorel::state {

namespace {

struct RelayObject {
    PyObject_HEAD
    PyObject* widget;             // a weakref.ref to the widget; null before __init__
    PyObject* name;               // the key of the callback in the widget's __dict__
    PyObject* relay;              // called with the widget, the callback, the signal's arguments
    PyObject* weak_callback_type; // the type of the callbacks held weakly
    vectorcallfunc vectorcall;
};

RelayObject* as_relay(PyObject* object) {
    return reinterpret_cast<RelayObject*>(object);
}

// The callback the widget holds now, as held_callback gives it (None when
// missing). -1 on error.
int held_callback(RelayObject* self, PyObject* widget, Owned& callback) {
    Owned namespace_ = Owned::steal(PyObject_GenericGetDict(widget, nullptr));
    if (!namespace_) {
        return -1;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(namespace_.get(), self->name, &found) < 0) {
        return -1;
    }
    Owned held = found != nullptr ? Owned::steal(found) : Owned::incref(Py_None);
    if (reinterpret_cast<PyObject*>(Py_TYPE(held.get())) != self->weak_callback_type) {
        callback = std::move(held);
        return 0;
    }
    callback = Owned::steal(PyObject_CallMethodNoArgs(held.get(), records().str_resolve.get()));
    return callback ? 0 : -1;
}

PyObject* relay_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    RelayObject* self = as_relay(callable);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_SetString(PyExc_TypeError, "_Relay() takes no keyword arguments");
        return nullptr;
    }
    if (self->widget == nullptr) {
        PyErr_SetString(PyExc_TypeError, "_Relay.__init__ was not called");
        return nullptr;
    }
    PyObject* found = nullptr;
    if (PyWeakref_GetRef(self->widget, &found) < 0) {
        return nullptr;
    }
    if (found == nullptr) {
        Py_RETURN_NONE;
    }
    Owned widget = Owned::steal(found);
    int usable = native_usable(widget.get());
    if (usable <= 0) {
        return usable < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Owned callback;
    if (held_callback(self, widget.get(), callback) < 0) {
        return nullptr;
    }
    Owned relay = Owned::incref(self->relay); // the call may replace it
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    constexpr Py_ssize_t room = 8;
    if (nargs + 2 > room) {
        Owned tuple = Owned::steal(PyTuple_New(nargs + 2));
        if (!tuple) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), 0, widget.release());
        PyTuple_SET_ITEM(tuple.get(), 1, callback.release());
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(tuple.get(), i + 2, Py_NewRef(args[i]));
        }
        return PyObject_Call(relay.get(), tuple.get(), nullptr);
    }
    PyObject* stack[room] = {widget.get(), callback.get()};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        stack[i + 2] = args[i];
    }
    return PyObject_Vectorcall(relay.get(), stack, static_cast<size_t>(nargs + 2), nullptr);
}

int relay_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"widget", "name", "relay", "weak_callback_type", nullptr};
    PyObject* widget = nullptr;
    PyObject* name = nullptr;
    PyObject* relay = nullptr;
    PyObject* weak_type = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OUOO!:_Relay", const_cast<char**>(keywords),
                                     &widget, &name, &relay, &PyType_Type, &weak_type)) {
        return -1;
    }
    if (!PyCallable_Check(relay)) {
        PyErr_SetString(PyExc_TypeError, "_Relay() needs a callable relay");
        return -1;
    }
    Owned ref = Owned::steal(PyWeakref_NewRef(widget, nullptr));
    if (!ref) {
        return -1;
    }
    RelayObject* relay_object = as_relay(self);
    Owned old_widget = Owned::steal(std::exchange(relay_object->widget, ref.release()));
    Owned old_name = Owned::steal(std::exchange(relay_object->name, Py_NewRef(name)));
    Owned old_relay = Owned::steal(std::exchange(relay_object->relay, Py_NewRef(relay)));
    Owned old_type =
        Owned::steal(std::exchange(relay_object->weak_callback_type, Py_NewRef(weak_type)));
    return 0;
}

PyObject* relay_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        as_relay(self)->vectorcall = relay_vectorcall;
    }
    return self;
}

int relay_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_relay(self)->widget);
    Py_VISIT(as_relay(self)->name);
    Py_VISIT(as_relay(self)->relay);
    Py_VISIT(as_relay(self)->weak_callback_type);
    return 0;
}

int relay_clear(PyObject* self) {
    Py_CLEAR(as_relay(self)->widget);
    Py_CLEAR(as_relay(self)->name);
    Py_CLEAR(as_relay(self)->relay);
    Py_CLEAR(as_relay(self)->weak_callback_type);
    return 0;
}

void relay_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    relay_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyMemberDef relay_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(RelayObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot relay_slots[] = {
    {Py_tp_doc, const_cast<char*>("_Relay(widget, name, relay, weak_callback_type)\n--\n\n"
                                  "Calls relay(widget, callback, *args) while the widget lives.")},
    {Py_tp_new, reinterpret_cast<void*>(relay_new)},
    {Py_tp_init, reinterpret_cast<void*>(relay_init)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(relay_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(relay_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(relay_clear)},
    {Py_tp_members, relay_members},
    {0, nullptr},
};

PyType_Spec relay_spec = {
    "vantorel._state._Relay",
    sizeof(RelayObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
    relay_slots,
};

// What an action relay holds, in its tuple, in the order _user_action_relay takes them.
enum ActionPart : Py_ssize_t { acting, before, notes, after, end_action, action_part_count };

// The finally block of an action: false with the exception set.
bool end_of_action(PyObject* parts, PyObject* control) {
    PyObject* controls = PyTuple_GET_ITEM(parts, acting);
    if (PySequence_DelItem(controls, PyList_GET_SIZE(controls) - 1) < 0) {
        return false;
    }
    if (PyList_GET_SIZE(controls) != 0 || (PyDict_GET_SIZE(PyTuple_GET_ITEM(parts, before)) == 0 &&
                                           PyDict_GET_SIZE(PyTuple_GET_ITEM(parts, notes)) == 0 &&
                                           PyList_GET_SIZE(PyTuple_GET_ITEM(parts, after)) == 0)) {
        return true;
    }
    PyObject* stack[] = {control};
    Owned ended =
        Owned::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(parts, end_action), stack, 1, nullptr));
    return static_cast<bool>(ended);
}

PyObject* relay_user_action(PyObject* parts, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2) {
        PyErr_Format(PyExc_TypeError, "relay_user_action() takes at least 2 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    PyObject* control = args[0];
    PyObject* call = args[1];
    if (call == Py_None) {
        Py_RETURN_NONE;
    }
    if (PyList_Append(PyTuple_GET_ITEM(parts, acting), control) < 0) {
        return nullptr;
    }
    Owned result = Owned::steal(PyObject_CallNoArgs(call));
    if (result) {
        return end_of_action(parts, control) ? Py_NewRef(Py_None) : nullptr;
    }
    // While the block runs, call's exception is the one being handled: one raised
    // meanwhile gets it as its context.
    Owned raised = Owned::steal(PyErr_GetRaisedException());
    Owned handled = Owned::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(raised.get());
    bool ended = end_of_action(parts, control);
    PyErr_SetHandledException(handled.get());
    if (ended) {
        PyErr_SetRaisedException(raised.release());
    }
    return nullptr;
}

PyMethodDef relay_user_action_def = {
    "relay_user_action", as_method(relay_user_action), METH_FASTCALL,
    "relay_user_action(control, call, /, *args)\n--\n\n"
    "A relay for ``connect_callback``: ``call()``, when there is one, as the handling of "
    "a user's action on ``control``; the signal's arguments are dropped."};

PyObject* module_user_action_relay(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != action_part_count) {
        PyErr_Format(PyExc_TypeError, "_user_action_relay() takes %zd arguments (%zd given)",
                     static_cast<Py_ssize_t>(action_part_count), nargs);
        return nullptr;
    }
    if (!PyList_CheckExact(args[acting]) || !PyDict_CheckExact(args[before]) ||
        !PyDict_CheckExact(args[notes]) || !PyList_CheckExact(args[after])) {
        PyErr_SetString(PyExc_TypeError,
                        "_user_action_relay() needs a list, two dicts and a list first");
        return nullptr;
    }
    Owned parts = Owned::steal(PyTuple_New(action_part_count));
    if (!parts) {
        return nullptr;
    }
    for (Py_ssize_t at = 0; at < action_part_count; ++at) {
        PyTuple_SET_ITEM(parts.get(), at, Py_NewRef(args[at]));
    }
    return PyCFunction_New(&relay_user_action_def, parts.get());
}

PyMethodDef relay_functions[] = {
    {"_user_action_relay", as_method(module_user_action_relay), METH_FASTCALL,
     "_user_action_relay(acting, before, notes, after, end_action, /)\n--\n\n"
     "announce.relay_user_action, over the lists and dicts of ``vantorel.material.announce``."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

int relay_exec(PyObject* module) {
    StateRecords& r = records();
    if (!r.relay_type) {
        // Made once per process, as State is.
        r.relay_type = Owned::steal(PyType_FromSpec(&relay_spec));
        if (!r.relay_type) {
            return -1;
        }
    }
    if (PyModule_AddFunctions(module, relay_functions) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "_Relay", r.relay_type.get());
}

} // namespace vantorel::state
