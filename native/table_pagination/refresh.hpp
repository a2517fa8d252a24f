// The view refresh (refresh.cpp): renderUi's inner _update_ui and the effect
// lambda that runs it.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

// The body of _update_ui for the record `scope`.
[[nodiscard]] Owned update_ui(PyObject* scope);

PyObject* update_ui_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);
PyObject* effect_lambda_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames);

} // namespace vantorel::table_pagination
