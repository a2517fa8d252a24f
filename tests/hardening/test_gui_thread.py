"""Small applications that used to crash or freeze: windows dropped while they
are painted or while a worker thread makes garbage, and workers that flood the
GUI thread with state changes. Each runs in its own interpreter, with a time
limit, and must exit cleanly."""

import pytest
from _subprocess_util import run_scenario

# A Qt application with a window class that owns a footer. Windows are freed
# by whatever frees them: `freed` counts their finalizers, `deleted` their C++
# objects' deletions, each by the thread that ran it.
_APPLICATION = """
import gc, sys, threading, weakref
from PySide6.QtCore import QAbstractTableModel, QModelIndex, Qt, QTimer
from PySide6.QtWidgets import QApplication, QTableView, QVBoxLayout, QWidget
from vantorel.hooks import State
from vantorel.material.table_pagination.table_pagination import TablePagination

app = QApplication([])
app.setQuitOnLastWindowClosed(False)
freed = {"gui": 0, "other": 0}
deleted = {"gui": 0, "other": 0}


def count_in(tally):
    main = threading.current_thread() is threading.main_thread()
    tally["gui" if main else "other"] += 1


def watch(window):
    weakref.finalize(window, count_in, freed)
    # Emitted by the C++ destructor, on the thread that deletes the window.
    window.destroyed.connect(lambda: count_in(deleted), Qt.ConnectionType.DirectConnection)


def run_windows(make, count):
    done = 0

    def step():
        nonlocal done
        window = make()
        watch(window)
        window.show()
        app.processEvents()
        window.repaint()
        window.close()
        del window
        done += 1
        if done == count:
            timer.stop()
            # The last windows are freed from the event loop too.
            QTimer.singleShot(400, app.quit)

    timer = QTimer()
    timer.timeout.connect(step)
    timer.start(0)
    app.exec()
    return done
"""


def test_windows_dropped_while_garbage_is_made_in_their_paint_are_freed_safely():
    # Cyclic garbage made in the model's rowCount(), which the table calls while
    # it paints: the interpreter's own collection ran there and freed the very
    # window being painted (3 crashes in 3 runs before).
    result = run_scenario(
        _APPLICATION
        + """
class Model(QAbstractTableModel):
    def rowCount(self, parent=QModelIndex()):
        for _ in range(50):
            garbage = []
            garbage.append(garbage)
        return 0 if parent.isValid() else 20

    def columnCount(self, parent=QModelIndex()):
        return 0 if parent.isValid() else 3

    def data(self, index, role=0):
        if role == Qt.ItemDataRole.DisplayRole:
            return f"{index.row()},{index.column()}"
        return None


class Viewer(QWidget):
    def __init__(self):
        super().__init__()
        self.page = State(0)
        self.me = self  # the application's own cycle
        self.table = QTableView(self)
        self.table.setModel(Model(self))
        self.footer = TablePagination(count=State(57), page=self.page, onPageChange=self.go)
        self.footer.renderUi(None, self)
        layout = QVBoxLayout(self)
        layout.addWidget(self.table)
        layout.addWidget(self.footer)

    def go(self, page):
        self.page.set(page)


done = run_windows(Viewer, 200)
report(done=done, freed=freed, deleted=deleted)
""",
        timeout=240,
    )
    assert result["done"] == 200
    assert result["freed"]["other"] == 0
    assert result["freed"]["gui"] >= 190, result
    assert result["deleted"]["other"] == 0, result


def test_windows_dropped_while_a_worker_makes_garbage_are_freed_on_the_gui_thread():
    # Before, the worker's collections freed 185 of 200 demo windows, deleting
    # their widgets off the GUI thread (a crash in 5 runs of 5).
    result = run_scenario(
        _APPLICATION
        + """
import time
from vantorel.demo.data import load_elements
from vantorel.demo.viewer import TableViewer

table = load_elements()
stop = threading.Event()


def churn():
    while not stop.is_set():
        for _ in range(200):
            garbage = {}
            garbage["self"] = garbage
        time.sleep(0.0005)


def viewer():
    window = TableViewer(table)
    window.me = window  # the application's own cycle
    return window


worker = threading.Thread(target=churn)
worker.start()
try:
    done = run_windows(viewer, 200)
finally:
    stop.set()
    worker.join()
report(done=done, freed=freed, deleted=deleted)
""",
        timeout=240,
    )
    assert result["done"] == 200
    # No window's widgets are deleted off the GUI thread. Its finalizer runs
    # where the collection that found it runs, as in the interpreter: not checked.
    assert result["deleted"]["other"] == 0, result
    assert result["deleted"]["gui"] >= 190, result
    assert sum(result["freed"].values()) >= 190, result


@pytest.mark.parametrize("workers", [1, 2, 3])
def test_workers_setting_states_in_a_tight_loop_leave_the_window_running(workers):
    # Every cross-thread set used to be one queued call: a 10 ms timer fired 4
    # times in 3 s, and the queue took 1.9 s to drain after three workers stopped.
    result = run_scenario(
        f"""
import threading, time
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication
from vantorel import delivery
from vantorel.hooks import State

app = QApplication([])
WORKERS, SECONDS = {workers}, 1.5
states = [State(-1) for _ in range(WORKERS)]
shared = State(None)
last = {{}}
backwards = []
longest_queue = 0


def follow(index):
    previous = [-1]

    def seen(value):
        if value <= previous[0]:
            backwards.append((index, previous[0], value))
        previous[0] = value

    return seen


for index, state in enumerate(states):
    state.subscribe(follow(index))


def work(index):
    state, n = states[index], 0
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        n += 1
        state.set(n)
        shared.set((index, n))
    last[index] = n


ticks = 0


def tick():
    global ticks, longest_queue
    ticks += 1
    longest_queue = max(longest_queue, len(delivery._queue))


timer = QTimer()
timer.setInterval(10)
timer.timeout.connect(tick)
threads = [threading.Thread(target=work, args=(i,)) for i in range(WORKERS)]
stopped = [0.0]
settled = [None]


def start():
    timer.start()
    for thread in threads:
        thread.start()


def check():
    if any(thread.is_alive() for thread in threads):
        return
    if not stopped[0]:
        stopped[0] = time.monotonic()
        timer.stop()
    values = [state.value for state in states]
    # Settled once nothing waits: the shared state's last change follows each
    # worker's own and may still be queued when the workers' states show theirs.
    if values == [last[i] for i in range(WORKERS)] and not delivery._queue:
        settled[0] = time.monotonic() - stopped[0]
        app.quit()
    elif time.monotonic() - stopped[0] > 5:
        app.quit()


poll = QTimer()
poll.timeout.connect(check)
poll.start(1)
QTimer.singleShot(0, start)
began = time.monotonic()
app.exec()
for thread in threads:
    thread.join()
report(
    ticks=ticks,
    expected=int((stopped[0] - began) / 0.010),
    settled=settled[0],
    backwards=backwards,
    longest_queue=longest_queue,
    sets=sum(last.values()),
    shared_last=list(shared.value) in [[i, last[i]] for i in range(WORKERS)],
)
""",
        timeout=60,
    )
    assert result["sets"] > 1000  # the workers did run flat out
    assert result["ticks"] >= 0.8 * result["expected"], result
    assert result["settled"] is not None and result["settled"] <= 0.050, result
    assert result["backwards"] == []  # each worker's order held
    assert result["longest_queue"] <= workers + 1  # one waiting change per state
    assert result["shared_last"]  # the shared state ended at a value some worker set last


def test_a_window_dropped_by_a_handler_that_processes_events_is_not_freed_inside_it():
    # A slot that keeps the window responsive with processEvents() is still an
    # event handler: a collection there freed the window whose key press was
    # being handled (a crash in 5 runs of 5 before).
    result = run_scenario(
        _APPLICATION
        + """
import time
from PySide6.QtCore import QEvent
from PySide6.QtGui import QKeyEvent
from PySide6.QtWidgets import QLineEdit
from vantorel.material.typography import Typography

windows = []


class Window(QWidget):
    def __init__(self):
        super().__init__()
        self.me = self
        Typography(text=State("x")).renderUi(None, self)
        self.edit = QLineEdit(self)
        self.edit.returnPressed.connect(busy)


def busy():
    windows.clear()
    end = time.monotonic() + 0.4
    while time.monotonic() < end:
        junk = [[] for _ in range(1000)]
        for _ in range(1000):  # and cyclic garbage, far past the thresholds
            cycle = []
            cycle.append(cycle)
        app.processEvents()


window = Window()
watch(window)
window.show()
windows.append(window)
target = window.edit
del window


def press():
    global target
    key = QKeyEvent(QEvent.Type.KeyPress, Qt.Key.Key_Return, Qt.KeyboardModifier.NoModifier)
    app.postEvent(target, key)  # as real input
    target = None


def garbage_at_top_level():
    for _ in range(3 * gc.get_threshold()[0]):
        cycle = []
        cycle.append(cycle)


QTimer.singleShot(50, press)
QTimer.singleShot(1000, garbage_at_top_level)  # the window goes at the next idle moment
QTimer.singleShot(1500, app.quit)
app.exec()
report(freed=freed)
""",
        timeout=60,
    )
    assert result["freed"] == {"gui": 1, "other": 0}


def test_waiting_changes_survive_an_interrupted_slice_and_a_new_application():
    result = run_scenario(
        """
import threading
from PySide6.QtWidgets import QApplication
from vantorel.hooks import State

app = QApplication([])
first, second = State(0), State(0)


def interrupt(_value):
    raise KeyboardInterrupt  # as Ctrl+C in the middle of a delivery


first.subscribe(interrupt)
for state, value in ((first, 1), (second, 2)):
    worker = threading.Thread(target=state.set, args=(value,))
    worker.start()
    worker.join()
try:
    app.processEvents()
except KeyboardInterrupt:
    pass
app.processEvents()
after_interrupt = [first.value, second.value]

third = State(0)
worker = threading.Thread(target=third.set, args=(3,))
worker.start()
worker.join()
app.shutdown()  # with the change still waiting
at_shutdown = third.value
app = QApplication([])
worker = threading.Thread(target=third.set, args=(4,))
worker.start()
worker.join()
app.processEvents()
report(after_interrupt=after_interrupt, at_shutdown=at_shutdown, new_application=third.value)
""",
        timeout=60,
    )
    assert result == {"after_interrupt": [1, 2], "at_shutdown": 3, "new_application": 4}
