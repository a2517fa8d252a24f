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
Once a ``QApplication`` exists and the toolkit builds its first widget or
registers a callback for a Qt object, the toolkit takes part in every cycle
collection so that no live Qt object is freed on another thread or inside an
event's delivery, and memory stays bounded: the rules are set out in
:mod:`vantorel.collector`. When the application object is deleted the toolkit
steps back, and changes still waiting for the GUI thread are made there and
then.

To keep the interpreter's own collection, call :func:`use_interpreter_gc`
(at any time; it also steps back) or set the environment variable
``VANTOREL_GC=interpreter`` before the first widget.
"""

import gc
import os
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from PySide6.QtCore import (
    QCoreApplication,
    QObject,
    Qt,
    QThread,
    Signal,
)

from vantorel import collector, hooks

__all__ = [
    "DELIVERY_SLICE_SECONDS",
    "OVERDUE_FACTOR",
    "collection_thresholds",
    "collector_active",
    "ensure_collector",
    "on_gui_thread",
    "post_change",
    "use_interpreter_gc",
]

OVERDUE_FACTOR = collector.OVERDUE_FACTOR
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


# --- the toolkit's part in cycle collection ---------------------------------------------

_collecting_for: object = None
# An application the toolkit does not collect for (no widgets: QCoreApplication, QGuiApplication).
_declined: object = None
_opted_out = False


def ensure_collector() -> None:
    """Take part in cycle collection for the running application, once (see
    :mod:`vantorel.collector`); once it does, collect what is due if this is a
    moment for it.

    Does nothing off the GUI thread, with no application or one without
    widgets, after :func:`use_interpreter_gc`, with ``VANTOREL_GC=interpreter``,
    or while the application keeps automatic collection off (asked again at
    the next widget).
    """
    global _collecting_for, _declined
    app = QCoreApplication.instance()
    if app is None or _opted_out:
        return
    if app is _collecting_for:
        running = collector.current
        if (
            running is not None
            and (gc.get_count()[0] > running.young_threshold or running.waits)
            # Inside an event loop, Python runs only inside some event's delivery.
            and running.thread.loopLevel() == 0
        ):
            running.collect_due()
        return
    if app is _declined or QThread.currentThread() is not app.thread():
        return
    _know_gui_thread(app)
    with _queue_lock:  # made here, on the GUI thread, rather than by the first worker
        _deliverer_for(app)
    if not app.inherits("QApplication"):
        _declined = app  # no widgets: the interpreter's own collection is safe there
        return
    if os.environ.get(_OPT_OUT_VARIABLE, "").strip().lower() == "interpreter":
        return
    if not gc.isenabled():
        return
    _stop_collector()  # one left from an application that is gone
    collector.current = collector.Collector(app)
    _collecting_for = app


def on_gui_thread() -> bool:
    """Whether the calling thread is the Qt GUI thread, or no application exists."""
    app = QCoreApplication.instance()
    return app is None or QThread.currentThread() is app.thread()


def collector_active() -> bool:
    """Whether the toolkit takes part in cycle collection now."""
    return collector.current is not None


def collection_thresholds() -> tuple[int, int, int]:
    """The thresholds the toolkit collects by while it takes part (else the interpreter's)."""
    running = collector.current
    return running.thresholds() if running is not None else gc.get_threshold()


def use_interpreter_gc() -> None:
    """Leave collection to the interpreter, for the rest of the process.

    Steps the toolkit back if it takes part (the interpreter's thresholds as
    they were) and keeps it from taking part again.
    """
    global _opted_out
    _opted_out = True
    _stop_collector()


def _stop_collector() -> None:
    running, collector.current = collector.current, None
    if running is not None:
        running.stop()


def _application_gone() -> None:
    global _collecting_for, _declined, _watched_app
    _watched_app = None
    hooks._set_gui_thread(None, _queue, discard_waiting)
    _stop_collector()
    _collecting_for = _declined = None
    _deliver_the_rest()
