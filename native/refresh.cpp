// The view refresh and the effect that runs it.
//
// _update_ui reads everything afresh and hands the page count, the range
// text and the two button flags to the four setters, in that order. A
// failure stops it where it happens; setters already called stay called.
#include "entries.hpp"
#include "function.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace table_pagination {

Owned update_ui(PyObject* scope) {
    const ModuleState& st = state();
    Owned self = render_scope_get(scope, ScopeField::Self);
    if (!self) {
        return self;
    }
    {
        Owned set_total_pages = get_attr(self.get(), st.str.setTotalPages.get());
        if (!set_total_pages) {
            return set_total_pages;
        }
        Owned get_total_page = render_scope_get(scope, ScopeField::GetTotalPage);
        if (!get_total_page) {
            return get_total_page;
        }
        Owned pages = total_pages(self.get());
        if (!pages || call_and_discard(set_total_pages.get(), pages.get()) < 0) {
            return Owned();
        }
    }
    {
        Owned start = range_start(self.get());
        if (!start) {
            return start;
        }
        Owned end = range_end(self.get());
        if (!end) {
            return end;
        }
        Owned set_range_label = render_scope_get(scope, ScopeField::SetRangeLabel);
        if (!set_range_label) {
            return set_range_label;
        }
        Owned text = range_text(self.get(), start.get(), end.get());
        if (!text || call_and_discard(set_range_label.get(), text.get()) < 0) {
            return Owned();
        }
    }
    {
        // set_previous_enable(self._page.value > 0), the result unconverted.
        Owned set_previous_enable = get_attr(self.get(), st.str.set_previous_enable.get());
        if (!set_previous_enable) {
            return set_previous_enable;
        }
        Owned page = read_value(self.get(), st.str._page.get());
        if (!page) {
            return page;
        }
        Owned flag = Owned::steal(PyObject_RichCompare(page.get(), st.int0.get(), Py_GT));
        if (!flag || call_and_discard(set_previous_enable.get(), flag.get()) < 0) {
            return Owned();
        }
    }
    {
        // set_next_enable(self._page.value < self.totalPages.value - 1): the
        // total pages as the state holds it now, after setTotalPages above.
        Owned set_next_enable = get_attr(self.get(), st.str.set_next_enable.get());
        if (!set_next_enable) {
            return set_next_enable;
        }
        Owned page = read_value(self.get(), st.str._page.get());
        if (!page) {
            return page;
        }
        Owned total = read_value(self.get(), st.str.totalPages.get());
        if (!total) {
            return total;
        }
        Owned last_index = Owned::steal(PyNumber_Subtract(total.get(), st.int1.get()));
        if (!last_index) {
            return last_index;
        }
        Owned flag = Owned::steal(PyObject_RichCompare(page.get(), last_index.get(), Py_LT));
        if (!flag || call_and_discard(set_next_enable.get(), flag.get()) < 0) {
            return Owned();
        }
    }
    return Owned::incref(Py_None);
}

PyObject* update_ui_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                               PyObject* kwnames) {
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return nullptr;
    }
    return update_ui(as_function(callable)->scope).release(); // the caller owns the result
}

PyObject* effect_lambda_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                                   PyObject* kwnames) {
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return nullptr;
    }
    Owned update = render_scope_get(as_function(callable)->scope, ScopeField::UpdateUi);
    if (!update) {
        return nullptr;
    }
    return update_ui(as_function(update.get())->scope).release(); // the caller owns the result
}

} // namespace table_pagination
