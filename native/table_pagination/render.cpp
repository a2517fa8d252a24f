// TablePagination.renderUi(self, ctx=None, parent=None), up to the control row.
//
// Each call starts from scratch: it initialises the Qt frame, names it,
// creates the view states and the five inner functions around one new
// RenderScope, registers the refresh effect and installs a horizontal
// layout; the control row (control_row.cpp) finishes the call.
//
// Peer (bench/peer_python/table_pagination_py.py): TablePagination.renderUi, up to
// its last statement (layout.addWidget(Stack(...).renderUi(ctx=ctx))).
#include "render.hpp"

#include "component_calls.hpp"
#include "control_row.hpp"
#include "function.hpp"
#include "navigation.hpp"
#include "pages.hpp"
#include "refresh.hpp"
#include "render_scope.hpp"
#include "view.hpp"

namespace vantorel::table_pagination {

namespace {

// super(TablePagination, self).__init__(parent), with an Exception swallowed
// (kept on purpose, callers may rely on it: renderUi then returns self unrendered).
// Returns 1 when the frame is initialised, 0 when it failed with an
// Exception (dropped), -1 with any other exception set.
int initialise_frame(PyObject* render_ui, PyObject* self, PyObject* parent) {
    const ModuleRecords& rec = records();
    // The function object carries its defining class in place of a compiler-made `__class__` cell,
    // so super() gets both arguments spelled out.
    PyObject* cls = as_function(render_ui)->defining_class;
    Owned bound;
    // The RuntimeError set here takes the same path as a failing `__init__`: it is an Exception,
    // so the filter below drops it and the function returns 0.
    if (cls == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    } else {
        PyObject* super_args[] = {cls, self};
        bound = Owned::steal(PyObject_Vectorcall(rec.builtin_super.get(), super_args, 2, nullptr));
    }
    Owned result;
    if (bound) {
        Owned init = get_attr(bound.get(), rec.str.dunder_init.get());
        if (init) {
            result = Owned::steal(PyObject_CallOneArg(init.get(), parent));
        }
    }
    if (result) {
        return 1;
    }
    // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
    // stay set and end renderUi with -1.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    // Caught and dropped; the handled-exception context was never touched.
    Owned caught = Owned::steal(PyErr_GetRaisedException());
    return 0;
}

// Calls self.setObjectName with the prefix followed by str(id(self)), so two live controls never
// share a name. The method is looked up before the id is computed, the order in which Python
// evaluates such a call.
int set_object_name(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned set_name = get_attr(self, rec.str.setObjectName.get());
    if (!set_name) {
        return -1;
    }
    Owned identity = Owned::steal(PyObject_CallOneArg(rec.builtin_id.get(), self));
    if (!identity) {
        return -1;
    }
    Owned digits = Owned::steal(PyObject_Str(identity.get()));
    if (!digits) {
        return -1;
    }
    Owned name = Owned::steal(PyUnicode_Concat(rec.str.object_name_prefix.get(), digits.get()));
    if (!name) {
        return -1;
    }
    return call_and_discard(set_name.get(), name.get());
}

// self.<state_name>, self.<setter_name> = useState(initial=..., component=self)
int store_state(PyObject* use_state_function, PyObject* initial, PyObject* self,
                PyObject* state_name, PyObject* setter_name) {
    // Both halves of the pair are in hand before self is touched, so a failing useState call or
    // unpacking leaves neither attribute changed. If the second assignment fails, the first one
    // stays.
    Owned state_object, setter;
    if (use_state(use_state_function, initial, self, &state_object, &setter) < 0) {
        return -1;
    }
    if (PyObject_SetAttr(self, state_name, state_object.get()) < 0) {
        return -1;
    }
    return PyObject_SetAttr(self, setter_name, setter.get());
}

// Calls useEffect with the lambda, the dependency list and self. The dependencies are the objects
// held in self._count and self._rowsPerPage, not their current `.value`.
int register_effect(PyObject* scope, PyObject* self) {
    const ModuleRecords& rec = records();
    Owned use_effect = lookup_global(rec.str.useEffect.get());
    if (!use_effect) {
        return -1;
    }
    Owned effect =
        function_new(FunctionId::EffectLambda, effect_lambda_vectorcall, scope, nullptr, nullptr);
    if (!effect) {
        return -1;
    }
    Owned count = get_attr(self, rec.str._count.get());
    if (!count) {
        return -1;
    }
    Owned rows_per_page = get_attr(self, rec.str._rowsPerPage.get());
    if (!rows_per_page) {
        return -1;
    }
    // The list starts with two null slots and PyList_SET_ITEM fills them without a check. Reading
    // both attributes first means no failure can leave the list half filled.
    Owned dependencies = Owned::steal(PyList_New(2));
    if (!dependencies) {
        return -1;
    }
    PyList_SET_ITEM(dependencies.get(), 0, count.release());         // the list owns it
    PyList_SET_ITEM(dependencies.get(), 1, rows_per_page.release()); // the list owns it
    Owned result =
        call<calls::use_effect>(use_effect.get(), {effect.get(), dependencies.get(), self});
    return result ? 0 : -1;
}

// Creates the layout with self as its argument, then sets its margins and spacing. Returns an
// empty Owned with the error set as soon as one step fails.
Owned make_layout(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned layout_class = lookup_global(rec.str.QHBoxLayout.get());
    if (!layout_class) {
        return layout_class;
    }
    Owned layout = Owned::steal(PyObject_CallOneArg(layout_class.get(), self));
    if (!layout) {
        return layout;
    }
    // PyObject_VectorcallMethod takes the receiver as element 0 and counts it, hence 5: the layout
    // plus four margins.
    PyObject* margins[] = {layout.get(), rec.int0.get(), rec.int0.get(), rec.int0.get(),
                           rec.int0.get()};
    Owned done = Owned::steal(
        PyObject_VectorcallMethod(rec.str.setContentsMargins.get(), margins, 5, nullptr));
    // `done` is empty here, so returning it reports the failure; the half-configured layout loses
    // this function's reference.
    if (!done) {
        return done;
    }
    done = Owned::steal(
        PyObject_CallMethodOneArg(layout.get(), rec.str.setSpacing.get(), rec.int10.get()));
    if (!done) {
        return done;
    }
    return layout;
}

// self.<state_name>, self.<setter_name> = useState(initial=compute(self), ...),
// with useState looked up before the initial value is computed.
int store_computed_state(PyObject* self, Owned (*compute)(PyObject*), PyObject* state_name,
                         PyObject* setter_name) {
    Owned use_state_function = lookup_global(records().str.useState.get());
    if (!use_state_function) {
        return -1;
    }
    Owned initial = compute(self);
    if (!initial) {
        return -1;
    }
    return store_state(use_state_function.get(), initial.get(), self, state_name, setter_name);
}

// A new inner function over `scope`, bound to the record's `field`.
int bind_inner_function(PyObject* scope, ScopeField field, FunctionId id, vectorcallfunc body) {
    // The function keeps the record reachable while the record owns the function, so neither is
    // freed by reference counting alone; the cycle ends through garbage collection or when the
    // field is cleared.
    Owned function = function_new(id, body, scope, nullptr, nullptr);
    if (!function) {
        return -1;
    }
    render_scope_bind(scope, field, std::move(function));
    return 0;
}

// Everything after the frame is initialised; returns -1 with the error set.
int render(PyObject* scope, PyObject* self, PyObject* ctx) {
    const ModuleRecords& rec = records();
    if (set_object_name(self) < 0) {
        return -1;
    }
    // The inner function is bound before the effect is registered, so get_total_page is already
    // available to anything that reads the record from then on. The initial value below calls
    // total_pages directly instead of going through it.
    if (bind_inner_function(scope, ScopeField::GetTotalPage, FunctionId::GetTotalPage,
                            get_total_page_vectorcall) < 0) {
        return -1;
    }
    if (store_computed_state(self, total_pages, rec.str.totalPages.get(),
                             rec.str.setTotalPages.get()) < 0) {
        return -1;
    }
    // At this point UpdateUi and SetRangeLabel are still unbound. The lambda holds the record
    // rather than its values, so it finds them once they are bound below; a render_scope_get of
    // either before that raises NameError.
    if (register_effect(scope, self) < 0) {
        return -1;
    }
    // The `||` chain stops at the first failure and keeps the order: layout, then the previous
    // state, then the next state. totalPages has to be stored by now, because the forward test
    // compares the page with it: with 5 pages, page 3 gives 3 < 4 and can advance, page 4 gives 4
    // < 4 and cannot.
    Owned layout = make_layout(self);
    if (!layout ||
        store_computed_state(self, can_go_back, rec.str.previous_enable.get(),
                             rec.str.set_previous_enable.get()) < 0 ||
        store_computed_state(self, can_go_forward, rec.str.next_enable.get(),
                             rec.str.set_next_enable.get()) < 0) {
        return -1;
    }
    // The two handlers are not fields of the record. They live in these locals and reach the
    // control row as plain pointers.
    Owned handle_prev_page = function_new(FunctionId::HandlePrevPage, handle_prev_page_vectorcall,
                                          scope, nullptr, nullptr);
    if (!handle_prev_page) {
        return -1;
    }
    Owned handle_next_page = function_new(FunctionId::HandleNextPage, handle_next_page_vectorcall,
                                          scope, nullptr, nullptr);
    if (!handle_next_page) {
        return -1;
    }
    if (bind_inner_function(scope, ScopeField::UpdateUi, FunctionId::UpdateUi,
                            update_ui_vectorcall) < 0) {
        return -1;
    }

    // Declared outside the block because the control row needs it, while the start, end and text
    // objects are released when the block closes.
    Owned range_label;
    {
        Owned start = range_start(self);
        if (!start) {
            return -1;
        }
        Owned end = range_end(self);
        if (!end) {
            return -1;
        }
        // useState is looked up after both range ends are known but before the text is built, so
        // if several steps would fail, the exception raised is the one this order meets first.
        Owned use_state_function = lookup_global(rec.str.useState.get());
        if (!use_state_function) {
            return -1;
        }
        Owned text = range_text(self, start.get(), end.get());
        if (!text) {
            return -1;
        }
        Owned set_range_label;
        if (use_state(use_state_function.get(), text.get(), self, &range_label, &set_range_label) <
            0) {
            return -1;
        }
        // Unlike the earlier states, this pair is not stored on self: the setter goes into the
        // record for the inner functions and the label goes only to the control row.
        render_scope_bind(scope, ScopeField::SetRangeLabel, std::move(set_range_label));
    }
    // The row receives borrowed pointers, kept alive by the caller and this function's locals
    // until the call returns; whatever must last longer needs its own reference.
    return build_control_row({self, ctx, layout.get(), range_label.get(), handle_prev_page.get(),
                              handle_next_page.get()});
}

} // namespace

PyObject* render_ui_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
    const ModuleRecords& rec = records();
    PyObject* const names[] = {rec.str.self.get(), rec.str.ctx.get(), rec.str.parent.get()};
    PyObject* bound[3];
    // Arguments are checked before the record exists or the frame is touched, so a bad call has no
    // effect on self.
    if (bind_arguments(callable, {names, 3, false}, args, nargsf, kwnames, bound, nullptr) < 0) {
        return nullptr;
    }
    PyObject* self = bound[0];
    PyObject* ctx = bound[1];
    PyObject* parent = bound[2];

    Owned scope = render_scope_new();
    if (!scope) {
        return nullptr;
    }
    // Self is bound before any inner function is created, so each of them can rely on the field.
    render_scope_bind(scope.get(), ScopeField::Self, Owned::incref(self));
    int initialised = initialise_frame(callable, self, parent);
    if (initialised < 0) {
        return nullptr;
    }
    // Three outcomes meet here: -1 has already returned null, 0 skips render and still returns
    // self, and 1 renders. An error inside render is not swallowed, unlike one from the frame's
    // initialisation.
    if (initialised > 0 && render(scope.get(), self, ctx) < 0) {
        return nullptr;
    }
    return Py_NewRef(self);
}

} // namespace vantorel::table_pagination
