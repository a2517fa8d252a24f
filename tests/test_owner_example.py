"""The owner of the README, as examples/owner.py holds it, pages a real model."""

import importlib.util
import re
from pathlib import Path

import pytest
from PySide6.QtCore import Qt
from PySide6.QtGui import QStandardItem, QStandardItemModel
from PySide6.QtWidgets import QComboBox, QLabel, QTableView, QToolButton

REPO = Path(__file__).resolve().parent.parent
EXAMPLE = REPO / "examples" / "owner.py"
ROWS = 57


def test_the_readme_shows_the_example_as_it_is():
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    (block,) = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert block in EXAMPLE.read_text(encoding="utf-8")


@pytest.fixture
def table(qtbot):
    """The example's paged table over 57 rows, shown, with its parts by role."""
    spec = importlib.util.spec_from_file_location("owner_example", EXAMPLE)
    assert spec is not None and spec.loader is not None
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    model = QStandardItemModel(ROWS, 1)
    for row in range(ROWS):
        model.setItem(row, 0, QStandardItem(f"row {row + 1}"))
    box = example.paged_table(model)
    qtbot.addWidget(box)
    box.show()
    qtbot.waitExposed(box)
    view = box.findChild(QTableView)
    buttons = {b.accessibleName(): b for b in box.findChildren(QToolButton)}
    combo = box.findChild(QComboBox)

    def shown_rows():
        """The first and last row of the page, by their cells and their row headers."""
        page = view.model()
        cells = [page.index(row, 0).data() for row in range(page.rowCount())]
        first = int(page.headerData(0, Qt.Orientation.Vertical))
        assert cells == [f"row {first + n}" for n in range(len(cells))], "one run of rows"
        return first, first + len(cells) - 1

    def range_text():
        (text,) = [w.text() for w in box.findChildren(QLabel) if " of " in w.text()]
        return text

    def choose(per_page):
        combo.activated.emit(combo.findText(str(per_page)))

    return shown_rows, range_text, buttons, choose, model


def test_the_pages_of_rows_follow_the_buttons_and_the_rows_per_page(table, qtbot):
    shown_rows, range_text, buttons, choose, _model = table
    assert shown_rows() == (1, 10) and range_text() == "1-10 of 57"
    qtbot.mouseClick(buttons["Next page"], Qt.MouseButton.LeftButton)
    assert shown_rows() == (11, 20) and range_text() == "11-20 of 57"
    choose(25)  # row 11 stays on show: page 0 of 25
    assert shown_rows() == (1, 25) and range_text() == "1-25 of 57"
    for _ in range(3):  # one more than there are pages: the last click asks for nothing
        qtbot.mouseClick(buttons["Next page"], Qt.MouseButton.LeftButton)
    assert shown_rows() == (51, 57) and range_text() == "51-57 of 57"
    assert not buttons["Next page"].isEnabled()
    choose(5)  # row 51 stays on show: page 10 of 5
    assert shown_rows() == (51, 55) and range_text() == "51-55 of 57"
    qtbot.mouseClick(buttons["Previous page"], Qt.MouseButton.LeftButton)
    assert shown_rows() == (46, 50) and range_text() == "46-50 of 57"


def test_the_page_jump_and_a_shrinking_model_move_the_page(table, qtbot):
    shown_rows, range_text, buttons, _choose, model = table
    qtbot.mouseClick(buttons["Last page"], Qt.MouseButton.LeftButton)
    assert shown_rows() == (51, 57) and range_text() == "51-57 of 57"
    model.removeRows(45, 12)  # the last page is gone: the proxy asks the owner for page 4
    assert shown_rows() == (41, 45) and range_text() == "41-45 of 45"
    model.appendRow(QStandardItem("row 46"))  # onto the page on show
    assert shown_rows() == (41, 46) and range_text() == "41-46 of 46"
