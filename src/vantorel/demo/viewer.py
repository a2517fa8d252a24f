"""The demo window: a table showing one page of rows, with the pagination footer under it.

``TableViewer`` is the footer's owner. It holds the row count, the page and the
rows per page as states; the footer reports the page it wants and the rows per
page the user chose, and the viewer applies them. The table shows the rows of
the current page and follows both states.
"""

import html
import sys
import threading
import time
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any, overload

import shiboken6
from PySide6.QtCore import (
    QAbstractTableModel,
    QItemSelection,
    QItemSelectionModel,
    QModelIndex,
    QPersistentModelIndex,
    QSize,
    Qt,
    QTimer,
    QtMsgType,
    qInstallMessageHandler,
)
from PySide6.QtGui import (
    QCloseEvent,
    QFontMetrics,
    QKeyEvent,
    QKeySequence,
    QPainter,
    QPaintEvent,
    QPalette,
    QShowEvent,
)
from PySide6.QtWidgets import (
    QAbstractItemView,
    QApplication,
    QHeaderView,
    QLabel,
    QLineEdit,
    QStyle,
    QStyledItemDelegate,
    QStyleOptionHeader,
    QStyleOptionViewItem,
    QTableView,
    QVBoxLayout,
    QWidget,
)

from vantorel.demo.data import Table
from vantorel.demo.page_reader import Page, PageReader, Request, read_page
from vantorel.demo.source import PagingSource, TableSource
from vantorel.hooks import State
from vantorel.material.announce import text_changing
from vantorel.material.component import RenderContext
from vantorel.material.page_jump import PageJump, keep_room_for
from vantorel.material.page_keys import PageKeys
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.typography import Typography, keep_range_room

__all__ = ["PageModel", "TableViewer", "run", "save_screenshot"]

ROWS_PER_PAGE_OPTIONS = (5, 10, 25, 50)
WINDOW_WIDTH = 720
# Seconds between two looks at a source's count while it counts.
COUNT_INTERVAL = 0.1
# Milliseconds after showing at which a source starts counting if the table has
# not been drawn by then.
START_FALLBACK_MS = 500
# With this many columns or fewer they share the width; more keep their content width.
_STRETCHED_COLUMNS = 6
# The columns shown at most; those past them are named as left out under the table.
# Qt lays out and the viewer measures every column of the model, seen or not.
MAX_SHOWN_COLUMNS = 500
# The rows of the page whose cells a column's width is measured on, with its name.
WIDTH_SAMPLE_ROWS = 10
# A cell (or column name) longer than this shows its first characters and its
# length, "…(10,000,000 characters)": Qt lays out a cell's whole text at every
# paint. Ctrl+C copies the cells selected whole; the tooltip shows more of it.
SHOWN_CELL_CHARS = 200
# The start of a shortened cell its tooltip shows, in lines of at most
# _TOOLTIP_LINE_CHARS (a tooltip wraps at spaces only) and at most _TOOLTIP_LINES.
TOOLTIP_CELL_CHARS = 2_000
_TOOLTIP_LINE_CHARS = 100
_TOOLTIP_LINES = 20
# The stored bytes a tooltip shows of text that is not UTF-8 (shown with U+FFFD).
STORED_BYTES_SHOWN = 64
# Seconds a page change waits for its rows before the page shows that they are read:
# a quick read shows at once, with no "Reading…" in between.
READ_WAIT_SECONDS = 0.02
# Seconds a screenshot waits at most for the rows of its page, when they are read.
SCREENSHOT_WAIT_SECONDS = 10.0
_SCREENSHOT_POLL_SECONDS = 0.005
# The first cell of a row of the page whose rows are being read.
READING_TEXT = "Reading…"
# While the count runs the footer's range label and the row numbers keep room for
# a total of this many digits (or one more than the count has), so that the
# controls beside them stay put as the count grows; and so they stay once it ends.
COUNTING_DIGITS = 8

_ROOT = QModelIndex()
_RIGHT = Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignVCenter
_LEFT = Qt.AlignmentFlag.AlignLeft | Qt.AlignmentFlag.AlignVCenter


# The footer's range text, "11-20 of 57": found by it, the label is the footer's own.
def _length_note(text: str) -> str:
    return f"({len(text):,} characters)"


def _shortened(text: str) -> str:
    """``text`` as a cell shows it: whole, or its start, a mark and its length."""
    if len(text) <= SHOWN_CELL_CHARS:
        return text
    return f"{text[:SHOWN_CELL_CHARS]}…{_length_note(text)}"


def _bytes_tooltip(stored: bytes) -> str:
    """A cell whose stored text is not UTF-8: the bytes it holds, in hex."""
    shown = stored[:STORED_BYTES_SHOWN].hex(" ")
    more = "…" if len(stored) > STORED_BYTES_SHOWN else ""
    return f"Stored as {len(stored):,} bytes, not valid UTF-8: {shown}{more}"


def _tooltip(text: str) -> str | None:
    """More of a shortened cell than it shows, as rich text that shows it as written
    (a tooltip of plain text would be taken for markup when it looks like some)."""
    if len(text) <= SHOWN_CELL_CHARS:
        return None
    lines: list[str] = []
    for line in text[:TOOLTIP_CELL_CHARS].split("\n"):
        lines += [
            line[at : at + _TOOLTIP_LINE_CHARS] for at in range(0, len(line), _TOOLTIP_LINE_CHARS)
        ]
        lines += [] if line else [""]
        if len(lines) >= _TOOLTIP_LINES:
            break
    shown = "<br>".join(html.escape(line) for line in lines[:_TOOLTIP_LINES])
    return (
        f"<p style='white-space:pre'>{shown}…</p>"
        f"<p>{len(text):,} characters in all: Ctrl+C copies the cell whole.</p>"
    )


class PageModel(QAbstractTableModel):
    """The rows ``start`` to ``stop`` of a source, read when asked for; rows are
    numbered from 1 in the vertical header as in the whole table, and number
    columns are right-aligned. Only the first ``MAX_SHOWN_COLUMNS`` columns are
    shown; a long cell shows its start and its length (``cellText`` is whole).

    A source other than a table in memory is read on a thread of its own
    (``PageReader``). A page read within ``READ_WAIT_SECONDS`` shows at once; one
    that takes longer shows its row numbers with "Reading…" in place of its cells
    (``reading`` tells which rows) until its rows come, and a page asked for
    meanwhile replaces it. Rows already shown at the start of the page asked for
    (the same page read again, or grown as the count goes on) stay meanwhile."""

    def __init__(self, source: PagingSource, parent: Any = None) -> None:
        super().__init__(parent)
        self._source = source
        self._columns = source.columns
        numeric = source.numeric_columns(MAX_SHOWN_COLUMNS)
        self._alignments = [_RIGHT if n else _LEFT for n in numeric]
        # The range shown, of which the first rows are held (all of them but while
        # the rest is read), and the bytes stored of cells shown with U+FFFD.
        self._start = self._stop = 0
        self._rows: list[tuple[str, ...]] = []
        self._stored: dict[tuple[int, int], bytes] = {}
        self._wanted = (0, 0)
        # A fault reading a page, one line; the viewer shows it.
        self.fault: State[str | None] = State(None)
        # The source's notice that it read its store again: set after each page read
        # (the read may be the one that found the change); the rows are read again
        # when it changes.
        self.notice: State[str | None] = State(source.notice())
        # What the latest request read, or reads: its range, the columns and the
        # source's notice when it was made.
        self._asked: tuple[int, int, tuple[str, ...], str | None] = (
            0,
            0,
            self._columns,
            self.notice.value,
        )
        # "Reading rows 11-20…" while rows of the page shown are being read, else None.
        self.reading: State[str | None] = State(None)
        # The last page read that failed, shown until a page reads again.
        self._page_fault: str | None = None
        self._reader: PageReader | None = None
        self._awaited: Request | None = None  # the request whose page is on its way
        if not isinstance(source, TableSource):  # a table in memory is read in place
            model = weakref.ref(self)

            def arrived(page: Page) -> None:
                alive = model()
                if alive is not None and shiboken6.isValid(alive):
                    alive._page_arrived(page)

            self._reader = PageReader(source, arrived)

    def showRows(self, start: int, stop: int) -> None:
        """Show rows ``start`` to ``stop`` of those known; again after the count grew."""
        self._wanted = (start, stop)
        rows = self._source.row_count()
        start = max(0, min(start, rows))
        stop = max(start, min(stop, rows))
        columns = self._source.columns
        notice = self._source.notice()
        asked = (start, stop, columns, notice)
        if asked == self._asked:
            return
        self._asked = asked
        width = min(len(columns), MAX_SHOWN_COLUMNS)
        if self._reader is None:
            self._awaited = None
            self._show(read_page(self._source, Request(0, start, stop, width)), columns, notice)
            return
        request, page = self._reader.read(start, stop, width, READ_WAIT_SECONDS)
        if page is not None:
            self._awaited = None
            self._show(page, columns, notice)
            return
        self._awaited = request
        self._show_reading(start, stop, columns)

    def _page_arrived(self, page: Page) -> None:
        if page.request != self._awaited:
            return  # a newer request replaced it
        self._awaited = None
        _, _, columns, notice = self._asked
        self._show(page, columns, notice)

    def _show_reading(self, start: int, stop: int, columns: tuple[str, ...]) -> None:
        """Rows ``start`` to ``stop`` are being read: those held of them stay, the
        rest show that they are read."""
        same = (start, columns) == (self._start, self._columns)
        if same and stop == self._stop and len(self._rows) >= stop - start:
            return  # read again, and shown meanwhile as it is
        self.beginResetModel()
        if not same:
            self._rows, self._stored = [], {}
        self._rows = self._rows[: stop - start]
        self._start, self._stop, self._columns = start, stop, columns
        self._fit_alignments()
        self.endResetModel()
        held = start + len(self._rows)
        self.reading.set(f"Reading rows {held + 1:,}-{stop:,}…" if held < stop else None)

    def _show(self, page: Page, columns: tuple[str, ...], notice: str | None) -> None:
        start, stop = page.request.start, page.request.stop
        fetched = page.rows
        if page.fault is not None:
            self._page_fault = page.fault
            self.fault.set(self._page_fault)
            if (start, columns) == (self._start, self._columns) and self._rows:
                # The page shown, read again and failing (the server gone): its rows
                # stay under the fault, and the next request reads it again.
                self._asked = (start, -1, columns, notice)
                self.reading.set(None)
                self.notice.set(self._source.notice())
                return
        else:
            # Rows the count found and the page lacks: the source tells why (a
            # file cut short after it was counted, say), and the count is over.
            error = self._source.error() if len(fetched) < stop - start else None
            if error is not None:
                self.fault.set(error)
            elif self._page_fault is not None and self.fault.value == self._page_fault:
                # Passing (a lock released): what stays is a fault of the count.
                self.fault.set(self._source.error())
            self._page_fault = None
        self.beginResetModel()
        self._start, self._stop = start, start + len(fetched)
        self._rows, self._stored, self._columns = fetched, page.stored, columns
        # What this page answered: the same request again reads again only when the
        # page came short (rows counted that the store no longer has).
        self._asked = (start, self._stop, columns, notice)
        self._fit_alignments()
        self.endResetModel()
        self.reading.set(None)
        self.notice.set(self._source.notice())

    def _fit_alignments(self) -> None:
        width, shown = len(self._alignments), min(len(self._columns), MAX_SHOWN_COLUMNS)
        if shown > width:  # columns found later in the file hold text
            self._alignments += [_LEFT] * (shown - width)

    def refreshRows(self) -> None:
        """Read the page asked for last once more (the rows known have changed)."""
        self.showRows(*self._wanted)

    def rowCount(self, parent: QModelIndex | QPersistentModelIndex = _ROOT) -> int:
        return 0 if parent.isValid() else self._stop - self._start

    def columnCount(self, parent: QModelIndex | QPersistentModelIndex = _ROOT) -> int:
        return 0 if parent.isValid() else min(len(self._columns), MAX_SHOWN_COLUMNS)

    def allColumns(self) -> int:
        """The number of columns of the source, those left out included."""
        return len(self._columns)

    def firstRow(self) -> int:
        """The row of the whole table that the page's first row is (counted from 0)."""
        return self._start

    def rowRead(self, row: int) -> bool:
        """Whether the page's row ``row`` has been read (its cells are not "Reading…")."""
        return row < len(self._rows)

    def cellText(self, row: int, column: int) -> str:
        """The whole text of a cell of the page, however long ("" while it is read)."""
        if row >= len(self._rows):
            return ""
        cells = self._rows[row]
        return cells[column] if column < len(cells) else ""

    def data(self, index: QModelIndex | QPersistentModelIndex, role: int = 0) -> Any:
        if not index.isValid():
            return None
        row, column = index.row(), index.column()
        if row >= len(self._rows):
            return self._reading_data(column, role)
        if role == Qt.ItemDataRole.DisplayRole:
            return _shortened(self.cellText(row, column))
        if role == Qt.ItemDataRole.TextAlignmentRole:
            return int(self._alignments[column].value)
        if role == Qt.ItemDataRole.ToolTipRole:
            text = self.cellText(row, column)
            stored = self._stored.get((row, column))
            return _tooltip(text) if stored is None else _bytes_tooltip(stored)
        return None

    def _reading_data(self, column: int, role: int) -> Any:
        """A row being read: "Reading…" in its first cell, in the placeholder colour."""
        if role == Qt.ItemDataRole.DisplayRole:
            return READING_TEXT if column == 0 else ""
        if role == Qt.ItemDataRole.TextAlignmentRole:
            return int(_LEFT.value)
        if role == Qt.ItemDataRole.ForegroundRole:
            return QApplication.palette().brush(QPalette.ColorRole.PlaceholderText)
        if role == Qt.ItemDataRole.ToolTipRole:
            return self.reading.value
        return None

    def headerData(self, section: int, orientation: Qt.Orientation, role: int = 0) -> Any:
        if orientation == Qt.Orientation.Horizontal:
            if role == Qt.ItemDataRole.ToolTipRole:
                return _tooltip(self._columns[section])
            return (
                _shortened(self._columns[section]) if role == Qt.ItemDataRole.DisplayRole else None
            )
        if role != Qt.ItemDataRole.DisplayRole:
            return None
        return str(self._start + section + 1)


class _LongCellDelegate(QStyledItemDelegate):
    """Draws a shortened cell so that its length stays in sight however narrow the
    column: the start of its text gives way, not the length after it."""

    def paint(
        self,
        painter: QPainter,
        option: QStyleOptionViewItem,
        index: QModelIndex | QPersistentModelIndex,
    ) -> None:
        item = QStyleOptionViewItem(option)
        self.initStyleOption(item, index)
        widget = item.widget
        style = widget.style() if widget is not None else QApplication.style()
        text = item.text
        if len(text) > SHOWN_CELL_CHARS:  # only a shortened cell's text is this long
            start, note = text[: SHOWN_CELL_CHARS + 1], text[SHOWN_CELL_CHARS + 1 :]
            metrics = item.fontMetrics
            # The room Qt draws the text in, less its margins on either side.
            margin = style.pixelMetric(QStyle.PixelMetric.PM_FocusFrameHMargin, None, widget) + 1
            room = style.subElementRect(QStyle.SubElement.SE_ItemViewItemText, item, widget).width()
            room -= 2 * margin + metrics.horizontalAdvance(note)
            fitted = metrics.elidedText(start, Qt.TextElideMode.ElideRight, max(0, room))
            item.text = fitted + note
        style.drawControl(QStyle.ControlElement.CE_ItemViewItem, item, painter, widget)


class _PageTable(QTableView):
    """The table of the page; calls a function once it has drawn itself.

    Told by its own paint rather than by an event filter, whose test of the
    event's type would make Qt for Python build its event-type enum at startup.
    """

    _after_paint: Callable[[], object] | None = None

    def afterNextPaint(self, function: Callable[[], object]) -> None:
        self._after_paint = function

    def keyPressEvent(self, event: QKeyEvent) -> None:
        if event.matches(QKeySequence.StandardKey.Copy):
            self.copyCells()
            event.accept()
            return
        super().keyPressEvent(event)

    def selectAll(self) -> None:
        """Ctrl+A selects every row of the table, on every page."""
        selection = self.selectionModel()
        if isinstance(selection, _PageSelection):
            selection.selectTable()
        else:
            super().selectAll()

    def copyCells(self) -> None:
        """Put the whole text of the cells selected (or of the current cell) on the
        clipboard: a row's cells apart by tabs, rows on lines of their own."""
        model = self.model()
        assert isinstance(model, PageModel)  # set by the viewer
        # The cells selected on the page shown only: those kept on other pages are
        # not read, which a selection of millions of rows would take long to do.
        indexes = self.selectionModel().selectedIndexes() or [self.currentIndex()]
        picked = sorted((i.row(), i.column()) for i in indexes if i.isValid())
        if not picked:
            return
        if not all(model.rowRead(row) for row, _column in picked):
            # Rows still being read would be copied as blank lines, in place of what
            # the clipboard held: nothing is copied, and the user hears so.
            QApplication.beep()
            return
        rows: dict[int, list[str]] = {}
        for row, column in picked:
            rows.setdefault(row, []).append(model.cellText(row, column))
        QApplication.clipboard().setText("\n".join("\t".join(cells) for cells in rows.values()))

    def paintEvent(self, event: QPaintEvent) -> None:
        super().paintEvent(event)
        function, self._after_paint = self._after_paint, None
        if function is not None:
            QTimer.singleShot(0, function)  # once this paint is done


# A block of selected cells of the whole table: top and bottom rows, left and
# right columns, all counted from 0 and included.
type _Block = tuple[int, int, int, int]


def _without(blocks: list[_Block], cut: _Block) -> list[_Block]:
    """``blocks`` (apart from one another) less the cells of ``cut``, still apart."""
    top, bottom, left, right = cut
    kept: list[_Block] = []
    for block in blocks:
        t, b, lt, rt = block
        if t > bottom or b < top or lt > right or rt < left:
            kept.append(block)
            continue
        if t < top:
            kept.append((t, top - 1, lt, rt))
        if b > bottom:
            kept.append((bottom + 1, b, lt, rt))
        middle = (max(t, top), min(b, bottom))
        if lt < left:
            kept.append((*middle, lt, left - 1))
        if rt > right:
            kept.append((*middle, right + 1, rt))
    return kept


def _with(blocks: list[_Block], added: _Block) -> list[_Block]:
    """``blocks`` with the cells of ``added``, joined to a block it extends (the
    pages of a column selected one after the other make one block)."""
    blocks = _without(blocks, added)
    joined = True
    while joined:
        joined = False
        top, bottom, left, right = added
        for index, (t, b, lt, rt) in enumerate(blocks):
            if (lt, rt) == (left, right) and (b + 1 == top or bottom + 1 == t):
                added = (min(t, top), max(b, bottom), left, right)
            elif (t, b) == (top, bottom) and (rt + 1 == left or right + 1 == lt):
                added = (top, bottom, min(lt, left), max(rt, right))
            else:
                continue
            del blocks[index]
            joined = True
            break
    blocks.append(added)
    return blocks


# A block's bottom or right edge that lies at the end of the table however far
# the count and the columns found go.
_TO_THE_END = sys.maxsize


class _PageSelection(QItemSelectionModel):
    """The table's selection, kept by the rows of the whole table across pages.

    Qt's selection holds the cells of the page shown; the blocks of cells selected
    are kept here by table row, and selected again wherever a page shows them (after
    a page change, a rows-per-page change, rows read later). Memory follows what
    the user selected: a block per selection made, not an entry per row. A new
    selection (a click, an arrow key without Ctrl) ends those of other pages too.
    The current cell stays on its table row while that row is shown, else at its
    place on the page.
    """

    def __init__(self, model: PageModel, count: State[int], parent: Any = None) -> None:
        super().__init__(model, parent)
        self._page = model
        self._count = count
        self._blocks: list[_Block] = []
        # The current cell: its table row, column and row on the page.
        self._current: tuple[int, int, int] | None = None
        self._restoring = False
        # Rows leave the page (a reset, a removal): Qt unselects them, the user does not.
        self._leaving = False
        self.selectionChanged.connect(self._follow)
        self.currentChanged.connect(self._follow_current)
        model.modelAboutToBeReset.connect(self._rows_leaving)
        model.rowsAboutToBeRemoved.connect(self._rows_leaving)
        model.rowsRemoved.connect(self._rows_left)
        # After the view's own reset, connected first, which clears the selection.
        model.modelReset.connect(self._rows_left)
        model.modelReset.connect(self._restore)
        model.rowsInserted.connect(self._restore)

    def selectedBlocks(self) -> list[_Block]:
        """The cells selected in the whole table, as blocks ``(top, bottom, left,
        right)`` of table rows and columns, apart from one another."""
        rows, columns = self._count.value, self._page.columnCount()
        return [
            (top, min(bottom, rows - 1), left, min(right, columns - 1))
            for top, bottom, left, right in self._blocks
            if top < rows and left < columns
        ]

    def selectTable(self) -> None:
        """Select every cell of every row of the table, those counted later too."""
        self.clearSelection()
        self._blocks = [(0, _TO_THE_END, 0, _TO_THE_END)]
        self._restore()

    @overload
    def select(
        self, selection: QItemSelection, command: QItemSelectionModel.SelectionFlag, /
    ) -> None: ...
    @overload
    def select(
        self,
        index: QModelIndex | QPersistentModelIndex,
        command: QItemSelectionModel.SelectionFlag,
        /,
    ) -> None: ...
    def select(self, what: Any, command: QItemSelectionModel.SelectionFlag, /) -> None:
        clear = command & QItemSelectionModel.SelectionFlag.Clear
        if clear and not (self._restoring or self._leaving):
            self._blocks = []  # those of the page go as Qt unselects them
        super().select(what, command)

    def _follow(self, selected: QItemSelection, deselected: QItemSelection) -> None:
        if self._restoring or self._leaving:
            return
        first = self._page.firstRow()
        for part in map(deselected.at, range(deselected.count())):
            cut = (first + part.top(), first + part.bottom(), part.left(), part.right())
            self._blocks = _without(self._blocks, cut)
        for part in map(selected.at, range(selected.count())):
            added = (first + part.top(), first + part.bottom(), part.left(), part.right())
            self._blocks = _with(self._blocks, added)

    def _follow_current(self, current: QModelIndex, _previous: QModelIndex) -> None:
        # The place a page change gives it is no choice of the user's.
        if current.isValid() and not self._restoring:
            self._current = (self._page.firstRow() + current.row(), current.column(), current.row())

    def _restore(self, *_args: object) -> None:
        model = self._page
        first, rows, columns = model.firstRow(), model.rowCount(), model.columnCount()
        if not rows or not columns:
            return
        shown = QItemSelection()
        for top, bottom, left, right in self._blocks:
            top, bottom, right = (
                max(top, first),
                min(bottom, first + rows - 1),
                min(right, columns - 1),
            )
            if top <= bottom and left <= right:
                shown.select(model.index(top - first, left), model.index(bottom - first, right))
        self._restoring = True
        try:
            if not shown.isEmpty():
                self.select(shown, QItemSelectionModel.SelectionFlag.Select)
            if self._current is not None and not self.currentIndex().isValid():
                row, column, place = self._current
                row = row - first if first <= row < first + rows else min(place, rows - 1)
                self.setCurrentIndex(
                    model.index(row, min(column, columns - 1)),
                    QItemSelectionModel.SelectionFlag.NoUpdate,
                )
        finally:
            self._restoring = False

    def _rows_leaving(self, *_args: object) -> None:
        self._leaving = True

    def _rows_left(self, *_args: object) -> None:
        self._leaving = False


class _CountWatcher:
    """Hands a source's count to the viewer's states while the source counts.

    Runs on a thread of its own and sets the states from it: the toolkit delivers
    each change on the GUI thread. Ends once the count is final (but for a source that
    ``finds_changes_itself``, whose notice it follows on), or at ``stop()``.
    """

    def __init__(
        self,
        source: PagingSource,
        count: State[int],
        status: State[str],
        fault: State[str | None],
        notice: State[str | None],
    ) -> None:
        self._source = source
        self._count, self._status, self._fault, self._notice = count, status, fault, notice
        self._stop = threading.Event()
        self._stopped = False
        # Whether the count was final when the watching ended: decided under this
        # lock, so that a count started again meanwhile (the store read anew) is
        # either seen here or finds the watching ended (see TableViewer._reread).
        self._ending = threading.Lock()
        self._ended = False
        # The fault printed on stderr, if any: it is not printed twice.
        self.told: str | None = None
        self._thread = threading.Thread(
            target=self._run, name=f"count of {source.title}", daemon=True
        )
        self._thread.start()

    def _run(self) -> None:
        source = self._source
        while True:
            done = source.counting_done()  # before the count, which is then final
            self._count.set(source.row_count())
            self._notice.set(source.notice())
            if done:
                with self._ending:
                    self._ended = source.counting_done()
                if self._ended:
                    break
                continue
            self._status.set(_status_text(source.notice(), source.progress()))
            if self._stop.wait(COUNT_INTERVAL):
                self._stopped = True
                return
        error = source.error()
        self._status.set(source.notice() or "")
        if error is not None:
            self._fault.set(error)
            self.told = error
            _tell(error)
        if getattr(source, "finds_changes_itself", False):
            # Its threads find other sessions' writes, not its page reads: its notice
            # is followed for as long as the window is.
            while not self._stop.wait(COUNT_INTERVAL):
                self._notice.set(source.notice())

    def release(self) -> None:
        """Ends the watching soon, without waiting for its thread."""
        self._stop.set()

    def stopped(self) -> bool:
        """Whether ``stop()`` ended the watching before the count was final."""
        return self._stopped

    def ended(self) -> bool:
        """Whether the watching ended at a final count."""
        with self._ending:
            return self._ended

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not threading.current_thread():
            self._thread.join()


def _tell(error: str) -> None:
    print(f"vantorel.demo: error: {error}", file=sys.stderr, flush=True)


def _progress_text(share: float | None) -> str:
    # The range's total is the rows counted so far: this says it is not final.
    return "counting rows…" if share is None else f"counting rows… {int(share * 100)} %"


def _status_text(notice: str | None, share: float | None) -> str:
    """How far the count is, after the source's notice if it has one."""
    counting = _progress_text(share)
    return counting if notice is None else f"{notice}; {counting}"


class TableViewer(QWidget):
    """A table of one page of rows with a pagination footer; the footer's owner.

    ``source`` is a ``Table`` or any ``PagingSource``; while it counts, the row
    count grows, the window tells how far the count is, and a fault found on
    the way is shown under the table. The viewer does not close the source.
    """

    def __init__(
        self, source: Table | PagingSource, *, rowsPerPage: int = 10, parent: Any = None
    ) -> None:
        super().__init__(parent)
        if isinstance(source, Table):
            source = TableSource(source)
        self.source = source
        self.setWindowTitle(f"{source.title} - pagination demo")
        # Asked before the count: a count read after it is then final. A source still
        # counting now is watched (the watcher also tells a fault found already).
        counted = source.counting_done()
        # The owner's states: the footer shows them, only the owner changes them.
        self.count = State(source.row_count())
        self.page = State(0)
        self.rowsPerPage = State(rowsPerPage)
        # How far the count is ("counting rows… 37 %"), after the source's notice
        # that it was read again; only the notice once the count is final.
        self.status = State(
            (source.notice() or "") if counted else _status_text(source.notice(), source.progress())
        )
        # Whether the page follows the end as the count grows: asked for by the page
        # jump's last page while counting, ended by a request for another page.
        self._following_end = False
        # The digits of the total the range label and the row numbers keep room for.
        self._reserved_digits = 0 if counted else self._digits_to_reserve()

        self.model = PageModel(source, self)
        self.table = _PageTable(self)
        self.table.setModel(self.model)
        # Cells or rows are selected as Qt's default has it (extended, by cell); the
        # selection is kept by table row across pages.
        made = self.table.selectionModel()
        self.table.setSelectionModel(_PageSelection(self.model, self.count, self.table))
        made.deleteLater()
        self.table.setItemDelegate(_LongCellDelegate(self.table))
        self.table.horizontalHeader().setResizeContentsPrecision(WIDTH_SAMPLE_ROWS)
        self.table.setEditTriggers(QAbstractItemView.EditTrigger.NoEditTriggers)
        self.table.setAlternatingRowColors(True)
        # Tab and Shift+Tab go on to the footer (select, previous, next); the
        # arrow keys move between cells.
        self.table.setTabKeyNavigation(False)
        # Room for the longest row number from the start, so that the columns do
        # not move (nor a scroll bar appear) when a page shows longer ones.
        self._fit_row_numbers()

        self.fault_label = QLabel(self)
        self.fault_label.setWordWrap(True)
        self.fault_label.setTextFormat(Qt.TextFormat.PlainText)
        self.fault_label.setAccessibleName("Error")
        self.fault_label.hide()
        self.columns_label = QLabel(self)
        self.columns_label.setAccessibleName("Columns left out")
        self.columns_label.hide()

        self.footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.rowsPerPage,
            rowsPerPageOptions=list(ROWS_PER_PAGE_OPTIONS),
            onPageChange=self.changePage,
            onRowsPerPageChange=self.changeRowsPerPage,
            children=[
                Typography(text=source.title),
                Typography(text=self.status),
                PageJump(
                    page=self.page,
                    count=self.count,
                    rowsPerPage=self.rowsPerPage,
                    onPageChange=self._jump,
                ),
            ],
        )
        self.footer.renderUi(RenderContext(), self)
        # Ctrl+PageDown, Ctrl+PageUp, Ctrl+Home and Ctrl+End page from the table, as the
        # page jump does (Ctrl+End follows the end while the count runs); the table
        # holds the helper.
        PageKeys(
            self.table,
            count=self.count,
            page=self.page,
            rowsPerPage=self.rowsPerPage,
            onPageChange=self._jump,
            footer=self.footer,
        )
        if not counted:
            self._keep_status_room()
            self._keep_count_room()

        layout = QVBoxLayout(self)
        layout.addWidget(self.table, 1)
        layout.addWidget(self.columns_label)
        layout.addWidget(self.fault_label)
        layout.addWidget(self.footer)

        self.page.subscribe(self._stop_following_end, owner=self)
        self.page.subscribe(self._show_page, owner=self)
        self.rowsPerPage.subscribe(self._show_page, owner=self)
        self.count.subscribe(self._count_changed, owner=self)
        self.model.fault.subscribe(self._show_fault, owner=self)
        self.model.notice.subscribe(self._reread, owner=self)
        self._watcher: _CountWatcher | None = None
        self._show_page()  # which may find the store changed, and follow its new count
        self._lay_out_columns()
        # Columns sized to their content are sized again on the rows, once they come.
        self._columns_await_rows = self.model.reading.value is not None
        self.model.reading.subscribe(self._reading_changed, owner=self)
        self.resize(WINDOW_WIDTH, self._height_for_rows(rowsPerPage))
        follows = getattr(source, "finds_changes_itself", False)
        if self._watcher is None and (not counted or source.error() is not None or follows):
            self._watch()

    def _watch(self) -> None:
        self._watcher = _CountWatcher(
            self.source, self.count, self.status, self.model.fault, self.model.notice
        )
        # A viewer deleted unclosed ends the watching too: it may follow on for ever.
        self.destroyed.connect(self._watcher.release)

    def stopCounting(self) -> None:
        """Stop following the source's count (it goes on, unseen, until closed)."""
        if self._watcher is not None:
            self._watcher.stop()

    def closeEvent(self, event: QCloseEvent) -> None:
        self.stopCounting()
        super().closeEvent(event)

    def showEvent(self, event: QShowEvent) -> None:
        if not self.source.counting_done():
            # The source's background work starts once the table has drawn its
            # first page (or a moment after showing, if nothing is drawn): a thread
            # counting from the start would slow the drawing down.
            self.table.afterNextPaint(self.source.start)
            QTimer.singleShot(START_FALLBACK_MS, self.source.start)
        if self._watcher is not None and self._watcher.stopped():
            # Shown again after a close that stopped the watching: take it up again,
            # if only to hand over the count that became final meanwhile.
            self._watch()
        super().showEvent(event)

    def _count_changed(self, rows: int) -> None:
        if not self.source.counting_done():
            self._keep_count_room()
        elif self.page.value > self.lastPage():
            self.changePage(self.page.value)  # the store read again holds fewer rows
        self._fit_row_numbers()
        if self._following_end and self.page.value != self.lastPage():
            self.changePage(self.lastPage())
        columns = self.model.allColumns()
        self.model.refreshRows()
        if self.model.allColumns() != columns:  # the count found longer rows
            self._lay_out_columns()

    def _jump(self, wanted: int) -> None:
        """The request of the page jump, or of the table's paging keys. Its last
        page while the count runs follows the end: the page moves on to the last
        one as rows arrive, and stays on the true last page once the count is final
        (rather than on the page that was the last when asked). Asking for any other
        page ends the following."""
        self._following_end = not self.source.counting_done() and wanted >= self.lastPage()
        self.changePage(wanted)

    def _stop_following_end(self, page: int) -> None:
        if page != self.lastPage():
            self._following_end = False

    def _keep_status_room(self) -> None:
        """The status label keeps the room of its widest text, also once it is empty:
        the footer's controls do not move as the share grows, nor when it ends."""
        for label in self.footer.findChildren(QLabel):
            if label.text() == self.status.value:
                metrics = label.fontMetrics()
                texts = (_progress_text(None), _progress_text(1.0))
                label.setMinimumWidth(max(metrics.size(0, text).width() for text in texts))

    def _keep_count_room(self) -> None:
        """Room for a total of ``COUNTING_DIGITS`` digits (one more than the count
        when it has as many) in the footer's range label, and in the page jump for
        as many pages, as the row numbers have: the footer, at its least width, then
        neither widens the window nor moves its controls as the count grows."""
        digits = self._reserved_digits = max(self._reserved_digits, self._digits_to_reserve())
        keep_range_room(self.footer, digits)
        field = self.footer.findChild(QLineEdit)  # the page jump's, among the footer's children
        jump = None if field is None else field.parentWidget()
        if jump is not None:
            keep_room_for(jump, 10**digits - 1)

    def _digits_to_reserve(self) -> int:
        return max(COUNTING_DIGITS, len(str(self.count.value)) + 1)

    def _lay_out_columns(self) -> None:
        header = self.table.horizontalHeader()
        columns = self.model.columnCount()
        if columns <= _STRETCHED_COLUMNS:
            # Sharing alone: a stretched last section on top overshoots the view by
            # a pixel at some widths, and shows a needless scroll bar.
            header.setSectionResizeMode(QHeaderView.ResizeMode.Stretch)
            self._least_columns_width = columns * header.minimumSectionSize()
        else:
            header.setSectionResizeMode(QHeaderView.ResizeMode.Interactive)
            header.setStretchLastSection(True)
            # As resizeColumnsToContents sizes them (on the sample of rows set),
            # summed on the way for the window's height.
            total = 0
            for column in range(columns):
                width = max(self.table.sizeHintForColumn(column), header.sectionSizeHint(column))
                header.resizeSection(column, width)
                total += width
            self._least_columns_width = total
        left_out = self.model.allColumns() - columns
        self.columns_label.setText(
            f"Columns {columns + 1:,} to {self.model.allColumns():,} ({left_out:,}) are left "
            f"out: the table shows the first {columns:,}."
            if left_out
            else ""
        )
        self.columns_label.setVisible(left_out > 0)

    def _reading_changed(self, reading: str | None) -> None:
        if reading is None and self._columns_await_rows:
            self._columns_await_rows = False
            self._lay_out_columns()

    def _reread(self, notice: str | None) -> None:
        """The source read its store again: the fault and the rows shown of it before
        go, and a new count is followed."""
        source = self.source
        done = source.counting_done()  # before the count, which is then final
        self.model.fault.set(source.error())
        self.count.set(source.row_count())
        self._count_changed(self.count.value)  # the page read again, even at the same count
        if done:
            self.status.set(notice or "")
        elif self._watcher is None or self._watcher.ended():
            self._watch()

    def _show_fault(self, message: str | None) -> None:
        # A page the user asked for that cannot be read is told to a screen reader
        # as the footer's range is: the empty table alone says nothing.
        text_changing(self.fault_label)
        self.fault_label.setText(message or "")
        self.fault_label.setVisible(bool(message))

    def _fit_row_numbers(self) -> None:
        vertical = self.table.verticalHeader()
        width = self._row_numbers_width(max(self.count.value, 10**self._reserved_digits - 1))
        if width > vertical.minimumWidth():
            vertical.setMinimumWidth(width)

    def _height_for_rows(self, rows: int) -> int:
        """A window height at which the table shows ``rows`` rows without scrolling,
        at every width the window allows."""
        table = self.table
        frame = 2 * table.frameWidth()
        rows_height = table.verticalHeader().defaultSectionSize() * rows
        table_height = rows_height + table.horizontalHeader().sizeHint().height() + frame
        layout = self.layout()
        assert layout is not None  # installed by __init__
        margins = layout.contentsMargins()
        narrowest = (
            self.minimumSizeHint().width()
            - margins.left()
            - margins.right()
            - frame
            - max(table.verticalHeader().minimumWidth(), table.verticalHeader().sizeHint().width())
        )
        if self._least_columns_width > narrowest:  # the horizontal scroll bar takes a row's room
            table_height += table.horizontalScrollBar().sizeHint().height()
        return (
            table_height
            + layout.spacing()
            + self.footer.sizeHint().height()
            + margins.top()
            + margins.bottom()
        )

    def _row_numbers_width(self, rows: int) -> int:
        """The width of the row-number header at the widest number up to ``rows``,
        measured as the header measures its sections (in bold)."""
        header = self.table.verticalHeader()
        font = header.font()
        font.setBold(True)
        metrics = QFontMetrics(font)
        option = QStyleOptionHeader()
        option.initFrom(header)
        option.orientation = Qt.Orientation.Vertical
        option.fontMetrics = metrics
        option.text = max("0123456789", key=metrics.horizontalAdvance) * len(str(max(1, rows)))
        style = header.style()
        return style.sizeFromContents(
            QStyle.ContentsType.CT_HeaderSection, option, QSize(), header
        ).width()

    def lastPage(self, rowsPerPage: int | None = None) -> int:
        """Index of the last page (0 for an empty table)."""
        per_page = self.rowsPerPage.value if rowsPerPage is None else rowsPerPage
        return max(0, -(-self.count.value // per_page) - 1)

    def changePage(self, wanted: int) -> None:
        """A page request of the footer or the page jump: go there, kept within the
        pages there are; both follow the page state."""
        self.page.set(min(max(0, int(wanted)), self.lastPage()))

    def changeRowsPerPage(self, value: Any) -> None:
        """The user's rows-per-page choice: keep the first row on show in view.

        The page is moved first: the footer and the table then settle on the new
        page's range when the rows per page change.
        """
        per_page = int(value)
        if per_page <= 0:
            return
        first_row = self.page.value * self.rowsPerPage.value
        self.page.set(min(first_row // per_page, self.lastPage(per_page)))
        self.rowsPerPage.set(per_page)

    def _show_page(self, _value: Any = None) -> None:
        start = self.page.value * self.rowsPerPage.value
        self.model.showRows(start, start + self.rowsPerPage.value)
        self.table.scrollToTop()


def save_screenshot(window: QWidget, path: str | Path) -> QSize:
    """Save a PNG of ``window`` as it is drawn now; return its size in pixels."""
    QApplication.processEvents()
    picture = window.grab()
    if picture.isNull() or not picture.save(str(path), "PNG"):
        raise OSError(f"cannot write the PNG file {path}")
    return picture.size()


# What the offscreen platform says about every top-level window: nothing is wrong.
_OFFSCREEN_NOISE = "This plugin does not support propagateSizeHints()"
_previous_handler: Any = None


def _quiet_offscreen(kind: QtMsgType, context: Any, message: str) -> None:
    if message == _OFFSCREEN_NOISE:
        return
    if _previous_handler is not None:
        _previous_handler(kind, context, message)
    else:
        print(message, file=sys.stderr)


def _deliver_waiting_changes() -> None:
    """Hand the viewer the count changes still on their way to the GUI thread.

    Left waiting, they would reach the viewer as the application is deleted,
    when measuring text no longer can be done.
    """
    QApplication.processEvents()


def _wait_for_rows(window: TableViewer, timeout: float) -> None:
    """Let the first page's rows come, if they are being read, for at most ``timeout``
    seconds: a screenshot shows them rather than that they are read."""
    deadline = time.monotonic() + timeout
    while window.model.reading.value is not None and time.monotonic() < deadline:
        QApplication.processEvents()
        time.sleep(_SCREENSHOT_POLL_SECONDS)


def run(source: Table | PagingSource, screenshot: str | Path | None) -> int:
    """Show ``source`` in a window until it is closed, or save a screenshot of the
    first page to ``screenshot`` and return at once. Returns the exit status."""
    global _previous_handler
    app = QApplication.instance() or QApplication(["vantorel.demo"])
    if screenshot is None:
        window = TableViewer(source)
        window.show()
        try:
            return app.exec()
        finally:
            window.stopCounting()
            _deliver_waiting_changes()
    _previous_handler = qInstallMessageHandler(_quiet_offscreen)
    window = TableViewer(source)
    try:
        window.show()
        _wait_for_rows(window, SCREENSHOT_WAIT_SECONDS)
        size = save_screenshot(window, screenshot)
    except OSError as exc:
        print(f"vantorel.demo: error: {exc}", file=sys.stderr)
        return 1
    finally:
        window.close()
        _deliver_waiting_changes()
        window.deleteLater()
        qInstallMessageHandler(_previous_handler)
        _previous_handler = None
    source = window.source
    done = source.counting_done()  # before the count, which is then final
    rows = source.row_count()
    known = "" if done else " counted so far"
    error = source.error()
    watcher = window._watcher
    if error is not None and (watcher is None or watcher.told != error):
        _tell(error)  # found after the watching stopped, or reading a page
    print(
        f"vantorel.demo: saved a {size.width()}x{size.height()} screenshot of "
        f"{source.title} ({rows} rows{known}) to {screenshot}"
    )
    return 0
