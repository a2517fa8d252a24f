// The page buttons' handlers (navigation.cpp): renderUi's inner
// _handle_prev_page and _handle_next_page.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel::table_pagination {

PyObject* handle_prev_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames);
PyObject* handle_next_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames);

} // namespace vantorel::table_pagination
