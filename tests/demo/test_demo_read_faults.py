"""Reads that fail in ways a store was not expected to fail, copying while a page is
read, and pages left while their read waits for a lock."""

import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest
from paging_doubles import StubSource
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QApplication
from test_demo_page_reading import GatedSource

from vantorel.demo import sqlite_source
from vantorel.demo import viewer as viewer_module
from vantorel.demo.app import open_source
from vantorel.demo.data import DataError


class FailingSource(StubSource):
    """Rows "1" to ``total``; a read of rows from ``bad`` on raises ``failure``."""

    title = "failing"

    def __init__(self, failure, bad=10, total=40):
        self.total, self.bad, self.failure = total, bad, failure

    def row_count(self):
        return self.total

    def counting_done(self):
        return True

    def progress(self):
        return 1.0

    def rows(self, start, stop):
        if start == self.bad:
            raise self.failure
        return [(str(n + 1),) for n in range(start, min(stop, self.total))]


class GrowingSource(StubSource):
    """Rows "1" to ``total``, counted so far; ``done`` once the count is final."""

    title = "growing"

    def __init__(self, total):
        self.total, self.done = total, False

    def row_count(self):
        return self.total

    def counting_done(self):
        return self.done

    def progress(self):
        return None

    def rows(self, start, stop):
        return [(str(n + 1),) for n in range(start, min(stop, self.total))]


class ChangingSource(StubSource):
    """Rows "1" to 40, counted; ``change(fault)`` makes its notice new, as a source
    that found a change, and its reads fail with ``fault`` from then on."""

    title = "changing"
    finds_changes_itself = True

    def __init__(self):
        self.changes, self.fault = 0, None

    def row_count(self):
        return 40

    def counting_done(self):
        return True

    def progress(self):
        return 1.0

    def notice(self):
        return f"the table changed ({self.changes})" if self.changes else None

    def change(self, fault):
        self.fault, self.changes = fault, self.changes + 1

    def rows(self, start, stop):
        if self.fault is not None:
            raise DataError(self.fault)
        return [(str(n + 1),) for n in range(start, min(stop, 40))]


def test_a_page_read_again_after_a_change_that_fails_keeps_its_rows_under_the_fault(viewer, qtbot):
    source = ChangingSource()
    window = viewer(source)
    window.changePage(1)
    shown = first_cells(window)
    assert [cell for _, cell in shown] == [str(n) for n in range(11, 21)]
    source.change("the server is gone")
    qtbot.waitUntil(lambda: window.fault_label.text() == "the server is gone", timeout=3000)
    assert first_cells(window) == shown
    source.change(None)  # the next change reads the page again, and it comes
    qtbot.waitUntil(lambda: not window.fault_label.isVisible(), timeout=3000)
    assert first_cells(window) == shown


def first_cells(window):
    model = window.model
    return [
        (model.headerData(row, Qt.Orientation.Vertical), model.index(row, 0).data())
        for row in range(model.rowCount())
    ]


@pytest.mark.parametrize(
    "failure",
    [OSError(5, "Input/output error"), MemoryError(), RuntimeError("unexpected")],
    ids=["OSError", "MemoryError", "RuntimeError"],
)
def test_a_read_failing_with_an_unexpected_error_leaves_no_page_stuck_reading(
    viewer, qtbot, monkeypatch, failure
):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
    window = viewer(FailingSource(failure))
    window.changePage(1)  # its read fails with something other than DataError
    qtbot.wait(200)
    window.changePage(2)  # a page that reads well must still come
    qtbot.waitUntil(lambda: window.model.reading.value is None, timeout=3000)
    assert first_cells(window)[0] == ("21", "21")


def test_ctrl_c_while_the_page_is_read_does_not_put_blank_rows_on_the_clipboard(
    viewer, qtbot, monkeypatch
):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
    window = viewer(GatedSource())
    source = window.source
    QApplication.clipboard().setText("kept")
    source.gate.clear()
    try:
        window.changePage(1)
        assert window.model.reading.value == "Reading rows 11-20…"
        window.table.selectAll()
        window.table.copyCells()
        # Rows 11-20 are not there yet: copying them as ten empty lines would
        # silently give the user a wrong copy in place of what the clipboard held.
        assert QApplication.clipboard().text() in ("kept", "\n".join(map(str, range(11, 21))))
    finally:
        source.gate.set()


# Holds the database with BEGIN EXCLUSIVE until killed, after touching argv[2].
_HOLD_EXCLUSIVE = """
    import pathlib, sqlite3, sys, time
    held = sqlite3.connect(sys.argv[1], isolation_level=None)
    held.execute("BEGIN EXCLUSIVE")
    held.execute("INSERT INTO t VALUES (0)")
    pathlib.Path(sys.argv[2]).touch()
    time.sleep(60)
"""


def test_a_page_left_while_its_read_waits_for_a_lock_does_not_hold_up_the_page_asked_for(
    viewer, qtbot, tmp_path, monkeypatch
):
    monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
    path = tmp_path / "held.db"
    with sqlite3.connect(path) as made:
        made.execute("CREATE TABLE t (n INTEGER)")
        made.executemany("INSERT INTO t VALUES (?)", [(n,) for n in range(1, 1001)])
    made.close()
    source = open_source(str(path))
    source.start()
    assert source.wait(10)
    window = viewer(source)
    ready = tmp_path / "ready"
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(_HOLD_EXCLUSIVE), str(path), str(ready)]
    )
    try:
        deadline = time.monotonic() + 20
        while not ready.exists():
            assert time.monotonic() < deadline and holder.poll() is None
            time.sleep(0.01)
        began = time.monotonic()
        window.changePage(1)  # its read waits for the lock
        qtbot.wait(100)
        window.changePage(2)  # page 2's read left behind it: page 2's wait only counts
        qtbot.waitUntil(lambda: window.model.reading.value is None, timeout=15_000)
        took = time.monotonic() - began
        assert "locked by another program" in window.fault_label.text()
        # The read of page 1, left, is cut short; page 2 waits one busy timeout.
        assert took < sqlite_source.BUSY_TIMEOUT + 1.0, f"{took:.2f} s"
    finally:
        holder.kill()
        holder.wait()
        source.close()


def test_ctrl_a_while_the_count_runs_selects_the_rows_counted_after_it_too(viewer, qtbot):
    source = GrowingSource(20)
    window = viewer(source)
    window.table.setFocus()
    qtbot.keyClick(window.table, Qt.Key.Key_A, Qt.KeyboardModifier.ControlModifier)
    source.total, source.done = 40, True
    qtbot.waitUntil(lambda: window.count.value == 40)
    window.changePage(3)  # rows 31-40, counted after Ctrl+A: still rows of the table
    assert len(window.table.selectedIndexes()) == 10
    assert window.table.selectionModel().selectedBlocks() == [(0, 39, 0, 0)]


@pytest.mark.parametrize("named", ["-platform=minimal", "-platform minimal"])
def test_a_screenshot_with_a_headless_platform_named_is_rendered_offscreen(run_demo, named):
    # The same window drawn offscreen, as it is when QT_QPA_PLATFORM says minimal;
    # drawn on the minimal platform instead its text is boxes, not letters.
    offscreen = run_demo("--screenshot", "offscreen.png", env={"QT_QPA_PLATFORM": "minimal"})
    assert offscreen.returncode == 0, offscreen.stderr
    done = run_demo(*named.split(), "--screenshot", "named.png")
    assert done.returncode == 0, done.stderr
    assert done.stdout.replace("named.png", "") == offscreen.stdout.replace("offscreen.png", "")
