// The module vantorel._state: State, the toolkit's observable value.
//
// The value and the decision whether a set changes it live here, so that a
// set that changes nothing, or that has nobody to tell, costs no Python call.
// Telling the observers is the loop of registrations.cpp when vantorel.hooks
// installs this module's _notify (as it does), else the function it installs;
// either is called only when a list of observers is not empty. Making and
// ending registrations stays in vantorel.hooks: the public methods forward to
// the functions it installs.
//
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit
// is the compiled State of vantorel.hooks (bench/peer_python/hooks_py.py).
#include "state.hpp"
#include "common/methods.hpp"
#include "common/state_api.hpp"

#include "range_text.hpp"
#include "registrations.hpp"
#include "relay.hpp"

#include <cstddef>
#include <utility>

namespace vantorel::state {

constinit NeverDestroyed<StateRecords> state_module_records;

namespace {

struct StateObject {
    PyObject_HEAD
    PyObject* value;     // never null once made, except during a cycle's clearing
    PyObject* observers; // the list vantorel.hooks reads and reassigns
};

StateObject* as_state(PyObject* object) {
    return reinterpret_cast<StateObject*>(object);
}

PyTypeObject* state_type() {
    return reinterpret_cast<PyTypeObject*>(records().state_type.get());
}

// Forwards a call to an installed function with the state as its first argument.
PyObject* forward(PyObject* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
    if (function == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "vantorel.hooks has not set up State yet");
        return nullptr;
    }
    Py_ssize_t total = nargs + (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
    constexpr Py_ssize_t room = 8;
    if (total >= room) {
        PyErr_SetString(PyExc_TypeError, "too many arguments");
        return nullptr;
    }
    PyObject* stack[room];
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; ++i) {
        stack[i + 1] = args[i];
    }
    Owned keep = Owned::incref(function); // the installed function may be replaced meanwhile
    return PyObject_Vectorcall(function, stack, static_cast<size_t>(nargs + 1), kwnames);
}

} // namespace

bool is_state(PyObject* object) {
    return PyObject_TypeCheck(object, state_type());
}

bool is_exact_state(PyObject* object) {
    return Py_IS_TYPE(object, state_type());
}

PyObject* state_value(PyObject* state) {
    return as_state(state)->value;
}

PyObject* state_observers(PyObject* state) {
    return as_state(state)->observers;
}

void replace_state_observers(PyObject* state, Owned observers) {
    Owned old = Owned::steal(std::exchange(as_state(state)->observers, observers.release()));
}

namespace {

// ---- the change itself ----------------------------------------------------

// For exact int, float, str and bool, what PyObject_RichCompareBool(a, b, Py_EQ)
// gives, without its dispatch: 1 or 0, or -1 when the shortcut does not apply.
int same_builtin_value(PyObject* current, PyObject* new_value) {
    PyTypeObject* type = Py_TYPE(current);
    if (type == &PyLong_Type) {
        int overflow_current = 0;
        int overflow_new = 0;
        long a = PyLong_AsLongAndOverflow(current, &overflow_current);
        long b = PyLong_AsLongAndOverflow(new_value, &overflow_new);
        if (overflow_current == 0 && overflow_new == 0) {
            return a == b ? 1 : 0; // an exact int converts without raising
        }
        return -1;
    }
    if (type == &PyFloat_Type) {
        return PyFloat_AS_DOUBLE(current) == PyFloat_AS_DOUBLE(new_value) ? 1 : 0; // nan: 0
    }
    if (type == &PyBool_Type) {
        return 0; // two bools that are not the same object differ
    }
    if (type == &PyUnicode_Type) {
        return PyUnicode_Compare(current, new_value) == 0 ? 1 : 0; // two str never raise
    }
    return -1;
}

// Whether `new_value` leaves the state as it is: the same object, or an equal
// object of the same type. A comparison, or a truth test of its result, that
// raises an Exception counts as a change; any other exception (such as
// KeyboardInterrupt) propagates: -1 with it set.
int same_value(PyObject* current, PyObject* new_value) {
    if (current == new_value) {
        return 1;
    }
    if (current == nullptr || Py_TYPE(current) != Py_TYPE(new_value)) {
        return 0;
    }
    int builtin = same_builtin_value(current, new_value);
    if (builtin >= 0) {
        return builtin;
    }
    // The comparison may run code that sets the state again.
    Owned keep = Owned::incref(current);
    int equal = PyObject_RichCompareBool(current, new_value, Py_EQ);
    if (equal >= 0) {
        return equal;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

int apply(PyObject* self, PyObject* new_value) {
    StateObject* state = as_state(self);
    int same = same_value(state->value, new_value);
    if (same != 0) {
        return same < 0 ? -1 : 0;
    }
    {
        // The old value goes after the new one is in place: its finaliser may
        // read the state.
        Owned old = Owned::steal(std::exchange(state->value, Py_NewRef(new_value)));
    }
    PyObject* observers = state->observers;
    if (observers == nullptr || (PyList_CheckExact(observers) && PyList_GET_SIZE(observers) == 0)) {
        return 0;
    }
    PyObject* notify = records().notify.get();
    if (notify == nullptr) {
        return 0; // without vantorel.hooks nobody can have registered
    }
    if (is_native_notify(notify)) {
        return notify_observers(self);
    }
    Owned keep = Owned::incref(notify);
    Owned result = Owned::steal(PyObject_CallOneArg(notify, self));
    return result ? 0 : -1;
}

// ---- set ------------------------------------------------------------------

// Hands the change to the GUI thread when it is made on another one. Returns
// 1 when it was queued there, 0 when it is to be made here, -1 on error.
int post_elsewhere(PyObject* self, PyObject* new_value) {
    StateRecords& r = records();
    unsigned long here = PyThread_get_thread_ident();
    if (r.gui_thread != 0 && here == r.gui_thread) {
        if (r.waiting && PyDict_GET_SIZE(r.waiting.get()) != 0 && r.discard) {
            // A change of this state still waiting is the earlier one: dropped.
            Owned discard = Owned::incref(r.discard.get());
            Owned result = Owned::steal(PyObject_CallOneArg(discard.get(), self));
            if (!result) {
                return -1;
            }
        }
        return 0;
    }
    if (!r.post) {
        return 0;
    }
    Owned post = Owned::incref(r.post.get());
    PyObject* args[] = {self, new_value};
    Owned posted = Owned::steal(PyObject_Vectorcall(post.get(), args, 2, nullptr));
    if (!posted) {
        return -1;
    }
    return PyObject_IsTrue(posted.get());
}

PyObject* state_set(PyObject* self, PyObject* new_value) {
    int posted = post_elsewhere(self, new_value);
    if (posted < 0 || (posted == 0 && apply(self, new_value) < 0)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* state_apply(PyObject* self, PyObject* new_value) {
    if (apply(self, new_value) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* state_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return forward(records().subscribe.get(), self, args, nargs, kwnames);
}

PyObject* state_unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return forward(records().unsubscribe.get(), self, args, nargs, kwnames);
}

PyObject* state_observer_count(PyObject* self, void*) {
    return forward(records().observer_count.get(), self, nullptr, 0, nullptr);
}

// ---- the type -------------------------------------------------------------

PyObject* state_new(PyTypeObject* type, PyObject*, PyObject*) {
    Owned observers = Owned::steal(PyList_New(0));
    if (!observers) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    as_state(self)->value = Py_NewRef(Py_None);
    as_state(self)->observers = observers.release(); // the state owns it
    return self;
}

int state_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"initial", nullptr};
    PyObject* initial = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:State", const_cast<char**>(keywords),
                                     &initial)) {
        return -1;
    }
    Owned old = Owned::steal(std::exchange(as_state(self)->value, Py_NewRef(initial)));
    return 0;
}

// `state.value = v` is `state.set(v)` (a subclass's own set included), unless
// a subclass gives `value` a descriptor of its own.
int state_setattro(PyObject* self, PyObject* name, PyObject* new_value) {
    StateRecords& r = records();
    if (name != r.str_value.get() &&
        !(PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "value"))) {
        return PyObject_GenericSetAttr(self, name, new_value);
    }
    PyTypeObject* type = Py_TYPE(self);
    if (type != state_type()) {
        Owned descr =
            Owned::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), r.str_value.get()));
        if (!descr) {
            return -1;
        }
        if (descr.get() != r.value_descr.get()) {
            return PyObject_GenericSetAttr(self, name, new_value);
        }
    }
    if (new_value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "the value of a State cannot be deleted");
        return -1;
    }
    Owned result = Owned::steal(type == state_type()
                                    ? state_set(self, new_value)
                                    : PyObject_CallMethodOneArg(self, r.str_set.get(), new_value));
    return result ? 0 : -1;
}

PyObject* state_repr(PyObject* self) {
    PyObject* value = as_state(self)->value;
    Owned keep = Owned::incref(value == nullptr ? Py_None : value);
    return PyUnicode_FromFormat("State(%R)", keep.get());
}

int state_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_state(self)->value);
    Py_VISIT(as_state(self)->observers);
    return 0;
}

int state_clear(PyObject* self) {
    Py_CLEAR(as_state(self)->value);
    Py_CLEAR(as_state(self)->observers);
    return 0;
}

void state_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A state whose value is a state, and so on a million deep, is freed in
    // steps, as the interpreter's own containers are, not by a recursion as deep.
    Py_TRASHCAN_BEGIN(self, state_dealloc) PyObject_ClearWeakRefs(self);
    state_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
    Py_TRASHCAN_END
}

PyMethodDef state_methods[] = {
    {"set", state_set, METH_O,
     "set($self, new, /)\n--\n\n"
     "Change the value and tell every observer; an equal value changes nothing."},
    {"_apply", state_apply, METH_O,
     "_apply($self, new, /)\n--\n\n"
     "The change itself, on the GUI thread, without what a subclass's set() adds."},
    {"subscribe", as_method(state_subscribe), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, callback, *, owner=None)\n--\n\n"
     "Call ``callback(value)`` after every change of the value."},
    {"unsubscribe", as_method(state_unsubscribe), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe($self, subscription)\n--\n\n"
     "Cancel a subscription made by subscribe() on this state."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "See PEP 585: State[int] is a generic alias."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef state_members[] = {
    // Read-only to the generic machinery: a write goes through set (tp_setattro).
    {"value", Py_T_OBJECT_EX, offsetof(StateObject, value), Py_READONLY, "The current value."},
    {"_observers", Py_T_OBJECT_EX, offsetof(StateObject, observers), 0,
     "Registrations, held strongly or through weak references (vantorel.hooks)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef state_getset[] = {
    {"observerCount", state_observer_count, nullptr, "Number of live observers and effects.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_doc, const_cast<char*>("State(initial=None)\n--\n\n"
                                  "An observable value: ``value`` holds ``initial`` until a "
                                  "setter changes it.")},
    {Py_tp_new, reinterpret_cast<void*>(state_new)},
    {Py_tp_init, reinterpret_cast<void*>(state_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(state_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(state_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
    // Generic lookup keeps the interpreter's specialised reads of the value slot.
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(state_setattro)},
    {Py_tp_methods, state_methods},
    {Py_tp_members, state_members},
    {Py_tp_getset, state_getset},
    {0, nullptr},
};

// Named as a class statement names it: messages that quote the type name say
// 'State', and __module__ is set at load.
PyType_Spec state_spec = {
    "State",
    sizeof(StateObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_MANAGED_WEAKREF,
    state_slots,
};

// ---- the other compiled module's view of the type ----------------------------

constinit StateApi state_api = {nullptr, state_value, state_set};

// ---- module functions -------------------------------------------------------

PyObject* module_install(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"post",        "notify",         "subscribe",
                                     "unsubscribe", "observer_count", nullptr};
    PyObject* functions[5] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:_install", const_cast<char**>(keywords),
                                     &functions[0], &functions[1], &functions[2], &functions[3],
                                     &functions[4])) {
        return nullptr;
    }
    for (PyObject* function : functions) {
        if (function == nullptr || !PyCallable_Check(function)) {
            PyErr_SetString(PyExc_TypeError, "_install() needs five callables, by keyword");
            return nullptr;
        }
    }
    StateRecords& r = records();
    Owned* slots[] = {&r.post, &r.notify, &r.subscribe, &r.unsubscribe, &r.observer_count};
    for (int i = 0; i < 5; ++i) {
        *slots[i] = Owned::incref(functions[i]);
    }
    Py_RETURN_NONE;
}

PyObject* module_set_gui_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_set_gui_thread() takes 3 arguments");
        return nullptr;
    }
    unsigned long ident = 0;
    if (args[0] != Py_None) {
        ident = PyLong_AsUnsignedLong(args[0]);
        if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            return nullptr;
        }
    }
    if (!PyDict_Check(args[1]) || !PyCallable_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "_set_gui_thread() needs a dict and a callable");
        return nullptr;
    }
    StateRecords& r = records();
    r.gui_thread = ident;
    r.waiting = Owned::incref(args[1]);
    r.discard = Owned::incref(args[2]);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"_install", as_method(module_install), METH_VARARGS | METH_KEYWORDS,
     "_install(*, post, notify, subscribe, unsubscribe, observer_count)\n--\n\n"
     "The functions of vantorel.hooks that State calls."},
    {"_set_gui_thread", as_method(module_set_gui_thread), METH_FASTCALL,
     "_set_gui_thread(ident, waiting, discard, /)\n--\n\n"
     "The Qt GUI thread (None: unknown), the changes waiting for it and what drops one."},
    {nullptr, nullptr, 0, nullptr},
};

// The type made from its spec, with the warning the interpreter gives for a
// name without a module silenced: __module__ is set right after.
Owned make_state_type() {
    Owned warnings = Owned::steal(PyImport_ImportModule("warnings"));
    if (!warnings) {
        return Owned();
    }
    Owned guard = Owned::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!guard) {
        return Owned();
    }
    Owned entered = Owned::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
    if (!entered) {
        return Owned();
    }
    Owned ignored = Owned::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                     PyExc_DeprecationWarning));
    Owned type = ignored ? Owned::steal(PyType_FromSpec(&state_spec)) : Owned();
    Owned error = Owned::steal(PyErr_GetRaisedException()); // null on success
    Owned left = Owned::steal(
        PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (error) {
        PyErr_SetRaisedException(error.release());
        return Owned();
    }
    if (!left) {
        return Owned();
    }
    return type;
}

int module_exec(PyObject* module) {
    StateRecords& r = records();
    if (!r.state_type) {
        // Made once per process: a module imported again shares the type, so
        // that states made before stay instances of State.
        r.str_value = Owned::steal(PyUnicode_InternFromString("value"));
        r.str_set = Owned::steal(PyUnicode_InternFromString("set"));
        if (!r.str_value || !r.str_set) {
            return -1;
        }
        Owned type = make_state_type();
        if (!type) {
            return -1;
        }
        // Set while the type is made, before anything has looked at it.
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(type.get()));
        Owned owned_dict = Owned::steal(dict); // a new reference
        Owned module_name = Owned::steal(PyUnicode_FromString("vantorel._state"));
        if (!module_name || PyDict_SetItemString(dict, "__module__", module_name.get()) < 0) {
            return -1;
        }
        PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
        Owned descr = Owned::steal(PyObject_GetAttr(type.get(), r.str_value.get()));
        if (!descr) {
            return -1;
        }
        r.value_descr = std::move(descr);
        r.state_type = std::move(type);
    }
    if (registrations_exec(module) < 0 || relay_exec(module) < 0 || range_text_exec(module) < 0) {
        return -1;
    }
    state_api.type = reinterpret_cast<PyTypeObject*>(r.state_type.get());
    if (PyModule_AddObjectRef(module, "State", r.state_type.get()) < 0) {
        return -1;
    }
    Owned capsule = Owned::steal(PyCapsule_New(&state_api, state_api_capsule_name, nullptr));
    if (!capsule) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "_C_API", capsule.get());
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    // The records and the registrations rely on the GIL.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_state",
    "State, the toolkit's observable value (vantorel.hooks re-exports it).",
    0, // no per-module state: the records are process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace vantorel::state

PyMODINIT_FUNC PyInit__state() {
    return PyModuleDef_Init(&vantorel::state::module_def);
}
