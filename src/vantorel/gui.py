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
  ``processEvents()`` is still running, and gets no collection);
* inside a nested event loop (a modal dialog's ``exec()``, opened by a
  handler), when it is about to wait, only once the youngest generation has
  grown ``OVERDUE_FACTOR`` times past its threshold, to keep memory bounded;
* while no event loop runs at all (building windows before ``exec()``, or
  after it), at the toolkit's next widget or registration.

A full collection waits, as in the interpreter, until the objects promoted
since the last one are a quarter of those it kept. Automatic collection that
something switched on again (``gc.enable()``) is switched off at the next
idle moment: hand collection back with :func:`use_interpreter_gc` instead.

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
    Signal,
)

from vantorel import hooks

__all__ = [
    "DELIVERY_SLICE_SECONDS",
    "OVERDUE_FACTOR",
    "collector_active",
    "ensure_collector",
    "on_gui_thread",
    "post_change",
    "use_interpreter_gc",
]

# How far past its threshold garbage may grow before it is collected anyway,
# where collecting is not known to be safe.
OVERDUE_FACTOR = 50
DELIVERY_SLICE_SECONDS = 0.004
BACKOFF_SECONDS = 0.0
_OPT_OUT_VARIABLE = "VANTOREL_GC"
# Resolved at import: Qt for Python builds its enums on first use, and a first
# use on two threads at once can fail.
_QUEUED = Qt.ConnectionType.QueuedConnection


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
        _know_gui_thread(app)
        discard_waiting(target)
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


def discard_waiting(target: object) -> None:
    """Drop a change of ``target`` still waiting: one made now is the later one."""
    if _queue:
        with _queue_lock:
            _queue.pop(id(target), None)


def _know_gui_thread(app: QCoreApplication) -> None:
    """Tell the states which thread is the GUI thread, until ``app`` is deleted.

    Called on that thread; from then on a set there is decided without Qt.
    """
    _watch(app)
    hooks._set_gui_thread(threading.get_ident(), _queue, discard_waiting)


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
    """The interpreter's automatic collection, run where the GUI thread allows it."""

    def __init__(self, app: QCoreApplication) -> None:
        self.thread = app.thread()
        # Objects promoted to the oldest generation since its last collection,
        # and how many it held after that collection: the interpreter collects
        # the oldest generation only once the first is a quarter of the second.
        self.long_lived_pending = 0
        self.long_lived_total = len(gc.get_objects(2))
        dispatcher = QAbstractEventDispatcher.instance(self.thread)
        if dispatcher is not None:
            dispatcher.aboutToBlock.connect(_collect_when_idle)
        self.dispatcher = dispatcher
        gc.disable()

    def collect_due(self, factor: int) -> None:
        """Collect the generation the interpreter would collect now, if any; with
        a ``factor`` over 1 only once the youngest generation has grown that many
        times past its threshold."""
        if gc.isenabled():
            gc.disable()  # switched on again behind the toolkit's back
        thresholds, counts = gc.get_threshold(), gc.get_count()
        if thresholds[0] == 0 or counts[0] <= thresholds[0] * factor:
            return
        # The oldest generation past its threshold, as the interpreter picks it.
        if counts[2] > thresholds[2] and self.long_lived_pending > self.long_lived_total // 4:
            gc.collect(2)
            self.long_lived_pending = 0
            self.long_lived_total = len(gc.get_objects(2))
        elif counts[1] > thresholds[1]:
            young = len(gc.get_objects(0)) + len(gc.get_objects(1))
            self.long_lived_pending += max(0, young - gc.collect(1))
        else:
            gc.collect(0)

    def stop(self) -> None:
        # Disconnected on its own thread only, and not after Qt has deleted the
        # dispatcher with the application; a connection left behind finds no
        # collector and does nothing.
        if QThread.currentThread() is self.thread and shiboken6.isValid(self.dispatcher):
            self.dispatcher.aboutToBlock.disconnect(_collect_when_idle)
        gc.enable()


_collector: _Collector | None = None
# The application the collector runs for.
_collecting_for: object = None
_opted_out = False


def ensure_collector() -> None:
    """Take over automatic collection for the running Qt application, once.

    Does nothing off the GUI thread, with no application, after
    :func:`use_interpreter_gc` or with ``VANTOREL_GC=interpreter``. Once it
    runs, and while no event loop runs, this is where garbage is collected.
    """
    global _collector, _collecting_for
    app = QCoreApplication.instance()
    if app is None or _opted_out:
        return
    if app is _collecting_for:
        collector = _collector
        if collector is not None and gc.get_count()[0] > gc.get_threshold()[0]:
            if collector.thread is QThread.currentThread() and collector.thread.loopLevel() == 0:
                collector.collect_due(1)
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
    _know_gui_thread(app)
    with _queue_lock:  # made here, on the GUI thread, rather than by the first worker
        _deliverer_for(app)


def on_gui_thread() -> bool:
    """Whether the calling thread is the Qt GUI thread, or no application exists."""
    app = QCoreApplication.instance()
    return app is None or QThread.currentThread() is app.thread()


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


def _collect_when_idle() -> None:
    """The GUI thread is about to wait for events. In the application's own
    loop no event handler is running then, so collecting is safe; in a nested
    loop (a modal dialog) the handler that opened it is, so only an overgrown
    heap is collected there."""
    collector = _collector
    if collector is not None:
        collector.collect_due(OVERDUE_FACTOR if collector.thread.loopLevel() > 1 else 1)


def _application_gone() -> None:
    global _collector, _collecting_for, _watched_app
    _watched_app = None
    hooks._set_gui_thread(None, _queue, discard_waiting)
    if _collector is not None:
        _collector.stop()
        _collector = None
    _collecting_for = None
    _deliver_the_rest()
