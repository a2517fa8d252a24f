"""``PageKeys``: paging a table from the keyboard, in its item view.

Attached to an item view (a ``QTableView``, say) with the owner's states and
page-change callback, the ones its footer is given::

    PageKeys(view, count=count, page=page, rowsPerPage=per_page,
             onPageChange=page.set, footer=footer)

Ctrl+PageDown and Ctrl+PageUp ask for the next and the previous page, Ctrl+Home
and Ctrl+End for the first and the last; the keys ask only for pages that exist,
as the footer's buttons do, and never change the page themselves. With no such
page (a single page, already on the first or the last) a key keeps its meaning
in the view: Qt's Ctrl+Home and Ctrl+End go to the first and the last cell.

Once the page asked for is shown, the current cell is where the key leads: the
first cell of the table after Ctrl+Home and its last after Ctrl+End (Qt's own
move, made on the new page), the same place on the page (row and column) after
Ctrl+PageDown or Ctrl+PageUp. A model that shows the rows of the page only (a
``PageProxyModel``) keeps the row number; one that holds every row (the owner
hides the rows of other pages) moves it by the rows of the pages turned. A page
whose rows arrive later is landed on when they do.

The page change is the handling of a user's action on the view, made for the
footer when one is given: the footer's new range text is announced to screen
readers (``vantorel.material.announce.as_user_action_for``).

The view holds its helper, as widgets hold their callbacks: it goes with the
view, or at ``detach()``, after which the keys are the view's alone. The helper
holds the view, the footer and a callback that is a Qt object's method weakly.
"""

import weakref
from collections.abc import Callable
from dataclasses import dataclass

import shiboken6
from PySide6.QtCore import QEvent, QMetaObject, QObject, QTimer
from PySide6.QtGui import QKeyEvent
from PySide6.QtWidgets import QAbstractItemView, QApplication, QWidget

from vantorel._qt import Qt
from vantorel.hooks import State, held_callback, hold_callback
from vantorel.material.announce import as_user_action, as_user_action_for

__all__ = ["PageKeys", "last_page"]


def last_page(count: int, rows_per_page: int) -> int:
    """The last page (counted from 0) of ``count`` rows, as the footer counts pages:
    0 for no rows, and for a ``rows_per_page`` of 0 or less (every row on page 0)."""
    if rows_per_page <= 0:
        return 0
    return max(0, -(-count // rows_per_page) - 1)


@dataclass(eq=False)
class _Landing:
    """Where the current cell goes once the page asked for is shown."""

    key: int  # a Qt.Key
    page: int  # the page asked for
    turned: int  # pages moved, for a model that holds every row
    row: int
    column: int
    model: object
    reset: bool = False  # the model was reset since the request
    asking: bool = True  # the owner's callback is running


class PageKeys(QObject):
    """Ctrl+PageDown, Ctrl+PageUp, Ctrl+Home and Ctrl+End page the table shown in
    ``view``: next, previous, first and last page, through ``onPageChange(page)``."""

    def __init__(
        self,
        view: QAbstractItemView,
        *,
        count: State[int],
        page: State[int],
        rowsPerPage: State[int],
        onPageChange: Callable[[int], object],
        footer: QWidget | None = None,
    ) -> None:
        for name, state in (("count", count), ("page", page), ("rowsPerPage", rowsPerPage)):
            if not isinstance(state, State):
                raise TypeError(f"PageKeys(): {name} must be a State, got {type(state).__name__}")
        if not callable(onPageChange):
            raise TypeError(
                f"PageKeys(): onPageChange must be callable, got {type(onPageChange).__name__}"
            )
        if not isinstance(view, QAbstractItemView):
            raise TypeError(f"PageKeys(): view must be an item view, got {type(view).__name__}")
        super().__init__(view)  # the view holds it
        self._view: Callable[[], QAbstractItemView | None] = weakref.ref(view)
        self._footer = None if footer is None else weakref.ref(footer)
        self._count, self._page, self._rowsPerPage = count, page, rowsPerPage
        self._onPageChange = hold_callback(onPageChange)
        self._landing: _Landing | None = None
        self._connections: list[QMetaObject.Connection] = []
        self._replaying = False  # the key sent to the view on landing is Qt's to handle
        # Lands once the model's signals for rows that arrived are handled. A timer of
        # the helper's own: one of QTimer.singleShot still waiting as the helper goes
        # would keep it alive.
        self._soon = QTimer(self)
        self._soon.setSingleShot(True)
        self._soon.setInterval(0)
        self._soon.timeout.connect(self._land_if_waiting)
        view.installEventFilter(self)

    def detach(self) -> None:
        """Give the keys back to the view; the helper is then held by its own
        references only. Harmless on a helper detached or whose view is gone."""
        if not shiboken6.isValid(self):
            return
        self._drop_landing()
        view = self._live_view()
        if view is not None:
            view.removeEventFilter(self)
        self.setParent(None)
        self._view = lambda: None

    def _live_view(self) -> QAbstractItemView | None:
        view = self._view()
        return view if view is not None and shiboken6.isValid(view) else None

    # -- the keys ------------------------------------------------------------

    def _wanted(self, event: QKeyEvent) -> int | None:
        """The page ``event`` asks for, or None when it asks for none."""
        if self._replaying:
            return None
        modifiers = event.modifiers() & ~Qt.KeyboardModifier.KeypadModifier
        if modifiers != Qt.KeyboardModifier.ControlModifier:
            return None
        key = event.key()
        page = int(self._page.value)
        last = last_page(int(self._count.value), int(self._rowsPerPage.value))
        if key == Qt.Key.Key_PageDown:
            return page + 1 if page < last else None
        if key == Qt.Key.Key_PageUp:
            return page - 1 if page > 0 else None
        if key == Qt.Key.Key_Home:
            return 0 if page != 0 else None
        if key == Qt.Key.Key_End:
            return last if page != last else None
        return None

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        kind = event.type()
        if kind != QEvent.Type.KeyPress and kind != QEvent.Type.ShortcutOverride:
            return False
        view = self._live_view()
        if view is None or watched is not view or not isinstance(event, QKeyEvent):
            return False
        wanted = self._wanted(event)
        callback = held_callback(self._onPageChange)
        if wanted is None or callback is None:
            return False
        event.accept()  # an application's shortcut on the same key gives way
        if kind == QEvent.Type.KeyPress:
            self._turn(view, event.key(), wanted, callback)
        return True

    def _turn(
        self, view: QAbstractItemView, key: int, wanted: int, callback: Callable[[int], object]
    ) -> None:
        self._drop_landing()
        current = view.currentIndex()
        model = view.model()
        self._landing = _Landing(
            key=key,
            page=wanted,
            turned=wanted - int(self._page.value),
            row=max(current.row(), 0),
            column=max(current.column(), 0),
            model=model,
        )
        if model is not None:
            self._connections = [
                model.modelReset.connect(self._model_reset),
                model.rowsInserted.connect(self._rows_arrived),
                model.layoutChanged.connect(self._rows_arrived),
            ]
        footer = None if self._footer is None else self._footer()
        try:
            if footer is not None and shiboken6.isValid(footer):
                as_user_action_for(footer, view, callback, wanted)
            else:
                as_user_action(view, callback, wanted)
        except BaseException:
            if shiboken6.isValid(self):
                self._drop_landing()
            raise
        landing = self._landing
        if landing is None or not shiboken6.isValid(self):
            return
        landing.asking = False
        if int(self._page.value) != wanted:
            self._drop_landing()  # the owner did not go there
        elif not landing.reset or self._has_rows(landing):
            # Shown by now: by new rows, or by the rows the view shows (hidden or not).
            self._land()

    # -- landing on the page -------------------------------------------------

    def _has_rows(self, landing: _Landing) -> bool:
        view = self._live_view()
        if view is None:
            return False
        model = view.model()
        return model is landing.model and model is not None and model.rowCount(view.rootIndex()) > 0

    def _model_reset(self) -> None:
        landing = self._landing
        if landing is not None:
            landing.reset = True
            self._rows_arrived()

    def _rows_arrived(self, *_args: object) -> None:
        """Rows of the page may have arrived after the request: landed on once the
        model's own signals are handled (during the request, once it returns)."""
        landing = self._landing
        if landing is not None and landing.reset and not landing.asking and self._has_rows(landing):
            self._soon.start()

    def _land_if_waiting(self) -> None:
        landing = self._landing
        if landing is None:
            return
        if int(self._page.value) != landing.page:
            self._drop_landing()  # another page was asked for meanwhile
        elif self._has_rows(landing):
            self._land()

    def _land(self) -> None:
        landing = self._landing
        self._drop_landing()
        view = self._live_view()
        if landing is None or view is None:
            return
        model = view.model()
        if model is None or model is not landing.model:
            return
        root = view.rootIndex()
        rows = model.rowCount(root)
        per_page = int(self._rowsPerPage.value)
        row = landing.row
        if 0 < per_page < rows:  # every row is in the model: the place is kept on the page
            row += landing.turned * per_page
        row = min(max(row, 0), rows - 1)
        index = model.index(row, landing.column, root)
        if not index.isValid():
            index = model.index(row, 0, root)
        selection = view.selectionModel()
        if index.isValid() and selection is not None:
            # Nothing selected or unselected: turning a page is no selection.
            selection.setCurrentIndex(index, selection.SelectionFlag.NoUpdate)
        if landing.key in (Qt.Key.Key_Home, Qt.Key.Key_End):
            # Now on the first or the last page, the key means there what it means in
            # the view, which Qt moves by from the current cell (hidden rows, spans,
            # selection as it does).
            self._replaying = True
            try:
                press = QKeyEvent(
                    QEvent.Type.KeyPress, landing.key, Qt.KeyboardModifier.ControlModifier
                )
                QApplication.sendEvent(view, press)
            finally:
                self._replaying = False

    def _drop_landing(self) -> None:
        self._landing = None
        for connection in self._connections:
            QObject.disconnect(connection)
        self._connections = []
