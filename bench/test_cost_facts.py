"""Facts about what the hot paths cost, kept as checks rather than measured.

They are not behaviour (the suite would pass without them) but each guards a
figure of bench/results.md: a change that breaks one makes that figure worse.
Run by the benchmark harness (bench/run.sh) beside the peer check:

    QT_QPA_PLATFORM=offscreen python -m pytest bench/test_cost_facts.py
"""

import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest  # noqa: E402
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
