// The view refresh and the effect that runs it.
//
// _update_ui reads everything afresh and hands the page count, the range
// text and the two button flags to the four setters, in that order. A
// failure stops it where it happens; setters already called stay called.
//
// Peer (bench/peer_python/table_pagination_py.py): _update_ui and the
// `lambda: _update_ui()` given to useEffect, inner functions of
// TablePagination.renderUi.
#include "refresh.hpp"

#include "function.hpp"
#include "pages.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace vantorel::table_pagination {

namespace {

// self.<setter>(test(self)), the setter read before the test runs.
int set_flag(PyObject* self, PyObject* setter_name, Owned (*test)(PyObject*)) {
    Owned setter = get_attr(self, setter_name);
    if (!setter) {
        return -1;
    }
    Owned flag = test(self);
    if (!flag) {
        return -1;
    }
    return call_and_discard(setter.get(), flag.get());
}

} // namespace

Owned update_ui(PyObject* scope) {
    const ModuleRecords& rec = records();
    Owned self = render_scope_get(scope, ScopeField::Self);
    if (!self) {
        return self;
    }
    {
        Owned set_total_pages = get_attr(self.get(), rec.str.setTotalPages.get());
        if (!set_total_pages) {
            return set_total_pages;
        }
        Owned get_total_page = render_scope_get(scope, ScopeField::GetTotalPage);
        if (!get_total_page) {
            return get_total_page;
        }
        // The record's get_total_page is always this module's function over
        // the same record, so its body is run directly.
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
    // The button flags: the comparison results, unconverted. The next-page
    // test reads the total pages as the state holds it now, after the
    // setTotalPages call above.
    if (set_flag(self.get(), rec.str.set_previous_enable.get(), can_go_back) < 0 ||
        set_flag(self.get(), rec.str.set_next_enable.get(), can_go_forward) < 0) {
        return Owned();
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

} // namespace vantorel::table_pagination
