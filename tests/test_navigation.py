"""The previous-page and next-page handlers: the page test, the report to the
owner, the line on standard output and the refresh that follows."""

import builtins
import io
import sys

import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel, QToolButton
from recording_toolkit import Call, RecordingToolkit, TablePagination, new_footer, render

from vantorel.hooks import State

LINE = "_handel_next_page_________________"
REFRESH = ["set:totalPages", "set:range_label", "set:previous_enable", "set:next_enable"]


@pytest.fixture
def toolkit(monkeypatch):
    return RecordingToolkit().install(monkeypatch)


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
    ("page", "total", "reported"),
    [
        (0, 5, []),
        (3, 5, [(2,)]),
        (7, 5, [(6,)]),  # a page past the end is not corrected
        (-1, 1, []),
    ],
)
def test_previous_page(toolkit, capsys, page, total, reported):
    footer = Footer(toolkit, page=page, total=total)
    assert footer.previous() is None
    assert footer.received == reported
    assert toolkit.names() == ["onPageChange"] * len(reported) + REFRESH
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    ("page", "total", "reported"),
    [
        (3, 5, [(4,)]),
        (4, 5, []),
        (0, 0, []),
        (0, 1, []),
        (7, 5, []),
        (-1, 1, [(0,)]),
    ],
)
def test_next_page(toolkit, capsys, page, total, reported):
    footer = Footer(toolkit, page=page, total=total)
    assert footer.next() is None
    assert capsys.readouterr().out == f"{LINE} {page} {total}\n"
    assert footer.received == reported
    assert toolkit.names() == ["onPageChange"] * len(reported) + REFRESH


def test_next_page_line_uses_the_builtin_print_taken_at_load(toolkit, capsys, monkeypatch):
    footer = Footer(toolkit, page=1, total=5)

    def replaced(*args, **kwargs):
        raise AssertionError("the handler must not look print up again")

    monkeypatch.setattr(builtins, "print", replaced)
    footer.next()
    assert capsys.readouterr().out == f"{LINE} 1 5\n"


def test_line_goes_to_stdout_as_it_is_at_the_press(toolkit, monkeypatch):
    footer = Footer(toolkit, page=1, total=5)
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    footer.next()
    monkeypatch.setattr(sys, "stdout", second)
    footer.next()
    assert first.getvalue() == f"{LINE} 1 5\n"
    assert second.getvalue() == f"{LINE} 1 5\n"


@pytest.mark.parametrize("handler", ["previous", "next"])
def test_raising_callback_skips_the_refresh(toolkit, capsys, handler):
    def fail(page):
        raise LookupError("owner refused")

    footer = Footer(toolkit, page=2, total=5, callback=fail)
    with pytest.raises(LookupError, match="owner refused"):
        footer.press(handler)
    assert toolkit.names() == ["onPageChange"]
    # A line already written stays written.
    expected = f"{LINE} 2 5\n" if handler == "next" else ""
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
    assert capsys.readouterr().out == f"{LINE} 9 5\n"
    assert footer.received == [(7,)]


def test_next_page_reads_total_pages_from_the_instance_at_the_press(toolkit, capsys):
    footer = Footer(toolkit, page=4, total=5)
    footer.widget.totalPages = State(10)
    footer.next()
    assert capsys.readouterr().out == f"{LINE} 4 10\n"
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
    assert capsys.readouterr().out == f"{LINE} 0 3\n{LINE} 1 3\n"

    qtbot.mouseClick(previous, Qt.MouseButton.LeftButton)
    assert reported == [1, 2, 1]
    assert range_label.text() == "11-20 of 25"
