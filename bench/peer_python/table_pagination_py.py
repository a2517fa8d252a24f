"""The pagination footer written in plain Python, as a peer for measurement and
the reference of the hardening tests.

It does what the compiled module does, read for read and call for call, the
way a Python developer would write it. The harness imports it (and a Cython
build of this very file) beside the compiled module; the package never does.
The hardening tests (tests/hardening/test_hostile_inputs.py, test_fast_paths.py)
render it next to the compiled module and compare every operation made on
their stand-ins, so a change of either must keep them alike. It takes its
toolkit names from its module globals, which the harness and the tests
replace, exactly as the compiled module does.
"""

from __future__ import annotations

from typing import Optional

from PySide6.QtCore import Signal
from PySide6.QtWidgets import QFrame, QHBoxLayout, QWidget

from vantorel.hooks import State, useEffect, useState
from vantorel.material.component import Component, RenderContext
from vantorel.material.icon_button import IconButton
from vantorel.material.iconify import Iconify
from vantorel.material.menu_item import MenuItem
from vantorel.material.stack import Stack
from vantorel.material.table_pagination._serializer import Serializer
from vantorel.material.textfield import TextField
from vantorel.material.typography import Typography

__all__ = ["TablePagination"]

_NEXT_LINE_LOST = "Exception ignored while writing the next-page trace line"


def _passed_over(error):
    """Whether ``error``, raised by the next-page line's print, comes from standard
    output itself (an OSError, or a ValueError while it is closed), which must not
    stop paging; if so it is reported as unraisable."""
    # Imported here, off the paths that run on every load and press.
    import sys
    import types

    if not isinstance(error, OSError) and not getattr(sys.stdout, "closed", False):
        return False
    # Python code cannot make the interpreter's own report, the only one the
    # default hook takes: that hook's text is written here instead.
    if sys.unraisablehook is not sys.__unraisablehook__:
        sys.unraisablehook(
            types.SimpleNamespace(
                exc_type=type(error),
                exc_value=error,
                exc_traceback=error.__traceback__,
                err_msg=_NEXT_LINE_LOST,
                object=None,
            )
        )
    elif sys.stderr is not None:
        import traceback

        print(f"{_NEXT_LINE_LOST}:", file=sys.stderr)
        traceback.print_exception(error, chain=False, file=sys.stderr)
    return True


# The ancestors are walked with the widget class imported here, whatever the
# name is bound to later.
_Widget = QWidget


def _refuse_own_ancestors(footer, children):
    # Qt does not refuse a widget laid out inside its own descendant: it spins forever.
    if children:
        widget = footer
        while widget is not None:
            if any(child is widget for child in children):
                raise ValueError(
                    "TablePagination: a child cannot be the footer itself or one of "
                    "its ancestors (it would be its own parent)"
                )
            widget = _Widget.parentWidget(widget)
    return children


class TablePagination(QFrame, Component, Serializer):
    pageChanged = Signal(int)
    rowsPerPageChanged = Signal(int)

    def __init__(self, parent=None, *args, **kwargs):
        Serializer.__init__(self, **kwargs)

    def renderUi(
        self,
        ctx: RenderContext = None,
        parent: Optional[QWidget] = None,  # noqa: UP045 - the module's own annotation text
    ) -> QWidget:
        try:
            super().__init__(parent)
        except Exception as e:  # noqa: F841 - a frame initialised before stays as it is
            return self
        self.setObjectName(f"TablePagination-{id(self)}")

        def get_total_page():
            count_value = self._count.value if isinstance(self._count, State) else self._count
            rowsPerPage_value = (
                self._rowsPerPage.value
                if isinstance(self._rowsPerPage, State)
                else self._rowsPerPage
            )
            if int(rowsPerPage_value) > 0:
                total_page = (count_value + int(rowsPerPage_value) - 1) // int(rowsPerPage_value)
            else:
                total_page = 1
            return total_page

        self.totalPages, self.setTotalPages = useState(initial=get_total_page(), component=self)
        useEffect(lambda: _update_ui(), [self._count, self._rowsPerPage], component=self)

        layout = QHBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(10)

        self.previous_enable, self.set_previous_enable = useState(
            initial=self._page.value > 0, component=self
        )
        self.next_enable, self.set_next_enable = useState(
            initial=self._page.value < self.totalPages.value - 1, component=self
        )

        def _handle_prev_page() -> None:
            """Xử lý sự kiện nhấn nút Previous.
            Phương thức này không nhận tham số và không trả về giá trị."""
            if self._page.value > 0:
                self._onPageChange(self._page.value - 1)
            _update_ui()

        def _handle_next_page() -> None:
            """Xử lý sự kiện nhấn nút Next.
            Phương thức này không nhận tham số và không trả về giá trị."""
            page, total = self._page.value, self.totalPages.value
            # Standard output closed or a pipe without a reader must not stop paging.
            try:
                print("_handel_next_page_________________", page, total)
            except (OSError, ValueError) as error:
                if not _passed_over(error):
                    raise
            if self._page.value < self.totalPages.value - 1:
                self._onPageChange(self._page.value + 1)
            _update_ui()

        def _update_ui():
            """Cập nhật giao diện của TablePagination.
            Phương thức này không nhận tham số và không trả về giá trị."""
            self.setTotalPages(get_total_page())
            start = self._page.value * int(self._rowsPerPage.value) + 1
            count = self._count.value
            end = min((self._page.value + 1) * int(self._rowsPerPage.value), count)
            # The setter is taken, then the row count read afresh, before the text is made.
            set_text, count = set_range_label, self._count.value
            set_text(f"{start}-{end} of {count}")
            self.set_previous_enable(self._page.value > 0)
            self.set_next_enable(self._page.value < self.totalPages.value - 1)

        start = self._page.value * int(self._rowsPerPage.value) + 1
        count = self._count.value
        end = min((self._page.value + 1) * int(self._rowsPerPage.value), count)
        # useState is looked up, then the row count read afresh, before the text is made.
        use_state, count = useState, self._count.value
        range_label, set_range_label = use_state(
            initial=f"{start}-{end} of {count}", component=self
        )

        layout.addWidget(
            Stack(
                direction="row",
                alignItems="center",
                justifyContent="space-between",
                children=[
                    *_refuse_own_ancestors(
                        self, [*(self._children if isinstance(self._children, list) else [])]
                    ),
                    Stack(
                        direction="row",
                        alignItems="center",
                        justifyContent="flex-end",
                        spacing=1,
                        sx={"padding-right": 1},
                        children=[
                            Typography(text="row per page"),
                            TextField(
                                key="iccccccccccccccccccccccc",
                                select=True,
                                size="small",
                                hiddenLabel=True,
                                value=self._rowsPerPage,
                                onChange=self._onRowsPerPageChange,
                                selectOptions=[
                                    MenuItem(key=option, value=option, text=str(option))
                                    for option in (self._rowsPerPageOptions or [5, 10, 25])
                                ],
                            ),
                            Typography(text=range_label),
                            IconButton(
                                size="small",
                                enable=self.previous_enable,
                                icon=Iconify(key="grommet-icons:form-previous"),
                                onClick=_handle_prev_page,
                            ),
                            IconButton(
                                enable=self.next_enable,
                                size="small",
                                icon=Iconify(key="grommet-icons:form-next"),
                                onClick=_handle_next_page,
                            ),
                        ],
                    ),
                ],
            ).renderUi(ctx=ctx)
        )
        return self
