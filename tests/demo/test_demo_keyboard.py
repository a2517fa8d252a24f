"""The demo window used with the keyboard alone, with real key events."""

import pytest
from footer_facts import TAB_ORDER_WITH_PAGE_JUMP
from PySide6.QtCore import Qt
from PySide6.QtGui import QAccessible
from PySide6.QtWidgets import QApplication, QComboBox, QLabel, QToolButton

from vantorel.demo.data import load_elements
from vantorel.demo.viewer import TableViewer

KEY = Qt.Key
TAB_ORDER = ["table", *TAB_ORDER_WITH_PAGE_JUMP]


@pytest.fixture
def window(qtbot):
    """The elements viewer, shown and active, on its second page (both buttons enabled)."""
    viewer = TableViewer(load_elements())
    qtbot.addWidget(viewer)
    with qtbot.waitActive(viewer):
        viewer.show()
    buttons = viewer.footer.findChildren(QToolButton)
    next_page = next(b for b in buttons if b.accessibleName() == "Next page")
    qtbot.mouseClick(next_page, Qt.MouseButton.LeftButton)
    assert viewer.page.value == 1
    viewer.table.setFocus(Qt.FocusReason.OtherFocusReason)
    return viewer


def focused(window):
    widget = QApplication.focusWidget()
    return "table" if widget is window.table else widget.accessibleName()


def range_text(window):
    return next(label.text() for label in window.findChildren(QLabel) if " of " in label.text())


@pytest.mark.parametrize(
    ("key", "order"),
    [(KEY.Key_Tab, TAB_ORDER[1:] + ["table"]), (KEY.Key_Backtab, TAB_ORDER[:0:-1] + ["table"])],
    ids=["tab", "shift-tab"],
)
def test_tab_and_shift_tab_leave_the_table_and_go_round_the_footer(window, qtbot, key, order):
    seen = []
    for _ in order:
        qtbot.keyClick(QApplication.focusWidget(), key)
        seen.append(focused(window))
    assert seen == order
    assert window.page.value == 1  # moving the focus pages nothing


def test_the_arrow_keys_still_move_between_cells(window, qtbot):
    table = window.table
    table.setCurrentIndex(window.model.index(0, 0))
    qtbot.keyClick(table, KEY.Key_Right)
    qtbot.keyClick(table, KEY.Key_Down)
    assert (table.currentIndex().row(), table.currentIndex().column()) == (1, 1)
    assert focused(window) == "table"


def test_the_footer_is_driven_from_the_table_by_keys_alone(window, qtbot):
    tab = lambda: qtbot.keyClick(QApplication.focusWidget(), KEY.Key_Tab)  # noqa: E731
    for _ in TAB_ORDER[1:5]:
        tab()  # past the page jump to the select
    assert focused(window) == "row per page"
    qtbot.keyClick(window.footer.findChild(QComboBox), KEY.Key_Down)
    assert window.rowsPerPage.value == 25 and range_text(window) == "1-25 of 118"
    tab()  # past the previous button, disabled on the first page, to the next one
    assert focused(window) == "Next page"
    qtbot.keyClick(QApplication.focusWidget(), KEY.Key_Return)
    assert range_text(window) == "26-50 of 118"
    qtbot.keyClick(QApplication.focusWidget(), KEY.Key_Backtab)
    assert focused(window) == "Previous page"
    # Previous on the second page goes to the first and disables itself: the
    # focus goes to the select, not to the next button.
    qtbot.keyClick(QApplication.focusWidget(), KEY.Key_Space)
    assert range_text(window) == "1-25 of 118"
    assert focused(window) == "row per page"
    assert window.testAttribute(Qt.WidgetAttribute.WA_KeyboardFocusChange)


def current_cell(window):
    """The current cell, by the row of the whole table it shows."""
    index = window.table.currentIndex()
    return window.model.firstRow() + index.row(), index.column()


CTRL = Qt.KeyboardModifier.ControlModifier


@pytest.mark.parametrize(
    ("key", "text", "cell"),
    [
        (KEY.Key_PageDown, "21-30 of 118", (23, 2)),  # the place on the page kept
        (KEY.Key_PageUp, "1-10 of 118", (3, 2)),
        (KEY.Key_Home, "1-10 of 118", (0, 0)),  # the first cell of the table
        (KEY.Key_End, "111-118 of 118", (117, 3)),  # and its last
    ],
)
def test_ctrl_and_the_paging_keys_page_from_the_table(window, qtbot, key, text, cell):
    window.table.setCurrentIndex(window.model.index(3, 2))
    qtbot.keyClick(window.table, key, CTRL)
    assert range_text(window) == text
    assert current_cell(window) == cell and focused(window) == "table"


def test_with_no_page_to_go_to_ctrl_home_and_end_move_in_the_page(window, qtbot):
    qtbot.keyClick(window.table, KEY.Key_Home, CTRL)
    window.table.setCurrentIndex(window.model.index(4, 1))
    qtbot.keyClick(window.table, KEY.Key_Home, CTRL)  # on the first page: Qt's first cell
    assert window.page.value == 0 and current_cell(window) == (0, 0)
    qtbot.keyClick(window.table, KEY.Key_End, CTRL)
    qtbot.keyClick(window.table, KEY.Key_End, CTRL)  # on the last page: Qt's last cell
    assert window.page.value == 11 and current_cell(window) == (117, 3)


def test_a_page_changed_from_the_table_is_announced_with_the_range(window, qtbot, monkeypatch):
    said = []
    deliver = QAccessible.updateAccessibility

    def record(event):
        if event.type() == QAccessible.Event.Announcement:
            said.append((event.message(), event.object()))
        deliver(event)

    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    monkeypatch.setattr(QAccessible, "updateAccessibility", record)
    try:
        qtbot.keyClick(window.table, KEY.Key_PageDown, CTRL)
        qtbot.keyClick(window.table, KEY.Key_End, CTRL)
    finally:
        QAccessible.setActive(was_active)
    assert said == [("21-30 of 118", window.table), ("111-118 of 118", window.table)]
    assert window.table.accessibleDescription() == ""
