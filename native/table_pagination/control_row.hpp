// The footer's row (control_row.cpp), the last statement of renderUi.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantorel::table_pagination {

struct ControlRow {
    PyObject* self;
    PyObject* ctx;
    PyObject* layout;
    PyObject* range_label;
    PyObject* handle_prev_page;
    PyObject* handle_next_page;
};

// Builds, renders and installs the footer's row; -1 with the error set.
int build_control_row(const ControlRow& row);

struct ModuleRecords;

// Takes, at load, the widget class the module imported and its parentWidget
// for the ancestor check of the owner's children (both left empty without them).
void find_ancestor_walk(ModuleRecords& rec);

} // namespace vantorel::table_pagination
