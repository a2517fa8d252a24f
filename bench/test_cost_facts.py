"""Facts about what the hot paths cost, kept as checks rather than measured.

They are not behaviour (the suite would pass without them) but each guards a
figure of bench/results.md: a change that breaks one makes that figure worse.
Run by the benchmark harness (bench/run.sh) beside the peer check:

    QT_QPA_PLATFORM=offscreen python -m pytest bench/test_cost_facts.py
"""

import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import pytest  # noqa: E402
from _subprocess_util import run_scenario  # noqa: E402
from PySide6.QtWidgets import QApplication  # noqa: E402

from vantorel import delivery  # noqa: E402
from vantorel.hooks import State  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def application():
    return QApplication.instance() or QApplication([])


def test_a_set_on_the_gui_thread_asks_qt_nothing(monkeypatch):
    """The thread test is one comparison of thread identities made in C: no Qt call."""
    state = State(0)
    state.set(1)  # the GUI thread is known from here on

    class Counting:
        calls = 0

        @classmethod
        def instance(cls):
            cls.calls += 1
            return None

    monkeypatch.setattr(delivery, "QCoreApplication", Counting)
    for value in range(100):
        state.set(value)
    assert state.value == 99 and Counting.calls == 0


_NOTIFY_SCENARIO = """
from vantorel import _state, hooks
from vantorel.hooks import State

notified = []
_state._install(
    post=lambda state, new: False,
    notify=lambda state: notified.append(state.value),
    subscribe=hooks._subscribe,
    unsubscribe=hooks._unsubscribe,
    observer_count=hooks._observer_count,
)
state = State(0)
state.set(1)  # nobody to tell: not called
state._observers = ["someone"]  # reassigned, as vantorel.hooks does
state.set(1)  # the same value: not called
state.set(2)
state._observers = []
state.set(3)
report(notified=notified, value=state.value)
"""


def test_the_observers_are_told_through_python_only_when_there_are_some():
    """A set with no observer, or of the same value, makes no Python call."""
    assert run_scenario(_NOTIFY_SCENARIO, timeout=60) == {"notified": [2], "value": 3}


def test_a_press_with_no_screen_reader_listening_looks_for_no_region(monkeypatch):
    """What a change would say is noted only while accessibility is active: a press
    looks up no label's region, which costs Qt calls for every ancestor."""
    from PySide6.QtGui import QAccessible
    from PySide6.QtWidgets import QToolButton

    from vantorel.material import announce
    from vantorel.material.table_pagination.table_pagination import TablePagination

    def refuse(widget):
        raise AssertionError("a region was looked up")

    monkeypatch.setattr(announce, "_region_of", refuse)
    page = State(0)
    footer = TablePagination(
        count=State(57), page=page, rowsPerPage=State(10), onPageChange=page.set
    )
    footer.renderUi(None, None)
    next_page = next(
        b for b in footer.findChildren(QToolButton) if b.accessibleName() == "Next page"
    )
    assert not QAccessible.isActive()
    next_page.click()
    assert page.value == 1
