"""The toolkit's work on the Qt GUI thread: changes sent from other threads, and
garbage collection where Qt allows it.

Changes from other threads
--------------------------
A ``State`` set on a thread other than the GUI thread is not changed there: the
change is queued and made on the GUI thread, from its event loop. The queue
holds at most one change per state. A newer change of a state that is still
waiting replaces the waiting one and goes to the back of the queue, so the
changes that are made are those a thread made, in the order it made them,
minus the ones that a later change of the same state made pointless. When the
threads stop, each state ends at the last value set. The GUI thread makes
queued changes in slices of at most ``DELIVERY_SLICE_SECONDS`` and then lets
its other events (timers, paints, input) run before the next slice, so no
number of busy threads can freeze the window, and the queue cannot outgrow the
number of states.

Garbage collection
------------------
Freeing the Python wrapper of a Qt widget deletes the widget there and then. The
interpreter's automatic cycle collection runs on whichever thread allocates
when a threshold is passed: on a worker thread, or inside a paint handler of
the very window that the collection frees. Both crash Qt. So once a Qt
application exists and the toolkit builds its first widget or registers a
callback for a Qt object, the toolkit turns the interpreter's automatic
collection off and runs it itself on the GUI thread, with the interpreter's
own counters and thresholds (``gc.get_threshold()``), collecting the
generation the interpreter would have collected:

* when the application's event loop is about to wait for events, the one
  moment at which no event handler is running (an event handler that calls
  ``processEvents()`` is still running);
* inside a nested event loop (a modal dialog's ``exec()``, opened by a
  handler), or in a loop that is never idle (checked every
  ``COLLECT_INTERVAL_MS``), only once the youngest generation has grown
  ``OVERDUE_FACTOR`` times past its threshold, to keep memory bounded.

When the application object is deleted the interpreter's automatic
collection is switched back on, and changes still waiting for the GUI thread
are made there and then.

An application should still keep a reference to each open window until Qt has
deleted it (or let it be freed on the GUI thread), and should not call
``gc.collect()`` on a worker thread.

To keep the interpreter's own collection, call :func:`use_interpreter_gc`
before the first widget is built (or at any time, which switches the
toolkit's collector off), or set the environment variable
``VANTOREL_GC=interpreter``. While an application keeps automatic collection
switched off itself (``gc.disable()``), the toolkit collects nothing either;
it takes over at the first widget built after ``gc.enable()``.
"""

import gc
import os
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import shiboken6
from PySide6.QtCore import (
    QAbstractEventDispatcher,
    QCoreApplication,
    QObject,
    Qt,
    QThread,
    QTimer,
    Signal,
)

__all__ = [
    "COLLECT_INTERVAL_MS",
    "DELIVERY_SLICE_SECONDS",
    "OVERDUE_FACTOR",
    "collector_active",
    "ensure_collector",
    "post_change",
    "use_interpreter_gc",
]

COLLECT_INTERVAL_MS = 100
# How far past its threshold garbage may grow before it is collected anyway,
# where collecting is not known to be safe.
OVERDUE_FACTOR = 50
DELIVERY_SLICE_SECONDS = 0.004
BACKOFF_SECONDS = 0.0
_OPT_OUT_VARIABLE = "VANTOREL_GC"
# Resolved at import: Qt for Python builds its enums on first use, and a first
# use on two threads at once can fail.
_QUEUED = Qt.ConnectionType.QueuedConnection
_COARSE = Qt.TimerType.CoarseTimer


# --- changes from other threads -----------------------------------------------------------


class _Deliverer(QObject):
    """Lives on the GUI thread; each ``wake`` runs one slice of the queued changes."""

    wake = Signal()

    def __init__(self) -> None:
        super().__init__()
        self.wake.connect(self._drain, _QUEUED)

    def _drain(self) -> None:
        global _wake_pending
        with _queue_lock:
            # From here on a new change needs a new wake: this slice may end, or
            # be held up in a nested event loop of an observer, before it is seen.
            _wake_pending = False
        deadline = time.monotonic() + DELIVERY_SLICE_SECONDS
        try:
            while time.monotonic() < deadline:
                with _queue_lock:
                    if not _queue:
                        return
                    _target, function, value = _queue.pop(next(iter(_queue)))
                try:
                    function(value)
                except Exception:
                    # Nobody is waiting for this call: report it as an uncaught error.
                    sys.excepthook(*sys.exc_info())
        finally:
            # Whatever ended the slice (its time, or an exception such as
            # KeyboardInterrupt), what is left is delivered in a later one.
            _rearm(self)


def _rearm(deliverer: _Deliverer) -> None:
    global _wake_pending
    with _queue_lock:
        if not _queue or _wake_pending:
            return
        _wake_pending = True
    deliverer.wake.emit()


_queue_lock = threading.Lock()
# id(target) -> (target, function, value); insertion order is delivery order. The
# target is held so that its id stays its own while the change waits.
_queue: dict[int, tuple[object, Callable[[Any], object], object]] = {}
# A wake is posted and its slice has not started yet.
_wake_pending = False
_deliverer: _Deliverer | None = None
_deliverer_app: object = None


def post_change(target: object, function: Callable[[Any], object], value: object) -> bool:
    """Queue ``function(value)`` for the GUI thread when called from another thread.

    ``target`` names what the call changes: a waiting call for the same target
    is dropped, also when the change is made on the GUI thread itself (it is
    the later one). Returns False, and queues nothing, on the GUI thread or
    while no Qt application exists.
    """
    global _wake_pending
    app = QCoreApplication.instance()
    if app is None:
        return False
    if QThread.currentThread() is app.thread():
        if _queue:
            with _queue_lock:
                _queue.pop(id(target), None)
        return False
    with _queue_lock:
        _queue.pop(id(target), None)
        _queue[id(target)] = (target, function, value)
        behind = _wake_pending
        if not behind:
            _wake_pending = True
            deliverer = _deliverer_for(app)
    if behind:
        # The GUI thread has not caught up: give it the interpreter lock now,
        # rather than at the end of this thread's switch interval.
        time.sleep(BACKOFF_SECONDS)
    else:
        deliverer.wake.emit()
    return True


def _deliverer_for(app: QCoreApplication) -> _Deliverer:
    # Called with _queue_lock held; a new application gets a new deliverer.
    global _deliverer, _deliverer_app
    if _deliverer is None or _deliverer_app is not app:
        deliverer = _Deliverer()
        deliverer.moveToThread(app.thread())
        _deliverer, _deliverer_app = deliverer, app
        _watch(app)
    return _deliverer


_watched_app: object = None


def _watch(app: QCoreApplication) -> None:
    """Have ``_application_gone`` run when ``app`` is deleted (once per application)."""
    global _watched_app
    if _watched_app is not app:
        _watched_app = app
        app.destroyed.connect(_application_gone)


def _deliver_the_rest() -> None:
    """Make every waiting change here and now: the application is going away."""
    global _wake_pending, _deliverer, _deliverer_app
    with _queue_lock:
        waiting = list(_queue.values())
        _queue.clear()
        _wake_pending = False
        _deliverer = _deliverer_app = None
    for _target, function, value in waiting:
        try:
            function(value)
        except Exception:
            sys.excepthook(*sys.exc_info())


# --- garbage collection on the GUI thread ------------------------------------------------


class _Collector:
    """The interpreter's automatic collection, run from the GUI thread's event loop."""

    def __init__(self, app: QCoreApplication) -> None:
        self.thread = app.thread()
        self.timer = QTimer()
        self.timer.setTimerType(_COARSE)
        self.timer.setInterval(COLLECT_INTERVAL_MS)
        self.timer.timeout.connect(_collect_if_overdue)
        dispatcher = QAbstractEventDispatcher.instance(self.thread)
        if dispatcher is not None:
            dispatcher.aboutToBlock.connect(_collect_when_idle)
        self.dispatcher = dispatcher
        gc.disable()
        self.timer.start()

    def stop(self) -> None:
        # Qt objects are touched on their own thread only, and not after Qt
        # has deleted them with the application.
        if QThread.currentThread() is self.thread:
            if shiboken6.isValid(self.timer):
                self.timer.stop()
            if self.dispatcher is not None and shiboken6.isValid(self.dispatcher):
                self.dispatcher.aboutToBlock.disconnect(_collect_when_idle)
        gc.enable()


_collector: _Collector | None = None
# The application the collector runs for.
_collecting_for: object = None
_opted_out = False


def ensure_collector() -> None:
    """Take over automatic collection for the running Qt application, once.

    Does nothing off the GUI thread, with no application, after
    :func:`use_interpreter_gc` or with ``VANTOREL_GC=interpreter``.
    """
    global _collector, _collecting_for
    app = QCoreApplication.instance()
    if app is None or app is _collecting_for or _opted_out:
        return
    if QThread.currentThread() is not app.thread():
        return
    if os.environ.get(_OPT_OUT_VARIABLE, "").strip().lower() == "interpreter":
        return
    if not gc.isenabled():
        return  # the application collects by itself; asked again at the next widget
    if _collector is not None:  # left from an application that is gone
        _collector.stop()
    _collector = _Collector(app)
    _collecting_for = app
    with _queue_lock:  # made here, on the GUI thread, rather than by the first worker
        _deliverer_for(app)


def collector_active() -> bool:
    """Whether the toolkit runs the cycle collection on the GUI thread now."""
    return _collector is not None


def use_interpreter_gc() -> None:
    """Leave collection to the interpreter, for the rest of the process.

    Switches the toolkit's collector off if it runs (turning the interpreter's
    automatic collection back on) and keeps it from starting again.
    """
    global _collector, _opted_out
    _opted_out = True
    if _collector is not None:
        _collector.stop()
        _collector = None


def _due_generation(cap: int) -> int | None:
    """The generation the interpreter would collect now, or None; with a ``cap``
    only once the youngest generation has grown ``cap`` times past its threshold."""
    thresholds, counts = gc.get_threshold(), gc.get_count()
    if thresholds[0] == 0 or counts[0] <= thresholds[0] * cap:
        return None
    # The oldest generation whose count is past its threshold, as the interpreter picks.
    return 2 if counts[2] > thresholds[2] else 1 if counts[1] > thresholds[1] else 0


def _collect_when_idle() -> None:
    """The GUI thread is about to wait for events. In the application's own
    loop no event handler is running then, so collecting is safe; in a nested
    loop (a modal dialog) the handler that opened it is, so only an overgrown
    heap is collected there."""
    collector = _collector
    if collector is None:
        return
    nested = collector.thread.loopLevel() > 1
    generation = _due_generation(OVERDUE_FACTOR if nested else 1)
    if generation is not None:
        gc.collect(generation)


def _collect_if_overdue() -> None:
    """A loop that never waits gets no idle moment: past the overdue bound its
    garbage is collected at a timer tick, to keep memory bounded."""
    if _collector is None:
        return
    generation = _due_generation(OVERDUE_FACTOR)
    if generation is not None:
        gc.collect(generation)


def _application_gone() -> None:
    global _collector, _collecting_for, _watched_app
    _watched_app = None
    if _collector is not None:
        _collector.stop()
        _collector = None
    _collecting_for = None
    _deliver_the_rest()
