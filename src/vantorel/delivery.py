"""Changes sent to the Qt GUI thread from other threads.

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
number of states. When the application object is deleted, the changes still
waiting are made there and then.
"""

import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from PySide6.QtCore import QCoreApplication, QObject, QThread, Signal

from vantorel import hooks
from vantorel._qt import Qt

__all__ = [
    "DELIVERY_SLICE_SECONDS",
    "discard_waiting",
    "know_gui_thread",
    "post_change",
    "start_for",
    "when_application_gone",
]

DELIVERY_SLICE_SECONDS = 0.004
BACKOFF_SECONDS = 0.0


class _Deliverer(QObject):
    """Lives on the GUI thread; each ``wake`` runs one slice of the queued changes."""

    wake = Signal()

    def __init__(self) -> None:
        super().__init__()
        # Made with the lock held (see _deliverer_for), on the GUI thread once the
        # toolkit has met the application there (start_for).
        self.wake.connect(self._drain, Qt.ConnectionType.QueuedConnection)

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
        know_gui_thread(app)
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


def know_gui_thread(app: QCoreApplication) -> None:
    """Tell the states which thread is the GUI thread, until ``app`` is deleted.

    Called on that thread; from then on a set there is decided without Qt.
    """
    _watch(app)
    hooks._set_gui_thread(threading.get_ident(), _queue, discard_waiting)


def start_for(app: QCoreApplication) -> None:
    """Be ready for ``app``, on its GUI thread: the thread known, the deliverer made
    there rather than by the first worker that sends a change."""
    know_gui_thread(app)
    with _queue_lock:
        _deliverer_for(app)


def when_application_gone(callback: Callable[[], object]) -> None:
    """Have ``callback()`` run when the application is deleted, before the changes
    still waiting are made."""
    _gone_callbacks.append(callback)


_gone_callbacks: list[Callable[[], object]] = []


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


def _application_gone() -> None:
    global _watched_app
    _watched_app = None
    hooks._set_gui_thread(None, _queue, discard_waiting)
    for callback in _gone_callbacks:
        callback()
    _deliver_the_rest()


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
