"""The Qt layer of the toolkit: what the state rules of :mod:`vantorel.hooks` need
to know of Qt, installed into them when this module is imported (which
:mod:`vantorel` has done by itself once Qt is in use).

- **Qt objects have a C++ side.** A registration or a callback held for a Qt
  object ends once Qt destroys it, and is not run while its C++ side is not
  made yet.
- **The GUI thread.** A state set on another thread is handed to the GUI
  thread (:mod:`vantorel.delivery`), and :func:`vantorel.hooks.refresh` is
  refused off it.
- **Garbage collection.** Once a ``QApplication`` exists and the toolkit
  builds its first widget or registers a callback for a Qt object, the toolkit
  takes part in cycle collection (:mod:`vantorel.collector`).

The names of both modules that applications use are here too.
"""

from collections.abc import Callable
from typing import Any

import shiboken6
from PySide6.QtCore import QCoreApplication, QThread

from vantorel import collector, delivery, hooks
from vantorel.collector import (
    OVERDUE_FACTOR,
    collection_thresholds,
    collector_active,
    ensure_collector,
    use_interpreter_gc,
)
from vantorel.delivery import DELIVERY_SLICE_SECONDS, discard_waiting, post_change

__all__ = [
    "DELIVERY_SLICE_SECONDS",
    "OVERDUE_FACTOR",
    "collection_thresholds",
    "collector_active",
    "discard_waiting",
    "ensure_collector",
    "on_gui_thread",
    "post_change",
    "use_interpreter_gc",
]


def on_gui_thread() -> bool:
    """Whether the calling thread is the Qt GUI thread, or no application exists."""
    app = QCoreApplication.instance()
    return app is None or QThread.currentThread() is app.thread()


class _QtHost(hooks.Host):
    def native_objects(self) -> tuple[type, Callable[[object], bool]] | None:
        return shiboken6.Object, shiboken6.isValid

    def native_state(self, obj: object) -> bool | None:
        return bool(shiboken6.isValid(obj)) if isinstance(obj, shiboken6.Object) else None

    def on_gui_thread(self) -> bool:
        return on_gui_thread()

    def post(self, state: hooks.State[Any], new: object) -> bool:
        return delivery.post_change(state, state._apply, new)

    def owner_registered(self, owner: object) -> None:
        collector.ensure_collector()


hooks.install_host(_QtHost())
