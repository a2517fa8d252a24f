// The vectorcall bodies of the module's functions, one unit each.
#pragma once

#include "module_state.hpp"

namespace table_pagination {

// TablePagination.__init__ (construction.cpp)
PyObject* init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames);

// TablePagination.renderUi (render.cpp)
PyObject* render_ui_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames);

// Inner functions of renderUi.
PyObject* get_total_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames); // pages.cpp
PyObject* handle_prev_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames); // navigation.cpp
PyObject* handle_next_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames); // navigation.cpp
PyObject* update_ui_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames); // refresh.cpp
PyObject* effect_lambda_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames); // refresh.cpp

} // namespace table_pagination
