// The previous-page and next-page handlers.
//
// A press never changes the page itself: it asks the owner for the page one
// back or one forward through _onPageChange when the move stays inside the
// pages, and then refreshes the view.
#include "entries.hpp"
#include "function.hpp"
#include "numbers.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace table_pagination {

namespace {

// _onPageChange(self._page.value <op> 1), the result dropped.
int report_page(PyObject* self, Owned (*step)(PyObject*, PyObject*)) {
    const ModuleState& st = state();
    Owned callback = get_attr(self, st.str._onPageChange.get());
    if (!callback) {
        return -1;
    }
    Owned page = read_value(self, st.str._page.get());
    if (!page) {
        return -1;
    }
    Owned wanted = step(page.get(), st.int1.get());
    if (!wanted) {
        return -1;
    }
    return call_and_discard(callback.get(), wanted.get());
}

// The truth of a test's result; -1 when the test or the truth test failed.
int truth(Owned result) {
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// print("_handel_next_page_________________", page, total pages), written
// on every press before the test.
int print_line(PyObject* self) {
    const ModuleState& st = state();
    Owned page = read_value(self, st.str._page.get());
    if (!page) {
        return -1;
    }
    Owned total = read_value(self, st.str.totalPages.get());
    if (!total) {
        return -1;
    }
    PyObject* line[] = {st.str.next_page_line.get(), page.get(), total.get()};
    Owned printed = Owned::steal(PyObject_Vectorcall(st.builtin_print.get(), line, 3, nullptr));
    return printed ? 0 : -1;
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

} // namespace table_pagination
