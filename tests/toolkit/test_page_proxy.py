"""PageProxyModel: one page of a table model, checked against a slice of its source."""

import weakref
from collections.abc import Callable

import pytest
import shiboken6
from PySide6.QtCore import (
    QAbstractItemModel,
    QAbstractTableModel,
    QItemSelectionModel,
    QModelIndex,
    QSortFilterProxyModel,
    Qt,
)
from PySide6.QtTest import QAbstractItemModelTester
from PySide6.QtWidgets import QLabel, QTableView, QToolButton, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.page_proxy import PageProxyModel
from vantorel.material.table_pagination.table_pagination import TablePagination

ROWS, COLUMNS = 25, 3


class Table(QAbstractTableModel):
    """Named rows of ``COLUMNS`` cells (to begin with), each row's header its own
    name, so that the vertical header tells source rows apart; it moves rows and
    takes columns as well."""

    def __init__(self, rows: int = ROWS) -> None:
        super().__init__()
        self.names = [f"r{row:02d}" for row in range(rows)]
        self.columns = [f"c{column}" for column in range(COLUMNS)]

    def rowCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else len(self.names)

    def columnCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else len(self.columns)

    def data(self, index, role=Qt.ItemDataRole.DisplayRole):
        if role != Qt.ItemDataRole.DisplayRole:
            return None
        return self.names[index.row()] + self.columns[index.column()]

    def setData(self, index, value, role=Qt.ItemDataRole.EditRole):
        self.names[index.row()] = value
        self.dataChanged.emit(
            index.siblingAtColumn(0), index.siblingAtColumn(len(self.columns) - 1)
        )
        self.headerDataChanged.emit(Qt.Orientation.Vertical, index.row(), index.row())
        return True

    def flags(self, index):
        editable = Qt.ItemFlag.ItemIsEditable if index.isValid() else Qt.ItemFlag.NoItemFlags
        return super().flags(index) | editable

    def headerData(self, section, orientation, role=Qt.ItemDataRole.DisplayRole):
        if orientation == Qt.Orientation.Vertical and role == Qt.ItemDataRole.DisplayRole:
            return f"h{self.names[section]}"
        return super().headerData(section, orientation, role)

    def insert(self, row: int, names: list[str]) -> None:
        self.beginInsertRows(QModelIndex(), row, row + len(names) - 1)
        self.names[row:row] = names
        self.endInsertRows()

    def removeRows(self, row, count, parent=QModelIndex()):  # noqa: B008
        self.beginRemoveRows(parent, row, row + count - 1)
        del self.names[row : row + count]
        self.endRemoveRows()
        return True

    def moveRows(self, source_parent, row, count, destination_parent, to):
        if not self.beginMoveRows(source_parent, row, row + count - 1, destination_parent, to):
            return False
        moved = self.names[row : row + count]
        rest = self.names[:row] + self.names[row + count :]
        at = to if to <= row else to - count
        self.names = rest[:at] + moved + rest[at:]
        self.endMoveRows()
        return True

    def insertColumns(self, column, count, parent=QModelIndex()):  # noqa: B008
        self.beginInsertColumns(parent, column, column + count - 1)
        self.columns[column:column] = [f"n{k}" for k in range(count)]
        self.endInsertColumns()
        return True

    def removeColumns(self, column, count, parent=QModelIndex()):  # noqa: B008
        self.beginRemoveColumns(parent, column, column + count - 1)
        del self.columns[column : column + count]
        self.endRemoveColumns()
        return True

    def reset(self, names: list[str]) -> None:
        self.beginResetModel()
        self.names = names
        self.endResetModel()


def _cells(model: QAbstractItemModel, rows: range) -> list[tuple[object, list[object]]]:
    return [
        (
            model.headerData(row, Qt.Orientation.Vertical),
            [model.data(model.index(row, column)) for column in range(model.columnCount())],
        )
        for row in rows
    ]


class Mirror:
    """What a view knows of ``model``: its rows, each part read again only where
    the model's signals say it changed."""

    def __init__(self, model: QAbstractItemModel) -> None:
        self.model = model
        self.rows = _cells(model, range(model.rowCount()))
        model.modelReset.connect(self._read_all)
        model.layoutChanged.connect(self._read_all)
        model.rowsInserted.connect(self._inserted)
        model.rowsRemoved.connect(self._removed)
        model.rowsMoved.connect(self._read_all)
        model.dataChanged.connect(self._data_changed)
        model.headerDataChanged.connect(self._header_changed)

    def _read_all(self, *_args: object) -> None:
        self.rows = _cells(self.model, range(self.model.rowCount()))

    def _inserted(self, _parent: QModelIndex, start: int, end: int) -> None:
        self.rows[start:start] = _cells(self.model, range(start, end + 1))

    def _removed(self, _parent: QModelIndex, start: int, end: int) -> None:
        del self.rows[start : end + 1]

    def _data_changed(self, top: QModelIndex, bottom: QModelIndex, _roles: object) -> None:
        for row in range(top.row(), bottom.row() + 1):
            self.rows[row] = (self.rows[row][0], _cells(self.model, range(row, row + 1))[0][1])

    def _header_changed(self, orientation: Qt.Orientation, start: int, end: int) -> None:
        if orientation == Qt.Orientation.Vertical:
            for row in range(start, end + 1):
                self.rows[row] = (_cells(self.model, range(row, row + 1))[0][0], self.rows[row][1])


class Paged:
    """A proxy over ``source`` with its states, the model tester attached, a
    mirror of what a view knows of it, and the pages the owner was asked to
    move to."""

    def __init__(self, source: QAbstractItemModel, page: int = 2, per: int = 5) -> None:
        self.source = source
        self.page, self.per = State(page), State(per)
        self.asked: list[int] = []
        self.proxy = PageProxyModel(
            source, page=self.page, rowsPerPage=self.per, onPageChange=self.asked.append
        )
        self.tester = QAbstractItemModelTester(
            self.proxy, QAbstractItemModelTester.FailureReportingMode.Fatal
        )
        self.mirror = Mirror(self.proxy)

    def check(self) -> None:
        """The proxy shows what a slice of the source gives, has said so to its
        views, and counts the source."""
        rows = self.source.rowCount()
        per = self.per.value
        first = self.page.value * per
        expected = _cells(self.source, range(rows)[first : first + per])
        assert _cells(self.proxy, range(self.proxy.rowCount())) == expected
        assert self.mirror.rows == expected
        assert self.proxy.count.value == rows
        assert self.proxy.columnCount() == self.source.columnCount()


def _table(paged: Paged) -> Table:
    model = paged.source
    if isinstance(model, QSortFilterProxyModel):
        model = model.sourceModel()
    assert isinstance(model, Table)
    return model


def _insert(row: int, n: int = 1) -> Callable[[Paged], None]:
    def run(paged: Paged) -> None:
        _table(paged).insert(row, [f"new{k}" for k in range(n)])

    return run


def _remove(row: int, n: int) -> Callable[[Paged], None]:
    return lambda paged: _table(paged).removeRows(row, n) and None


def _move(row: int, n: int, to: int) -> Callable[[Paged], None]:
    def run(paged: Paged) -> None:
        assert _table(paged).moveRows(QModelIndex(), row, n, QModelIndex(), to)

    return run


def _set_text(row: int) -> Callable[[Paged], None]:
    return lambda paged: _table(paged).setData(_table(paged).index(row, 1), "changed") and None


def _reset(paged: Paged) -> None:
    _table(paged).reset([f"z{row:02d}" for row in range(30)])


def _sort(paged: Paged) -> None:
    paged.source.sort(0, Qt.SortOrder.DescendingOrder)


def _filter(pattern: str) -> Callable[[Paged], None]:
    def run(paged: Paged) -> None:
        assert isinstance(paged.source, QSortFilterProxyModel)
        paged.source.setFilterRegularExpression(pattern)

    return run


# Page 2 of 5 rows shows source rows 10 to 14.
CHANGES = {
    "insert before": _insert(3),
    "insert at the page's start": _insert(10),
    "insert inside": _insert(12, 2),
    "insert at the page's end": _insert(15),
    "insert after": _insert(20, 3),
    "append": _insert(25),
    "remove before": _remove(2, 2),
    "remove across the start": _remove(8, 4),
    "remove inside": _remove(11, 2),
    "remove across the end": _remove(13, 4),
    "remove after": _remove(18, 3),
    "remove all": _remove(0, 25),
    "move before to after": _move(1, 2, 20),
    "move after to before": _move(20, 2, 1),
    "move within the page": _move(10, 2, 14),
    "move within before": _move(1, 2, 6),
    "move within after": _move(16, 2, 22),
    "move into the page": _move(20, 1, 12),
    "reset": _reset,
    "insert columns": lambda paged: _table(paged).insertColumns(1, 2) and None,
    "remove a column": lambda paged: _table(paged).removeColumns(0, 1) and None,
    "data inside": _set_text(12),
    "data outside": _set_text(3),
}
FILTERED = {
    "sort": _sort,
    "filter even rows": _filter(r"[02468]c0$"),
    "filter to fewer pages": _filter(r"^r0"),
    "filter to none": _filter(r"^none"),
}


def _source(kind: str) -> QAbstractItemModel:
    model = Table()
    if kind == "direct":
        return model
    sorted_model = QSortFilterProxyModel()
    sorted_model.setSourceModel(model)
    model.setParent(sorted_model)  # held by the proxy that shows it
    return sorted_model


@pytest.mark.parametrize("kind", ["direct", "through a sort-filter proxy"])
@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_source_change_shows_the_slice(qapp, kind, change):
    paged = Paged(_source(kind))
    paged.check()
    change(paged)
    paged.check()


@pytest.mark.parametrize("change", FILTERED.values(), ids=FILTERED.keys())
def test_a_sort_or_filter_shows_the_slice(qapp, change):
    paged = Paged(_source("sorted"))
    change(paged)
    paged.check()
    paged.source.setFilterRegularExpression("")
    paged.check()


@pytest.mark.parametrize(
    ("row", "emitted"),
    [(12, [("data", 2, 0, 2, 2), ("header", 2, 2)]), (3, []), (17, [])],
    ids=["inside", "before", "after"],
)
def test_data_and_header_changes_are_told_for_the_page_only(qapp, row, emitted):
    paged = Paged(Table())
    told: list[tuple[object, ...]] = []
    paged.proxy.dataChanged.connect(
        lambda top, bottom, _roles: told.append(
            ("data", top.row(), top.column(), bottom.row(), bottom.column())
        )
    )
    paged.proxy.headerDataChanged.connect(
        lambda orientation, first, last: (
            told.append(("header", first, last)) if orientation == Qt.Orientation.Vertical else None
        )
    )
    paged.source.setData(paged.source.index(row, 1), "changed")
    assert told == emitted
    paged.check()


@pytest.mark.parametrize(
    ("page", "per"),
    [(0, 5), (4, 5), (1, 10), (2, 10), (3, 10), (0, 25), (0, 100), (0, 0)],
)
def test_page_and_rows_per_page_changes(qapp, page, per):
    paged = Paged(Table())
    paged.per.set(per)
    paged.page.set(page)
    if per > 0:
        paged.check()
    else:  # every row, on page 0
        assert _cells(paged.proxy, range(paged.proxy.rowCount())) == _cells(
            paged.source, range(ROWS)
        )
    assert paged.asked == []


def test_a_shrink_past_the_page_asks_the_owner_for_the_last_page(qapp):
    paged = Paged(Table(), page=4)
    paged.source.removeRows(12, 10)  # 15 rows left: pages 0 to 2
    assert paged.asked == [2]
    assert paged.page.value == 4  # the page is the owner's to change
    assert paged.proxy.rowCount() == 0
    paged.check()
    paged.page.set(paged.asked[-1])
    paged.check()
    assert paged.proxy.rowCount() == 5


def test_a_shrink_that_keeps_the_page_asks_nothing(qapp):
    paged = Paged(Table(), page=4)
    paged.source.removeRows(21, 2)
    paged.source.removeRows(0, 2)  # 21 rows: page 4 keeps one
    paged.check()
    assert paged.asked == []


def test_a_given_count_state_is_kept_up_to_date(qapp):
    count = State(-1)
    page, per = State(0), State(10)
    proxy = PageProxyModel(Table(), page=page, rowsPerPage=per, count=count)
    assert proxy.count is count and count.value == ROWS
    proxy.sourceModel().removeRows(0, 5)
    assert count.value == ROWS - 5


@pytest.mark.parametrize("kind", ["direct", "through a sort-filter proxy"])
def test_map_to_and_from_the_source(qapp, kind):
    paged = Paged(_source(kind))
    for row in range(paged.proxy.rowCount()):
        for column in range(COLUMNS):
            index = paged.proxy.index(row, column)
            source = paged.proxy.mapToSource(index)
            assert (source.row(), source.column()) == (10 + row, column)
            assert paged.proxy.mapFromSource(source) == index
    for row in (0, 9, 15, 24):
        assert not paged.proxy.mapFromSource(paged.source.index(row, 0)).isValid()
    assert not paged.proxy.mapToSource(QModelIndex()).isValid()
    assert not paged.proxy.index(5, 0).isValid()


def test_a_table_view_keeps_its_selection_across_changes_that_spare_the_page(qapp):
    paged = Paged(Table())
    view = QTableView()
    view.setModel(paged.proxy)
    selection = view.selectionModel()
    selection.select(
        paged.proxy.index(1, 0),
        QItemSelectionModel.SelectionFlag.ClearAndSelect | QItemSelectionModel.SelectionFlag.Rows,
    )
    paged.source.removeRows(20, 2)  # after the page
    paged.source.moveRows(QModelIndex(), 0, 2, QModelIndex(), 5)  # before it
    assert [index.row() for index in selection.selectedRows()] == [1]
    assert paged.proxy.data(selection.selectedRows()[0]) == "r11c0"
    paged.page.set(3)
    assert not selection.hasSelection()
    assert view.model().rowCount() == 5
    view.deleteLater()


def test_a_sort_carries_the_selection_with_its_row_or_drops_it(qapp):
    paged = Paged(_source("sorted"), page=2, per=6)  # rows r12 to r17
    view = QTableView()
    view.setModel(paged.proxy)
    selection = view.selectionModel()
    flags = QItemSelectionModel.SelectionFlag.Select | QItemSelectionModel.SelectionFlag.Rows
    selection.select(paged.proxy.index(0, 0), flags)
    selection.select(paged.proxy.index(5, 0), flags)
    paged.source.sort(0, Qt.SortOrder.DescendingOrder)  # r12 stays, r17 leaves the page
    paged.check()
    selected = selection.selectedRows()
    assert [(index.row(), paged.proxy.data(index)) for index in selected] == [(0, "r12c0")]
    view.deleteLater()


def test_a_footer_over_the_proxy_needs_no_wiring(qtbot):
    page, per = State(0), State(10)
    proxy = PageProxyModel(Table(), page=page, rowsPerPage=per, onPageChange=page.set)
    tester = QAbstractItemModelTester(proxy, QAbstractItemModelTester.FailureReportingMode.Fatal)
    window = QWidget()
    qtbot.addWidget(window)
    layout = QVBoxLayout(window)
    view = QTableView(window)
    view.setModel(proxy)
    layout.addWidget(view)
    footer = TablePagination(count=proxy.count, page=page, rowsPerPage=per, onPageChange=page.set)
    layout.addWidget(footer.renderUi(None, window))
    buttons = {b.accessibleName(): b for b in footer.findChildren(QToolButton)}

    def range_text() -> str:
        return next(label.text() for label in footer.findChildren(QLabel) if " of " in label.text())

    buttons["Next page"].click()
    buttons["Next page"].click()
    assert range_text() == "21-25 of 25"
    assert proxy.data(proxy.index(0, 0)) == "r20c0" and proxy.rowCount() == 5
    proxy.sourceModel().removeRows(12, 13)  # page 2 is gone: the owner moves to page 1
    assert page.value == 1 and range_text() == "11-12 of 12"
    assert _cells(proxy, range(proxy.rowCount())) == _cells(proxy.sourceModel(), range(10, 12))
    del tester  # attached throughout


def test_a_destroyed_source_leaves_an_empty_page(qapp):
    paged = Paged(Table())
    shiboken6.delete(paged.source)
    assert paged.proxy.rowCount() == 0 and paged.proxy.columnCount() == 0
    assert paged.mirror.rows == []
    assert paged.proxy.count.value == 0 and paged.asked == [0]


def test_a_dropped_proxy_is_freed_while_its_states_live(qapp, collect):
    page, per, count = State(0), State(10), State(0)
    asked: list[int] = []
    proxy = PageProxyModel(
        Table(), page=page, rowsPerPage=per, count=count, onPageChange=asked.append
    )
    freed = weakref.ref(proxy)
    del proxy
    collect()
    assert freed() is None
    page.set(7)
    per.set(5)
    assert count.value == ROWS and asked == []
    assert page.observerCount == per.observerCount == 0


class Huge(QAbstractTableModel):
    """A billion rows, computed when asked, remembering which were asked."""

    def __init__(self) -> None:
        super().__init__()
        self.asked: set[int] = set()

    def rowCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else 1_000_000_000

    def columnCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else 2

    def data(self, index, role=Qt.ItemDataRole.DisplayRole):
        self.asked.add(index.row())
        return f"{index.row()}:{index.column()}" if role == Qt.ItemDataRole.DisplayRole else None

    def headerData(self, section, orientation, role=Qt.ItemDataRole.DisplayRole):
        if orientation == Qt.Orientation.Vertical:
            self.asked.add(section)
        return super().headerData(section, orientation, role)


def test_a_page_change_reads_the_rows_of_the_page_only(qapp):
    source = Huge()
    paged = Paged(source, page=0, per=10)
    source.asked.clear()
    paged.page.set(5_000_000)
    paged.per.set(25)  # page 5 000 000 of 25 rows: rows 125 000 000 on
    paged.check()
    last = set(range(125_000_000, 125_000_025))
    assert last <= source.asked <= set(range(50_000_000, 50_000_010)) | last
    assert paged.proxy.data(paged.proxy.index(24, 1)) == "125000024:1"
