// TablePagination.renderUi (render.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel::table_pagination {

// Returns a new reference to self, rendered or not, or null with the exception set.
PyObject* render_ui_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);

} // namespace vantorel::table_pagination
