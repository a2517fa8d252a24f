"""The toolkit's part in cycle collection, in whole programs: memory stays bounded
wherever garbage is made, and no window is freed inside its own paint, with or
without an event loop. Each program runs in its own interpreter with a time limit."""

import os

import pytest
from _subprocess_util import run_scenario

# The address sanitizer's runtime keeps freed memory in quarantine: there a
# program's peak says nothing about what it keeps, and only its clean exit counts.
_SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")

# Cyclic garbage as real programs make it: each cycle a list holding itself and
# 1,000 bytes. Before, the toolkit collected none of it until the event loop was
# about to wait: 300,000 cycles grew the heap by about 350 MB in every program below.
_GARBAGE = """
import gc, resource, sys, threading, time
CYCLES = 300_000


def make_garbage(cycles=CYCLES):
    for _ in range(cycles):
        cycle = [bytearray(1000)]
        cycle.append(cycle)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
"""

_WIDGETS = """
from PySide6.QtCore import QMetaObject, Qt, QTimer
from PySide6.QtWidgets import QApplication
from vantorel.material.icon_button import IconButton
"""
# A widget program, the toolkit in use, the peak taken from here on.
_STARTED = (
    _WIDGETS
    + """
app = QApplication([])
button = IconButton().renderUi()
start = peak_mb()
"""
)

_PROGRAMS = {
    "a-long-gui-thread-handler": _STARTED
    + """


def handler():
    make_garbage()
    app.quit()


QTimer.singleShot(0, handler)
app.exec()
""",
    "widgets-then-a-computation-without-an-event-loop": _STARTED
    + """
make_garbage()
""",
    "a-worker-while-the-gui-waits": _STARTED
    + """


def work():
    make_garbage()
    # The only event the loop gets while it waits: nothing else wakes it.
    QMetaObject.invokeMethod(app, "quit", Qt.ConnectionType.QueuedConnection)


worker = threading.Thread(target=work)
worker.start()
app.exec()
worker.join()
""",
    "a-worker-while-a-gui-handler-computes": _STARTED
    + """
worker = threading.Thread(target=make_garbage)


def handler():
    worker.start()
    total = 0
    while worker.is_alive():  # computing, allocating nothing that lasts
        total += sum(range(1000))
    app.quit()


QTimer.singleShot(0, handler)
app.exec()
worker.join()
""",
    "a-modal-dialog-dropping-widgets": _STARTED
    + """
from PySide6.QtWidgets import QDialog, QWidget


def handler():
    dialog, rounds = QDialog(), [0]

    def tick():  # inside the dialog's own event loop, opened by this handler
        rounds[0] += 1
        panel = QWidget()
        panel.me, panel.payload = panel, bytearray(20_000)  # a dropped panel, in a cycle
        make_garbage(50)
        if rounds[0] == 6_000:
            dialog.accept()

    timer = QTimer(dialog)
    timer.timeout.connect(tick)
    timer.start(0)
    dialog.exec()
    app.quit()


QTimer.singleShot(0, handler)
app.exec()
""",
    "a-worker-making-qt-objects-while-the-gui-waits": _STARTED
    + """
from PySide6.QtCore import QObject


def work():
    for _ in range(CYCLES // 20):
        thing = QObject()
        thing.me = thing
        make_garbage(20)
    QMetaObject.invokeMethod(app, "quit", Qt.ConnectionType.QueuedConnection)


worker = threading.Thread(target=work)
worker.start()
app.exec()
worker.join()
""",
    "a-core-application-with-a-qt-owner": """
from PySide6.QtCore import QCoreApplication, QObject
from vantorel.hooks import State

app = QCoreApplication([])
owner, state = QObject(), State(0)
state.subscribe(print, owner=owner)
start = peak_mb()
make_garbage()
""",
    "a-gui-application-with-a-qt-owner": """
from PySide6.QtCore import QObject
from PySide6.QtGui import QGuiApplication
from vantorel.hooks import State

app = QGuiApplication([])
owner, state = QObject(), State(0)
state.subscribe(print, owner=owner)
start = peak_mb()
make_garbage()
""",
    "a-second-application-after-the-first": _WIDGETS
    + """
app = QApplication([])
IconButton().renderUi()
app.shutdown()
del app
app = QApplication([])
button = IconButton().renderUi()
start = peak_mb()
make_garbage()
""",
}


@pytest.mark.parametrize("program", list(_PROGRAMS))
def test_cyclic_garbage_is_collected_in_every_kind_of_program(program):
    result = run_scenario(
        _GARBAGE + _PROGRAMS[program] + "\nreport(growth=peak_mb() - start)", timeout=120
    )
    # The interpreter's own collection grows these by about 5 MB; the backstop
    # lets at most OVERDUE_FACTOR thresholds of garbage wait (about 20 MB here).
    assert _SANITIZED or result["growth"] < 80, result


# A window that only its own cycle keeps, dropped while it is shown, whose child
# builds a toolkit widget in its paint after making garbage past the thresholds:
# the collection that this made due used to free the window in the middle of its
# child's paint (a segfault in 5 runs of 5 before the event loop, by
# processEvents() and by grab()). Odd rounds make enough garbage for the
# interpreter's own backstop to run inside the paint as well.
_PAINTS = """
import gc, weakref
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import QApplication, QLabel, QVBoxLayout, QWidget
from vantorel import gui
from vantorel.material.typography import Typography

app = QApplication([])
Typography(text="first").renderUi()  # the toolkit is in use from here on
ROUNDS = 20
freed = []
rounds = []


class Child(QLabel):
    def paintEvent(self, event):
        super().paintEvent(event)
        base = gui.collection_thresholds()[0]
        for _ in range(base * (gui.OVERDUE_FACTOR + 1 if len(rounds) % 2 else 2)):
            cycle = []
            cycle.append(cycle)
        Typography(text="painted").renderUi(None, QWidget())


class Window(QWidget):
    def __init__(self):
        super().__init__()
        self.me = self
        self.child = Child("child", self)
        QVBoxLayout(self).addWidget(self.child)
        self.resize(160, 80)
        weakref.finalize(self, freed.append, 1)


def dropped_window():
    window = Window()
    window.show()
    child = window.child
    return child  # the window goes; only its cycle keeps it


def paint(mode):
    child = dropped_window()
    if mode == "process-events":
        del child
        app.processEvents()
    elif mode == "grab":
        child.grab()
        del child
    elif mode == "in-the-event-loop":
        del child
        QTimer.singleShot(30, app.quit)
        app.exec()
    else:  # a nested event loop, opened by a handler
        del child

        def handler():
            loop = QEventLoop()
            QTimer.singleShot(30, loop.quit)
            loop.exec()
            app.quit()

        QTimer.singleShot(0, handler)
        app.exec()
    rounds.append(mode)


for _ in range(ROUNDS):
    paint(MODE)
# What waited is freed at the next quiet moment: here, at top level.
Typography(text="after").renderUi()
gc.collect()
report(rounds=len(rounds), freed=len(freed))
"""


@pytest.mark.parametrize("mode", ["process-events", "grab", "in-the-event-loop", "nested-loop"])
def test_a_window_dropped_while_its_child_paints_is_never_freed_inside_the_paint(mode):
    result = run_scenario(f"MODE = {mode!r}\n" + _PAINTS, timeout=120)
    assert result == {"rounds": 20, "freed": 20}


# Where the stack reading could miss a delivery, or the toolkit's callback could
# not run: each used to free the window in the middle of its child's handler
# (segfaults, or "already deleted" errors, in 5 runs of 5).
_HANDLERS = """
import gc, sys
from PySide6.QtCore import Qt, QTimer
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QApplication, QWidget
from vantorel.material.typography import Typography

app = QApplication([])
Typography(text="first").renderUi()
window = None


def drop_the_window_and_collect():
    global window
    window = None
    gc.collect()


def at_the_recursion_limit(depth=0):
    global window
    try:
        at_the_recursion_limit(depth + 1)
    except RecursionError:  # no frame left to call anything in: the collection runs here
        window = None
        gc.collect()


class Child(QWidget):
    def keyPressEvent(self, event):  # QTest calls notify() itself
        drop_the_window_and_collect()
        self.update()

    def paintEvent(self, event):
        if MODE == "recursion-limit":
            at_the_recursion_limit()
        else:
            drop_the_window_and_collect()
        self.setWindowTitle("still here")


for _ in range(10):
    window = QWidget()
    window.me = window
    child = Child(window)
    window.show()
    if MODE == "qtest-keys":
        QTest.keyClicks(child, "keys")
        del child
    else:
        del child
        app.processEvents()  # the paint
report(done=True)
"""


@pytest.mark.parametrize(
    ("mode", "environment"),
    [
        pytest.param("qtest-keys", {}, id="qtest-keys"),
        pytest.param("recursion-limit", {}, id="recursion-limit"),
        # The perf trampolines stop the unwinder: a stack read short is not taken as quiet.
        pytest.param("paint", {"PYTHONPERFSUPPORT": "1"}, id="perf-support"),
    ],
)
def test_a_window_dropped_inside_its_childs_handler_survives_the_handler(
    mode, environment, monkeypatch
):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert run_scenario(f"MODE = {mode!r}\n" + _HANDLERS, timeout=120) == {"done": True}
