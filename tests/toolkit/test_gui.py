"""What the toolkit does for Qt's sake: callbacks that do not keep their windows
alive, and cycle collection on the GUI thread, from its event loop, wherever it
can wait for it."""

import gc
import threading
import weakref

import pytest
import shiboken6
from _subprocess_util import run_scenario
from PySide6.QtCore import QEventLoop, QTimer
from PySide6.QtWidgets import QLineEdit, QWidget

from vantorel import gui
from vantorel.demo.data import load_elements
from vantorel.demo.viewer import TableViewer
from vantorel.hooks import State, bind, useEffect
from vantorel.material._binding import connect_callback
from vantorel.material.icon_button import IconButton
from vantorel.material.table_pagination._serializer import _ignore
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.textfield import TextField


@pytest.fixture
def no_automatic_collection():
    """Only reference counting frees anything during the test."""
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


class Window(QWidget):
    def go(self, page):
        self.wanted = page

    def shown(self, value=None):
        self.seen = value


def test_a_dropped_owner_window_is_freed_where_it_is_dropped(no_automatic_collection):
    # The demo's viewer gives the footer its own methods, subscribes its own
    # method to its states and has its callback copied onto the select field:
    # each used to be a cycle through the window.
    window = TableViewer(load_elements())
    window.show()
    freed = weakref.ref(window)
    del window
    assert freed() is None


@pytest.mark.parametrize(
    "register",
    [
        pytest.param(lambda w, s: s.subscribe(w.shown, owner=w), id="subscription"),
        pytest.param(lambda w, s: useEffect(w.shown, [s], component=w), id="effect"),
        pytest.param(lambda w, s: s.subscribe(w.shown), id="subscription-without-owner"),
        pytest.param(
            lambda w, s: IconButton(onClick=w.shown).renderUi(None, w), id="button-callback"
        ),
        pytest.param(
            lambda w, s: TextField(select=True, onChange=w.shown).renderUi(None, w),
            id="select-callback",
        ),
        pytest.param(lambda w, s: TablePagination(onPageChange=w.go), id="footer-callback"),
        pytest.param(lambda w, s: s.subscribe(w.setWindowTitle), id="cpp-slot"),
        pytest.param(
            lambda w, s: TablePagination(onPageChange=w.setWindowTitle), id="footer-cpp-slot"
        ),
    ],
)
def test_a_bound_method_of_a_window_does_not_keep_it_alive(no_automatic_collection, register):
    state = State(0)
    window = Window()
    kept = register(window, state)
    freed = weakref.ref(window)
    del window
    assert freed() is None
    state.set(1)  # nothing is left to call
    del kept


def test_a_callback_of_a_live_window_still_runs(no_automatic_collection):
    state = State(0)
    window = Window()
    subscription = state.subscribe(window.shown, owner=window)
    state.set(5)
    assert window.seen == 5 and subscription.active
    footer = TablePagination(onPageChange=window.go)
    assert footer._onPageChange == window.go  # the same method, bound anew
    footer._onPageChange(3)
    assert window.wanted == 3
    del window
    assert not subscription.active and state.observerCount == 0
    assert footer._onPageChange is _ignore  # its window is gone: a press reports nothing


@pytest.mark.parametrize("end", ["destroyed", "dropped"])
def test_a_bound_widget_is_handed_each_value_only_while_it_lives(no_automatic_collection, end):
    state = State(0)
    window = Window()
    seen = []
    subscription = bind(state, window, lambda widget, value: seen.append((widget, value)))
    state.set(1)
    state.set(1)  # no change, no call
    assert seen == [(window, 1)] and subscription.active
    seen.clear()
    freed = weakref.ref(window)
    if end == "destroyed":
        shiboken6.delete(window)
    else:
        del window
        assert freed() is None  # the state does not keep its widget alive
    state.set(2)
    assert seen == [] and not subscription.active and state.observerCount == 0


@pytest.mark.parametrize(
    ("owner", "apply", "error"),
    [(None, lambda widget, value: None, "owner"), (Window, 42, "callable")],
    ids=["no-owner", "not-callable"],
)
def test_a_binding_needs_an_owner_and_a_callable(owner, apply, error):
    state = State(0)
    with pytest.raises(TypeError, match=error):
        bind(state, owner() if owner is not None else None, apply)
    assert state.observerCount == 0


def test_a_signal_reaches_the_relay_with_its_arguments_and_the_callback_while_it_lives(qapp):
    owner, edit, calls = Window(), QLineEdit(), []
    connect_callback(
        edit,
        edit.textEdited,
        "_vantorel_test",
        owner.shown,
        lambda widget, callback, *args: calls.append((widget, callback, args)),
    )
    edit.textEdited.emit("a")
    assert calls == [(edit, owner.shown, ("a",))]  # the same method, bound anew
    calls.clear()
    shiboken6.delete(owner)
    edit.textEdited.emit("b")  # the relay runs all the same, with no callback
    assert calls == [(edit, None, ("b",))]


@pytest.mark.parametrize(
    "callback",
    [print, lambda page: None, State(0).set, None, 42],
    ids=["builtin", "function", "method-of-a-plain-object", "none", "not-callable"],
)
def test_other_callbacks_are_kept_as_they_are(callback):
    footer = TablePagination()
    footer._onPageChange = callback
    assert footer._onPageChange is callback


def test_the_collector_runs_on_the_gui_thread_from_the_event_loop(qtbot):
    gui.ensure_collector()
    # The interpreter's own collection is left on only as the backstop.
    base = gui.collection_thresholds()
    assert gui.collector_active() and gc.get_threshold()[0] == gui.OVERDUE_FACTOR * base[0]
    runs = []

    def record(phase, info):
        if phase == "start":
            runs.append(threading.current_thread() is threading.main_thread())

    def make_garbage():
        for _ in range(3 * base[0]):
            garbage = []
            garbage.append(garbage)

    gc.callbacks.append(record)
    try:
        worker = threading.Thread(target=make_garbage)
        worker.start()
        worker.join()
        make_garbage()
        assert runs == []  # none on the worker, none here: this is not the event loop
        qtbot.waitUntil(lambda: bool(runs), timeout=2000)
        assert all(runs)
    finally:
        gc.callbacks.remove(record)


def test_no_collection_runs_inside_a_nested_event_loop(qtbot):
    gui.ensure_collector()
    runs, inside = [], []

    def record(phase, info):
        if phase == "start":
            runs.append(bool(inside))

    def nested():
        inside.append(True)
        for _ in range(3 * gui.collection_thresholds()[0]):
            garbage = []
            garbage.append(garbage)
        loop = QEventLoop()
        QTimer.singleShot(300, loop.quit)
        loop.exec()
        inside.clear()

    gc.callbacks.append(record)
    try:
        QTimer.singleShot(0, nested)
        qtbot.waitUntil(lambda: bool(runs), timeout=3000)
        assert runs and not any(runs)
    finally:
        gc.callbacks.remove(record)


_COLLECTOR_SCENARIO = """
import gc, os
from PySide6.QtWidgets import QApplication
from vantorel import gui
from vantorel.material.icon_button import IconButton

before = {before}
app = QApplication([])
IconButton().renderUi()
after_render = (gui.collector_active(), gc.isenabled())
{then}
app.shutdown()  # the application ends: its object is deleted
report(
    after_render=after_render,
    at_end=(gui.collector_active(), gc.isenabled()),
)
"""


@pytest.mark.parametrize(
    ("before", "then", "after_render", "at_end"),
    [
        pytest.param("None", "", [True, True], [False, True], id="taken-over-then-restored"),
        pytest.param(
            "os.environ.update(VANTOREL_GC='interpreter')",
            "",
            [False, True],
            [False, True],
            id="opted-out-by-environment",
        ),
        pytest.param(
            "None", "gui.use_interpreter_gc()", [True, True], [False, True], id="opted-out-later"
        ),
        pytest.param(
            "gc.disable()", "", [False, False], [False, False], id="application-switched-it-off"
        ),
    ],
)
def test_the_collector_is_taken_over_and_given_back(before, then, after_render, at_end):
    result = run_scenario(_COLLECTOR_SCENARIO.format(before=before, then=then), timeout=60)
    assert result == {"after_render": after_render, "at_end": at_end}


def test_garbage_overgrown_inside_a_nested_event_loop_is_collected_there(qtbot):
    gui.ensure_collector()
    runs = []

    def record(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    def nested():
        keep = []
        # Net growth of live containers past the overdue bound, then garbage.
        for _ in range((gui.OVERDUE_FACTOR + 1) * gui.collection_thresholds()[0]):
            cycle = []
            cycle.append(cycle)
            keep.append(cycle)
        del keep, cycle
        loop = QEventLoop()
        QTimer.singleShot(300, loop.quit)
        loop.exec()
        seen_inside.extend(runs)

    seen_inside = []
    gc.callbacks.append(record)
    try:
        QTimer.singleShot(0, nested)
        qtbot.waitUntil(lambda: bool(seen_inside), timeout=3000)
    finally:
        gc.callbacks.remove(record)


def test_a_set_on_the_gui_thread_wins_over_an_earlier_one_still_waiting(qtbot):
    state = State(0)
    worker = threading.Thread(target=state.set, args=(1,))
    worker.start()
    worker.join()
    state.set(2)  # strictly after the worker's set: the last one
    qtbot.wait(50)
    assert state.value == 2


def test_a_subclass_set_runs_once_per_call(qtbot):
    calls = []

    class Logged(State[int]):
        def set(self, new):
            calls.append((new, threading.current_thread() is threading.main_thread()))
            super().set(new)

    state = Logged(0)
    worker = threading.Thread(target=state.set, args=(5,))
    worker.start()
    worker.join()
    qtbot.waitUntil(lambda: state.value == 5, timeout=2000)
    assert calls == [(5, False)]


def test_changes_keep_coming_while_an_observer_runs_a_nested_event_loop(qtbot):
    trigger, progress = State(0), State(0)
    seen_during = []

    def modal(_value):
        loop = QEventLoop()
        worker = threading.Thread(target=progress.set, args=(7,))
        worker.start()
        worker.join()
        QTimer.singleShot(200, loop.quit)
        loop.exec()
        seen_during.append(progress.value)

    trigger.subscribe(modal)
    threading.Thread(target=trigger.set, args=(1,)).start()
    qtbot.waitUntil(lambda: bool(seen_during), timeout=3000)
    assert seen_during == [7]


def test_a_cpp_slot_of_a_destroyed_widget_is_not_called():
    from PySide6.QtWidgets import QLabel

    label, state = QLabel(), State(0)
    state.subscribe(label.setNum)
    footer = TablePagination(onPageChange=label.setNum)
    state.set(3)
    assert label.text() == "3"
    shiboken6.delete(label)
    state.set(4)  # nothing to call, and no "already deleted" error
    assert footer._onPageChange is _ignore and state.observerCount == 0


def test_while_no_event_loop_runs_garbage_is_collected_at_the_next_widget():
    gui.ensure_collector()
    collected_at_level_0 = []

    def record(phase, info):
        if phase == "stop":
            collected_at_level_0.append(info["collected"])

    gc.callbacks.append(record)
    try:
        alive = weakref.WeakSet()
        for _ in range(300):  # each rendered footer is a cycle of its own
            footer = TablePagination(count=State(57))
            footer.renderUi()
            alive.add(footer)
            del footer
    finally:
        gc.callbacks.remove(record)
    assert sum(collected_at_level_0) > 0
    assert len(alive) < 300


def test_automatic_collection_switched_off_by_the_application_stays_off_until_it_is_on(qtbot):
    # The backstop is the interpreter's own automatic collection: the
    # application's switch is its to turn, and the toolkit collects nothing
    # while it is off.
    gui.ensure_collector()
    runs = []
    gc.callbacks.append(lambda phase, info: runs.append(phase))
    try:
        gc.disable()
        for _ in range(3 * gui.collection_thresholds()[0]):
            cycle = []
            cycle.append(cycle)
        qtbot.wait(50)
        assert not gc.isenabled() and runs == []
        gc.enable()
        qtbot.waitUntil(lambda: bool(runs), timeout=2000)
        assert gc.isenabled()
    finally:
        gc.enable()
        gc.callbacks.pop()


class LateWindow(QWidget):
    """Registers its own method before its C++ side is made."""

    def __init__(self, state):
        self.subscription = state.subscribe(self.shown, owner=self)
        self.footer = TablePagination(onPageChange=self.go)
        super().__init__()

    def go(self, page):
        self.wanted = page

    def shown(self, value=None):
        self.seen = value


def test_a_method_held_before_its_widget_is_made_works_once_it_is_and_stops_once_destroyed():

    state = State(0)
    window = LateWindow(state)
    state.set(1)
    window.footer._onPageChange(2)
    assert (window.seen, window.wanted) == (1, 2)
    footer = window.footer
    shiboken6.delete(window)
    state.set(3)  # no "already deleted" error
    assert footer._onPageChange is _ignore and state.observerCount == 0


class Dropped(QWidget):
    def __init__(self):
        super().__init__()
        self.me = self


def test_a_collection_inside_a_handler_keeps_a_dropped_window_for_the_next_idle_moment(qtbot):
    gui.ensure_collector()
    seen = {}

    def handler():
        window = Dropped()
        # A child Qt deletes with the window: valid exactly while the window is.
        seen["child"] = QWidget(window)
        del window
        seen["collected"] = gc.collect()
        # Qt is delivering the timer's event: the window waits, whole.
        seen["kept"] = shiboken6.isValid(seen["child"])

    QTimer.singleShot(0, handler)
    qtbot.waitUntil(lambda: "kept" in seen, timeout=2000)
    assert seen["collected"] > 0 and seen["kept"]
    qtbot.waitUntil(lambda: not shiboken6.isValid(seen["child"]), timeout=2000)


def test_the_applications_own_collection_at_top_level_frees_a_dropped_window_at_once():
    gui.ensure_collector()
    window = Dropped()
    alive = weakref.ref(window)
    del window
    gc.collect()
    assert alive() is None


def test_an_application_that_saves_all_garbage_itself_gets_it_untouched():
    gui.ensure_collector()
    flags = gc.get_debug()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        window = Dropped()
        kept = id(window)
        del window
        gc.collect()
        assert any(id(found) == kept for found in gc.garbage)
        assert gc.get_debug() == gc.DEBUG_SAVEALL
    finally:
        gc.set_debug(flags)
        gc.garbage.clear()


def test_what_the_application_puts_in_gc_garbage_during_a_collection_stays_there():
    gui.ensure_collector()
    kept = {"config": [1, 2, 3]}

    class Node:
        pass

    node = Node()
    node.me = node
    watch = weakref.ref(node, lambda _: gc.garbage.append(kept))
    del node
    try:
        gc.collect()
        assert kept == {"config": [1, 2, 3]} and any(entry is kept for entry in gc.garbage)
    finally:
        gc.garbage.clear()
    del watch


def test_a_first_threshold_too_large_to_raise_is_raised_as_far_as_it_goes():
    saved = gc.get_threshold()
    try:
        gc.set_threshold(300_000_000, *saved[1:])
        gui.ensure_collector()
        assert gui.collection_thresholds()[0] == 300_000_000
        assert gc.get_threshold()[0] == 2**31 - 1
        IconButton().renderUi()
    finally:
        gc.set_threshold(*saved)
        gui.collection_thresholds()  # the toolkit follows the restored ones
