// The relay of a Qt signal to a widget's callback, compiled: what
// vantorel.material._binding.connect_callback runs on every emission of the
// signal, without a Python frame of its own.
#pragma once

#include "state.hpp"

namespace vantorel::state {

// Adds _Relay to the module; the type is made once per process. 0, or -1 with
// the exception set.
int relay_exec(PyObject* module);

} // namespace vantorel::state
