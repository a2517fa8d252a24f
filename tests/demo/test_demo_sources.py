"""The viewer over paging sources: a count that grows while the footer follows it,
faults found late, the page jump among the footer's children, and the command line
opening large CSV files and SQLite tables."""

import csv
import re
import sqlite3
import threading

import pytest
from paging_doubles import watchers
from PySide6.QtCore import QEvent, Qt
from PySide6.QtWidgets import (
    QApplication,
    QComboBox,
    QHeaderView,
    QLabel,
    QLineEdit,
    QToolButton,
)

from vantorel.demo import app
from vantorel.demo.csv_source import CsvSource
from vantorel.demo.data import DataError, load_elements
from vantorel.demo.source import TableSource

LEFT = Qt.MouseButton.LeftButton
WAIT_MS = 20_000


class GrowingSource:
    """A paging source whose count the test moves on: rows "1", "2", ... of ``total``,
    labelled "item 1" and so on, or with another word once the store is read again."""

    columns = ("Row", "Label")
    title = "growing"

    def __init__(self, total: int) -> None:
        self.total = total
        self.known = 0
        self.done = False
        self.fault: str | None = None
        self.changed: str | None = None
        self.label = "item"
        self.unreadable = False
        self.closed = False
        self.lock = threading.Lock()

    def grow(self, rows: int, *, done: bool = False, fault: str | None = None) -> None:
        with self.lock:
            self.known, self.done, self.fault = rows, done, fault

    def read_again(self, label: str, rows: int) -> None:
        """The store found changed and read again: counted anew, with other rows."""
        with self.lock:
            self.known, self.done, self.fault, self.label = rows, False, None, label
            self.changed = f"growing changed on disk ({label}): read it again"

    def row_count(self) -> int:
        with self.lock:
            return self.known

    def counting_done(self) -> bool:
        with self.lock:
            return self.done

    def progress(self) -> float | None:
        with self.lock:
            return None if self.total == 0 else self.known / self.total

    def error(self) -> str | None:
        with self.lock:
            return self.fault

    def notice(self) -> str | None:
        with self.lock:
            return self.changed

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        if self.unreadable:
            raise DataError("growing: the file is gone")
        stop = min(stop, self.row_count())
        return [(str(n + 1), f"{self.label} {n + 1}") for n in range(max(0, start), stop)]

    def numeric_columns(self, limit=None) -> tuple[bool, ...]:
        return (True, False)

    def start(self) -> None:
        self.started = True

    def close(self) -> None:
        self.closed = True


def texts(window):
    return [label.text() for label in window.footer.findChildren(QLabel)]


def range_text(window):
    return next(text for text in texts(window) if " of " in text)


def first_cells(window, column=0):
    model = window.model
    return [model.index(row, column).data() for row in range(model.rowCount())]


def button(window, name):
    return next(b for b in window.findChildren(QToolButton) if b.accessibleName() == name)


def test_the_footer_and_the_page_follow_a_count_that_grows(viewer, qtbot):
    source = GrowingSource(total=50)
    source.grow(4)
    window = viewer(source)
    assert range_text(window) == "1-4 of 4" and "counting rows… 8 %" in texts(window)
    assert not button(window, "Next page").isEnabled()

    source.grow(25)
    qtbot.waitUntil(lambda: range_text(window) == "1-10 of 25", timeout=WAIT_MS)
    assert "counting rows… 50 %" in texts(window)
    assert first_cells(window) == [str(n) for n in range(1, 11)]
    for _ in range(2):  # the footer's next page stays where it is taken (Last page follows)
        qtbot.mouseClick(button(window, "Next page"), LEFT)
    assert range_text(window) == "21-25 of 25"
    assert first_cells(window) == ["21", "22", "23", "24", "25"]

    # The short last page fills up as rows arrive, and a page past it opens up.
    source.grow(50, done=True)
    qtbot.waitUntil(lambda: range_text(window) == "21-30 of 50", timeout=WAIT_MS)
    assert first_cells(window) == [str(n) for n in range(21, 31)]
    assert button(window, "Next page").isEnabled()
    qtbot.waitUntil(lambda: not any("counting" in text for text in texts(window)), timeout=WAIT_MS)
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)
    assert not window.fault_label.isVisible()


def test_a_fault_found_while_counting_keeps_the_rows_and_is_told_once(viewer, qtbot, capfd):
    source = GrowingSource(total=100)
    source.grow(12)
    window = viewer(source)
    source.grow(30, done=True, fault="big.csv: not valid CSV in the row starting at line 32")
    qtbot.waitUntil(window.fault_label.isVisible, timeout=WAIT_MS)
    assert window.fault_label.text() == "big.csv: not valid CSV in the row starting at line 32"
    assert range_text(window) == "1-10 of 30"
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)  # it prints before it ends
    err = capfd.readouterr().err
    assert err == "vantorel.demo: error: big.csv: not valid CSV in the row starting at line 32\n"
    qtbot.mouseClick(button(window, "Last page"), LEFT)
    assert first_cells(window) == [str(n) for n in range(21, 31)]


def test_columns_found_while_counting_keep_their_content_width_past_six(viewer, qtbot):
    source = GrowingSource(total=40)
    source.grow(5)
    window = viewer(source)
    header = window.table.horizontalHeader()
    assert header.sectionResizeMode(0) == QHeaderView.ResizeMode.Stretch  # two columns share
    source.columns = (*GrowingSource.columns, *(f"Column {n}" for n in range(3, 9)))
    source.grow(40, done=True)
    qtbot.waitUntil(lambda: window.model.columnCount() == 8, timeout=WAIT_MS)
    # As a table of eight columns from the start: each as wide as its content.
    assert header.sectionResizeMode(0) == QHeaderView.ResizeMode.Interactive
    assert header.stretchLastSection()
    assert window.model.headerData(7, Qt.Orientation.Horizontal) == "Column 8"


def test_a_page_that_cannot_be_read_is_shown_as_a_fault_not_raised(viewer, qtbot):
    source = GrowingSource(total=40)
    source.grow(40, done=True)
    window = viewer(source)
    source.unreadable = True
    qtbot.mouseClick(button(window, "Next page"), LEFT)
    assert window.model.rowCount() == 0
    assert window.fault_label.isVisible()
    assert window.fault_label.text() == "growing: the file is gone"


def test_closing_the_window_stops_watching_a_count_that_never_ends(viewer, qtbot):
    source = GrowingSource(total=10**9)
    source.grow(100)
    window = viewer(source)
    assert len(watchers()) == 1
    window.close()
    assert not watchers()
    # Shown again, the count is followed again, to its end.
    source.grow(200, done=True)
    window.show()
    qtbot.waitUntil(lambda: range_text(window) == "1-10 of 200", timeout=WAIT_MS)
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)
    assert not source.closed  # the viewer leaves closing to the source's owner


def test_a_store_read_again_under_the_count_is_shown_anew_with_its_notice(viewer, qtbot):
    source = GrowingSource(total=50)
    source.grow(25)
    window = viewer(source)
    assert first_cells(window, 1) == [f"item {n}" for n in range(1, 11)]
    source.read_again("new", 25)  # the same count: only the notice tells
    notice = "growing changed on disk (new): read it again"
    qtbot.waitUntil(lambda: first_cells(window, 1)[0] == "new 1", timeout=WAIT_MS)
    assert first_cells(window, 1) == [f"new {n}" for n in range(1, 11)]
    qtbot.waitUntil(lambda: f"{notice}; counting rows… 50 %" in texts(window), timeout=WAIT_MS)
    source.grow(50, done=True)
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)
    # The watcher's last word is made on the GUI thread, after the watcher ends.
    qtbot.waitUntil(lambda: notice in texts(window), timeout=WAIT_MS)
    assert notice in texts(window) and range_text(window) == "1-10 of 50"


def test_a_store_read_again_after_its_count_is_followed_to_its_new_end(viewer, qtbot):
    source = GrowingSource(total=50)
    source.grow(50, done=True)
    window = viewer(source)
    qtbot.mouseClick(button(window, "Last page"), LEFT)
    assert range_text(window) == "41-50 of 50" and not watchers()
    source.read_again("new", 5)
    qtbot.mouseClick(button(window, "Previous page"), LEFT)  # the read that finds it
    assert window.count.value == 5 and window.model.rowCount() == 0
    assert len(watchers()) == 1  # the new count is followed
    source.grow(30, done=True)
    # Past the new last page once the count is final: the last page is shown.
    qtbot.waitUntil(lambda: range_text(window) == "21-30 of 30", timeout=WAIT_MS)
    assert first_cells(window, 1) == [f"new {n}" for n in range(21, 31)]
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)
    # The watcher's last word is made on the GUI thread, after the watcher ends.
    notice = "growing changed on disk (new): read it again"
    qtbot.waitUntil(lambda: notice in texts(window), timeout=WAIT_MS)
    assert not window.fault_label.isVisible()


@pytest.mark.parametrize(
    ("act", "page", "text"),
    [
        (lambda qtbot, w: qtbot.mouseClick(button(w, "Last page"), LEFT), 11, "111-118 of 118"),
        (lambda qtbot, w: _type_page(qtbot, w, "5"), 4, "41-50 of 118"),
        (lambda qtbot, w: _type_page(qtbot, w, "999"), 11, "111-118 of 118"),
    ],
    ids=["last-page", "go-to-5", "go-to-past-the-end"],
)
def test_the_page_jump_moves_the_table_and_the_footer_shows_no_stale_range(
    viewer, qtbot, act, page, text
):
    window = viewer(TableSource(load_elements()))
    act(qtbot, window)
    assert window.page.value == page and range_text(window) == text
    assert window.model.headerData(0, Qt.Orientation.Vertical) == str(page * 10 + 1)
    assert button(window, "Last page").isEnabled() == (page < 11)
    qtbot.mouseClick(button(window, "First page"), LEFT)
    assert window.page.value == 0 and range_text(window) == "1-10 of 118"


def _type_page(qtbot, window, text):
    field = window.footer.findChild(QLineEdit)
    field.setFocus(Qt.FocusReason.TabFocusReason)
    field.selectAll()
    qtbot.keyClicks(field, text)
    qtbot.keyClick(field, Qt.Key.Key_Return)


def write_numbered(path, rows):
    with path.open("w", encoding="utf-8", newline="") as file:
        file.write("Row,Label\n")
        file.writelines(f'{n},"item, {n}\n(second line)"\n' for n in range(1, rows + 1))
    return path


def test_a_large_csv_file_is_shown_at_once_and_counted_to_the_full_parse(viewer, qtbot, tmp_path):
    path = write_numbered(tmp_path / "large.csv", 30_000)
    with path.open(newline="", encoding="utf-8") as file:
        parsed = list(csv.reader(file))[1:]
    with CsvSource(path, chunk_bytes=4096, start=False) as source:  # the viewer starts it
        window = viewer(source)
        assert first_cells(window) == [str(n) for n in range(1, 11)]
        # The watcher's last change arrives on the GUI thread after it ended.
        qtbot.waitUntil(lambda: window.count.value == len(parsed), timeout=WAIT_MS)
        assert source.row_count() == len(parsed)
        qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)  # it ends after its last set
        assert range_text(window) == f"1-10 of {len(parsed)}"
        qtbot.mouseClick(button(window, "Last page"), LEFT)
        shown_rows = [
            tuple(window.model.index(r, c).data() for c in range(2))
            for r in range(window.model.rowCount())
        ]
        assert shown_rows == [tuple(row) for row in parsed[-10:]]
        window.close()


def make_db(path, *statements, rows=()):
    conn = sqlite3.connect(path)
    for statement in statements:
        conn.execute(statement)
    if rows:
        conn.executemany('INSERT INTO "my ""table"" ü" VALUES (?, ?)', rows)
    conn.commit()
    conn.close()
    return path


@pytest.fixture
def database(tmp_path):
    return make_db(
        tmp_path / "data.bin",
        'CREATE TABLE "my ""table"" ü" (n INTEGER PRIMARY KEY, label TEXT)',
        "CREATE TABLE zeta (x)",
        'CREATE VIEW evens AS SELECT * FROM "my ""table"" ü" WHERE n % 2 = 0',
        rows=[(n, f"label {n}") for n in range(1, 58)],
    )


@pytest.mark.parametrize(
    ("table", "title", "count"),
    [(None, 'my "table" ü (data.bin)', 57), ("evens", "evens (data.bin)", 28)],
    ids=["first-table-by-name", "a-view"],
)
def test_an_sqlite_file_is_told_by_its_header_and_its_table_shown(
    run_demo, database, tmp_path, table, title, count
):
    args = [database, "--screenshot", tmp_path / "shot.png"]
    done = run_demo(*args, *(["--table", table] if table else []))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("vantorel.demo: saved a ")
    # Taken once the first page is drawn: the count may not be over by then.
    assert re.search(
        f"screenshot of {re.escape(title)} \\({count} rows( counted so far)?\\) to ", done.stdout
    )


TABLES = "(there are: 'evens', 'my \"table\" ü', 'zeta')"


@pytest.mark.parametrize(
    ("table", "message"),
    [
        ("nope", f"no table or view named 'nope' {TABLES}"),
        ('x"; DROP TABLE zeta; --', f"no table or view named 'x\"; DROP TABLE zeta; --' {TABLES}"),
    ],
    ids=["unknown-table", "malicious-table"],
)
def test_a_table_not_in_the_file_is_one_line_and_exit_2(run_demo, database, table, message):
    done = run_demo(database, "--table", table)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vantorel.demo: error: {database}: {message}\n"
    conn = sqlite3.connect(database)
    assert conn.execute("SELECT count(*) FROM zeta").fetchone() == (0,)  # nothing dropped
    conn.close()


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: p.write_bytes(b"SQLite format 3\0" + b"\xff" * 4000), "not an SQLite database"),
        (
            lambda p: make_db(p, 'CREATE VIEW "my ""table"" ü" AS SELECT 1, 2'),
            "the database holds no tables",
        ),
        (lambda p: p.write_text("a,b\n1,2\n"), "not an SQLite database, so it has no table 'x'"),
    ],
    ids=["garbage-after-the-header", "no-tables", "a-csv-file-with-a-table"],
)
def test_a_database_that_cannot_be_shown_is_one_line_and_exit_2(run_demo, tmp_path, make, message):
    path = tmp_path / "broken.db"
    make(path)
    done = run_demo(path, *(["--table", "x"] if "so it has" in message else []))
    assert done.returncode == 2 and done.stdout == "", done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr == f"vantorel.demo: error: {path}: {message}\n"


def test_the_table_option_needs_a_file(run_demo):
    done = run_demo("--table", "x")
    assert done.returncode == 2 and done.stderr.count("\n") == 1
    assert "--table names a table of an SQLite file" in done.stderr


def test_a_large_csv_file_opens_a_page_at_a_time_and_a_small_one_whole(tmp_path, monkeypatch):
    small = write_numbered(tmp_path / "small.csv", 3)
    large = write_numbered(tmp_path / "large.csv", 3000)
    monkeypatch.setattr(app, "WHOLE_FILE_BYTES", small.stat().st_size)
    assert isinstance(app.open_source(str(small)), TableSource)
    source = app.open_source(str(large))
    try:
        assert isinstance(source, CsvSource)
    finally:
        source.close()


GO_TO_LAST_PAGE = pytest.mark.parametrize(
    "go_last",
    [
        lambda qtbot, w: qtbot.mouseClick(button(w, "Last page"), LEFT),
        lambda qtbot, w: qtbot.keyClick(
            w.table, Qt.Key.Key_End, Qt.KeyboardModifier.ControlModifier
        ),
    ],
    ids=["last-page", "ctrl-end"],
)


@GO_TO_LAST_PAGE
def test_last_page_while_counting_follows_the_end_to_the_final_count(viewer, qtbot, go_last):
    source = GrowingSource(total=57)
    source.grow(25)
    window = viewer(source)
    go_last(qtbot, window)
    assert range_text(window) == "21-25 of 25"
    source.grow(38)
    qtbot.waitUntil(lambda: range_text(window) == "31-38 of 38", timeout=WAIT_MS)
    assert first_cells(window) == [str(n) for n in range(31, 39)]
    source.grow(57, done=True)
    qtbot.waitUntil(lambda: range_text(window) == "51-57 of 57", timeout=WAIT_MS)
    assert window.page.value == 5 and not button(window, "Last page").isEnabled()


@pytest.mark.parametrize(
    "leave",
    [
        lambda qtbot, w: qtbot.mouseClick(button(w, "Previous page"), LEFT),
        lambda qtbot, w: _type_page(qtbot, w, "2"),
        lambda qtbot, w: qtbot.keyClick(
            w.table, Qt.Key.Key_PageUp, Qt.KeyboardModifier.ControlModifier
        ),
    ],
    ids=["previous-page", "go-to-page", "ctrl-page-up"],
)
@GO_TO_LAST_PAGE
def test_another_page_asked_for_ends_following_the_end(viewer, qtbot, leave, go_last):
    source = GrowingSource(total=100)
    source.grow(40)
    window = viewer(source)
    go_last(qtbot, window)
    leave(qtbot, window)
    shown = range_text(window).split(" of ")[0]
    source.grow(100, done=True)
    qtbot.waitUntil(lambda: range_text(window) == f"{shown} of 100", timeout=WAIT_MS)
    qtbot.waitUntil(lambda: not watchers(), timeout=WAIT_MS)
    assert range_text(window) == f"{shown} of 100"


def test_the_footer_controls_keep_their_place_as_the_count_grows(viewer, qtbot):
    source = GrowingSource(total=10**7)
    source.grow(4)
    window = viewer(source)
    controls = [
        window.footer.findChild(QComboBox),
        *(button(window, name) for name in ("First page", "Last page", "Previous page")),
        button(window, "Next page"),
    ]
    field = window.footer.findChild(QLineEdit)  # as wide as the last page's number

    def places():
        # As the window is drawn: nested layouts lay out on their posted requests.
        QApplication.sendPostedEvents(None, QEvent.Type.LayoutRequest)
        window.layout().activate()
        edges = [c.mapTo(window, c.rect().topLeft()).x() for c in controls]
        return [*edges, field.mapTo(window, field.rect().topRight()).x(), window.width()]

    placed = places()
    for rows in (999, 123_456, 9_999_999):
        source.grow(rows, done=rows == 9_999_999)
        qtbot.waitUntil(
            lambda rows=rows: range_text(window).endswith(f"of {rows}"), timeout=WAIT_MS
        )
        assert places() == placed, range_text(window)
