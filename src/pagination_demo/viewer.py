"""The demo window: a table showing one page of rows, with the pagination footer under it.

``TableViewer`` is the footer's owner. It holds the row count, the page and the
rows per page as states; the footer reports the page it wants and the rows per
page the user chose, and the viewer applies them. The table shows the rows of
the current page and follows both states.
"""

import sys
from pathlib import Path
from typing import Any

from PySide6.QtCore import (
    QAbstractTableModel,
    QModelIndex,
    QPersistentModelIndex,
    QSize,
    Qt,
    QtMsgType,
    qInstallMessageHandler,
)
from PySide6.QtGui import QFontMetrics
from PySide6.QtWidgets import (
    QAbstractItemView,
    QApplication,
    QHeaderView,
    QStyle,
    QStyleOptionHeader,
    QTableView,
    QVBoxLayout,
    QWidget,
)

from pagination_demo.data import Table
from vantorel.hooks import State
from vantorel.material.component import RenderContext
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.typography import Typography

__all__ = ["PageModel", "TableViewer", "run", "save_screenshot"]

ROWS_PER_PAGE_OPTIONS = (5, 10, 25, 50)
WINDOW_WIDTH = 720
# With this many columns or fewer they share the width; more keep their content width.
_STRETCHED_COLUMNS = 6

_ROOT = QModelIndex()
_RIGHT = Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignVCenter
_LEFT = Qt.AlignmentFlag.AlignLeft | Qt.AlignmentFlag.AlignVCenter


class PageModel(QAbstractTableModel):
    """The rows ``start`` to ``stop`` of a table; rows are numbered from 1 in the
    vertical header as in the whole table, and number columns are right-aligned."""

    def __init__(self, table: Table, parent: Any = None) -> None:
        super().__init__(parent)
        self._table = table
        self._alignments = [_RIGHT if n else _LEFT for n in table.numeric_columns()]
        self._start = self._stop = 0

    def showRows(self, start: int, stop: int) -> None:
        rows = len(self._table.rows)
        start = max(0, min(start, rows))
        stop = max(start, min(stop, rows))
        if (start, stop) == (self._start, self._stop):
            return
        self.beginResetModel()
        self._start, self._stop = start, stop
        self.endResetModel()

    def rowCount(self, parent: QModelIndex | QPersistentModelIndex = _ROOT) -> int:
        return 0 if parent.isValid() else self._stop - self._start

    def columnCount(self, parent: QModelIndex | QPersistentModelIndex = _ROOT) -> int:
        return 0 if parent.isValid() else len(self._table.headers)

    def data(self, index: QModelIndex | QPersistentModelIndex, role: int = 0) -> Any:
        if not index.isValid():
            return None
        if role == Qt.ItemDataRole.DisplayRole:
            return self._table.rows[self._start + index.row()][index.column()]
        if role == Qt.ItemDataRole.TextAlignmentRole:
            return int(self._alignments[index.column()].value)
        return None

    def headerData(self, section: int, orientation: Qt.Orientation, role: int = 0) -> Any:
        if role != Qt.ItemDataRole.DisplayRole:
            return None
        if orientation == Qt.Orientation.Horizontal:
            return self._table.headers[section]
        return str(self._start + section + 1)


class TableViewer(QWidget):
    """A table of one page of rows with a pagination footer; the footer's owner."""

    def __init__(self, table: Table, *, rowsPerPage: int = 10, parent: Any = None) -> None:
        super().__init__(parent)
        self.setWindowTitle(f"{table.title} - pagination demo")
        # The owner's states: the footer shows them, only the owner changes them.
        self.count = State(len(table.rows))
        self.page = State(0)
        self.rowsPerPage = State(rowsPerPage)

        self.model = PageModel(table, self)
        self.table = QTableView(self)
        self.table.setModel(self.model)
        self.table.setEditTriggers(QAbstractItemView.EditTrigger.NoEditTriggers)
        self.table.setAlternatingRowColors(True)
        # Tab and Shift+Tab go on to the footer (select, previous, next); the
        # arrow keys move between cells.
        self.table.setTabKeyNavigation(False)
        header = self.table.horizontalHeader()
        # Room for the longest row number from the start, so that the columns do
        # not move (nor a scroll bar appear) when a page shows longer ones.
        self.table.verticalHeader().setMinimumWidth(self._row_numbers_width(len(table.rows)))

        self.footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.rowsPerPage,
            rowsPerPageOptions=list(ROWS_PER_PAGE_OPTIONS),
            onPageChange=self.changePage,
            onRowsPerPageChange=self.changeRowsPerPage,
            children=[Typography(text=table.title)],
        )
        self.footer.renderUi(RenderContext(), self)

        layout = QVBoxLayout(self)
        layout.addWidget(self.table, 1)
        layout.addWidget(self.footer)

        self.page.subscribe(self._show_page, owner=self)
        self.rowsPerPage.subscribe(self._show_page, owner=self)
        self._show_page()
        if len(table.headers) <= _STRETCHED_COLUMNS:
            # Sharing alone: a stretched last section on top overshoots the view by
            # a pixel at some widths, and shows a needless scroll bar.
            header.setSectionResizeMode(QHeaderView.ResizeMode.Stretch)
        else:
            header.setStretchLastSection(True)
            self.table.resizeColumnsToContents()
        self.resize(WINDOW_WIDTH, self._height_for_rows(rowsPerPage))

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
        if self._columns_width() > narrowest:  # the horizontal scroll bar takes a row's room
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

    def _columns_width(self) -> int:
        """The least width the columns take: their content width, or the least
        section size each when they share the width."""
        header = self.table.horizontalHeader()
        columns = range(self.model.columnCount())
        if header.sectionResizeMode(0) == QHeaderView.ResizeMode.Stretch:
            return len(columns) * header.minimumSectionSize()
        return sum(max(self.table.sizeHintForColumn(c), header.sectionSizeHint(c)) for c in columns)

    def lastPage(self, rowsPerPage: int | None = None) -> int:
        """Index of the last page (0 for an empty table)."""
        per_page = self.rowsPerPage.value if rowsPerPage is None else rowsPerPage
        return max(0, -(-self.count.value // per_page) - 1)

    def changePage(self, wanted: int) -> None:
        """The footer's page request: go there, kept within the pages there are."""
        self.page.set(min(max(0, int(wanted)), self.lastPage()))

    def changeRowsPerPage(self, value: Any) -> None:
        """The user's rows-per-page choice: keep the first row on show in view.

        The page is moved first, so that the footer, which refreshes when the
        rows per page change, shows the new page's range.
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


def run(table: Table, screenshot: str | Path | None) -> int:
    """Show ``table`` in a window until it is closed, or save a screenshot of the
    first page to ``screenshot`` and return at once. Returns the exit status."""
    global _previous_handler
    app = QApplication.instance() or QApplication(["pagination_demo"])
    if screenshot is None:
        window = TableViewer(table)
        window.show()
        return app.exec()
    _previous_handler = qInstallMessageHandler(_quiet_offscreen)
    window = TableViewer(table)
    try:
        window.show()
        size = save_screenshot(window, screenshot)
    except OSError as exc:
        print(f"pagination_demo: error: {exc}", file=sys.stderr)
        return 1
    finally:
        window.close()
        window.deleteLater()
        qInstallMessageHandler(_previous_handler)
        _previous_handler = None
    print(
        f"pagination_demo: saved a {size.width()}x{size.height()} screenshot of "
        f"{table.title} ({len(table.rows)} rows) to {screenshot}"
    )
    return 0
