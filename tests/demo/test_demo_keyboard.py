"""The demo window used with the keyboard alone, with real key events."""

import pytest
from footer_facts import TAB_ORDER_WITH_PAGE_JUMP
from PySide6.QtCore import Qt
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
