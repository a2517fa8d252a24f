"""``PageProxyModel``: one page of a table model, following the owner's page states.

The proxy shows the rows ``page * rowsPerPage`` up to the next page of its
source (a table: top-level rows and columns), and keeps ``count`` equal to the
source's row count, so a footer given the same three states needs no wiring::

    proxy = PageProxyModel(model, page=page, rowsPerPage=per_page, onPageChange=page.set)
    footer = TablePagination(count=proxy.count, page=page, rowsPerPage=per_page,
                             onPageChange=page.set, onRowsPerPageChange=...)

The page is never changed by the proxy: when the source shrinks under the
page, ``onPageChange`` is asked for the last page that exists, and the page
stays empty until the owner moves there. A ``rowsPerPage`` of 0 or less shows
every row on page 0. Only the rows of the page are ever looked at, so a page
change costs the same whatever the size of the source.
"""

from collections.abc import Callable
from typing import Any, overload

from PySide6.QtCore import (
    QAbstractItemModel,
    QAbstractProxyModel,
    QMetaObject,
    QModelIndex,
    QObject,
    QPersistentModelIndex,
)

from vantorel._qt import Qt
from vantorel.hooks import State, bind, held_callback, hold_callback

__all__ = ["PageProxyModel"]

type _Index = QModelIndex | QPersistentModelIndex

# The source indexes kept at most: more than a screenful of cells.
_MOST_KEPT_INDEXES = 4096


class PageProxyModel(QAbstractProxyModel):
    """A proxy model that shows the page ``page`` of ``rowsPerPage`` rows of its source."""

    def __init__(
        self,
        source: QAbstractItemModel | None = None,
        *,
        page: State[int],
        rowsPerPage: State[int],
        count: State[int] | None = None,
        onPageChange: Callable[[int], object] | None = None,
        parent: QObject | None = None,
    ) -> None:
        super().__init__(parent)
        self.count: State[int] = count if count is not None else State(0)
        self._page = page
        self._rowsPerPage = rowsPerPage
        # Held weakly when it is a method of a Qt object (the owner's window).
        self._onPageChange = hold_callback(onPageChange) if onPageChange is not None else None
        # The page on show: its first source row, and how many rows it has.
        self._first = 0
        self._shown = 0
        self._connections: list[QMetaObject.Connection] = []
        # The persistent indexes of the page across a source layout change.
        self._saved: list[tuple[QModelIndex, QPersistentModelIndex]] = []
        # What to end once the source has made the change it announced.
        self._pending: Callable[[], None] | None = None
        # The source indexes of the page's cells, by (row, column) on the page: a
        # view maps every cell it draws many times over, once for each role.
        # Emptied whenever the source or the page changes shape.
        self._source_indexes: dict[tuple[int, int], QModelIndex] = {}
        bind(page, self, PageProxyModel._page_moved)
        bind(rowsPerPage, self, PageProxyModel._page_moved)
        if source is not None:
            self.setSourceModel(source)

    # -- the page ------------------------------------------------------------

    def _source_rows(self) -> int:
        source = self.sourceModel()
        return 0 if source is None else source.rowCount()

    def _window(self, rows: int) -> tuple[int, int]:
        """The first source row and the row count of the page, for ``rows`` source rows."""
        per, page = int(self._rowsPerPage.value), int(self._page.value)
        if per <= 0:
            return 0, rows if page == 0 else 0
        first = page * per
        if page < 0 or first >= rows:
            return max(first, 0), 0
        return first, min(per, rows - first)

    def _recompute(self) -> None:
        self._source_indexes.clear()
        self._first, self._shown = self._window(self._source_rows())

    def _page_moved(self, _value: object) -> None:
        self.beginResetModel()
        self._recompute()
        self.endResetModel()

    def _settle(self) -> None:
        """After a change of the source: the count, and the owner told of a page past the end."""
        rows = self._source_rows()
        self.count.set(rows)
        per, page = int(self._rowsPerPage.value), int(self._page.value)
        last = max(0, -(-rows // per) - 1) if per > 0 else 0
        if page > last:
            callback = held_callback(self._onPageChange)
            if callback is not None:
                callback(last)

    # -- the source ----------------------------------------------------------

    def setSourceModel(self, sourceModel: QAbstractItemModel | None) -> None:
        self.beginResetModel()
        for connection in self._connections:
            QObject.disconnect(connection)
        super().setSourceModel(sourceModel)  # type: ignore[arg-type]
        self._connections = []
        if sourceModel is not None:
            self._connections = [
                sourceModel.rowsAboutToBeInserted.connect(self._rows_about_to_be_inserted),
                sourceModel.rowsInserted.connect(self._finish),
                sourceModel.rowsAboutToBeRemoved.connect(self._rows_about_to_be_removed),
                sourceModel.rowsRemoved.connect(self._finish),
                sourceModel.rowsAboutToBeMoved.connect(self._rows_about_to_be_moved),
                sourceModel.rowsMoved.connect(self._finish),
                sourceModel.columnsAboutToBeInserted.connect(self._begin_reset),
                sourceModel.columnsInserted.connect(self._finish),
                sourceModel.columnsAboutToBeRemoved.connect(self._begin_reset),
                sourceModel.columnsRemoved.connect(self._finish),
                sourceModel.columnsAboutToBeMoved.connect(self._begin_reset),
                sourceModel.columnsMoved.connect(self._finish),
                sourceModel.modelAboutToBeReset.connect(self._begin_reset),
                sourceModel.modelReset.connect(self._finish),
                sourceModel.layoutAboutToBeChanged.connect(self._layout_about_to_be_changed),
                sourceModel.layoutChanged.connect(self._layout_changed),
                sourceModel.dataChanged.connect(self._data_changed),
                sourceModel.headerDataChanged.connect(self._header_data_changed),
                # Qt's proxy puts an empty model in its place, with no signal.
                sourceModel.destroyed.connect(self._source_destroyed),
            ]
        self._recompute()
        self.endResetModel()
        self._settle()

    def _begin_reset(self, *_args: object) -> None:
        self._source_indexes.clear()
        self.beginResetModel()
        self._pending = self.endResetModel

    def _finish(self, *_args: object) -> None:
        # The source has changed: the page is read again before the proxy's own
        # end signal, which is what a view reacts to.
        self._recompute()
        end, self._pending = self._pending, None
        if end is not None:
            end()
        self._settle()

    def _source_destroyed(self, *_args: object) -> None:
        self._begin_reset()
        self._finish()

    def _rows_about_to_be_inserted(self, parent: QModelIndex, start: int, end: int) -> None:
        self._source_indexes.clear()
        if parent.isValid():
            return
        per, limit = int(self._rowsPerPage.value), self._first + self._shown
        if (per <= 0 and int(self._page.value) != 0) or (
            0 < per == self._shown <= start - self._first
        ):
            return  # onto no page, or after a full page: the page does not change
        if self._first <= start <= limit and (per <= 0 or self._shown + end - start + 1 <= per):
            # Into a page with room for them (so with no rows after it): a plain insert.
            self.beginInsertRows(QModelIndex(), start - self._first, end - self._first)
            self._pending = self.endInsertRows
            return
        self._begin_reset()

    def _rows_about_to_be_removed(self, parent: QModelIndex, start: int, end: int) -> None:
        self._source_indexes.clear()
        limit = self._first + self._shown
        if parent.isValid() or not self._shown or start >= limit:
            return  # an empty page stays empty; rows after the page leave it as it is
        if self._first <= start and end < limit == self._source_rows():
            # From the last page, with no rows after it to move up: a plain remove.
            self.beginRemoveRows(QModelIndex(), start - self._first, end - self._first)
            self._pending = self.endRemoveRows
            return
        self._begin_reset()

    def _rows_about_to_be_moved(
        self, parent: QModelIndex, start: int, end: int, destination: QModelIndex, row: int
    ) -> None:
        self._source_indexes.clear()
        if parent.isValid() and destination.isValid():
            return
        limit = self._first + self._shown
        if not (parent.isValid() or destination.isValid()):
            if not self._shown:
                return  # the row count stays, so an empty page stays empty
            if end < self._first and row <= self._first:
                return  # within the rows before the page
            if start >= limit and row >= limit:
                return  # within the rows after it
        self._begin_reset()

    def _layout_about_to_be_changed(self, *_args: object) -> None:
        self._source_indexes.clear()
        # A sort: rows change places, not number. Each persistent index of the
        # page follows its source row, which may leave the page.
        self.layoutAboutToBeChanged.emit()
        self._saved = [
            (QModelIndex(index), QPersistentModelIndex(self.mapToSource(index)))
            for index in self.persistentIndexList()
        ]

    def _layout_changed(self, *_args: object) -> None:
        self._recompute()
        saved, self._saved = self._saved, []
        for index, source in saved:
            self.changePersistentIndex(index, self.mapFromSource(source))
        self.layoutChanged.emit()
        self._settle()

    def _data_changed(
        self, top_left: QModelIndex, bottom_right: QModelIndex, roles: list[int]
    ) -> None:
        if top_left.parent().isValid():
            return
        first = max(top_left.row(), self._first)
        last = min(bottom_right.row(), self._first + self._shown - 1)
        if first <= last:
            self.dataChanged.emit(
                self.index(first - self._first, top_left.column()),
                self.index(last - self._first, bottom_right.column()),
                roles,
            )

    def _header_data_changed(self, orientation: Qt.Orientation, first: int, last: int) -> None:
        if orientation == Qt.Orientation.Horizontal:
            self.headerDataChanged.emit(orientation, first, last)
            return
        first, last = max(first, self._first), min(last, self._first + self._shown - 1)
        if first <= last:
            self.headerDataChanged.emit(orientation, first - self._first, last - self._first)

    # -- the model -----------------------------------------------------------

    def mapToSource(self, proxyIndex: _Index) -> QModelIndex:
        if not proxyIndex.isValid() or proxyIndex.model() is not self:
            return QModelIndex()
        cell = (proxyIndex.row(), proxyIndex.column())
        found = self._source_indexes.get(cell)
        if found is None:
            source = self.sourceModel()
            if source is None:
                return QModelIndex()
            if len(self._source_indexes) >= _MOST_KEPT_INDEXES:  # a page of every row
                self._source_indexes.clear()
            found = self._source_indexes[cell] = source.index(self._first + cell[0], cell[1])
        return found

    def mapFromSource(self, sourceIndex: _Index) -> QModelIndex:
        if not sourceIndex.isValid() or sourceIndex.parent().isValid():
            return QModelIndex()
        if sourceIndex.model() is not self.sourceModel():
            return QModelIndex()
        return self.index(sourceIndex.row() - self._first, sourceIndex.column())

    def index(self, row: int, column: int, parent: _Index = QModelIndex()) -> QModelIndex:  # noqa: B008
        if parent.isValid() or not (0 <= row < self._shown and 0 <= column < self.columnCount()):
            return QModelIndex()
        return self.createIndex(row, column)

    @overload
    def parent(self) -> QObject: ...
    @overload
    def parent(self, child: _Index) -> QModelIndex: ...
    def parent(self, child: _Index | None = None) -> Any:
        if child is None:  # QObject's parent
            return super().parent()
        return QModelIndex()

    def sibling(self, row: int, column: int, idx: _Index) -> QModelIndex:
        return self.index(row, column)

    def rowCount(self, parent: _Index = QModelIndex()) -> int:  # noqa: B008
        return 0 if parent.isValid() else self._shown

    def columnCount(self, parent: _Index = QModelIndex()) -> int:  # noqa: B008
        source = self.sourceModel()
        return 0 if parent.isValid() or source is None else source.columnCount()

    def hasChildren(self, parent: _Index = QModelIndex()) -> bool:  # noqa: B008
        return self.rowCount(parent) > 0 and self.columnCount(parent) > 0

    def headerData(
        self, section: int, orientation: Qt.Orientation, role: int = Qt.ItemDataRole.DisplayRole
    ) -> Any:
        source = self.sourceModel()
        if source is None:
            return None
        if orientation == Qt.Orientation.Vertical:
            section += self._first  # the source's row number
        return source.headerData(section, orientation, role)
