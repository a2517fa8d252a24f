// The page arithmetic (pages.cpp): the page count, the range text and the two
// page tests, and get_total_page, the inner function that gives the count.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

// The body of get_total_page for the control `self`.
[[nodiscard]] Owned total_pages(PyObject* self);

// The first and last row shown, and the range text built from them.
[[nodiscard]] Owned range_start(PyObject* self);
[[nodiscard]] Owned range_end(PyObject* self);
[[nodiscard]] Owned range_text(PyObject* self, PyObject* start, PyObject* end);

// `self._page.value > 0` and `self._page.value < self.totalPages.value - 1`,
// read in that order; the comparison's own result object.
[[nodiscard]] Owned can_go_back(PyObject* self);
[[nodiscard]] Owned can_go_forward(PyObject* self);

// renderUi's inner get_total_page.
PyObject* get_total_page_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames);

} // namespace vantorel::table_pagination
