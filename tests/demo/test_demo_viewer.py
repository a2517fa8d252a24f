"""The demo's table viewer as the footer's owner, and the tables it reads."""

import codecs
import subprocess

import pytest
from _subprocess_util import run_scenario
from PySide6.QtCore import QPoint, QRect, Qt
from PySide6.QtWidgets import QComboBox, QLabel, QProxyStyle, QStyle, QToolButton

from vantorel.demo.data import load_csv, load_elements
from vantorel.demo.viewer import TableViewer


def range_text(window):
    return next(label.text() for label in window.findChildren(QLabel) if " of " in label.text())


def shown_rows(window):
    """The first column and the row numbers of the rows the table shows."""
    model = window.model
    cells = [model.index(row, 0).data() for row in range(model.rowCount())]
    numbers = [model.headerData(row, Qt.Orientation.Vertical) for row in range(model.rowCount())]
    return cells, numbers


def button(window, name):
    return next(b for b in window.findChildren(QToolButton) if b.accessibleName() == name)


def test_a_csv_file_is_paged_by_the_footer(viewer, numbered_csv, qtbot):
    window = viewer(load_csv(numbered_csv(23)))
    assert range_text(window) == "1-10 of 23"
    assert shown_rows(window) == ([str(n) for n in range(1, 11)], [str(n) for n in range(1, 11)])
    qtbot.mouseClick(button(window, "Next page"), Qt.MouseButton.LeftButton)
    assert window.page.value == 1 and range_text(window) == "11-20 of 23"
    assert shown_rows(window) == ([str(n) for n in range(11, 21)], [str(n) for n in range(11, 21)])
    qtbot.mouseClick(button(window, "Next page"), Qt.MouseButton.LeftButton)
    assert range_text(window) == "21-23 of 23" and shown_rows(window)[0] == ["21", "22", "23"]
    assert not button(window, "Next page").isEnabled()


@pytest.mark.parametrize(
    ("rows", "clicks", "choice", "page", "text"),
    [
        (23, 2, 25, 0, "1-23 of 23"),  # last page of 10 per page: back to the only page
        (57, 5, 25, 2, "51-57 of 57"),  # last page: clamped to the new last page
        (57, 3, 5, 6, "31-35 of 57"),  # the first row on show stays in view
        (118, 11, 50, 2, "101-118 of 118"),
        (57, 3, 10, 3, "31-40 of 57"),  # the same choice again changes nothing
    ],
)
def test_a_rows_per_page_choice_keeps_the_page_in_range(
    viewer, numbered_csv, qtbot, rows, clicks, choice, page, text
):
    window = viewer(load_csv(numbered_csv(rows)))
    for _ in range(clicks):
        qtbot.mouseClick(button(window, "Next page"), Qt.MouseButton.LeftButton)
    combo = window.findChild(QComboBox)
    combo.activated.emit(combo.findText(str(choice)))  # what a choice in the list sends
    assert (window.rowsPerPage.value, window.page.value) == (choice, page)
    assert range_text(window) == text and combo.currentText() == str(choice)
    first, last = (int(n) for n in text.split(" of ")[0].split("-"))
    assert shown_rows(window)[1] == [str(n) for n in range(first, last + 1)]
    assert button(window, "Next page").isEnabled() == (last < rows)
    assert button(window, "Previous page").isEnabled() == (page > 0)


def footer_geometries(window):
    """The footer's visible pieces (owner's title first), left to right, in the window."""
    footer = window.footer
    parts = [
        w for kind in (QLabel, QComboBox, QToolButton) for w in footer.findChildren(kind)
        if w.isVisible()
    ]  # fmt: skip
    placed = sorted(
        ((QRect(w.mapTo(window, QPoint(0, 0)), w.size()), w) for w in parts),
        key=lambda part: part[0].x(),
    )
    for (left, _), (right, _) in zip(placed, placed[1:], strict=False):
        assert right.x() > left.right(), (left, right)  # apart, never touching
    for geometry, widget in placed:
        assert geometry.width() >= widget.minimumSizeHint().width(), widget
        assert window.rect().contains(geometry), widget
    return [geometry for geometry, _ in placed]


def test_the_window_at_its_least_width_keeps_the_footer_apart_and_its_width_as_it_pages(
    viewer, qtbot, qapp
):
    window = viewer(load_elements())
    window.resize(1, window.height())
    window.layout().activate()
    least = window.width()
    margins = window.layout().contentsMargins()
    table, footer = window.table.minimumSizeHint(), window.footer.minimumSizeHint()
    assert least == max(table.width(), footer.width()) + margins.left() + margins.right()
    first = footer_geometries(window)
    title, caption = first[0], first[1]
    assert caption.x() - title.right() - 1 >= 8  # "Chemical elements", "row per page"
    table = window.table
    columns = [table.columnWidth(c) for c in range(4)]
    for name in ("Next page",) * 11 + ("Previous page",) * 11:
        qtbot.mouseClick(button(window, name), Qt.MouseButton.LeftButton)
        qapp.processEvents()  # the table lays itself out again once the page is shown
        window.layout().activate()
        assert footer_geometries(window) == first, range_text(window)
        assert window.width() == least
        # Row numbers up to 118 have their room from the start: the columns stay put.
        assert [table.columnWidth(c) for c in range(4)] == columns, range_text(window)
        assert not table.horizontalScrollBar().isVisible(), range_text(window)
    assert window.page.value == 0


def test_paging_the_window_at_its_least_width_settles_after_every_page():
    # The table and its scroll bars once chased each other without end here, on
    # the page where the row numbers grew a digit.
    scenario = """
    from PySide6.QtWidgets import QApplication, QToolButton
    from vantorel.demo.data import load_elements
    from vantorel.demo.viewer import TableViewer

    app = QApplication([])
    window = TableViewer(load_elements())
    window.show()
    window.resize(1, window.height())
    app.processEvents()
    press = next(b for b in window.findChildren(QToolButton) if b.accessibleName() == "Next page")
    widths = []
    for _ in range(12):
        press.click()
        for _ in range(2):  # the events of the new page, and those of the layout they make
            app.processEvents()
            window.layout().activate()
        widths.append(window.width())
    report(page=window.page.value, widths=widths, least=window.minimumSizeHint().width())
    """
    try:
        result = run_scenario(scenario, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the window did not settle within 60 s")
    assert result["page"] == 11
    assert result["widths"] == [result["least"]] * 12


@pytest.mark.parametrize("per_page", [5, 10])
@pytest.mark.parametrize(
    ("columns", "scrolls"), [(9, True), (6, False), (3, False)]
)  # more than six keep their content width
def test_a_page_shows_all_its_rows_also_under_a_horizontal_scroll_bar(
    viewer, tmp_path, qtbot, per_page, columns, scrolls
):
    path = tmp_path / "wide.csv"
    lines = [",".join(f"Column number {c}" for c in range(columns))]
    lines += [",".join(f"a longer value {r}-{c}" for c in range(columns)) for r in range(57)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    window = TableViewer(load_csv(path), rowsPerPage=per_page)
    qtbot.addWidget(window)
    window.show()
    qtbot.waitExposed(window)
    table = window.table
    assert window.model.rowCount() == per_page
    for width in (window.width(), 1):  # as made, and at the least width it allows
        window.resize(width, window.height())
        window.layout().activate()
        assert table.horizontalScrollBar().isVisible() == scrolls
        rows = sum(table.rowHeight(row) for row in range(per_page))
        assert table.viewport().height() >= rows
        assert table.verticalScrollBar().maximum() == 0  # nothing to scroll to


def test_the_elements_table_holds_the_118_elements():
    table = load_elements()
    assert table.headers == ("Number", "Symbol", "Name", "Atomic mass")
    assert len(table.rows) == 118
    assert [int(row[0]) for row in table.rows] == list(range(1, 119))
    assert len({row[1] for row in table.rows}) == len({row[2] for row in table.rows}) == 118
    by_symbol = {row[1]: row for row in table.rows}
    assert by_symbol["Fe"][2:] == ("Iron", "55.845")
    assert by_symbol["Tc"][3] == "[98]" and by_symbol["Og"][2] == "Oganesson"
    for number, _, _, mass in table.rows:
        value = float(mass.strip("[]"))  # a mass number in brackets when no isotope is stable
        assert int(number) <= value < 2.6 * int(number) + 2
    assert table.numeric_columns() == (True, False, False, True)


@pytest.mark.parametrize(
    ("name", "data", "headers", "rows"),
    [
        pytest.param(
            "bom.csv",
            codecs.BOM_UTF8 + "Name,Town\nZoë,Köln\n".encode(),
            ("Name", "Town"),
            [("Zoë", "Köln")],
            id="utf8-bom",
        ),
        pytest.param(
            "utf16.csv",
            "Name,Town\r\nZoë,Köln\r\n".encode("utf-16"),
            ("Name", "Town"),
            [("Zoë", "Köln")],
            id="utf16-bom",
        ),
        pytest.param(
            "quoted.csv",
            b'Name,Note\r\n"Smith, Ann","said ""hi""\r\nand left"\r\n\r\nBob,\r\n',
            ("Name", "Note"),
            [("Smith, Ann", 'said "hi"\r\nand left'), ("Bob", "")],
            id="quotes-commas-line-breaks-blank-lines",
        ),
        pytest.param(
            "semicolons.csv",
            b"Name;Price\nTea;1,50\n",
            ("Name", "Price"),
            [("Tea", "1,50")],
            id="semicolons",
        ),
        pytest.param("tabs.tsv", b"A\tB\n1\t2\n", ("A", "B"), [("1", "2")], id="tsv"),
        pytest.param(
            "ragged.csv",
            b"A,,C\n1\n1,2,3,4\n",
            ("A", "Column 2", "C", "Column 4"),
            [("1", "", "", ""), ("1", "2", "3", "4")],
            id="ragged-rows-and-unnamed-columns",
        ),
    ],
)
def test_csv_files_are_read_as_written(tmp_path, name, data, headers, rows):
    path = tmp_path / name
    path.write_bytes(data)
    table = load_csv(path)
    assert (table.title, table.headers, list(table.rows)) == (name, headers, rows)


def _table_of(headers, rows):
    from vantorel.demo.data import Table

    return Table(title="made", headers=tuple(headers), rows=tuple(tuple(r) for r in rows))


def test_a_long_cell_shows_its_start_and_length_and_ctrl_c_copies_it_whole(viewer, qtbot, qapp):
    long_text = "<b>" + "word " * 2_500  # 12,503 characters, and markup that must stay text
    window = viewer(_table_of(["Name", "Note"], [["short", long_text], ["other", "x\ty"]]))
    model = window.model
    shown = model.index(0, 1).data()
    assert shown == long_text[:200] + "…(12,503 characters)"
    assert model.index(0, 0).data() == "short"  # a short cell is shown as it is
    tip = model.index(0, 1).data(Qt.ItemDataRole.ToolTipRole)
    assert "&lt;b&gt;word" in tip and "12,503 characters in all" in tip and len(tip) < 3_000
    assert model.index(0, 0).data(Qt.ItemDataRole.ToolTipRole) is None
    table = window.table
    table.setFocus()
    table.setCurrentIndex(model.index(0, 1))
    qtbot.keyClick(table, Qt.Key.Key_C, Qt.KeyboardModifier.ControlModifier)
    assert qapp.clipboard().text() == long_text
    table.selectAll()
    qtbot.keyClick(table, Qt.Key.Key_C, Qt.KeyboardModifier.ControlModifier)
    assert qapp.clipboard().text() == f"short\t{long_text}\nother\tx\ty"


class _DrawnTexts(QProxyStyle):
    """A style that notes the text of every cell drawn with it."""

    def __init__(self):
        super().__init__()
        self.texts = []

    def drawControl(self, element, option, painter, widget=None):
        if element == QStyle.ControlElement.CE_ItemViewItem:
            self.texts.append((option.text, option.rect.width()))
        super().drawControl(element, option, painter, widget)


@pytest.mark.parametrize("width", [None, 1], ids=["as-made", "least-width"])
def test_a_shortened_cell_keeps_its_length_in_sight_however_narrow(viewer, width):
    window = viewer(_table_of(["Name", "Note"], [["short", "x" * 5_000]]))
    if width is not None:
        window.resize(width, window.height())
        window.layout().activate()
    style = _DrawnTexts()
    window.table.setStyle(style)
    window.table.viewport().grab()
    text, room = next((text, room) for text, room in style.texts if "x" in text)
    # The start of the text is cut to make room for the note, not the note itself.
    assert text.startswith("xx") and text.endswith("x…(5,000 characters)")
    assert window.table.fontMetrics().horizontalAdvance(text) < room


@pytest.mark.parametrize(("columns", "left_out"), [(500, 0), (503, 3)])
def test_columns_past_the_limit_are_left_out_and_named(viewer, columns, left_out):
    headers = [f"c{n}" for n in range(columns)]
    window = viewer(_table_of(headers, [[str(n) for n in range(columns)]]))
    assert window.model.columnCount() == 500
    assert window.model.headerData(499, Qt.Orientation.Horizontal) == "c499"
    assert window.columns_label.isVisible() == bool(left_out)
    if left_out:
        assert window.columns_label.text() == (
            "Columns 501 to 503 (3) are left out: the table shows the first 500."
        )


def test_a_wide_tables_columns_are_as_wide_as_the_first_rows_of_the_page_need(viewer):
    # A cell far down the page would widen its column only if every row were measured.
    headers = [f"c{n}" for n in range(8)]
    rows = [["x"] * 8 for _ in range(50)]
    rows[30][1] = "w" * 80
    wide = viewer(_table_of(headers, rows), rowsPerPage=50)
    rows[30][1] = "x"
    narrow = viewer(_table_of(headers, rows), rowsPerPage=50)
    assert wide.table.columnWidth(1) == narrow.table.columnWidth(1)
