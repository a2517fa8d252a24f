// The core of vantorel.hooks' registrations, compiled: what a change of a
// State runs for each subscription and effect, and the pruning of a state's
// list of observers after it. vantorel.hooks subclasses _Registration
// (Subscription, Effect) and _WeakLink (_OwnerLink) and keeps everything
// that runs only when a registration is made or ended.
#pragma once

#include "state.hpp"

namespace vantorel::state {

// The most reruns an effect that keeps changing its own dependencies gets.
inline constexpr int max_effect_reruns = 100;

// Adds _WeakLink, _Registration, _notify, _prune and MAX_EFFECT_RERUNS to the
// module; the types are made once per process. 0, or -1 with the exception set.
int registrations_exec(PyObject* module);

// Tells every observer of `state` of a change, in order, then prunes: what
// _notify does. 0, or -1 with the exception set.
int notify_observers(PyObject* state);

// Whether a callback may run for `object` now: 1 while its native side exists
// or it has none, 0 once that side is gone (or not made yet), -1 on error.
int native_usable(PyObject* object);

// Whether `function` is _notify of this module (of any import of it), so that
// State may run the loop without a Python call.
bool is_native_notify(PyObject* function);

} // namespace vantorel::state
