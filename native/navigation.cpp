// The previous-page and next-page handlers.
//
// A press never changes the page itself: it asks the owner for the page one
// back or one forward through _onPageChange when the move stays inside the
// pages, and then refreshes the view.
#include "entries.hpp"
#include "function.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace table_pagination {

namespace {

// _onPageChange(self._page.value <op> 1), the result dropped.
int report_page(PyObject* self, binaryfunc step) {
    const ModuleState& st = state();
    Owned callback = get_attr(self, st.str._onPageChange.get());
    if (!callback) {
        return -1;
    }
    Owned page = read_value(self, st.str._page.get());
    if (!page) {
        return -1;
    }
    Owned wanted = Owned::steal(step(page.get(), st.int1.get()));
    if (!wanted) {
        return -1;
    }
    return call_and_discard(callback.get(), wanted.get());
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
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return nullptr;
    }
    PyObject* scope = as_function(callable)->scope;
    Owned self = render_scope_get(scope, ScopeField::Self);
    if (!self) {
        return nullptr;
    }
    const ModuleState& st = state();
    Owned page = read_value(self.get(), st.str._page.get());
    if (!page) {
        return nullptr;
    }
    int can_go_back = compare_truth(page.get(), st.int0.get(), Py_GT);
    if (can_go_back < 0) {
        return nullptr;
    }
    if (can_go_back && report_page(self.get(), PyNumber_Subtract) < 0) {
        return nullptr;
    }
    return refresh(scope);
}

PyObject* handle_next_page_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                                      PyObject* kwnames) {
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return nullptr;
    }
    PyObject* scope = as_function(callable)->scope;
    Owned self = render_scope_get(scope, ScopeField::Self);
    if (!self) {
        return nullptr;
    }
    const ModuleState& st = state();
    {
        Owned page = read_value(self.get(), st.str._page.get());
        if (!page) {
            return nullptr;
        }
        Owned total = read_value(self.get(), st.str.totalPages.get());
        if (!total) {
            return nullptr;
        }
        PyObject* line[] = {st.str.next_page_line.get(), page.get(), total.get()};
        Owned printed = Owned::steal(PyObject_Vectorcall(st.builtin_print.get(), line, 3, nullptr));
        if (!printed) {
            return nullptr;
        }
    }
    Owned page = read_value(self.get(), st.str._page.get());
    if (!page) {
        return nullptr;
    }
    Owned total = read_value(self.get(), st.str.totalPages.get());
    if (!total) {
        return nullptr;
    }
    Owned last_index = Owned::steal(PyNumber_Subtract(total.get(), st.int1.get()));
    if (!last_index) {
        return nullptr;
    }
    int can_go_forward = compare_truth(page.get(), last_index.get(), Py_LT);
    if (can_go_forward < 0) {
        return nullptr;
    }
    if (can_go_forward && report_page(self.get(), PyNumber_Add) < 0) {
        return nullptr;
    }
    return refresh(scope);
}

} // namespace table_pagination
