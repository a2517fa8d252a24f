"""The host of the state rules until Qt is in use: it imports nothing of Qt, and
installs the Qt layer (:mod:`vantorel.gui`) the first time the rules ask
something once Qt is loaded, so that an application that uses the states with
its own Qt code gets the Qt rules without importing anything of the toolkit's.
"""

import sys
from typing import Any

from vantorel import hooks


def _qt_host(module: str) -> hooks.Host | None:
    """The Qt layer's host, installed now, once ``module`` is loaded; else None (also
    when the Qt layer installed none, rather than asking this one again)."""
    if module not in sys.modules:
        return None
    from vantorel import gui  # noqa: F401  (installs its host)

    host = hooks.current_host()
    return None if isinstance(host, _UntilQt) else host


class _UntilQt(hooks.Host):
    def native_state(self, obj: object) -> bool | None:
        host = _qt_host("shiboken6")  # without it loaded there is no Qt object
        return None if host is None else host.native_state(obj)

    def on_gui_thread(self) -> bool:
        host = _qt_host("PySide6.QtCore")
        return True if host is None else host.on_gui_thread()

    def post(self, state: hooks.State[Any], new: object) -> bool:
        host = _qt_host("PySide6.QtCore")
        return False if host is None else host.post(state, new)

    def owner_registered(self, owner: object) -> None:
        host = _qt_host("shiboken6")
        if host is not None:
            host.owner_registered(owner)


def install() -> None:
    """Install this host, unless the Qt layer's is in place already."""
    if type(hooks.current_host()) is hooks.Host:
        hooks.install_host(_UntilQt())
