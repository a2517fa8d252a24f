# Types of the compiled module vantorel.material.table_pagination.table_pagination.

from collections.abc import Callable
from typing import ClassVar, Unpack

from PySide6.QtCore import QMetaObject, Signal
from PySide6.QtWidgets import QFrame, QWidget

from vantorel.hooks import State
from vantorel.material.component import Component, RenderContext

from ._serializer import Serializer, TablePaginationProps

class TablePagination(QFrame, Component, Serializer):
    """The pagination footer of a data table.

    Constructed with the pagination keywords (``count``, ``page``,
    ``rowsPerPage``, ``rowsPerPageOptions``, ``onPageChange``,
    ``onRowsPerPageChange``, ``children``), which ``Serializer`` turns into the
    footer's pagination properties. ``renderUi`` builds the footer once and
    returns the footer itself.
    """

    # Declared for owners to connect to; the footer itself never emits them.
    pageChanged: ClassVar[Signal]
    rowsPerPageChanged: ClassVar[Signal]
    # Qt's description of the class, with the two signals (Qt for Python adds it).
    staticMetaObject: ClassVar[QMetaObject]

    # Set by renderUi: the footer's own view states and their setters.
    totalPages: State[int]
    setTotalPages: Callable[[int], None]
    previous_enable: State[bool]
    set_previous_enable: Callable[[bool], None]
    next_enable: State[bool]
    set_next_enable: Callable[[bool], None]

    def __init__(
        self, parent: QWidget | None = None, *args: object, **kwargs: Unpack[TablePaginationProps]
    ) -> None:
        """Hands the keywords to ``Serializer``; ``parent`` and the positional
        arguments are ignored (the Qt parent is the one given to ``renderUi``).
        An unknown keyword is kept but is a type error (``TablePaginationProps``)."""

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        """Builds the footer under ``parent`` and returns the footer itself; a second
        call on the same footer does nothing and returns it at once."""
