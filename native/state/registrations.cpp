// The registrations' core: _WeakLink, _Registration and the loop that tells
// a state's observers of a change.
//
// A registration keeps what a change needs as C members, so that telling an
// effect or a subscription costs the call of its callback and little else:
// whether it is active, the link to its owner, its callback as
// vantorel.hooks.hold_callback keeps it, and for an effect whether it is
// running and whether a change of its own dependencies is pending.
//
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit
// mirrors _WeakLink, _Registration, State._notify and State._prune of
// bench/peer_python/hooks_py.py.
#include "registrations.hpp"
#include "common/methods.hpp"

#include <cstddef>
#include <utility>

namespace vantorel::state {

namespace {

// ---- Objects with a native side ---------------------------------------------

enum NativeState { native_error = -1, native_gone = 0, native_alive = 1, not_native = 2 };

// Whether `object` has a native side that exists (native_alive), one whose
// native side does not (native_gone: destroyed, or not made yet), or none at
// all (not_native). Which objects have one, and how to tell, is told by the
// GUI layer (vantorel.gui: Qt objects) through _set_native_objects; until then
// no object has one.
int native_state(PyObject* object) {
    StateRecords& r = records();
    if (!r.native_type ||
        !PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(r.native_type.get()))) {
        return not_native;
    }
    Owned is_valid = Owned::incref(r.native_is_valid.get());
    Owned valid = Owned::steal(PyObject_CallOneArg(is_valid.get(), object));
    if (!valid) {
        return native_error;
    }
    int truth = PyObject_IsTrue(valid.get());
    return truth < 0 ? native_error : (truth ? native_alive : native_gone);
}

// ---- _WeakLink ----------------------------------------------------------------

struct WeakLinkObject {
    PyObject_HEAD
    PyObject* ref;          // a weakref.ref to the target; null before __init__
    bool native_seen_alive; // the target has a native side, and it was seen
};

WeakLinkObject* as_link(PyObject* object) {
    return reinterpret_cast<WeakLinkObject*>(object);
}

PyTypeObject* weak_link_type() {
    return reinterpret_cast<PyTypeObject*>(records().weak_link_type.get());
}

// The target, or empty once it is freed; -1 with the exception set on error.
int link_target(PyObject* link, Owned* target) {
    PyObject* ref = as_link(link)->ref;
    if (ref == nullptr) {
        return 0;
    }
    PyObject* found = nullptr;
    if (PyWeakref_GetRef(ref, &found) < 0) {
        return -1;
    }
    *target = Owned::steal(found);
    return 0;
}

// What one look at the target tells: whether it still exists and, for an object
// with a native side, was not destroyed (`alive`: one not constructed yet is not
// a destroyed one), and whether a callback may run for it right now (`usable`:
// its native side exists, or it has none). The target, when it exists, is left
// in `target`. -1 on error.
int link_check(PyObject* link, bool* alive, bool* usable, Owned& target) {
    if (link_target(link, &target) < 0) {
        return -1;
    }
    *alive = *usable = false;
    if (!target) {
        return 0;
    }
    int native = native_state(target.get());
    if (native == native_error) {
        return -1;
    }
    if (native == native_alive) {
        as_link(link)->native_seen_alive = true;
    }
    *usable = native != native_gone;
    *alive = *usable || !as_link(link)->native_seen_alive;
    return 0;
}

int link_alive(PyObject* link) {
    bool alive = false;
    bool usable = false;
    Owned target;
    return link_check(link, &alive, &usable, target) < 0 ? -1 : (alive ? 1 : 0);
}

int link_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"target", nullptr};
    PyObject* target = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_WeakLink", const_cast<char**>(keywords),
                                     &target)) {
        return -1;
    }
    // TypeError for an object without weak references, as weakref.ref gives.
    Owned ref = Owned::steal(PyWeakref_NewRef(target, nullptr));
    if (!ref) {
        return -1;
    }
    int native = native_state(target);
    if (native == native_error) {
        return -1;
    }
    WeakLinkObject* link = as_link(self);
    Owned old = Owned::steal(std::exchange(link->ref, ref.release()));
    link->native_seen_alive = native == native_alive;
    return 0;
}

PyObject* link_alive_method(PyObject* self, PyObject*) {
    int alive = link_alive(self);
    return alive < 0 ? nullptr : PyBool_FromLong(alive);
}

PyObject* link_usable_method(PyObject* self, PyObject*) {
    Owned target;
    if (link_target(self, &target) < 0) {
        return nullptr;
    }
    int native = target ? native_state(target.get()) : native_gone;
    if (native == native_error) {
        return nullptr;
    }
    return native == native_gone ? Py_NewRef(Py_None) : target.release();
}

PyObject* link_get_ref(PyObject* self, void*) {
    PyObject* ref = as_link(self)->ref;
    return Py_NewRef(ref == nullptr ? Py_None : ref);
}

PyObject* link_get_native_seen_alive(PyObject* self, void*) {
    return PyBool_FromLong(as_link(self)->native_seen_alive);
}

int link_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_link(self)->ref);
    return 0;
}

int link_clear(PyObject* self) {
    Py_CLEAR(as_link(self)->ref);
    return 0;
}

void link_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    link_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyMethodDef link_methods[] = {
    {"alive", link_alive_method, METH_NOARGS,
     "alive($self, /)\n--\n\n"
     "Whether the object still exists (and, with a native side, was not destroyed)."},
    {"usable", link_usable_method, METH_NOARGS,
     "usable($self, /)\n--\n\n"
     "The object, while a callback may run for it right now; None otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef link_getset[] = {
    {"_ref", link_get_ref, nullptr, "The weak reference to the object.", nullptr},
    {"_native_seen_alive", link_get_native_seen_alive, nullptr,
     "Whether the object has a native side, and it was seen.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot link_slots[] = {
    {Py_tp_doc, const_cast<char*>("_WeakLink(target)\n--\n\n"
                                  "A weak reference to an object that tells one whose native "
                                  "side is destroyed from one whose side is not made yet.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(link_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(link_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(link_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(link_clear)},
    {Py_tp_methods, link_methods},
    {Py_tp_getset, link_getset},
    {0, nullptr},
};

PyType_Spec link_spec = {
    "vantorel._state._WeakLink",
    sizeof(WeakLinkObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    link_slots,
};

// ---- _Registration --------------------------------------------------------------

struct RegistrationObject {
    PyObject_HEAD
    PyObject* owner;    // a _WeakLink to the owner; null for one held by its states
    PyObject* callback; // as hold_callback keeps it; null once over (or before __init__)
    bool active;        // false once cancelled, or once its owner or callback is gone
    bool weak_callback; // the callback is a hooks.WeakCallback
    bool effect;        // an effect (else a subscription)
    bool binding;       // a subscription whose callback takes its owner, then the value
    bool running;       // an effect whose callback is being called
    bool pending;       // ... and one of whose dependencies changed meanwhile
};

RegistrationObject* as_registration(PyObject* object) {
    return reinterpret_cast<RegistrationObject*>(object);
}

bool is_registration(PyObject* object) {
    return PyObject_TypeCheck(object,
                              reinterpret_cast<PyTypeObject*>(records().registration_type.get()));
}

// Ends the registration; what the callback captures is released after the slot is cleared.
void deactivate(RegistrationObject* registration) {
    registration->active = false;
    Owned old = Owned::steal(std::exchange(registration->callback, nullptr));
}

// Whether the object of a hooks.WeakCallback is gone (its gone()). -1 on error.
int weak_callback_gone(PyObject* callback) {
    Owned held = Owned::incref(callback); // what gone() runs may end the registration
    Owned gone = Owned::steal(PyObject_CallMethodNoArgs(held.get(), records().str_gone.get()));
    return gone ? PyObject_IsTrue(gone.get()) : -1;
}

// Whether the registration is still on, ending it when its owner or the object
// of its weak callback has gone. -1 on error.
int registration_active(RegistrationObject* registration) {
    if (!registration->active) {
        return 0;
    }
    if (registration->owner != nullptr) {
        Owned link = Owned::incref(registration->owner); // the check may run Python code
        int alive = link_alive(link.get());
        if (alive < 0) {
            return -1;
        }
        if (!alive) {
            deactivate(registration);
            return 0;
        }
    }
    if (registration->weak_callback && registration->callback != nullptr) {
        Owned held = Owned::incref(registration->callback);
        Owned gone = Owned::steal(PyObject_CallMethodNoArgs(held.get(), records().str_gone.get()));
        int truth = gone ? PyObject_IsTrue(gone.get()) : -1;
        if (truth < 0) {
            return -1;
        }
        if (truth) {
            deactivate(registration);
            return 0;
        }
    }
    return registration->active ? 1 : 0;
}

// Active, and its owner (if any) may be called back right now. -1 on error.
// What `active` checks, with the owner looked at once for both questions: a
// change of an owned registration costs one check of its native side. The
// owner, when there is one, is left in `owner`.
int registration_ready(RegistrationObject* registration, Owned& owner) {
    if (!registration->active) {
        return 0;
    }
    bool usable = true;
    if (registration->owner != nullptr) {
        Owned link = Owned::incref(registration->owner); // the check may run Python code
        bool alive = false;
        if (link_check(link.get(), &alive, &usable, owner) < 0) {
            return -1;
        }
        if (!alive) {
            deactivate(registration);
            return 0;
        }
    }
    if (registration->weak_callback && registration->callback != nullptr) {
        int gone = weak_callback_gone(registration->callback);
        if (gone < 0) {
            return -1;
        }
        if (gone) {
            deactivate(registration);
            return 0;
        }
    }
    return registration->active && usable ? 1 : 0;
}

// The callback to call now: empty once the registration is over or while a
// weak callback's object cannot be called. -1 on error.
int resolve_callback(RegistrationObject* registration, Owned* callback) {
    if (registration->callback == nullptr) {
        return 0;
    }
    if (!registration->weak_callback) {
        *callback = Owned::incref(registration->callback);
        return 0;
    }
    Owned held = Owned::incref(registration->callback);
    Owned resolved =
        Owned::steal(PyObject_CallMethodNoArgs(held.get(), records().str_resolve.get()));
    if (!resolved) {
        return -1;
    }
    if (resolved.get() != Py_None) {
        *callback = std::move(resolved);
    }
    return 0;
}

int notify_subscription(RegistrationObject* registration, PyObject* state) {
    Owned owner;
    int ready = registration_ready(registration, owner);
    if (ready <= 0) {
        return ready;
    }
    Owned callback;
    if (resolve_callback(registration, &callback) < 0) {
        return -1;
    }
    if (!callback) {
        return 0;
    }
    PyObject* current = is_exact_state(state) ? state_value(state) : nullptr;
    Owned value = current != nullptr
                      ? Owned::incref(current)
                      : Owned::steal(PyObject_GetAttr(state, records().str_value.get()));
    if (!value) {
        return -1;
    }
    if (registration->binding) { // ready, so the owner is there
        PyObject* args[] = {owner.get(), value.get()};
        Owned result = Owned::steal(PyObject_Vectorcall(callback.get(), args, 2, nullptr));
        return result ? 0 : -1;
    }
    Owned result = Owned::steal(PyObject_CallOneArg(callback.get(), value.get()));
    return result ? 0 : -1;
}

// An effect is never re-entered: a change of one of its dependencies while it
// runs is remembered and the callback runs once more after it returns.
int notify_effect(RegistrationObject* registration) {
    Owned owner;
    int ready = registration_ready(registration, owner);
    if (ready <= 0) {
        return ready;
    }
    if (registration->running) {
        registration->pending = true;
        return 0;
    }
    registration->running = true;
    int status = 0;
    for (int reruns = 0;;) {
        Owned callback;
        if (resolve_callback(registration, &callback) < 0) {
            status = -1;
            break;
        }
        if (!callback) {
            break;
        }
        registration->pending = false;
        Owned result = Owned::steal(PyObject_CallNoArgs(callback.get()));
        if (!result) {
            status = -1;
            break;
        }
        if (!registration->pending) {
            break;
        }
        int again = registration_ready(registration, owner);
        if (again <= 0) {
            status = again;
            break;
        }
        if (++reruns >= max_effect_reruns) {
            PyErr_Format(PyExc_RuntimeError,
                         "effect %R keeps changing its own dependencies; "
                         "stopped after %d reruns",
                         callback.get(), max_effect_reruns);
            status = -1;
            break;
        }
    }
    registration->running = false;
    registration->pending = false;
    return status;
}

// One registration told of a change of `state`. -1 on error.
int notify_registration(PyObject* registration, PyObject* state) {
    RegistrationObject* r = as_registration(registration);
    return r->effect ? notify_effect(r) : notify_subscription(r, state);
}

int registration_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "_Registration() takes no keyword arguments");
        return -1;
    }
    PyObject* callback = nullptr;
    PyObject* owner = nullptr;
    int weak_callback = 0;
    int effect = 0;
    int binding = 0;
    if (!PyArg_ParseTuple(args, "OOpp|p:_Registration", &callback, &owner, &weak_callback, &effect,
                          &binding)) {
        return -1;
    }
    if (binding && (effect || owner == Py_None)) {
        PyErr_SetString(PyExc_TypeError,
                        "_Registration(): a binding is a subscription with an owner");
        return -1;
    }
    if (owner != Py_None && !PyObject_TypeCheck(owner, weak_link_type())) {
        PyErr_SetString(PyExc_TypeError, "_Registration() needs a _WeakLink or None as owner");
        return -1;
    }
    RegistrationObject* registration = as_registration(self);
    Owned old_owner = Owned::steal(
        std::exchange(registration->owner, owner == Py_None ? nullptr : Py_NewRef(owner)));
    Owned old_callback = Owned::steal(std::exchange(registration->callback, Py_NewRef(callback)));
    registration->active = true;
    registration->weak_callback = weak_callback != 0;
    registration->effect = effect != 0;
    registration->binding = binding != 0;
    registration->running = false;
    registration->pending = false;
    return 0;
}

PyObject* registration_get_active(PyObject* self, void*) {
    int active = registration_active(as_registration(self));
    return active < 0 ? nullptr : PyBool_FromLong(active);
}

PyObject* registration_get_flag(PyObject* self, void*) {
    return PyBool_FromLong(as_registration(self)->active);
}

PyObject* registration_get_owner(PyObject* self, void*) {
    PyObject* owner = as_registration(self)->owner;
    return Py_NewRef(owner == nullptr ? Py_None : owner);
}

PyObject* registration_get_callback(PyObject* self, void*) {
    PyObject* callback = as_registration(self)->callback;
    return Py_NewRef(callback == nullptr ? Py_None : callback);
}

PyObject* registration_deactivate(PyObject* self, PyObject*) {
    deactivate(as_registration(self));
    Py_RETURN_NONE;
}

PyObject* registration_notify(PyObject* self, PyObject* state) {
    if (notify_registration(self, state) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

int registration_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_registration(self)->owner);
    Py_VISIT(as_registration(self)->callback);
    return 0;
}

int registration_clear(PyObject* self) {
    Py_CLEAR(as_registration(self)->owner);
    Py_CLEAR(as_registration(self)->callback);
    return 0;
}

void registration_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    registration_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyMethodDef registration_methods[] = {
    {"_deactivate", registration_deactivate, METH_NOARGS,
     "_deactivate($self, /)\n--\n\n"
     "End the registration and release its callback."},
    {"_notify", registration_notify, METH_O,
     "_notify($self, state, /)\n--\n\n"
     "Tell the registration of a change of ``state``."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef registration_getset[] = {
    {"active", registration_get_active, nullptr,
     "False once cancelled, or once its owner or the object of its callback is gone.", nullptr},
    {"_active", registration_get_flag, nullptr, "False once ended (nothing is checked).", nullptr},
    {"_owner", registration_get_owner, nullptr, "The link to the owner, or None.", nullptr},
    {"_callback", registration_get_callback, nullptr,
     "The callback as hold_callback keeps it; None once the registration is over.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot registration_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "_Registration(callback, owner, weak_callback, effect, binding=False, /)\n--\n\n"
         "Common part of subscriptions and effects; a binding's "
         "callback is called with its owner, then the value.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(registration_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(registration_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(registration_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(registration_clear)},
    {Py_tp_methods, registration_methods},
    {Py_tp_getset, registration_getset},
    {0, nullptr},
};

PyType_Spec registration_spec = {
    "vantorel._state._Registration",
    sizeof(RegistrationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_MANAGED_WEAKREF,
    registration_slots,
};

// ---- the list of observers ---------------------------------------------------------

// The registration an entry of a list of observers stands for: the entry, or
// the target of a weak reference (empty once freed). -1 on error.
int entry_registration(PyObject* entry, Owned* registration) {
    if (!PyWeakref_CheckRef(entry)) {
        *registration = Owned::incref(entry);
        return 0;
    }
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(entry, &target) < 0) {
        return -1;
    }
    *registration = Owned::steal(target);
    return 0;
}

// Whether pruning keeps the entry: its registration exists and is active. -1 on error.
int keeps(PyObject* entry) {
    Owned registration;
    if (entry_registration(entry, &registration) < 0) {
        return -1;
    }
    if (!registration) {
        return 0;
    }
    if (is_registration(registration.get())) {
        return registration_active(as_registration(registration.get()));
    }
    Owned active = Owned::steal(PyObject_GetAttr(registration.get(), records().str_active.get()));
    return active ? PyObject_IsTrue(active.get()) : -1;
}

// The state's list of observers (a new reference), read the way an attribute is.
Owned observers_of(PyObject* state) {
    PyObject* observers = state_observers(state);
    if (observers == nullptr) {
        return Owned::steal(PyObject_GetAttrString(state, "_observers"));
    }
    return Owned::incref(observers);
}

// Drops the entries whose registration is gone or ended. When every entry
// lives, as nearly always, the list stays as it is: no new list per change.
int prune(PyObject* state) {
    Owned observers = observers_of(state);
    if (!observers) {
        return -1;
    }
    PyObject* list = observers.get();
    Owned rebuilt;
    if (PyList_CheckExact(list)) {
        Py_ssize_t i = 0;
        int kept = 1;
        for (; i < PyList_GET_SIZE(list); ++i) { // the checks may run code that changes it
            Owned entry = Owned::incref(PyList_GET_ITEM(list, i));
            kept = keeps(entry.get());
            if (kept <= 0) {
                break;
            }
        }
        if (kept < 0) {
            return -1;
        }
        if (kept > 0) {
            return 0;
        }
        rebuilt = Owned::steal(PyList_GetSlice(list, 0, i));
        if (!rebuilt) {
            return -1;
        }
        for (++i; i < PyList_GET_SIZE(list); ++i) {
            Owned entry = Owned::incref(PyList_GET_ITEM(list, i));
            int keep = keeps(entry.get());
            if (keep < 0 || (keep > 0 && PyList_Append(rebuilt.get(), entry.get()) < 0)) {
                return -1;
            }
        }
    } else {
        Owned iterator = Owned::steal(PyObject_GetIter(list));
        rebuilt = iterator ? Owned::steal(PyList_New(0)) : Owned();
        if (!rebuilt) {
            return -1;
        }
        while (Owned entry = Owned::steal(PyIter_Next(iterator.get()))) {
            int keep = keeps(entry.get());
            if (keep < 0 || (keep > 0 && PyList_Append(rebuilt.get(), entry.get()) < 0)) {
                return -1;
            }
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    replace_state_observers(state, std::move(rebuilt));
    return 0;
}

// "TypeName: message", as an observer's failure is named in the note.
Owned named_error(PyObject* error) {
    Owned name = Owned::steal(PyType_GetName(Py_TYPE(error)));
    Owned text = name ? Owned::steal(PyObject_Str(error)) : Owned();
    return text ? Owned::steal(PyUnicode_FromFormat("%U: %U", name.get(), text.get())) : Owned();
}

// repr(error), as an effect's failure is named in the note.
Owned repr_error(PyObject* error) {
    return Owned::steal(PyObject_Repr(error));
}

// Raises the first of the errors, with a note naming the others, each as
// `describe` gives it, after `note_format` (which takes their count and the names).
int raise_first_noting_others(PyObject* errors, Owned (*describe)(PyObject*),
                              const char* note_format) {
    PyObject* first = PyList_GET_ITEM(errors, 0);
    Py_ssize_t count = PyList_GET_SIZE(errors);
    if (count > 1) {
        Owned parts = Owned::steal(PyList_New(0));
        if (!parts) {
            return -1;
        }
        for (Py_ssize_t i = 1; i < count; ++i) {
            Owned part = describe(PyList_GET_ITEM(errors, i));
            if (!part || PyList_Append(parts.get(), part.get()) < 0) {
                return -1;
            }
        }
        Owned separator = Owned::steal(PyUnicode_FromString("; "));
        Owned joined =
            separator ? Owned::steal(PyUnicode_Join(separator.get(), parts.get())) : Owned();
        Owned note = joined
                         ? Owned::steal(PyUnicode_FromFormat(note_format, count - 1, joined.get()))
                         : Owned();
        Owned added = note ? Owned::steal(PyObject_CallMethodOneArg(
                                 first, records().str_add_note.get(), note.get()))
                           : Owned();
        if (!added) {
            return -1;
        }
    }
    PyErr_SetRaisedException(Py_NewRef(first));
    return -1;
}

int raise_first(PyObject* errors) {
    return raise_first_noting_others(
        errors, named_error, "%zd more observer(s) of the same state change also failed: %U");
}

// The error just raised is kept in `errors` (made on first use) when it is an
// Exception, and 0 returned: the others are still told. Anything else ends the
// loop: -1, the error still set.
int keep_exception(Owned& errors) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    Owned error = Owned::steal(PyErr_GetRaisedException());
    if (!errors) {
        errors = Owned::steal(PyList_New(0));
    }
    return errors && PyList_Append(errors.get(), error.get()) == 0 ? 0 : -1;
}

PyObject* module_notify(PyObject*, PyObject* state);

} // namespace

int notify_observers(PyObject* state) {
    Owned observers = observers_of(state);
    if (!observers) {
        return -1;
    }
    // The registrations are told in the order of the list as it is now; one
    // registered or ended meanwhile does not change who is told. A short list
    // (nearly always) is copied onto the stack.
    constexpr Py_ssize_t short_list = 8;
    Owned on_stack[short_list];
    Owned copy;
    Py_ssize_t count = 0;
    if (PyList_CheckExact(observers.get()) && PyList_GET_SIZE(observers.get()) <= short_list) {
        count = PyList_GET_SIZE(observers.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            on_stack[i] = Owned::incref(PyList_GET_ITEM(observers.get(), i));
        }
    } else {
        copy = Owned::steal(PySequence_List(observers.get()));
        if (!copy) {
            return -1;
        }
        count = PyList_GET_SIZE(copy.get());
    }
    observers.reset();
    Owned errors; // the Exceptions raised, made at the first one
    // Whether every entry was a registration that is still on after it was told:
    // then pruning would find nothing (one that ends meanwhile, by a later
    // observer, waits for the next change, as the entry of a freed owner does).
    bool all_on = true;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = copy ? PyList_GET_ITEM(copy.get(), i) : on_stack[i].get();
        Owned registration;
        if (entry_registration(entry, &registration) < 0) {
            return -1;
        }
        if (!registration) {
            all_on = false;
            continue;
        }
        int status = 0;
        if (is_registration(registration.get())) {
            status = notify_registration(registration.get(), state);
            all_on = all_on && as_registration(registration.get())->active;
        } else {
            Owned result = Owned::steal(
                PyObject_CallMethodOneArg(registration.get(), records().str_notify.get(), state));
            status = result ? 0 : -1;
            all_on = false; // whether it is still active is its own to tell
        }
        if (status == 0) {
            continue;
        }
        if (keep_exception(errors) < 0) {
            return -1;
        }
    }
    if (!all_on && prune(state) < 0) {
        return -1;
    }
    return errors ? raise_first(errors.get()) : 0;
}

namespace {

PyObject* module_notify(PyObject*, PyObject* state) {
    if (!is_state(state)) {
        PyErr_SetString(PyExc_TypeError, "_notify() needs a State");
        return nullptr;
    }
    if (notify_observers(state) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Raises the first of the errors of a refresh, with a note naming the others.
int raise_first_of_refresh(PyObject* errors) {
    return raise_first_noting_others(errors, repr_error,
                                     "%zd more effect(s) of the refresh also failed: %U");
}

// Whether the effect's callback, as held_callback gives it, was defined in the
// module named `module`. -1 on error.
int defined_in(RegistrationObject* effect, PyObject* module) {
    StateRecords& r = records();
    Owned callback = Owned::incref(effect->callback == nullptr ? Py_None : effect->callback);
    if (reinterpret_cast<PyObject*>(Py_TYPE(callback.get())) == r.weak_callback_type.get()) {
        callback = Owned::steal(PyObject_CallMethodNoArgs(callback.get(), r.str_resolve.get()));
        if (!callback) {
            return -1;
        }
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(callback.get(), r.str_module.get(), &found) < 0) {
        return -1;
    }
    Owned name = found != nullptr ? Owned::steal(found) : Owned::incref(Py_None);
    return PyObject_RichCompareBool(name.get(), module, Py_EQ);
}

// Whether refresh() may run here: on the GUI thread known to the states, or
// where the host says so. -1 on error.
int refresh_allowed() {
    StateRecords& r = records();
    if (r.gui_thread != 0 && PyThread_get_thread_ident() == r.gui_thread) {
        return 1;
    }
    Owned ask = Owned::incref(r.on_gui_thread.get());
    Owned answer = Owned::steal(PyObject_CallNoArgs(ask.get()));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// vantorel.hooks.refresh, whose documentation tells what it does. 0, or -1
// with the exception set.
int refresh(PyObject* component, PyObject* module) {
    StateRecords& r = records();
    // The instance dict itself, as getattr(component, "__dict__") gives it for every
    // class that does not redefine __dict__ (a Qt object's attribute read costs more).
    Owned namespace_ = Owned::steal(PyObject_GenericGetDict(component, nullptr));
    if (!namespace_) {
        PyErr_Clear();
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(component, r.str_dict.get(), &found) < 0) {
            return -1;
        }
        namespace_ = Owned::steal(found);
    }
    if (!namespace_ || !PyDict_Check(namespace_.get())) {
        Owned kind = Owned::steal(PyType_GetName(Py_TYPE(component)));
        if (kind) {
            PyErr_Format(PyExc_TypeError,
                         "refresh() needs a component, got %U, which holds no registrations",
                         kind.get());
        }
        return -1;
    }
    int allowed = refresh_allowed();
    if (allowed <= 0) {
        if (allowed == 0) {
            // Effects update widgets, which only the GUI thread may touch.
            PyErr_SetString(PyExc_RuntimeError, "refresh() must be called on the Qt GUI thread");
        }
        return -1;
    }
    PyObject* owned_found = nullptr;
    if (PyDict_GetItemRef(namespace_.get(), r.str_owned.get(), &owned_found) < 0) {
        return -1;
    }
    Owned owned = Owned::steal(owned_found);
    if (!owned || !PyList_Check(owned.get())) {
        return 0;
    }
    // A copy: an effect may register more while it runs.
    Owned effects = Owned::steal(PyList_GetSlice(owned.get(), 0, PyList_GET_SIZE(owned.get())));
    if (!effects) {
        return -1;
    }
    Owned errors;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(effects.get()); ++i) {
        PyObject* registration = PyList_GET_ITEM(effects.get(), i);
        int is_effect = PyObject_IsInstance(registration, r.effect_type.get());
        if (is_effect <= 0) {
            if (is_effect < 0) {
                return -1;
            }
            continue;
        }
        Owned deps = Owned::steal(PyObject_GetAttr(registration, r.str_deps.get()));
        int has_deps = deps ? PyObject_IsTrue(deps.get()) : -1;
        if (has_deps <= 0) {
            if (has_deps < 0) {
                return -1;
            }
            continue;
        }
        RegistrationObject* effect = as_registration(registration); // Effect is one
        int active = registration_active(effect);
        if (active <= 0) {
            if (active < 0) {
                return -1;
            }
            continue;
        }
        if (module != Py_None) {
            int here = defined_in(effect, module);
            if (here <= 0) {
                if (here < 0) {
                    return -1;
                }
                continue;
            }
        }
        Owned first = Owned::steal(PySequence_GetItem(deps.get(), 0));
        if (!first) {
            return -1;
        }
        if (notify_registration(registration, first.get()) != 0 && keep_exception(errors) < 0) {
            return -1;
        }
    }
    return errors ? raise_first_of_refresh(errors.get()) : 0;
}

PyObject* module_refresh(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_refresh() takes 2 arguments");
        return nullptr;
    }
    if (!records().effect_type) {
        PyErr_SetString(PyExc_RuntimeError, "vantorel.hooks has not set up refresh yet");
        return nullptr;
    }
    if (refresh(args[0], args[1]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* module_refresh_on_change(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_refresh_on_change() takes 3 arguments");
        return nullptr;
    }
    PyObject* refresh_args[] = {args[1], args[0]};
    return module_refresh(nullptr, refresh_args, 2);
}

PyObject* module_install_refresh(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyType_Check(args[0]) || !PyType_Check(args[1]) ||
        !PyCallable_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError,
                        "_install_refresh() needs the Effect type, the WeakCallback type and "
                        "the host's test of the GUI thread");
        return nullptr;
    }
    StateRecords& r = records();
    r.effect_type = Owned::incref(args[0]);
    r.weak_callback_type = Owned::incref(args[1]);
    r.on_gui_thread = Owned::incref(args[2]);
    Py_RETURN_NONE;
}

PyObject* module_prune(PyObject*, PyObject* state) {
    if (!is_state(state)) {
        PyErr_SetString(PyExc_TypeError, "_prune() needs a State");
        return nullptr;
    }
    if (prune(state) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* module_set_native_objects(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || (args[0] != Py_None && !PyType_Check(args[0])) ||
        (args[0] == Py_None) != (args[1] == Py_None) ||
        (args[1] != Py_None && !PyCallable_Check(args[1]))) {
        PyErr_SetString(PyExc_TypeError,
                        "_set_native_objects() needs a type and a callable, or None and None");
        return nullptr;
    }
    StateRecords& r = records();
    Owned old_type = std::exchange(r.native_type, Owned());
    Owned old_is_valid = std::exchange(r.native_is_valid, Owned());
    if (args[0] != Py_None) {
        r.native_type = Owned::incref(args[0]);
        r.native_is_valid = Owned::incref(args[1]);
    }
    Py_RETURN_NONE;
}

PyMethodDef registration_functions[] = {
    {"_notify", module_notify, METH_O,
     "_notify(state, /)\n--\n\n"
     "Tell every observer of ``state`` of a change, in order, then drop the ended ones."},
    {"_prune", module_prune, METH_O,
     "_prune(state, /)\n--\n\n"
     "Drop the observers of ``state`` that are freed or ended."},
    {"_refresh", as_method(module_refresh), METH_FASTCALL,
     "_refresh(component, defined_in, /)\n--\n\n"
     "vantorel.hooks.refresh(component, defined_in=defined_in)."},
    {"_refresh_on_change", as_method(module_refresh_on_change), METH_FASTCALL,
     "_refresh_on_change(defined_in, component, value, /)\n--\n\n"
     "_refresh(component, defined_in), as the apply of a binding (the value is not needed)."},
    {"_install_refresh", as_method(module_install_refresh), METH_FASTCALL,
     "_install_refresh(effect_type, weak_callback_type, on_gui_thread, /)\n--\n\n"
     "What _refresh needs of vantorel.hooks."},
    {"_set_native_objects", as_method(module_set_native_objects), METH_FASTCALL,
     "_set_native_objects(kind, is_valid, /)\n--\n\n"
     "Objects of type ``kind`` have a native side, which exists while ``is_valid(obj)`` "
     "is true (None, None: no object has one)."},
    {nullptr, nullptr, 0, nullptr},
};

Owned intern(const char* text) {
    return Owned::steal(PyUnicode_InternFromString(text));
}

} // namespace

int native_usable(PyObject* object) {
    int native = native_state(object);
    return native == native_error ? -1 : (native == native_gone ? 0 : 1);
}

bool is_native_notify(PyObject* function) {
    return PyCFunction_Check(function) &&
           PyCFunction_GetFunction(function) == as_method(module_notify);
}

int registrations_exec(PyObject* module) {
    StateRecords& r = records();
    if (!r.registration_type) {
        // Made once per process, as State is: registrations made before a new
        // import of the module stay instances of the same type.
        r.str_notify = intern("_notify");
        r.str_active = intern("active");
        r.str_gone = intern("gone");
        r.str_resolve = intern("resolve");
        r.str_add_note = intern("add_note");
        r.str_dict = intern("__dict__");
        r.str_module = intern("__module__");
        r.str_deps = intern("_deps");
        r.str_owned = intern("_vantorel_registrations");
        if (!r.str_notify || !r.str_active || !r.str_gone || !r.str_resolve || !r.str_add_note ||
            !r.str_dict || !r.str_module || !r.str_deps || !r.str_owned) {
            return -1;
        }
        Owned link = Owned::steal(PyType_FromSpec(&link_spec));
        if (!link) {
            return -1;
        }
        Owned registration = Owned::steal(PyType_FromSpec(&registration_spec));
        if (!registration) {
            return -1;
        }
        r.weak_link_type = std::move(link);
        r.registration_type = std::move(registration);
    }
    if (PyModule_AddObjectRef(module, "_WeakLink", r.weak_link_type.get()) < 0 ||
        PyModule_AddObjectRef(module, "_Registration", r.registration_type.get()) < 0 ||
        PyModule_AddFunctions(module, registration_functions) < 0) {
        return -1;
    }
    return PyModule_AddIntConstant(module, "MAX_EFFECT_RERUNS", max_effect_reruns);
}

} // namespace vantorel::state
