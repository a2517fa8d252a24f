// The footer's row: the owner's children, then the caption, the rows-per-page
// select field, the range text and the two page buttons.
//
// Components are created with keywords only, in fixed orders, children
// first and siblings from left to right; the tree is rendered once and its
// widget added to the frame's layout.
//
// Peer (bench/peer_python/table_pagination_py.py): the last statement of
// TablePagination.renderUi, layout.addWidget(Stack(...).renderUi(ctx=ctx)), and
// _refuse_own_ancestors.
#include "control_row.hpp"

#include "component_calls.hpp"
#include "view.hpp"

namespace vantorel::table_pagination {

namespace {

// `Name(...)` as `table` gives its arguments, with the name looked up now.
template <const auto& table, typename... Values> Owned create(PyObject* name, Values... values) {
    Owned component_class = lookup_global(name);
    if (!component_class) {
        return component_class;
    }
    if constexpr (sizeof...(Values) == 0) {
        return call<table>(component_class.get());
    } else {
        return call<table>(component_class.get(), {values...});
    }
}

} // namespace

void find_ancestor_walk(ModuleRecords& rec) {
    rec.widget_type.reset();
    rec.parent_widget.reset();
    PyObject* widget = nullptr;
    int present = PyDict_GetItemRef(rec.namespace_dict.get(), rec.str.QWidget.get(), &widget);
    Owned widget_class = Owned::steal(widget);
    if (present <= 0 || !PyType_Check(widget_class.get())) {
        PyErr_Clear(); // no walk: the check is left out
        return;
    }
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(widget_class.get(), rec.str.parentWidget.get(), &method) <= 0) {
        PyErr_Clear();
        return;
    }
    rec.parent_widget = Owned::steal(method);
    rec.widget_type = std::move(widget_class);
}

namespace {

// Refuses, with ValueError, an item of `children` that is the footer or one
// of its ancestors: Qt does not refuse a widget laid out inside its own
// descendant, it spins forever. The ancestors are walked with the parentWidget
// of the widget class imported at load, which goes on past windows where
// isAncestorOf stops; without one, or for a footer that is no such widget, the
// check is left out. Only identities are compared, so no code of the items runs.
int refuse_own_ancestors(PyObject* self, PyObject* children) {
    Py_ssize_t size = PyList_GET_SIZE(children);
    const ModuleRecords& rec = records();
    if (size == 0 || !rec.parent_widget ||
        !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(rec.widget_type.get()))) {
        return 0;
    }
    PyObject* parent_widget = rec.parent_widget.get();
    Owned widget = Owned::incref(self);
    while (widget.get() != Py_None) {
        // The list is this module's own copy: nothing else can change it.
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (PyList_GET_ITEM(children, i) == widget.get()) {
                PyErr_SetString(PyExc_ValueError,
                                "TablePagination: a child cannot be the footer itself or one of "
                                "its ancestors (it would be its own parent)");
                return -1;
            }
        }
        widget = Owned::steal(PyObject_CallOneArg(parent_widget, widget.get()));
        if (!widget) {
            return -1;
        }
    }
    return 0;
}

// The owner's children as a new list, or a new empty list when _children is
// not a list. _children is read twice, once for the test (kept on purpose,
// callers may rely on it), and anything else than a list is ignored silently.
Owned owner_children(PyObject* self) {
    PyObject* name = records().str._children.get();
    Owned children = get_attr(self, name);
    if (!children) {
        return children;
    }
    if (!PyList_Check(children.get())) {
        return Owned::steal(PyList_New(0));
    }
    Owned again = get_attr(self, name);
    if (!again) {
        return again;
    }
    Owned copy = Owned::steal(PySequence_List(again.get()));
    if (!copy || refuse_own_ancestors(self, copy.get()) < 0) {
        return Owned();
    }
    return copy;
}

Owned select_options(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned options = Owned::steal(PyList_New(0));
    if (!options) {
        return options;
    }
    Owned choices = get_attr(self, rec.str._rowsPerPageOptions.get());
    if (!choices) {
        return choices;
    }
    int given = PyObject_IsTrue(choices.get());
    if (given < 0) {
        return Owned();
    }
    if (!given) {
        choices = Owned::steal(PyList_New(3));
        if (!choices) {
            return choices;
        }
        PyList_SET_ITEM(choices.get(), 0, Py_NewRef(rec.int5.get()));  // the list owns it
        PyList_SET_ITEM(choices.get(), 1, Py_NewRef(rec.int10.get())); // the list owns it
        PyList_SET_ITEM(choices.get(), 2, Py_NewRef(rec.int25.get())); // the list owns it
    }
    Owned iterator = Owned::steal(PyObject_GetIter(choices.get()));
    if (!iterator) {
        return iterator;
    }
    while (Owned option = Owned::steal(PyIter_Next(iterator.get()))) {
        // MenuItem(key=option, value=option, text=str(option)), the name
        // looked up before the text is made.
        Owned item_class = lookup_global(rec.str.MenuItem.get());
        if (!item_class) {
            return item_class;
        }
        Owned text = Owned::steal(PyObject_Str(option.get()));
        if (!text) {
            return text;
        }
        Owned item =
            call<calls::menu_item>(item_class.get(), {option.get(), option.get(), text.get()});
        if (!item || PyList_Append(options.get(), item.get()) < 0) {
            return Owned();
        }
    }
    if (PyErr_Occurred()) {
        return Owned();
    }
    return options;
}

Owned select_field(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned field_class = lookup_global(rec.str.TextField.get());
    if (!field_class) {
        return field_class;
    }
    Owned rows_per_page = get_attr(self, rec.str._rowsPerPage.get());
    if (!rows_per_page) {
        return rows_per_page;
    }
    Owned on_change = get_attr(self, rec.str._onRowsPerPageChange.get());
    if (!on_change) {
        return on_change;
    }
    Owned options = select_options(self);
    if (!options) {
        return options;
    }
    return call<calls::select_field>(field_class.get(),
                                     {rows_per_page.get(), on_change.get(), options.get()});
}

// One page button, `IconButton` as `button` gives its arguments, with the
// icon `Iconify` as `icon` gives them.
template <const auto& button, const auto& icon>
Owned page_button(PyObject* self, PyObject* enable_name, PyObject* on_click) {
    const ModuleRecords& rec = records();
    Owned button_class = lookup_global(rec.str.IconButton.get());
    if (!button_class) {
        return button_class;
    }
    Owned enable = get_attr(self, enable_name);
    if (!enable) {
        return enable;
    }
    Owned icon_component = create<icon>(rec.str.Iconify.get());
    if (!icon_component) {
        return icon_component;
    }
    return call<button>(button_class.get(), {enable.get(), icon_component.get(), on_click});
}

Owned inner_row(const ControlRow& row) {
    const ModuleRecords& rec = records();
    Owned stack_class = lookup_global(rec.str.Stack.get());
    if (!stack_class) {
        return stack_class;
    }
    Owned sx = Owned::steal(PyDict_New());
    if (!sx || PyDict_SetItem(sx.get(), rec.str.padding_right.get(), rec.int1.get()) < 0) {
        return Owned();
    }
    Owned caption = create<calls::caption>(rec.str.Typography.get());
    if (!caption) {
        return caption;
    }
    Owned field = select_field(row.self);
    if (!field) {
        return field;
    }
    Owned range = create<calls::range_label>(rec.str.Typography.get(), row.range_label);
    if (!range) {
        return range;
    }
    Owned previous = page_button<calls::previous_button, calls::previous_icon>(
        row.self, rec.str.previous_enable.get(), row.handle_prev_page);
    if (!previous) {
        return previous;
    }
    Owned next = page_button<calls::next_button, calls::next_icon>(
        row.self, rec.str.next_enable.get(), row.handle_next_page);
    if (!next) {
        return next;
    }
    Owned children = Owned::steal(PyList_New(5));
    if (!children) {
        return children;
    }
    // The list takes over the five components.
    PyList_SET_ITEM(children.get(), 0, caption.release());
    PyList_SET_ITEM(children.get(), 1, field.release());
    PyList_SET_ITEM(children.get(), 2, range.release());
    PyList_SET_ITEM(children.get(), 3, previous.release());
    PyList_SET_ITEM(children.get(), 4, next.release());
    return call<calls::inner_stack>(stack_class.get(), {sx.get(), children.get()});
}

} // namespace

int build_control_row(const ControlRow& row) {
    const ModuleRecords& rec = records();
    Owned add_widget = get_attr(row.layout, rec.str.addWidget.get());
    if (!add_widget) {
        return -1;
    }
    Owned stack_class = lookup_global(rec.str.Stack.get());
    if (!stack_class) {
        return -1;
    }
    Owned children = owner_children(row.self);
    if (!children) {
        return -1;
    }
    Owned inner = inner_row(row);
    if (!inner || PyList_Append(children.get(), inner.get()) < 0) {
        return -1;
    }
    Owned outer = call<calls::outer_stack>(stack_class.get(), {children.get()});
    if (!outer) {
        return -1;
    }
    Owned render = get_attr(outer.get(), rec.str.renderUi.get());
    if (!render) {
        return -1;
    }
    Owned widget = call<calls::render_ui>(render.get(), {row.ctx});
    if (!widget) {
        return -1;
    }
    return call_and_discard(add_widget.get(), widget.get());
}

} // namespace vantorel::table_pagination
