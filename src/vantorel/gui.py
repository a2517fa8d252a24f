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
collection off and runs it itself on the GUI thread: every
``COLLECT_INTERVAL_MS`` its event loop checks the interpreter's own counters
against its own thresholds (``gc.get_threshold()``) and collects the
generation the interpreter would have collected. It does not collect inside a
nested event loop (a modal dialog's ``exec()``, say): that loop runs inside an
event handler, whose widgets may be in the garbage; the collection waits for
the outer loop. When the application object is deleted the interpreter's
automatic collection is switched back on.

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
from PySide6.QtCore import QCoreApplication, QObject, Qt, QThread, QTimer, Signal

__all__ = [
    "COLLECT_INTERVAL_MS",
    "DELIVERY_SLICE_SECONDS",
    "collector_active",
    "ensure_collector",
    "post_change",
    "use_interpreter_gc",
]

COLLECT_INTERVAL_MS = 100
DELIVERY_SLICE_SECONDS = 0.004
BACKOFF_SECONDS = 0.0
_OPT_OUT_VARIABLE = "VANTOREL_GC"


# --- changes from other threads -----------------------------------------------------------


class _Deliverer(QObject):
    """Lives on the GUI thread; each ``wake`` runs one slice of the queued changes."""

    wake = Signal()

    def __init__(self) -> None:
        super().__init__()
        self.wake.connect(self._drain, Qt.ConnectionType.QueuedConnection)

    def _drain(self) -> None:
        global _wake_pending
        deadline = time.monotonic() + DELIVERY_SLICE_SECONDS
        while True:
            with _queue_lock:
                if not _queue:
                    _wake_pending = False
                    return
                key = next(iter(_queue))
                _target, function, value = _queue.pop(key)
            try:
                function(value)
            except Exception:
                # Nobody is waiting for this call: report it as an uncaught error.
                sys.excepthook(*sys.exc_info())
            if time.monotonic() >= deadline:
                # Let the window's own events run; the rest comes in the next slice.
                self.wake.emit()
                return


_queue_lock = threading.Lock()
# id(target) -> (target, function, value); insertion order is delivery order. The
# target is held so that its id stays its own while the change waits.
_queue: dict[int, tuple[object, Callable[[Any], object], object]] = {}
_wake_pending = False
_deliverer: _Deliverer | None = None
_deliverer_app: object = None


def post_change(target: object, function: Callable[[Any], object], value: object) -> bool:
    """Queue ``function(value)`` for the GUI thread when called from another thread.

    ``target`` names what the call changes: a waiting call for the same target
    is dropped. Returns False, and does nothing, on the GUI thread or while no
    Qt application exists.
    """
    app = QCoreApplication.instance()
    if app is None or QThread.currentThread() is app.thread():
        return False
    global _wake_pending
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
    return _deliverer


# --- garbage collection on the GUI thread ------------------------------------------------


class _Collector:
    """The interpreter's automatic collection, run from the GUI thread's event loop."""

    def __init__(self, app: QCoreApplication) -> None:
        self.app = app
        self.timer = QTimer()
        self.timer.setTimerType(Qt.TimerType.CoarseTimer)
        self.timer.setInterval(COLLECT_INTERVAL_MS)
        self.timer.timeout.connect(_collect_due)
        app.destroyed.connect(_application_gone)
        gc.disable()
        self.timer.start()

    def stop(self) -> None:
        if shiboken6.isValid(self.timer):  # Qt deletes it with the application
            self.timer.stop()
        gc.enable()


_collector: _Collector | None = None
# The application the collector runs for.
_decided_for: object = None
_opted_out = False


def ensure_collector() -> None:
    """Take over automatic collection for the running Qt application, once.

    Does nothing off the GUI thread, with no application, after
    :func:`use_interpreter_gc` or with ``VANTOREL_GC=interpreter``.
    """
    global _collector, _decided_for
    app = QCoreApplication.instance()
    if app is None or app is _decided_for or _opted_out:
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
    _decided_for = app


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


def _collect_due() -> None:
    """Collect what the interpreter would have collected by now, unless inside a
    nested event loop."""
    if QThread.currentThread().loopLevel() > 1:
        return
    thresholds, counts = gc.get_threshold(), gc.get_count()
    if thresholds[0] == 0 or counts[0] <= thresholds[0]:
        return
    # The oldest generation whose count is past its threshold, as the interpreter picks.
    generation = 2 if counts[2] > thresholds[2] else 1 if counts[1] > thresholds[1] else 0
    gc.collect(generation)


def _application_gone() -> None:
    global _collector, _decided_for
    if _collector is not None:
        _collector.stop()
        _collector = None
    _decided_for = None
