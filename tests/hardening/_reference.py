"""A plain-Python reference of the footer's ``__init__``, ``renderUi`` and inner functions.

It makes every attribute read, global-name lookup, conversion, comparison,
text conversion and call in the same order as the compiled module, with the
interpreter's own operations (``int()``, ``isinstance()``, ``format()``, the
operators, pair unpacking, closure cells), so that over identical inputs both
must record the same events and end with the same result or the same exception.

Global names are looked up at each use in the compiled module's namespace and
then in the builtins, as the module does; ``super``, ``id`` and ``print`` are
the builtins as they were when this module was imported.
"""

import builtins
import sys
import types
from typing import Any

from footer_facts import NEXT_PAGE_LINE

from vantorel.material.table_pagination import table_pagination as footer_module

TablePagination = footer_module.TablePagination

_super, _id, _print = builtins.super, builtins.id, builtins.print
_int, _str, _format, _isinstance, _list = (
    builtins.int,
    builtins.str,
    builtins.format,
    builtins.isinstance,
    builtins.list,
)
_NAMESPACE = vars(footer_module)
_BUILTINS = vars(builtins)

SELECT_KEY = "i" + "c" * 23


def lookup(name: str) -> Any:
    if name in _NAMESPACE:
        return _NAMESPACE[name]
    if name in _BUILTINS:
        return _BUILTINS[name]
    raise NameError(f"name '{name}' is not defined", name=name)


def init(self, parent=None, *args, **kwargs):
    lookup("Serializer").__init__(self, **kwargs)


init.__qualname__ = "TablePagination.__init__"


# --- page count and range text -------------------------------------------------------


def page_count(self):
    if _isinstance(self._count, lookup("State")):
        count_value = self._count.value
    else:
        count_value = self._count
    if _isinstance(self._rowsPerPage, lookup("State")):
        rows_value = self._rowsPerPage.value
    else:
        rows_value = self._rowsPerPage
    if _int(rows_value) > 0:
        return (count_value + _int(rows_value) - 1) // _int(rows_value)
    return 1


def range_start(self):
    return self._page.value * _int(self._rowsPerPage.value) + 1


def range_end(self):
    count = self._count.value
    product = (self._page.value + 1) * _int(self._rowsPerPage.value)
    return count if count < product else product


def range_text(self, start, end):
    count = self._count.value
    return "".join([_format(start, ""), "-", _format(end, ""), " of ", _format(count, "")])


def report_unraisable(error):
    sys.unraisablehook(
        types.SimpleNamespace(
            exc_type=type(error),
            exc_value=error,
            exc_traceback=error.__traceback__,
            err_msg="Exception ignored while writing the next-page trace line",
            object=None,
        )
    )


# --- renderUi ------------------------------------------------------------------------


def render_ui(self, ctx=None, parent=None):
    try:
        _super(TablePagination, self).__init__(parent)
    except Exception:
        return self
    self.setObjectName("TablePagination-" + _str(_id(self)))

    def get_total_page():
        return page_count(self)

    use_state = lookup("useState")
    self.totalPages, self.setTotalPages = use_state(initial=get_total_page(), component=self)

    use_effect = lookup("useEffect")
    use_effect(lambda: _update_ui(), [self._count, self._rowsPerPage], component=self)

    layout = lookup("QHBoxLayout")(self)
    layout.setContentsMargins(0, 0, 0, 0)
    layout.setSpacing(10)

    use_state = lookup("useState")
    self.previous_enable, self.set_previous_enable = use_state(
        initial=self._page.value > 0, component=self
    )
    use_state = lookup("useState")
    self.next_enable, self.set_next_enable = use_state(
        initial=self._page.value < self.totalPages.value - 1, component=self
    )

    def _handle_prev_page():
        if self._page.value > 0:
            self._onPageChange(self._page.value - 1)
        _update_ui()

    def _handle_next_page():
        page, total = self._page.value, self.totalPages.value
        try:
            _print(NEXT_PAGE_LINE, page, total)
        except OSError as error:
            report_unraisable(error)
        except ValueError as error:
            if not getattr(sys.stdout, "closed", False):
                raise
            report_unraisable(error)
        if self._page.value < self.totalPages.value - 1:
            self._onPageChange(self._page.value + 1)
        _update_ui()

    def _update_ui():
        self.setTotalPages(get_total_page())
        start = range_start(self)
        end = range_end(self)
        set_range_label(range_text(self, start, end))
        self.set_previous_enable(self._page.value > 0)
        self.set_next_enable(self._page.value < self.totalPages.value - 1)

    start = range_start(self)
    end = range_end(self)
    use_state = lookup("useState")
    range_label, set_range_label = use_state(initial=range_text(self, start, end), component=self)

    control_row(self, ctx, layout, range_label, _handle_prev_page, _handle_next_page)
    return self


render_ui.__qualname__ = "TablePagination.renderUi"


def refuse_own_ancestors(self, children):
    parent_widget = lookup("QWidget").parentWidget
    widget = self
    while widget is not None:
        if any(item is widget for item in children):
            raise ValueError(
                "TablePagination: a child cannot be the footer itself or one of its ancestors"
                " (it would be its own parent)"
            )
        widget = parent_widget(widget)


def control_row(self, ctx, layout, range_label, handle_prev_page, handle_next_page):
    add_widget = layout.addWidget
    outer_stack = lookup("Stack")
    children = _list(self._children) if _isinstance(self._children, _list) else []
    if children:
        refuse_own_ancestors(self, children)
    inner_stack = lookup("Stack")
    sx = {"padding-right": 1}
    caption = lookup("Typography")(text="row per page")

    text_field = lookup("TextField")
    value = self._rowsPerPage
    on_change = self._onRowsPerPageChange
    options = []
    choices = self._rowsPerPageOptions
    for option in choices if choices else [5, 10, 25]:
        options.append(lookup("MenuItem")(key=option, value=option, text=_str(option)))
    field = text_field(
        key=SELECT_KEY,
        select=True,
        size="small",
        hiddenLabel=True,
        value=value,
        onChange=on_change,
        selectOptions=options,
    )

    range_caption = lookup("Typography")(text=range_label)
    previous = lookup("IconButton")(
        size="small",
        enable=self.previous_enable,
        icon=lookup("Iconify")(key="grommet-icons:form-previous"),
        onClick=handle_prev_page,
    )
    following = lookup("IconButton")(
        enable=self.next_enable,
        size="small",
        icon=lookup("Iconify")(key="grommet-icons:form-next"),
        onClick=handle_next_page,
    )
    inner = inner_stack(
        direction="row",
        alignItems="center",
        justifyContent="flex-end",
        spacing=1,
        sx=sx,
        children=[caption, field, range_caption, previous, following],
    )
    children.append(inner)
    outer = outer_stack(
        direction="row", alignItems="center", justifyContent="space-between", children=children
    )
    add_widget(outer.renderUi(ctx=ctx))
