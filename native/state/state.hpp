// The records of the module vantorel._state: the State type and what the
// toolkit's Python layer (vantorel.hooks) hands it at import.
#pragma once

#include "common/owned.hpp"

namespace vantorel::state {

struct StateRecords {
    Owned state_type;  // the State class
    Owned value_descr; // State.__dict__["value"], to tell a subclass that redefines it
    Owned str_value;   // "value", interned
    Owned str_set;     // "set", interned

    // Installed by vantorel.hooks (_install): each is called with the state first.
    Owned post;           // post(state, new) -> bool: queued for the GUI thread
    Owned notify;         // notify(state): tells the observers of a change
    Owned subscribe;      // subscribe(state, callback, *, owner=None)
    Owned unsubscribe;    // unsubscribe(state, subscription)
    Owned observer_count; // observer_count(state) -> int

    // The GUI thread while its application is known to exist (0: not known),
    // the changes waiting for it, and what drops a waiting change of a state
    // (set by vantorel.gui through vantorel.hooks._set_gui_thread).
    unsigned long gui_thread = 0;
    Owned waiting; // a dict
    Owned discard;

    // The registrations' core (registrations.cpp), made once per process.
    Owned weak_link_type;    // _WeakLink
    Owned registration_type; // _Registration
    Owned str_notify;        // "_notify", interned
    Owned str_active;        // "active", interned
    Owned str_gone;          // "gone", interned
    Owned str_resolve;       // "resolve", interned
    Owned str_add_note;      // "add_note", interned
    Owned str_dict;          // "__dict__", interned
    Owned str_module;        // "__module__", interned
    Owned str_deps;          // "_deps", interned
    Owned str_owned;         // "_vantorel_registrations" (hooks._OWNED_ATTR), interned
    // What refresh needs of vantorel.hooks (_install_refresh): the Effect class,
    // the WeakCallback class and the host's test of the GUI thread.
    Owned effect_type;
    Owned weak_callback_type;
    Owned on_gui_thread;
    Owned relay_type; // _Relay (relay.cpp), made after registrations_exec
    // The type of the objects with a native side and the test of whether it
    // exists, as the GUI layer set them (shiboken6.Object and isValid for Qt).
    Owned native_type;
    Owned native_is_valid;
};

// The one accessor of the module's records (all empty until load).
extern constinit NeverDestroyed<StateRecords> state_module_records;

inline StateRecords& records() {
    return state_module_records.value;
}

// What registrations.cpp reads of a State (state.cpp). The pointers are
// borrowed and null only while a cycle is being cleared.
bool is_state(PyObject* object); // an instance of State or of a subclass
bool is_exact_state(PyObject* object);
PyObject* state_value(PyObject* state);
PyObject* state_observers(PyObject* state);
// Puts `observers` in place; the list it replaces goes after the slot holds the new one.
void replace_state_observers(PyObject* state, Owned observers);

} // namespace vantorel::state
