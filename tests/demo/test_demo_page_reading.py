"""Pages read off the GUI thread: a page being read shows as such, the latest request
wins, and neither a slow store nor closing the window while it reads holds anything up."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
from paging_doubles import StubSource
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel

from vantorel.demo import page_reader
from vantorel.demo import viewer as viewer_module
from vantorel.demo.data import DataError, Table

STALL_BENCH = Path(__file__).resolve().parents[2] / "bench" / "stall_bench.py"
# Far above a stall of the window while it reads (some 20 ms), far below a read
# made on the GUI thread in these cases (0.3 s and more).
STALL_BOUND_MS = 250
LOCKED = "gated.db: the database is locked by another program"


class GatedSource(StubSource):
    """Rows "1" to ``total``; each read waits until ``gate`` is open (it is, at
    first), then fails with ``fault`` if one is set. Every read is logged, with the
    thread it ran on."""

    title = "gated"

    def __init__(self, total=40):
        self.total = total
        self.gate = threading.Event()
        self.gate.set()
        self.fault = None
        self.reads = []

    def row_count(self):
        return self.total

    def counting_done(self):
        return True

    def progress(self):
        return 1.0

    def rows(self, start, stop):
        self.reads.append(((start, stop), threading.current_thread()))
        assert self.gate.wait(30)
        if self.fault is not None:
            raise DataError(self.fault)
        return [(str(n + 1),) for n in range(start, min(stop, self.total))]


@pytest.fixture
def gated(viewer, monkeypatch):
    """A shown viewer of a ``GatedSource``, its first page read; a page that is not
    read at once shows that it is read without waiting long for it."""
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
    return viewer(GatedSource())


def range_text(window):
    return next(label.text() for label in window.findChildren(QLabel) if " of " in label.text())


def shown(window):
    """The row numbers and first cells the table shows."""
    model = window.model
    return [
        (model.headerData(row, Qt.Orientation.Vertical), model.index(row, 0).data())
        for row in range(model.rowCount())
    ]


def reading_page(first, last):
    return [(str(n), viewer_module.READING_TEXT) for n in range(first, last + 1)]


def read_page(first, last):
    return [(str(n), str(n)) for n in range(first, last + 1)]


def test_a_page_being_read_shows_its_row_numbers_and_that_it_is_read(gated, qtbot, monkeypatch):
    window, source = gated, gated.source
    handed_over_on = []
    take = window.model._page_arrived

    def record(page):
        handed_over_on.append(threading.current_thread())
        take(page)

    monkeypatch.setattr(window.model, "_page_arrived", record)
    source.gate.clear()
    window.changePage(1)
    # The footer, the row numbers and the cells all tell of rows 11-20.
    assert range_text(window) == "11-20 of 40"
    assert shown(window) == reading_page(11, 20)
    assert window.model.reading.value == "Reading rows 11-20…"
    model = window.model
    assert model.index(0, 0).data(Qt.ItemDataRole.ToolTipRole) == "Reading rows 11-20…"
    assert model.cellText(0, 0) == ""  # nothing of another page is copied as this one's
    source.gate.set()
    qtbot.waitUntil(lambda: window.model.reading.value is None)
    assert shown(window) == read_page(11, 20)
    assert not window.fault_label.isVisible()
    # Read by a thread of its own, never by the GUI thread; handed over to the GUI thread.
    assert {thread for _, thread in source.reads}.isdisjoint({threading.main_thread()})
    assert handed_over_on == [threading.main_thread()]


def test_a_quick_read_shows_its_page_at_once(viewer, monkeypatch):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 5.0)
    window = viewer(GatedSource())
    window.changePage(2)  # no event loop runs: the page is there when the change returns
    assert shown(window) == read_page(21, 30)
    assert window.model.reading.value is None


def test_the_latest_request_wins_and_pages_left_are_neither_read_nor_shown(gated, qtbot):
    window, source = gated, gated.source
    firsts = []
    window.model.modelReset.connect(lambda: firsts.append(shown(window)[0][1]))
    source.gate.clear()
    window.changePage(1)
    qtbot.waitUntil(lambda: len(source.reads) == 2)  # page 2's read has begun, and waits
    window.changePage(2)
    window.changePage(3)
    assert shown(window) == reading_page(31, 40)
    source.gate.set()
    qtbot.waitUntil(lambda: window.model.reading.value is None)
    assert shown(window) == read_page(31, 40)
    qtbot.wait(50)  # nothing more arrives: page 2's read is dropped, not handed over
    assert shown(window) == read_page(31, 40)
    assert [span for span, _ in source.reads] == [(0, 10), (10, 20), (30, 40)]
    assert set(firsts) == {viewer_module.READING_TEXT, "31"}


class AbandonableSource(GatedSource):
    """A ``GatedSource`` whose read in flight ``abandon_read`` ends with a fault."""

    def __init__(self):
        super().__init__()
        self.abandoned = 0

    def abandon_read(self):
        self.abandoned += 1
        self.fault = "abandoned"
        self.gate.set()

    def rows(self, start, stop):
        try:
            return super().rows(start, stop)
        finally:
            self.fault = None


def test_a_read_in_flight_for_a_page_left_is_abandoned_and_its_fault_never_shown(
    viewer, qtbot, monkeypatch
):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
    window = viewer(AbandonableSource())
    source = window.source
    source.gate.clear()
    window.changePage(1)
    qtbot.waitUntil(lambda: len(source.reads) == 2)
    window.changePage(3)  # page 2's read ends at once, and page 4 is read
    qtbot.waitUntil(lambda: shown(window) == read_page(31, 40))
    assert source.abandoned == 1
    assert not window.fault_label.isVisible()
    window.changePage(0)  # no read runs: none is abandoned
    qtbot.waitUntil(lambda: shown(window) == read_page(1, 10))
    assert source.abandoned == 1
    assert [span for span, _ in source.reads] == [(0, 10), (10, 20), (30, 40), (0, 10)]


def test_a_page_that_cannot_be_read_tells_its_fault_when_the_read_ends(gated, qtbot):
    window, source = gated, gated.source
    source.gate.clear()
    source.fault = LOCKED
    window.changePage(1)
    assert not window.fault_label.isVisible()
    source.gate.set()
    qtbot.waitUntil(lambda: window.fault_label.text() == LOCKED)
    assert window.fault_label.isVisible() and window.model.rowCount() == 0
    assert window.model.reading.value is None
    source.fault = None
    window.changePage(2)
    qtbot.waitUntil(lambda: shown(window) == read_page(21, 30))
    assert not window.fault_label.isVisible()


def test_rows_shown_at_the_start_of_the_page_asked_for_stay_while_the_rest_is_read(gated, qtbot):
    window, source = gated, gated.source
    source.gate.clear()
    window.changeRowsPerPage(25)  # the page starts at row 1 still
    assert shown(window) == read_page(1, 10) + reading_page(11, 25)
    assert window.model.reading.value == "Reading rows 11-25…"
    source.gate.set()
    qtbot.waitUntil(lambda: window.model.reading.value is None)
    assert shown(window) == read_page(1, 25)


def _page_readers():
    return [t for t in threading.enumerate() if t.name == "page reader of gated" and t.is_alive()]


def test_the_reader_thread_leaves_when_idle_and_a_page_change_brings_it_back(
    gated, qtbot, monkeypatch
):
    monkeypatch.setattr(page_reader, "IDLE_SECONDS", 0.05)
    window = gated
    window.changePage(1)
    qtbot.waitUntil(lambda: shown(window) == read_page(11, 20))
    qtbot.waitUntil(lambda: not _page_readers())
    window.changePage(3)
    qtbot.waitUntil(lambda: shown(window) == read_page(31, 40))
    assert len(_page_readers()) <= 1


def test_a_table_in_memory_is_read_in_place(viewer, monkeypatch):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.0)
    table = Table("numbers", ("Row",), [(str(n),) for n in range(1, 41)])
    before = set(threading.enumerate())
    window = viewer(table)
    window.changePage(3)
    assert shown(window) == read_page(31, 40)
    assert [t for t in threading.enumerate() if t not in before and "page reader" in t.name] == []


def test_columns_sized_to_their_content_are_sized_again_on_rows_read_late(
    viewer, qtbot, monkeypatch
):
    """A wide table whose first page is read late is not left with its columns as wide
    as "Reading…" (the first) and their names (the others)."""
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.0)
    wide = "x" * 60

    class Wide(GatedSource):
        columns = tuple(f"c{n}" for n in range(8))

        def numeric_columns(self, limit=None):
            return (False,) * 8

        def rows(self, start, stop):
            super().rows(start, stop)
            return [(str(n + 1),) + (wide,) * 7 for n in range(start, min(stop, self.total))]

    source = Wide()
    source.gate.clear()
    window = viewer(source)
    header = window.table.horizontalHeader()
    narrow = header.sectionSize(1)
    source.gate.set()
    qtbot.waitUntil(lambda: window.model.reading.value is None)
    assert header.sectionSize(1) > narrow
    assert header.sectionSize(1) >= window.table.fontMetrics().horizontalAdvance(wide)


# Paging a slow store: the longest stall of the event loop (bench/stall_bench.py).


@pytest.mark.parametrize(
    ("case", "first_cells"),
    [
        ("view", ["99991", "99981", "99971"]),  # the last pages of 100,000 rows
        ("locked", ["", "", ""]),  # each read fails
        ("slow-csv", ["39991", "39981", "39971"]),
    ],
)
def test_paging_a_slow_store_never_stalls_the_window(tmp_path, case, first_cells):
    done = subprocess.run(
        [sys.executable, str(STALL_BENCH), "--small", "--json", "--cases", case],
        cwd=tmp_path,
        env=_child_env(),
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert done.returncode == 0, done.stderr
    (report,) = json.loads(done.stdout.strip().splitlines()[-1])
    (run,) = report["runs"]
    # Each page took long to read: read on the GUI thread, it would stall it as long.
    assert min(run["page_seconds"]) > STALL_BOUND_MS / 1000, run
    assert run["stall_ms"] < STALL_BOUND_MS, run
    assert run["first_cells"] == first_cells
    if case == "locked":
        assert run["fault"].endswith(": the database is locked by another program")


def _child_env():
    entries = [entry for entry in sys.path if entry and os.path.isdir(entry)]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(entries), QT_QPA_PLATFORM="offscreen")


def _run_script(tmp_path, script, timeout=60):
    path = tmp_path / "script.py"
    path.write_text(textwrap.dedent(script), encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", str(path)],
        cwd=tmp_path,
        env=_child_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


# The window is closed while its page is read, and the read never ends: the window
# closes, the event loop returns and the process exits, touching nothing of Qt off
# the GUI thread (the read would hand its page over if it ended).
_CLOSED_WHILE_READING = """
    import threading
    from paging_doubles import StubSource
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QApplication
    from vantorel.demo.viewer import TableViewer

    class Stuck(StubSource):
        title = "stuck"
        reading = threading.Event()

        def row_count(self):
            return 40

        def counting_done(self):
            return True

        def rows(self, start, stop):
            if start:
                self.reading.set()
                threading.Event().wait()  # never returns
            return [(str(n + 1),) for n in range(start, stop)]

    app = QApplication([])
    window = TableViewer(Stuck())
    window.show()

    def close_once_read():
        if Stuck.reading.is_set():
            window.close()
        else:
            QTimer.singleShot(10, close_once_read)

    QTimer.singleShot(0, lambda: window.changePage(2))
    QTimer.singleShot(0, close_once_read)
    app.exec()
    print("closed while reading:", window.model.reading.value, flush=True)
"""


def test_closing_the_window_while_a_read_runs_neither_hangs_nor_crashes(tmp_path):
    done = _run_script(tmp_path, _CLOSED_WHILE_READING, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "closed while reading: Reading rows 21-30…\n"
    assert "Traceback" not in done.stderr and "Fatal" not in done.stderr


# A page read of a view that takes seconds, on another thread, as the source is
# closed: the read ends with the close rather than when it is done.
_SQLITE_CLOSED_WHILE_READING = """
    import sqlite3, sys, threading, time
    from vantorel.demo.data import DataError
    from vantorel.demo.sqlite_source import SqliteSource

    path = sys.argv[1]
    source = SqliteSource(path, "v")
    assert source.wait(30) and source.row_count() == 100_000
    other = sqlite3.connect(path)  # the view made slow: each row costs
    other.executescript(
        "DROP VIEW v; CREATE VIEW v AS SELECT * FROM t"
        " WHERE length(printf('%.5000c', name)) > 0;"
    )
    other.close()
    ended = []

    def read():
        began = time.monotonic()
        try:
            source.rows(99_990, 100_000)
        except DataError as exc:
            ended.append(str(exc))
        ended.append(time.monotonic() - began)

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.3)
    began = time.monotonic()
    if sys.argv[2] == "close":
        source.close()
    else:
        source.abandon_read()
    ending = time.monotonic() - began
    reader.join(30)
    after = "closed" if sys.argv[2] == "close" else source.rows(0, 1)[0][0]
    print(f"{ending:.3f} {ended[-1]:.3f} {len(ended)} {after}", flush=True)
"""


@pytest.mark.parametrize(
    ("end", "after"), [("close", "closed"), ("abandon", "1")], ids=["close", "abandon_read"]
)
def test_closing_or_abandoning_ends_a_long_sqlite_read_on_another_thread(tmp_path, end, after):
    path = tmp_path / "view.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE t(id INTEGER, name TEXT)")
    conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
        " INSERT INTO t SELECT i, 'item ' || i FROM n"
    )
    conn.execute("CREATE VIEW v AS SELECT * FROM t")
    conn.commit()
    conn.close()
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(_SQLITE_CLOSED_WHILE_READING), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", str(script), str(path), end],
        env=_child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    ending, reading, outcomes, read_after = done.stdout.split()
    # The read alone takes some 4 s: it ended at once, with a fault; once abandoned,
    # the next read reads.
    assert float(ending) < 1.5 and float(reading) < 2.0, done.stdout
    assert (outcomes, read_after) == ("2", after)


def test_a_slow_page_read_does_not_hold_up_the_start_of_a_csv_count(tmp_path, numbered_csv):
    from unittest import mock

    from vantorel.demo import csv_source

    path = numbered_csv(60_000)  # over 1 MiB: counted in the background
    source = csv_source.CsvSource(path, start=False)
    release = threading.Event()
    real_pread = os.pread

    def held_pread(fd, size, offset):
        if threading.current_thread().name == "page read":
            assert release.wait(30)
        return real_pread(fd, size, offset)

    reader = threading.Thread(target=source.rows, args=(50, 60), name="page read")
    try:
        with mock.patch.object(csv_source, "_pread", held_pread):
            reader.start()
            time.sleep(0.05)  # the read holds the file
            began = time.monotonic()
            source.start()
            assert time.monotonic() - began < 1.0
            assert reader.is_alive()
    finally:
        release.set()
        reader.join(30)
        source.close()


# A screenshot of a first page read slowly shows its rows, not that they are read.
_SCREENSHOT_OF_A_SLOW_PAGE = """
    import time
    from paging_doubles import StubSource
    from vantorel.demo import viewer

    class Slow(StubSource):
        title = "slow"

        def row_count(self):
            return 40

        def counting_done(self):
            return True

        def rows(self, start, stop):
            time.sleep(0.3)
            return [(str(n + 1),) for n in range(start, stop)]

    save = viewer.save_screenshot

    def save_and_tell(window, path):
        model = window.model
        print("shown:", model.reading.value, model.rowCount(), model.index(0, 0).data())
        return save(window, path)

    viewer.save_screenshot = save_and_tell
    raise SystemExit(viewer.run(Slow(), "shot.png"))
"""


def test_a_screenshot_waits_for_the_rows_of_a_first_page_read_slowly(tmp_path):
    done = _run_script(tmp_path, _SCREENSHOT_OF_A_SLOW_PAGE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "shown: None 10 1"
    assert (tmp_path / "shot.png").exists()
