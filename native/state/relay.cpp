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
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit is
// the inner function of connect_callback in vantorel.material._binding.
#include "relay.hpp"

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
    return PyModule_AddObjectRef(module, "_Relay", r.relay_type.get());
}

} // namespace vantorel::state
