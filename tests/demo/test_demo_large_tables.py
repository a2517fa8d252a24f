"""The demo over large tables when things go wrong around it: a file changed under
the window, a count still running as the window goes away."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from unittest import mock

import pytest
from paging_doubles import StubSource, watchers
from PySide6.QtCore import Qt
from PySide6.QtGui import QAccessible
from PySide6.QtWidgets import QToolButton

from vantorel.demo import csv_source
from vantorel.demo.csv_source import CsvSource
from vantorel.demo.data import DataError, load_csv
from vantorel.demo.sqlite_source import SqliteSource
from vantorel.demo.viewer import TableViewer


@pytest.fixture
def counted_csv(tmp_path):
    """A CSV file of ``rows`` numbered rows, opened as a ``CsvSource`` counted to its end."""
    opened = []

    def open_counted(rows):
        path = tmp_path / "counted.csv"
        with path.open("w", encoding="utf-8", newline="") as file:
            file.write("Row,Label\n")
            file.writelines(f"{n},item {n}\n" for n in range(1, rows + 1))
        source = CsvSource(path)
        opened.append(source)
        while not source.counting_done():
            time.sleep(0.01)
        assert source.error() is None
        return path, source

    yield open_counted
    for source in opened:
        source.close()


def _shown(window):
    model = window.model
    return [
        tuple(model.index(row, column).data() for column in range(model.columnCount()))
        for row in range(model.rowCount())
    ]


def _cut_in_half(path):
    os.truncate(path, path.stat().st_size // 2)


def _shift_by_a_row(path):
    # The same size, and every row one place earlier: the first comes last.
    raw = path.read_bytes()
    first = raw.index(b"\n") + 1
    second = raw.index(b"\n", first) + 1
    path.write_bytes(raw[:first] + raw[second:] + raw[first:second])


@pytest.mark.parametrize(
    ("change", "page"),
    [(_cut_in_half, "last"), (_shift_by_a_row, 150)],
    ids=["cut-short", "rewritten-at-the-same-size"],
)
def test_a_file_changed_after_the_count_is_shown_as_it_is_now(qtbot, counted_csv, change, page):
    path, source = counted_csv(20_000)
    window = TableViewer(source)
    qtbot.addWidget(window)
    window.show()
    qtbot.waitExposed(window)
    change(path)
    window.changePage(window.lastPage() if page == "last" else page)
    fresh = load_csv(path)

    def shown_rightly():
        first = window.page.value * window.rowsPerPage.value
        assert _shown(window) == list(fresh.rows[first : first + window.model.rowCount()])
        return True

    assert shown_rightly()  # the rows known yet of the file as it is now, or none
    qtbot.waitUntil(lambda: source.counting_done() and window.count.value == len(fresh.rows))
    qtbot.waitUntil(lambda: window.page.value <= window.lastPage())
    first = window.page.value * window.rowsPerPage.value
    assert window.model.rowCount() == min(10, len(fresh.rows) - first) and shown_rightly()
    qtbot.waitUntil(lambda: "counted.csv changed on disk at " in window.status.value)
    assert not window.fault_label.isVisible()


def test_a_file_changed_before_the_window_shows_it_is_shown_as_it_is_now(qtbot, counted_csv):
    path, source = counted_csv(20_000)
    _cut_in_half(path)
    release = threading.Event()
    real_pread = os.pread

    def held_pread(fd, size, offset):
        # The count's reads wait; the page's, on the viewer's reader thread, do not.
        if threading.current_thread().name.startswith("CsvSource count"):
            assert release.wait(30)
        return real_pread(fd, size, offset)

    with mock.patch.object(csv_source, "_pread", held_pread):
        try:
            window = TableViewer(source)  # its first page read finds the change
            qtbot.addWidget(window)
            window.show()
            assert not source.counting_done()  # the new count waits
        finally:
            release.set()
    fresh = load_csv(path)
    qtbot.waitUntil(lambda: source.counting_done() and window.count.value == len(fresh.rows))
    assert _shown(window) == list(fresh.rows[:10])
    qtbot.waitUntil(lambda: "counted.csv changed on disk at " in window.status.value)
    window.close()
    assert not watchers()


def _run_script(tmp_path, script, timeout=60):
    entries = [entry for entry in sys.path if entry and os.path.isdir(entry)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(entries), QT_QPA_PLATFORM="offscreen")
    path = tmp_path / "script.py"
    path.write_text(textwrap.dedent(script), encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", str(path)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# A source that counts without end; the screenshot is taken, and then the count
# grows once more before the window is closed.
_GROWS_AFTER_THE_SCREENSHOT = """
    import threading
    from paging_doubles import StubSource
    from vantorel.demo import viewer

    class Endless(StubSource):
        title = "endless"

        def __init__(self):
            self.known = 10
            self.seen = threading.Event()

        def row_count(self):
            if threading.current_thread() is not threading.main_thread():
                self.known += 1_000_000
                self.seen.set()
            return self.known

        def counting_done(self):
            return False

        def rows(self, start, stop):
            return [(str(n + 1),) for n in range(start, min(stop, self.known))]

    source = Endless()
    save = viewer.save_screenshot

    def save_then_grow(window, path):
        size = save(window, path)
        source.seen.clear()
        assert source.seen.wait(10)
        return size

    viewer.save_screenshot = save_then_grow
    raise SystemExit(viewer.run(source, "shot.png"))
"""


def test_a_count_that_grows_as_the_screenshot_window_closes_ends_cleanly(tmp_path):
    done = _run_script(tmp_path, _GROWS_AFTER_THE_SCREENSHOT)
    assert done.returncode == 0, done.stderr
    assert "screenshot of endless" in done.stdout
    assert (tmp_path / "shot.png").exists()


def _numbered_db(path, rows):
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE t(Row INTEGER, Label TEXT)")
    conn.executemany("INSERT INTO t VALUES (?, ?)", ((n, f"item {n}") for n in range(1, rows + 1)))
    conn.commit()
    conn.close()
    return path


def _numbered_csv(path, rows):
    with path.open("w", encoding="utf-8", newline="") as file:
        file.write("Row,Label\n")
        file.writelines(f"{n},item {n}\n" for n in range(1, rows + 1))
    return path


@pytest.mark.parametrize(
    ("make", "open_source"),
    [(_numbered_csv, CsvSource), (_numbered_db, SqliteSource)],
    ids=["csv", "sqlite"],
)
def test_a_page_is_read_on_a_thread_other_than_the_one_that_opened_the_source(
    tmp_path, make, open_source
):
    source = open_source(make(tmp_path / "numbered", 3_000))
    read: list[object] = []

    def read_a_page():
        try:
            read.append(source.rows(2_000, 2_002))
        except DataError as exc:
            read.append(str(exc))

    try:
        while not source.counting_done():
            time.sleep(0.01)
        worker = threading.Thread(target=read_a_page)
        worker.start()
        worker.join()
    finally:
        source.close()
    assert read == [[("2001", "item 2001"), ("2002", "item 2002")]]


# The count ends at a fault just after the screenshot window is closed: the
# watcher, stopped, never sees it; the main thread is the one to ask next.
_FAULT_AFTER_THE_SCREENSHOT = """
    import threading
    from paging_doubles import StubSource
    from vantorel.demo import viewer

    class FaultyLate(StubSource):
        title = "faulty"

        def __init__(self):
            self.asked = 0

        def _over(self):
            return threading.current_thread() is threading.main_thread() and self.asked > 1

        def row_count(self):
            return 30 if self._over() else 10

        def counting_done(self):
            if threading.current_thread() is threading.main_thread():
                self.asked += 1
            return self._over()

        def error(self):
            fault = "faulty.csv: not valid CSV in the row starting at line 32"
            return fault if self._over() else None

        def rows(self, start, stop):
            return [(str(n + 1),) for n in range(start, min(stop, 10))]

    raise SystemExit(viewer.run(FaultyLate(), "shot.png"))
"""


def test_a_count_ended_by_a_fault_as_the_screenshot_is_taken_is_told_whole_with_its_fault(tmp_path):
    done = _run_script(tmp_path, _FAULT_AFTER_THE_SCREENSHOT)
    assert done.returncode == 0, done.stderr
    assert "screenshot of faulty (30 rows" in done.stdout
    assert done.stderr == (
        "vantorel.demo: error: faulty.csv: not valid CSV in the row starting at line 32\n"
    )


class FlakySource(StubSource):
    """Rows "1" to ``total``, counted from the start; ``rows`` fails while ``locked``."""

    title = "flaky"

    def __init__(self, total, fault=None):
        self.total, self.fault, self.locked = total, fault, False

    def row_count(self):
        return self.total

    def counting_done(self):
        return True

    def progress(self):
        return 1.0

    def error(self):
        return self.fault

    def rows(self, start, stop):
        if self.locked:
            raise DataError("flaky.db: the database is locked by another program")
        return [(str(n + 1),) for n in range(max(0, start), min(stop, self.total))]


@pytest.mark.parametrize(
    ("count_fault", "shown_after"),
    [(None, ""), ("flaky.csv: not valid CSV in the row starting at line 42", "line 42")],
    ids=["count-sound", "count-ended-at-a-fault"],
)
def test_a_page_fault_goes_once_a_page_reads_again(qtbot, count_fault, shown_after):
    window = TableViewer(FlakySource(40, count_fault))
    qtbot.addWidget(window)
    window.show()
    qtbot.waitExposed(window)
    if count_fault is not None:
        qtbot.waitUntil(lambda: window.fault_label.text() == count_fault)
    window.source.locked = True
    window.changePage(1)
    assert window.fault_label.text() == "flaky.db: the database is locked by another program"
    window.source.locked = False
    window.changePage(2)
    assert window.model.rowCount() == 10
    assert window.fault_label.isVisible() == bool(shown_after)
    assert shown_after in window.fault_label.text()


@pytest.fixture
def announcements(monkeypatch):
    """Accessibility on, as with a screen reader running; the announcements made."""
    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    said: list[str] = []
    deliver = QAccessible.updateAccessibility

    def record(event):
        if event.type() == QAccessible.Event.Announcement:
            said.append(event.message())
        deliver(event)

    monkeypatch.setattr(QAccessible, "updateAccessibility", record)
    yield said
    QAccessible.setActive(was_active)


def test_a_page_the_user_asked_for_that_cannot_be_read_is_announced(qtbot, announcements):
    window = TableViewer(FlakySource(40))
    qtbot.addWidget(window)
    window.show()
    qtbot.waitExposed(window)
    window.source.locked = True
    next_page = next(
        b for b in window.findChildren(QToolButton) if b.accessibleName() == "Next page"
    )
    qtbot.mouseClick(next_page, Qt.MouseButton.LeftButton)
    assert window.page.value == 1
    # One spoken change for the press: the new range, then what went wrong.
    assert announcements == ["11-20 of 40. flaky.db: the database is locked by another program"]


@pytest.mark.parametrize("table", [[], ["--table", "t"]], ids=["no-table", "a-table"])
def test_a_missing_file_is_told_missing_whether_or_not_a_table_is_named(run_demo, tmp_path, table):
    path = tmp_path / "gone.db"
    done = run_demo(path, *table)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vantorel.demo: error: {path}: no such file\n"


def _wide_csv(path, columns):
    """A header of ``columns`` names and three rows of as many numbers."""
    with path.open("w", encoding="utf-8") as file:
        file.write(",".join(f"c{n}" for n in range(columns)) + "\n")
        for row in range(3):
            file.write(",".join([str(row)] * columns) + "\n")
    return path


def _long_cell_csv(path, chars):
    path.write_text(f"A,B\n1,{'x' * chars}\n2,short\n", encoding="utf-8")
    return path


# Opens slow.csv as the command line does, shows its first page, then repaints the
# table five times; prints the time to the first page and the slowest repaint.
_FIRST_PAGE_AND_REPAINTS = """
    import time
    from PySide6.QtWidgets import QApplication
    from vantorel.demo.app import open_source
    from vantorel.demo.viewer import TableViewer

    app = QApplication([])
    began = time.perf_counter()
    source = open_source("slow.csv")
    window = TableViewer(source)
    window.show()
    app.processEvents()
    window.grab()
    first = time.perf_counter() - began
    repaints = []
    for _ in range(5):
        began = time.perf_counter()
        window.table.viewport().repaint()
        repaints.append(time.perf_counter() - began)
    window.stopCounting()
    source.close()
    print(f"{first} {max(repaints)} {window.model.columnCount()}")
"""


@pytest.mark.parametrize(
    ("make", "columns"),
    [
        pytest.param(lambda p: _wide_csv(p, 200_000), 500, id="200000-columns"),
        pytest.param(lambda p: _long_cell_csv(p, 10_000_000), 2, id="10-million-character-cell"),
    ],
)
def test_a_wide_table_or_a_huge_cell_shows_its_first_page_and_repaints_quickly(
    tmp_path, make, columns
):
    make(tmp_path / "slow.csv")
    # Before, 17 s to the first page of 200,000 columns; 5.8 s for the cell, and
    # 2.6 s for each repaint of it.
    try:
        done = _run_script(tmp_path, _FIRST_PAGE_AND_REPAINTS, timeout=12)
    except subprocess.TimeoutExpired:
        pytest.fail("the first page and five repaints took over 12 s")
    assert done.returncode == 0, done.stderr
    first, slowest_repaint, shown = done.stdout.split()
    assert float(first) < 4 and float(slowest_repaint) < 0.5
    assert int(shown) == columns


# A source of 5,000,001 columns: the viewer alone, without the cost of parsing them.
_FIVE_MILLION_COLUMNS = """
    from PySide6.QtWidgets import QApplication
    from paging_doubles import StubSource
    from vantorel.demo.viewer import TableViewer

    WIDTH = 5_000_001

    class Wide(StubSource):
        title = "wide"
        columns = ("name",) * WIDTH
        row = ("1",) * WIDTH

        def row_count(self):
            return 30

        def counting_done(self):
            return True

        def numeric_columns(self, limit=None):
            return (True,) * WIDTH

        def rows(self, start, stop):
            return [self.row] * (min(stop, 30) - start)

    app = QApplication([])
    window = TableViewer(Wide())
    window.show()
    app.processEvents()
    window.grab()
    print(window.model.columnCount(), window.columns_label.text())
"""


def test_a_source_of_five_million_columns_opens_with_the_columns_left_out_named(tmp_path):
    # Before, no window after 150 s.
    try:
        done = _run_script(tmp_path, _FIVE_MILLION_COLUMNS, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("no window within 20 s")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "500 Columns 501 to 5,000,001 (4,999,501) are left out: the table shows the first 500.\n"
    )
