"""The demo's selection, kept by the rows of the whole table across pages, made
with real clicks and keys."""

import pytest
from PySide6.QtCore import QPoint, Qt
from PySide6.QtWidgets import QApplication, QComboBox, QToolButton

from vantorel.demo.data import load_elements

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
