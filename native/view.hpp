// Pieces shared by the units of the pagination view: attribute and call
// shorthands, the page arithmetic, and the two halves of renderUi.
#pragma once

#include "module_state.hpp"

namespace table_pagination {

// ---- shorthands -----------------------------------------------------------

[[nodiscard]] inline Owned get_attr(PyObject* object, PyObject* name) {
    return Owned::steal(PyObject_GetAttr(object, name));
}

// `object.<name>.value`, both reads made in that order.
[[nodiscard]] Owned read_value(PyObject* object, PyObject* name);

// Calls `callable(argument)` and drops the result; -1 with the error set.
int call_and_discard(PyObject* callable, PyObject* argument);

// `a op b` as the interpreter evaluates it, and its truth: 1, 0, or -1.
int compare_truth(PyObject* a, PyObject* b, int op);

// `int(x)`: an exact int is used as it is.
[[nodiscard]] Owned to_int(PyObject* value);

// ---- page count and range text ------------------------------------------

// The body of get_total_page for the control `self`.
[[nodiscard]] Owned total_pages(PyObject* self);

// The first and last row shown, and the range text built from them.
[[nodiscard]] Owned range_start(PyObject* self);
[[nodiscard]] Owned range_end(PyObject* self);
[[nodiscard]] Owned range_text(PyObject* self, PyObject* start, PyObject* end);

// ---- the two page tests -------------------------------------------------------

// `self._page.value > 0` and `self._page.value < self.totalPages.value - 1`,
// read in that order; the comparison's own result object.
[[nodiscard]] Owned can_go_back(PyObject* self);
[[nodiscard]] Owned can_go_forward(PyObject* self);

// ---- view states ------------------------------------------------------------

// `useState(initial=initial, component=self)` unpacked as a pair; the
// function is the one looked up by the caller. -1 with the error set.
int use_state(PyObject* use_state_function, PyObject* initial, PyObject* self, Owned* state,
              Owned* setter);

// ---- the refresh ------------------------------------------------------------

// The body of _update_ui for the record `scope`.
[[nodiscard]] Owned update_ui(PyObject* scope);

// ---- the control row ----------------------------------------------------------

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

} // namespace table_pagination
