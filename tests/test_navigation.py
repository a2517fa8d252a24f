"""The previous-page and next-page handlers: the page test, the report to the
owner, the line on standard output and the refresh that follows."""

import builtins
import contextlib
import errno
import io
import os
import sys

import pytest
from _subprocess_util import run_scenario
from footer_facts import NEXT_LINE_LOST, NEXT_PAGE_LINE
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel, QToolButton
from recording_toolkit import Call, TablePagination, new_footer, render

from vantorel.hooks import State

REFRESH = ["set:totalPages", "set:range_label", "set:previous_enable", "set:next_enable"]


class Footer:
    """A rendered footer with a recording page callback."""

    def __init__(self, toolkit, *, page=0, total=5, callback=None, page_state=None):
        self.toolkit = toolkit
        self.received = []

        def on_page_change(*args, **kwargs):
            toolkit.calls.append(Call("onPageChange", args, kwargs))
            self.received.append(args)
            return callback(*args) if callback is not None else None

        # Ten rows per page, so the row count gives the total directly.
        self.page = page_state if page_state is not None else State(page)
        self.widget = new_footer(
            count=State(total * 10), page=self.page, onPageChange=on_page_change
        )
        render(self.widget)
        assert self.widget.totalPages.value == total
        self.previous, self.next = (b.kwargs["onClick"] for b in toolkit.buttons())
        toolkit.calls.clear()

    def press(self, handler, *args, **kwargs):
        return getattr(self, handler)(*args, **kwargs)


@pytest.mark.parametrize(
    ("press", "page", "total", "reported"),
    [
        ("previous", 0, 5, []),
        ("previous", 3, 5, [(2,)]),
        ("previous", 7, 5, [(6,)]),  # a page past the end is not corrected
        ("previous", -1, 1, []),
        ("next", 3, 5, [(4,)]),
        ("next", 4, 5, []),
        ("next", 0, 0, []),
        ("next", 0, 1, []),
        ("next", 7, 5, []),
        ("next", -1, 1, [(0,)]),
    ],
)
def test_a_press_asks_for_the_page_next_to_it_when_there_is_one(
    toolkit, capsys, press, page, total, reported
):
    footer = Footer(toolkit, page=page, total=total)
    assert getattr(footer, press)() is None
    assert footer.received == reported
    assert toolkit.names() == ["onPageChange"] * len(reported) + REFRESH
    # Only the next-page press writes its line, before it tests the range.
    printed = f"{NEXT_PAGE_LINE} {page} {total}\n" if press == "next" else ""
    assert capsys.readouterr().out == printed


def test_next_page_line_uses_the_builtin_print_taken_at_load(toolkit, capsys, monkeypatch):
    footer = Footer(toolkit, page=1, total=5)

    def replaced(*args, **kwargs):
        raise AssertionError("the handler must not look print up again")

    monkeypatch.setattr(builtins, "print", replaced)
    footer.next()
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 1 5\n"


def test_line_goes_to_stdout_as_it_is_at_the_press(toolkit, monkeypatch):
    footer = Footer(toolkit, page=1, total=5)
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    footer.next()
    monkeypatch.setattr(sys, "stdout", second)
    footer.next()
    assert first.getvalue() == f"{NEXT_PAGE_LINE} 1 5\n"
    assert second.getvalue() == f"{NEXT_PAGE_LINE} 1 5\n"


@pytest.mark.parametrize("handler", ["previous", "next"])
def test_raising_callback_skips_the_refresh(toolkit, capsys, handler):
    def fail(page):
        raise LookupError("owner refused")

    footer = Footer(toolkit, page=2, total=5, callback=fail)
    with pytest.raises(LookupError, match="owner refused"):
        footer.press(handler)
    assert toolkit.names() == ["onPageChange"]
    # A line already written stays written.
    expected = f"{NEXT_PAGE_LINE} 2 5\n" if handler == "next" else ""
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize("handler", ["previous", "next"])
def test_callback_result_is_ignored(toolkit, handler):
    footer = Footer(toolkit, page=2, total=5, callback=lambda page: "ignored")
    assert footer.press(handler) is None
    assert toolkit.names() == ["onPageChange", *REFRESH]


@pytest.mark.parametrize(
    ("handler", "new_page", "text", "previous", "following"),
    [
        ("previous", 1, "11-20 of 50", True, True),
        ("next", 3, "31-40 of 50", True, True),
    ],
)
def test_refresh_sees_a_page_changed_by_the_callback(
    toolkit, handler, new_page, text, previous, following
):
    page = State(2)
    footer = Footer(toolkit, page_state=page, total=5, callback=lambda p: page.set(p))
    footer.press(handler)
    assert footer.received == [(new_page,)]
    assert page.value == new_page
    assert toolkit.setter_calls() == [
        ("totalPages", 5),
        ("range_label", text),
        ("previous_enable", previous),
        ("next_enable", following),
    ]


class ChangingPage:
    """A page whose ``value`` gives the listed values in turn, then keeps the last."""

    def __init__(self, *values):
        self.values = list(values)

    @property
    def value(self):
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]


def test_previous_page_reads_the_page_again_for_the_callback(toolkit):
    footer = Footer(toolkit, total=5)
    footer.widget._page = ChangingPage(1, 8, 0)
    footer.previous()
    assert footer.received == [(7,)]


def test_next_page_reads_the_page_again_for_the_test_and_the_callback(toolkit, capsys):
    footer = Footer(toolkit, total=5)
    # Printed 9, tested 2 (< 4, so the move is allowed), reported 6 + 1.
    footer.widget._page = ChangingPage(9, 2, 6, 0)
    footer.next()
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 9 5\n"
    assert footer.received == [(7,)]


def test_next_page_reads_total_pages_from_the_instance_at_the_press(toolkit, capsys):
    footer = Footer(toolkit, page=4, total=5)
    footer.widget.totalPages = State(10)
    footer.next()
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 4 10\n"
    assert footer.received == [(5,)]


@pytest.mark.parametrize("handler", ["previous", "next"])
@pytest.mark.parametrize(
    ("args", "kwargs"), [((True,), {}), ((), {"page": 1})], ids=["positional", "keyword"]
)
def test_any_argument_is_a_type_error(toolkit, capsys, handler, args, kwargs):
    footer = Footer(toolkit, page=2, total=5)
    with pytest.raises(TypeError):
        footer.press(handler, *args, **kwargs)
    assert capsys.readouterr().out == ""
    assert toolkit.calls == []


@pytest.mark.parametrize(
    ("handler", "page", "fails"),
    [("previous", 2, True), ("previous", 0, False), ("next", 2, True), ("next", 4, False)],
)
def test_callback_that_is_not_callable(toolkit, capsys, handler, page, fails):
    footer = Footer(toolkit, page=page, total=5)
    footer.widget._onPageChange = None
    if fails:
        with pytest.raises(TypeError, match="not callable"):
            footer.press(handler)
        assert toolkit.calls == []
    else:
        footer.press(handler)
        assert toolkit.names() == REFRESH


def test_handlers_do_not_emit_page_changed(toolkit):
    footer = Footer(toolkit, page=2, total=5)
    emitted = []
    footer.widget.pageChanged.connect(emitted.append)
    footer.next()
    footer.previous()
    assert emitted == []


# --- a standard output that cannot be written -----------------------------------------


@pytest.fixture
def unraisable(monkeypatch):
    """What ``sys.unraisablehook`` receives during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def closed_file():
    out = io.StringIO()
    out.close()
    return out, ValueError


class FailingWriter(io.StringIO):
    """An open text file whose every write raises ``error``."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def write(self, text):
        raise self.error


def failing_writer():
    return FailingWriter(OSError(errno.EIO, "input/output error")), OSError


@contextlib.contextmanager
def broken_pipe():
    """A line-buffered text file on a real pipe whose reader has gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    out = os.fdopen(write_end, "w", buffering=1)
    try:
        yield out, BrokenPipeError
    finally:
        # The lines that could not be written are still buffered and fail again.
        with contextlib.suppress(BrokenPipeError):
            out.close()


@pytest.mark.parametrize(
    "make_stdout",
    [
        lambda: contextlib.nullcontext(closed_file()),
        broken_pipe,
        lambda: contextlib.nullcontext(failing_writer()),
    ],
    ids=["closed file", "broken pipe", "OSError from write"],
)
def test_trace_line_that_cannot_be_written_does_not_stop_the_press(
    toolkit, monkeypatch, unraisable, make_stdout
):
    footer = Footer(toolkit, page=1, total=5)
    with make_stdout() as (out, error), monkeypatch.context() as patch:
        patch.setattr(sys, "stdout", out)
        for _ in range(3):
            assert footer.next() is None
    assert footer.received == [(2,)] * 3
    assert toolkit.names() == ["onPageChange", *REFRESH] * 3
    assert [type(report.exc_value) for report in unraisable] == [error] * 3
    assert unraisable[0].err_msg == NEXT_LINE_LOST


class BadStr:
    """A page number whose text cannot be made."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    def __lt__(self, other):
        return True


class OpenButFailing(FailingWriter):
    closed = False


@pytest.mark.parametrize(
    ("page", "stdout", "error"),
    [
        (BadStr(ValueError("no text")), None, ValueError),
        (BadStr(LookupError("no text")), None, LookupError),
        (1, FailingWriter(KeyError("write")), KeyError),
        (1, OpenButFailing(ValueError("write")), ValueError),
        (1, FailingWriter(KeyboardInterrupt()), KeyboardInterrupt),
    ],
    ids=[
        "ValueError from the page's str",
        "other error from the page's str",
        "other error from write",
        "ValueError from an open file",
        "KeyboardInterrupt from write",
    ],
)
def test_other_errors_of_the_trace_line_stop_the_press(
    toolkit, monkeypatch, unraisable, page, stdout, error
):
    footer = Footer(toolkit, page=1, total=5)
    footer.widget._page = State(page)
    if stdout is not None:
        monkeypatch.setattr(sys, "stdout", stdout)
    with pytest.raises(error):
        footer.next()
    assert toolkit.calls == []
    assert unraisable == []


def test_closed_file_check_failing_is_raised_with_the_write_error_as_context(
    toolkit, monkeypatch, unraisable
):
    class Broken(FailingWriter):
        @property
        def closed(self):
            raise RuntimeError("closed?")

    footer = Footer(toolkit, page=1, total=5)
    monkeypatch.setattr(sys, "stdout", Broken(ValueError("write")))
    with pytest.raises(RuntimeError, match="closed") as caught:
        footer.next()
    assert isinstance(caught.value.__context__, ValueError)
    assert toolkit.calls == []
    assert unraisable == []


# --- with the real toolkit ----------------------------------------------------------


def test_clicking_through_the_pages(qtbot, capsys):
    page = State(0)
    reported = []

    def on_page_change(wanted):
        reported.append(wanted)
        page.value = wanted

    footer = TablePagination(count=25, page=page, rowsPerPage=10, onPageChange=on_page_change)
    qtbot.addWidget(footer)
    render(footer)
    previous, following = footer.findChildren(QToolButton)
    range_label = footer.findChildren(QLabel)[-1]
    assert (range_label.text(), previous.isEnabled(), following.isEnabled()) == (
        "1-10 of 25",
        False,
        True,
    )

    qtbot.mouseClick(following, Qt.MouseButton.LeftButton)
    assert reported == [1]
    assert (range_label.text(), previous.isEnabled(), following.isEnabled()) == (
        "11-20 of 25",
        True,
        True,
    )

    qtbot.mouseClick(following, Qt.MouseButton.LeftButton)
    assert reported == [1, 2]
    assert (range_label.text(), previous.isEnabled(), following.isEnabled()) == (
        "21-25 of 25",
        True,
        False,
    )
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 0 3\n{NEXT_PAGE_LINE} 1 3\n"

    qtbot.mouseClick(previous, Qt.MouseButton.LeftButton)
    assert reported == [1, 2, 1]
    assert range_label.text() == "11-20 of 25"


def test_app_with_a_broken_pipe_as_stdout_keeps_paging():
    # fd 1 becomes a line-buffered pipe with no reader, as for an app piped
    # into a program that has exited; the real stdout comes back for the report.
    report = run_scenario(
        """
        import io, os, sys
        from PySide6.QtWidgets import QApplication, QToolButton
        from vantorel.hooks import State
        from vantorel.material.table_pagination.table_pagination import TablePagination

        app = QApplication([])
        page = State(0)
        footer = TablePagination(count=57, page=page, onPageChange=page.set)
        footer.renderUi()
        following = footer.findChildren(QToolButton)[-1]

        errors = []
        sys.unraisablehook = lambda report: errors.append(type(report.exc_value).__name__)
        sys.stdout.flush()
        saved = os.dup(1)
        read_end, write_end = os.pipe()
        os.close(read_end)
        os.dup2(write_end, 1)
        os.close(write_end)
        sys.stdout.reconfigure(line_buffering=True)
        for _ in range(4):
            following.click()
        # Drop the lines that could not be written before the real stdout is back.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        sys.stdout.flush()
        os.dup2(saved, 1)
        report(page=page.value, errors=errors)
        """,
        timeout=60,
    )
    assert report == {"page": 4, "errors": ["BrokenPipeError"] * 4}
