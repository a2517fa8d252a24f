// The previous-page and next-page handlers.
//
// A press never changes the page itself: it asks the owner for the page one
// back or one forward through _onPageChange when the move stays inside the
// pages, and then refreshes the view.
//
// Peer (bench/peer_python/table_pagination_py.py): _handle_prev_page and
// _handle_next_page, inner functions of TablePagination.renderUi.
#include "navigation.hpp"

#include "function.hpp"
#include "numbers.hpp"
#include "pages.hpp"
#include "refresh.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace vantorel::table_pagination {

namespace {

// _onPageChange(self._page.value <op> 1), the result dropped.
int report_page(PyObject* self, Owned (*step)(PyObject*, PyObject*)) {
    const ModuleRecords& rec = records();
    Owned callback = get_attr(self, rec.str._onPageChange.get());
    if (!callback) {
        return -1;
    }
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return -1;
    }
    Owned wanted = step(page.get(), rec.int1.get());
    if (!wanted) {
        return -1;
    }
    return call_and_discard(callback.get(), wanted.get());
}

// The truth of a test's result; -1 when the test or the truth test failed.
int truth(Owned result) {
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// getattr(sys.stdout, "closed", False), tested for truth: 1, 0, or -1.
int stdout_closed() {
    // Borrowed from sys, which may drop it during the attribute read.
    Owned out = Owned::incref(PySys_GetObject("stdout"));
    if (!out) {
        return 0;
    }
    PyObject* found = nullptr;
    int has = PyObject_GetOptionalAttr(out.get(), records().str.closed.get(), &found);
    Owned closed = Owned::steal(found);
    return has <= 0 ? has : PyObject_IsTrue(closed.get());
}

// Whether the error print has just raised comes from standard output itself:
// an OSError, or a ValueError while sys.stdout is closed. 1 or 0 with the
// error still set; -1 when the closed test failed, its error set instead,
// chained to the print error as an except clause would chain it.
int is_output_error() {
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
        return 0;
    }
    Owned raised = Owned::steal(PyErr_GetRaisedException());
    Owned outer = Owned::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(raised.get());
    int closed = stdout_closed();
    PyErr_SetHandledException(outer.get());
    if (closed >= 0) {
        PyErr_SetRaisedException(raised.release());
    }
    return closed;
}

// print("_handel_next_page_________________", page, total pages), written
// on every press before the test. Kept on purpose, callers may rely on it: a
// debugging line of the Python peer, on the next button only, misspelt.
// Standard output closed or a pipe without a reader must not stop paging, so
// its errors are reported and passed over.
int print_line(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return -1;
    }
    Owned total = read_value(self, rec.str.totalPages.get());
    if (!total) {
        return -1;
    }
    PyObject* line[] = {rec.str.next_page_line.get(), page.get(), total.get()};
    Owned printed = Owned::steal(PyObject_Vectorcall(rec.builtin_print.get(), line, 3, nullptr));
    if (printed) {
        return 0;
    }
    int ignored = is_output_error();
    if (ignored <= 0) {
        return -1;
    }
    PyErr_FormatUnraisable("Exception ignored while writing the next-page trace line");
    return 0;
}

// The control a handler works on, once the call is known to have no
// arguments; null with the error set.
Owned handler_self(PyObject* callable, size_t nargsf, PyObject* kwnames) {
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return Owned();
    }
    return render_scope_get(as_function(callable)->scope, ScopeField::Self);
}

// The refresh of the handler's own render call.
PyObject* refresh(PyObject* scope) {
    Owned update = render_scope_get(scope, ScopeField::UpdateUi);
    if (!update) {
        return nullptr;
    }
    // The record's _update_ui is always this module's function; keeping it
    // referenced keeps its record alive while it runs.
    Owned result = update_ui(as_function(update.get())->scope);
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace

PyObject* handle_prev_page_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                                      PyObject* kwnames) {
    PyObject* scope = as_function(callable)->scope;
    Owned self = handler_self(callable, nargsf, kwnames);
    if (!self) {
        return nullptr;
    }
    int allowed = truth(can_go_back(self.get()));
    if (allowed < 0 || (allowed && report_page(self.get(), numbers::subtract) < 0)) {
        return nullptr;
    }
    return refresh(scope);
}

PyObject* handle_next_page_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                                      PyObject* kwnames) {
    PyObject* scope = as_function(callable)->scope;
    Owned self = handler_self(callable, nargsf, kwnames);
    if (!self) {
        return nullptr;
    }
    if (print_line(self.get()) < 0) {
        return nullptr;
    }
    int allowed = truth(can_go_forward(self.get()));
    if (allowed < 0 || (allowed && report_page(self.get(), numbers::add) < 0)) {
        return nullptr;
    }
    return refresh(scope);
}

} // namespace vantorel::table_pagination
