// The process-wide records of the module.
//
// Everything here is created by the exec step and only read afterwards. The
// records are reached through `records()`; they are deliberately never
// destroyed, because their destructors would run after the interpreter has
// been finalised.
#pragma once

#include "common/owned.hpp"
#include "common/state_api.hpp"
#include "globals.hpp"

#include <cstdint>

namespace vantorel::table_pagination {

// Every identifier and literal text the module's code uses, created once.
// X(member, "text")
#define TABLE_PAGINATION_STRINGS(X)                                                                \
    /* module paths and imported names */                                                          \
    X(typing, "typing")                                                                            \
    X(Optional, "Optional")                                                                        \
    X(PySide6_QtWidgets, "PySide6.QtWidgets")                                                      \
    X(QHBoxLayout, "QHBoxLayout")                                                                  \
    X(QFrame, "QFrame")                                                                            \
    X(QWidget, "QWidget")                                                                          \
    X(PySide6_QtCore, "PySide6.QtCore")                                                            \
    X(Signal, "Signal")                                                                            \
    X(vantorel_hooks, "vantorel.hooks")                                                            \
    X(vantorel__state, "vantorel._state")                                                          \
    X(_C_API, "_C_API")                                                                            \
    X(State, "State")                                                                              \
    X(useEffect, "useEffect")                                                                      \
    X(useState, "useState")                                                                        \
    X(vantorel_material_stack, "vantorel.material.stack")                                          \
    X(Stack, "Stack")                                                                              \
    X(vantorel_material_typography, "vantorel.material.typography")                                \
    X(Typography, "Typography")                                                                    \
    X(vantorel_material_icon_button, "vantorel.material.icon_button")                              \
    X(IconButton, "IconButton")                                                                    \
    X(vantorel_material_iconify, "vantorel.material.iconify")                                      \
    X(Iconify, "Iconify")                                                                          \
    X(vantorel_material_textfield, "vantorel.material.textfield")                                  \
    X(TextField, "TextField")                                                                      \
    X(vantorel_material_menu_item, "vantorel.material.menu_item")                                  \
    X(MenuItem, "MenuItem")                                                                        \
    X(vantorel_material_component, "vantorel.material.component")                                  \
    X(Component, "Component")                                                                      \
    X(RenderContext, "RenderContext")                                                              \
    X(_serializer, "_serializer")                                                                  \
    X(Serializer, "Serializer")                                                                    \
    /* module spec and module attributes */                                                        \
    X(name, "name")                                                                                \
    X(loader, "loader")                                                                            \
    X(origin, "origin")                                                                            \
    X(parent, "parent")                                                                            \
    X(submodule_search_locations, "submodule_search_locations")                                    \
    X(dunder_loader, "__loader__")                                                                 \
    X(dunder_file, "__file__")                                                                     \
    X(dunder_package, "__package__")                                                               \
    X(dunder_path, "__path__")                                                                     \
    X(dunder_name, "__name__")                                                                     \
    /* class statement */                                                                          \
    X(dunder_module, "__module__")                                                                 \
    X(dunder_qualname, "__qualname__")                                                             \
    X(dunder_orig_bases, "__orig_bases__")                                                         \
    X(dunder_mro_entries, "__mro_entries__")                                                       \
    X(dunder_prepare, "__prepare__")                                                               \
    X(dunder_init, "__init__")                                                                     \
    X(module_name, "vantorel.material.table_pagination.table_pagination")                          \
    X(TablePagination, "TablePagination")                                                          \
    X(pageChanged, "pageChanged")                                                                  \
    X(rowsPerPageChanged, "rowsPerPageChanged")                                                    \
    X(renderUi, "renderUi")                                                                        \
    X(ctx, "ctx")                                                                                  \
    X(return_, "return")                                                                           \
    /* Kept on purpose: the annotation texts as the source writes them, */                         \
    /* including `ctx: RenderContext` with its default None. */                                    \
    X(text_Optional_QWidget, "Optional[QWidget]")                                                  \
    X(text_None, "None")                                                                           \
    X(self, "self")                                                                                \
    /* built-in names */                                                                           \
    X(super, "super")                                                                              \
    X(id, "id")                                                                                    \
    X(print, "print")                                                                              \
    /* function objects */                                                                         \
    X(qualname_init, "TablePagination.__init__")                                                   \
    X(qualname_renderUi, "TablePagination.renderUi")                                               \
    X(get_total_page, "get_total_page")                                                            \
    X(qualname_get_total_page, "TablePagination.renderUi.<locals>.get_total_page")                 \
    X(lambda, "lambda")                                                                            \
    X(qualname_lambda, "TablePagination.renderUi.<locals>.<lambda>")                               \
    X(_handle_prev_page, "_handle_prev_page")                                                      \
    X(qualname_handle_prev_page, "TablePagination.renderUi.<locals>._handle_prev_page")            \
    X(_handle_next_page, "_handle_next_page")                                                      \
    X(qualname_handle_next_page, "TablePagination.renderUi.<locals>._handle_next_page")            \
    X(_update_ui, "_update_ui")                                                                    \
    X(qualname_update_ui, "TablePagination.renderUi.<locals>._update_ui")                          \
    X(set_range_label, "set_range_label")                                                          \
    /* Kept on purpose (callers may rely on them): the inner functions' docstrings, */             \
    /* in Vietnamese, their second line indented as in a nested def. */                            \
    X(doc_handle_prev_page, "Xử lý sự kiện nhấn nút Previous.\n"                                   \
                            "            Phương thức này không nhận tham số và không trả về "      \
                            "giá trị.")                                                            \
    X(doc_handle_next_page, "Xử lý sự kiện nhấn nút Next.\n"                                       \
                            "            Phương thức này không nhận tham số và không trả về "      \
                            "giá trị.")                                                            \
    X(doc_update_ui, "Cập nhật giao diện của TablePagination.\n"                                   \
                     "            Phương thức này không nhận tham số và không trả về giá trị.")    \
    X(args, "args")                                                                                \
    X(kwargs, "kwargs")                                                                            \
    X(start, "start")                                                                              \
    X(end, "end")                                                                                  \
    X(count_value, "count_value")                                                                  \
    X(rowsPerPage_value, "rowsPerPage_value")                                                      \
    X(total_page, "total_page")                                                                    \
    X(replace, "replace")                                                                          \
    X(co_argcount, "co_argcount")                                                                  \
    X(co_varnames, "co_varnames")                                                                  \
    X(co_nlocals, "co_nlocals")                                                                    \
    X(co_flags, "co_flags")                                                                        \
    X(co_qualname, "co_qualname")                                                                  \
    /* render entry */                                                                             \
    X(setObjectName, "setObjectName")                                                              \
    X(object_name_prefix, "TablePagination-")                                                      \
    X(initial, "initial")                                                                          \
    X(component, "component")                                                                      \
    X(totalPages, "totalPages")                                                                    \
    X(setTotalPages, "setTotalPages")                                                              \
    X(previous_enable, "previous_enable")                                                          \
    X(set_previous_enable, "set_previous_enable")                                                  \
    X(next_enable, "next_enable")                                                                  \
    X(set_next_enable, "set_next_enable")                                                          \
    X(setContentsMargins, "setContentsMargins")                                                    \
    X(setSpacing, "setSpacing")                                                                    \
    X(addWidget, "addWidget")                                                                      \
    X(parentWidget, "parentWidget")                                                                \
    /* pagination properties */                                                                    \
    X(_count, "_count")                                                                            \
    X(_page, "_page")                                                                              \
    X(_rowsPerPage, "_rowsPerPage")                                                                \
    X(_rowsPerPageOptions, "_rowsPerPageOptions")                                                  \
    X(_onPageChange, "_onPageChange")                                                              \
    X(_onRowsPerPageChange, "_onRowsPerPageChange")                                                \
    X(_children, "_children")                                                                      \
    X(value, "value")                                                                              \
    /* control row */                                                                              \
    X(direction, "direction")                                                                      \
    X(row, "row")                                                                                  \
    X(alignItems, "alignItems")                                                                    \
    X(center, "center")                                                                            \
    X(justifyContent, "justifyContent")                                                            \
    X(space_between, "space-between")                                                              \
    X(flex_end, "flex-end")                                                                        \
    X(spacing, "spacing")                                                                          \
    X(sx, "sx")                                                                                    \
    /* Kept on purpose (callers may rely on it): sx={"padding-right": 1}, a */                     \
    /* bare number where a CSS text would carry a unit. */                                         \
    X(padding_right, "padding-right")                                                              \
    X(children, "children")                                                                        \
    X(text, "text")                                                                                \
    /* Kept on purpose (callers may rely on it): "row per page", not "rows". */                    \
    X(row_per_page, "row per page")                                                                \
    X(key, "key")                                                                                  \
    /* Kept on purpose (callers may rely on it): the select field's odd key. */                    \
    X(select_key, "iccccccccccccccccccccccc")                                                      \
    X(select, "select")                                                                            \
    X(size, "size")                                                                                \
    X(small, "small")                                                                              \
    X(hiddenLabel, "hiddenLabel")                                                                  \
    X(onChange, "onChange")                                                                        \
    X(selectOptions, "selectOptions")                                                              \
    X(enable, "enable")                                                                            \
    X(icon, "icon")                                                                                \
    X(onClick, "onClick")                                                                          \
    X(icon_previous, "grommet-icons:form-previous")                                                \
    X(icon_next, "grommet-icons:form-next")                                                        \
    /* range text and navigation */                                                                \
    X(dash, "-")                                                                                   \
    X(of, " of ")                                                                                  \
    X(empty, "")                                                                                   \
    X(closed, "closed")                                                                            \
    /* Kept on purpose (callers may rely on it): the trace line's spelling. */                     \
    X(next_page_line, "_handel_next_page_________________")

// The functions the module defines; each has one static description.
enum class FunctionId {
    // The enumerators have no explicit values, so they count up from zero: this one is 0 and
    // `UpdateUi` is 6. `ModuleRecords::code` has one slot per value, which makes each enumerator
    // an array index as well as a name. Giving one a negative or sparse value would break that
    // indexing.
    Init,
    // Slot 1. Its qualified name in the string table is "TablePagination.renderUi". The functions
    // after it, up to `UpdateUi`, are nested inside it in Python terms, which is why their
    // qualified names carry "renderUi.<locals>".
    RenderUi,
    // Slot 2. Python spells the qualified name of a nested function with "<locals>" between the
    // outer and the inner name, so introspection must show
    // "TablePagination.renderUi.<locals>.get_total_page" and not the bare name. Both texts are
    // separate entries in the string table.
    GetTotalPage,
    // Slot 3. A Python lambda has no name of its own, so its qualified name ends in "<lambda>", as
    // the `qualname_lambda` text does. That spelling can't be a C++ identifier, hence the
    // differing enumerator and member names.
    EffectLambda,
    // Slot 4. Unlike the two entries before it, this function has a docstring text in the string
    // table, `doc_handle_prev_page`, besides its name and qualified name. The next two enumerators
    // have the same set of three texts.
    HandlePrevPage,
    // Slot 5. Its texts follow the same pattern as those of `HandlePrevPage`; keep the pair
    // distinct when editing, because the two docstrings differ only in the button they mention.
    HandleNextPage,
    // Slot 6, the last real function. A new function goes after this one and before `Count`, so
    // that the existing indices stay put and the code array grows by one.
    UpdateUi,
    // Not a function but the number of them, 7 with the present list, because enumerators start at
    // 0. It sizes the `code` array, so it has to stay last: an enumerator placed after it would
    // index past the end of that array. It must not be used as an index itself.
    Count,
};

// One object holds all of the module's shared Python references. Loading fills it in steps:
// `init_constants` comes before `init_tuples`, since the margins tuple is built from `int0`. A
// step that fails returns at once, so slots filled earlier keep their objects and later ones stay
// empty. The `constinit` global of this type needs constant initialization, so a member whose
// default constructor has to run code at startup would stop the build.
struct ModuleRecords {
    // Module objects.
    Owned namespace_dict; // the module's __dict__
    // In Python a global name is looked up in the module's own dictionary first and in the
    // builtins dictionary second. Both are therefore held here as separate references. This is the
    // live dictionary, so it shows later changes to builtins, whereas the `builtin_` slots further
    // down keep the objects found at load.
    Owned builtins_dict;  // __dict__ of the builtins module
    GlobalNameCache globals;
    // The compiled State core, when vantorel._state was loaded with the toolkit.
    const state::StateApi* state_core = nullptr;

    // `init_constants` reaches these members by byte offset and treats the bytes there as an
    // `Owned`, so the struct may hold nothing but `Owned` members generated from the list. The
    // offsets are stored in 16 bits, and a static assertion keeps the whole struct below 65536
    // bytes. If an `Owned` takes 8 bytes, `typing` lies at offset 0, `Optional` at 8 and
    // `PySide6_QtWidgets` at 16. Virtual functions or other features that change the plain layout
    // would undermine the use of `offsetof`.
    struct Strings {
// Only the first argument is used here, so X(typing, "typing") becomes `Owned typing;` and the
// text is dropped. The first argument must be a legal and unique C++ identifier, which is why the
// text "return" belongs to a member called `return_` and "__name__" to `dunder_name`. Two entries
// with the same member name won't compile, but two members may share one text, and interning then
// gives both the same string object.
#define TABLE_PAGINATION_DECLARE(member, text) Owned member;
        // The same list is expanded three times: here for the members, and in `init_constants` for
        // the text block and for the offsets. Text and member are paired purely by position, so
        // one list keeps them in step. The filling loop moves on by the length of a text plus one:
        // 7 bytes for "typing", and 1 byte for the empty text of `empty`. A NUL inside a text
        // would end it early and shift every later member onto the wrong text.
        TABLE_PAGINATION_STRINGS(TABLE_PAGINATION_DECLARE)
#undef TABLE_PAGINATION_DECLARE
    } str;

    // Integers.
    Owned int0, int1, int5, int10, int25;

    // Tuples: layout margins and the call defaults of the two methods.
    Owned margins;         // (0, 0, 0, 0)
    // Python matches a defaults tuple to the last positional parameters, so a single entry makes
    // just the final parameter optional. `init_tuples` builds it from the `None` singleton and
    // takes a new reference for the tuple. It depends on no other record.
    Owned init_defaults;   // (None,)
    // Two entries make the last two positional parameters optional, matched from the right as
    // Python does. The length matters as much as the contents: a parameter added to the method
    // without a change here would shift which ones may be left out.
    Owned render_defaults; // (None, None)

    // Built-in functions taken at load; later changes to builtins do not reach them.
    Owned builtin_super, builtin_id, builtin_print;

    // Types made ready at load.
    Owned render_scope_type;
    // A reference to a type object, which must be in place before the first object of that type is
    // created. Neither `init_constants` nor `init_tuples` sets it, so their success says nothing
    // about this slot. Since the records are never destroyed, the reference held here keeps the
    // type alive until the process ends.
    Owned function_type;

    // The widget class the module imported at load and its parentWidget, for the
    // ancestor check; empty when that class is no type with such a method.
    Owned widget_type;
    // Belongs together with `widget_type`: the method was taken from that class, so the two should
    // be set or left empty as a pair. An empty slot here is a valid state after a successful load,
    // unlike an empty string or integer slot, which means that loading failed. Code that uses it
    // has to test it first.
    Owned parent_widget;

    // Code objects for signature introspection, made on first request.
    Owned code[static_cast<int>(FunctionId::Count)];
};

// The one accessor of the module's records (all empty until load).
extern constinit NeverDestroyed<ModuleRecords> module_records;

// Returns the object inside the `NeverDestroyed` wrapper. It creates nothing and doesn't check
// that loading has taken place, so a caller that runs too early sees empty slots.
// `raise_name_error`, for instance, reads `str.name` through it and so needs `init_constants` to
// have succeeded. The reference stays valid for the whole process. It isn't const, because the
// code objects are stored on first request, after loading.
inline ModuleRecords& records() {
    return module_records.value;
}

// Raises NameError the way the interpreter does, with its `name` attribute.
void raise_name_error(const char* format, PyObject* name);

// Fill the strings and integers, and the tuples, of the records (separate
// steps of loading). Each returns -1 with an exception set on failure.
int init_constants(ModuleRecords& rec);
// Call this only after `init_constants` has returned 0. It puts `int0` into the margins tuple four
// times, and taking a reference to a null pointer would crash instead of raising an exception. The
// tuple owns four references of its own to that one integer, so the slot `int0` keeps its own. The
// tuples are built in the order margins, init defaults, render defaults, and the first failed
// allocation ends the step with -1.
int init_tuples(ModuleRecords& rec);

} // namespace vantorel::table_pagination
