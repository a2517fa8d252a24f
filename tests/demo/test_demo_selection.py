"""The demo's selection, kept by the rows of the whole table across pages, made
with real clicks and keys."""

import pytest
from paging_doubles import StubSource
from PySide6.QtCore import QAbstractTableModel, QModelIndex, QPoint, Qt
from PySide6.QtWidgets import QApplication, QComboBox, QTableView, QToolButton

from vantorel.demo import viewer as viewer_module
from vantorel.demo.data import load_elements
from vantorel.hooks import State

KEY = Qt.Key
CTRL = Qt.KeyboardModifier.ControlModifier
PLAIN = Qt.KeyboardModifier.NoModifier
LEFT = Qt.MouseButton.LeftButton
WHOLE_ROW = [0, 1, 2, 3]  # the elements: number, symbol, name, mass


@pytest.fixture
def window(viewer):
    """The 118 elements, 10 to a page, on the first page."""
    return viewer(load_elements())


def click(qtbot, window, row, column, modifier=PLAIN):
    """A click on the cell of the table's ``row`` (of the whole table) shown on the page."""
    table = window.table
    index = window.model.index(row - window.model.firstRow(), column)
    assert index.isValid()
    qtbot.mouseClick(table.viewport(), LEFT, modifier, table.visualRect(index).center())


def click_header(qtbot, window, section, modifier=PLAIN, vertical=True):
    """A click on a row's number (``section`` of the page) or on a column's name."""
    table = window.table
    header = table.verticalHeader() if vertical else table.horizontalHeader()
    middle = header.sectionViewportPosition(section) + header.sectionSize(section) // 2
    across = (header.width() if vertical else header.height()) // 2
    point = QPoint(across, middle) if vertical else QPoint(middle, across)
    qtbot.mouseClick(header.viewport(), LEFT, modifier, point)


def page_button(qtbot, window, name):
    button = next(b for b in window.findChildren(QToolButton) if b.accessibleName() == name)
    qtbot.mouseClick(button, LEFT)


def choose_rows_per_page(window, choice):
    combo = window.findChild(QComboBox)
    combo.activated.emit(combo.findText(str(choice)))  # what a choice in the list sends
    assert window.rowsPerPage.value == choice


def selected(window):
    """The cells selected on the page shown, by the row of the whole table."""
    first = window.model.firstRow()
    return sorted((first + i.row(), i.column()) for i in window.table.selectedIndexes())


def current(window):
    index = window.table.currentIndex()
    return window.model.firstRow() + index.row(), index.column()


def select_on_two_pages(qtbot, window):
    """Cells and a row on the first page, a cell on the second; shown: the first."""
    click(qtbot, window, 2, 1)
    click(qtbot, window, 4, 3, CTRL)
    click_header(qtbot, window, 7, CTRL)
    page_button(qtbot, window, "Next page")
    click(qtbot, window, 12, 0, CTRL)
    page_button(qtbot, window, "Previous page")


FIRST_PAGE = [(2, 1), (4, 3), *((7, c) for c in WHOLE_ROW)]


def test_paging_away_and_back_keeps_the_cells_and_rows_selected(qtbot, window):
    select_on_two_pages(qtbot, window)
    assert selected(window) == FIRST_PAGE
    page_button(qtbot, window, "Next page")
    assert selected(window) == [(12, 0)]
    page_button(qtbot, window, "Next page")
    assert selected(window) == []
    qtbot.keyClick(window.table, KEY.Key_Home, CTRL)  # back from the keyboard
    assert selected(window) == FIRST_PAGE


@pytest.mark.parametrize(
    ("choice", "pages"),
    [
        (25, [[*FIRST_PAGE, (12, 0)]]),
        (5, [[(2, 1), (4, 3)], [(7, c) for c in WHOLE_ROW], [(12, 0)]]),
        (50, [[*FIRST_PAGE, (12, 0)]]),
    ],
)
def test_the_same_rows_stay_selected_after_a_rows_per_page_change(qtbot, window, choice, pages):
    select_on_two_pages(qtbot, window)
    choose_rows_per_page(window, choice)
    seen = [selected(window)]
    while len(seen) < len(pages):
        page_button(qtbot, window, "Next page")
        seen.append(selected(window))
    assert seen == pages


def test_a_new_selection_ends_those_of_other_pages_too(qtbot, window):
    select_on_two_pages(qtbot, window)
    page_button(qtbot, window, "Next page")
    click(qtbot, window, 15, 2)  # a click with no Ctrl: this cell alone
    assert selected(window) == [(15, 2)]
    page_button(qtbot, window, "Previous page")
    assert selected(window) == []


def test_ctrl_click_unselects_on_the_page_and_the_rest_stays(qtbot, window):
    select_on_two_pages(qtbot, window)
    click(qtbot, window, 4, 3, CTRL)
    click_header(qtbot, window, 7, CTRL)
    assert selected(window) == [(2, 1)]
    page_button(qtbot, window, "Next page")
    page_button(qtbot, window, "Previous page")
    assert selected(window) == [(2, 1)]


def test_ctrl_c_copies_what_is_selected_on_the_page_shown(qtbot, window):
    select_on_two_pages(qtbot, window)
    page_button(qtbot, window, "Next page")
    window.table.setFocus()
    qtbot.keyClick(window.table, KEY.Key_C, CTRL)
    assert QApplication.clipboard().text() == "13"  # the number of the row's element


def test_ctrl_a_selects_every_row_of_the_table_kept_as_one_block(qtbot, window):
    window.table.setFocus()
    qtbot.keyClick(window.table, KEY.Key_A, CTRL)
    assert window.table.selectionModel().selectedBlocks() == [(0, 117, 0, 3)]
    seen = [len(selected(window))]
    for _ in range(11):
        page_button(qtbot, window, "Next page")
        seen.append(len(selected(window)))
    assert seen == [40] * 11 + [32]


def test_a_column_selected_page_after_page_is_kept_as_one_block(qtbot, window):
    for page in range(12):
        click_header(qtbot, window, 1, CTRL, vertical=False)
        if page < 11:
            page_button(qtbot, window, "Next page")
    # Memory follows the selections made, not the rows: one block for the column.
    assert window.table.selectionModel().selectedBlocks() == [(0, 117, 1, 1)]
    choose_rows_per_page(window, 50)
    assert selected(window) == [(row, 1) for row in range(100, 118)]


def test_the_current_cell_keeps_its_row_while_shown_else_its_place(qtbot, window):
    click(qtbot, window, 3, 2)
    page_button(qtbot, window, "Next page")
    assert current(window) == (13, 2)  # its place on the page
    page_button(qtbot, window, "Previous page")
    assert current(window) == (3, 2)
    page_button(qtbot, window, "Next page")
    click(qtbot, window, 16, 1)
    choose_rows_per_page(window, 25)  # page 1 of 10 becomes page 0 of 25
    assert current(window) == (16, 1) and selected(window) == [(16, 1)]


class LatePage(QAbstractTableModel):
    """The viewer's page model as it is when rows are read off the GUI thread: reset
    empty on a page change, its rows inserted when they arrive."""

    def __init__(self):
        super().__init__()
        self.first, self.rows = 0, 10

    def show_empty(self, first):
        self.beginResetModel()
        self.first, self.rows = first, 0
        self.endResetModel()

    def arrive(self, rows):
        self.beginInsertRows(QModelIndex(), 0, rows - 1)
        self.rows = rows
        self.endInsertRows()

    def firstRow(self):
        return self.first

    def rowCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else self.rows

    def columnCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else 2

    def data(self, index, role=Qt.ItemDataRole.DisplayRole):
        return str(self.first + index.row()) if role == Qt.ItemDataRole.DisplayRole else None


def test_rows_that_arrive_after_the_page_change_are_selected_again_when_they_do(qtbot):
    model = LatePage()
    table = QTableView()
    qtbot.addWidget(table)
    table.setModel(model)
    table.setSelectionModel(viewer_module._PageSelection(model, State(100), table))
    table.show()
    click_cell = table.viewport()
    for row in (3, 5):
        rect = table.visualRect(model.index(row, 1))
        qtbot.mouseClick(click_cell, LEFT, CTRL, rect.center())
    model.show_empty(10)
    model.arrive(10)
    assert table.selectedIndexes() == []
    model.show_empty(0)
    assert table.selectedIndexes() == [] and not table.currentIndex().isValid()
    model.arrive(10)
    assert sorted((i.row(), i.column()) for i in table.selectedIndexes()) == [(3, 1), (5, 1)]
    assert (table.currentIndex().row(), table.currentIndex().column()) == (5, 1)


class Huge(StubSource):
    """Ten million counted rows of one column, each read only when a page asks."""

    title = "huge"
    ROWS = 10_000_000

    def __init__(self):
        self.read = 0

    def row_count(self):
        return self.ROWS

    def counting_done(self):
        return True

    def rows(self, start, stop):
        self.read += stop - start
        return [(str(n + 1),) for n in range(start, stop)]


def test_ctrl_a_on_ten_million_rows_is_one_block_and_reads_the_pages_shown_only(viewer, qtbot):
    source = Huge()
    window = viewer(source)
    window.table.setFocus()
    qtbot.keyClick(window.table, KEY.Key_A, CTRL)
    qtbot.keyClick(window.table, KEY.Key_End, CTRL)
    assert window.page.value == Huge.ROWS // 10 - 1
    assert selected(window) == [(row, 0) for row in range(Huge.ROWS - 10, Huge.ROWS)]
    assert window.table.selectionModel().selectedBlocks() == [(0, Huge.ROWS - 1, 0, 0)]
    assert source.read == 20  # the first page and the last
