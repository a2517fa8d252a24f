// The test of a pager's range text ("11-20 of 57") that a label of the toolkit
// makes on every change of its text, compiled.
#pragma once

#include "state.hpp"

namespace vantorel::state {

// Adds _is_range_text to the module. 0, or -1 with the exception set.
int range_text_exec(PyObject* module);

} // namespace vantorel::state
