"""Helpers that tie widgets to states and callbacks without keeping anything alive.

Every link runs one way: the widget holds what it needs (its subscriptions and
its callbacks, in its own ``__dict__``), while states and Qt connections refer
to the widget only weakly. A widget that is destroyed or dropped is therefore
freed with everything it holds, and is never updated afterwards. A callback
that is a bound method or C++ slot of a Qt object (the owner's window, say) is
held weakly too, as Qt's own connections hold it, so that the widget does not
keep that object alive through it.
"""

from collections.abc import Callable
from typing import Any

from PySide6.QtCore import QObject, SignalInstance

from vantorel._state import _Relay
from vantorel.collector import ensure_collector
from vantorel.hooks import State, WeakCallback, bind, hold_callback

__all__ = ["connect_callback", "follow"]


def follow[W: QObject](widget: W, source: object, apply: Callable[[W, Any], None]) -> None:
    """Show ``source`` on ``widget`` through ``apply(widget, value)``.

    A ``State`` is shown with its current value and followed: every change is
    applied again, on the thread that runs the state's observers (the GUI
    thread). Anything else is applied once, as it is.
    """
    ensure_collector()
    if not isinstance(source, State):
        apply(widget, source)
        return
    apply(widget, source.value)
    bind(source, widget, apply)


def connect_callback[W: QObject](
    widget: W,
    signal: SignalInstance,
    name: str,
    callback: Callable[..., object] | None,
    relay: Callable[..., object],
) -> None:
    """Connect ``signal`` so that ``relay(widget, callback, *signal_args)`` runs.

    ``callback`` may be None; the relay is called all the same (with None
    also once the object of a weakly held bound method is gone). The callback
    is kept in the widget's ``__dict__`` under ``name``; the Qt connection
    holds only a weak reference to the widget.
    """
    ensure_collector()
    widget.__dict__[name] = None if callback is None else hold_callback(callback)
    # Compiled: the widget looked at through a weak reference, its callback as
    # held_callback gives it, and the relay called, with no Python frame per signal.
    signal.connect(_Relay(widget, name, relay, WeakCallback))
