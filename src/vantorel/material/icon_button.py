"""``IconButton``: a small button showing an icon."""

from typing import Any

from PySide6.QtCore import QSize
from PySide6.QtWidgets import QToolButton

from vantorel.material._binding import connect_callback, follow
from vantorel.material.component import Component, check_choice
from vantorel.material.iconify import Iconify

__all__ = ["IconButton"]

_ICON_SIZES = {"small": 16, "medium": 20, "large": 28}


def _set_enabled(button: QToolButton, value: Any) -> None:
    button.setEnabled(bool(value))


def _click(button: QToolButton, handler: Any, *_signal_args: Any) -> None:
    if handler is not None:
        handler()


class IconButton(Component):
    """A flat ``QToolButton`` with an icon.

    Props: ``icon`` (an ``Iconify``; its description becomes the tooltip and
    the accessible name), ``size`` ("small", "medium" or "large"), ``enable``
    (a bool or a ``State`` whose value is followed; the button is enabled when
    it is true) and ``onClick`` (called with no arguments on a click).
    """

    propDefaults = {"key": None, "size": "medium", "enable": True, "icon": None, "onClick": None}

    def validateProps(self, props: dict[str, Any]) -> None:
        if "size" in props:
            check_choice("IconButton", "size", props["size"], tuple(_ICON_SIZES))
        icon = props.get("icon")
        if icon is not None and not isinstance(icon, Iconify):
            raise TypeError(f"IconButton(): icon must be an Iconify, got {type(icon).__name__}")
        on_click = props.get("onClick")
        if on_click is not None and not callable(on_click):
            raise TypeError(
                f"IconButton(): onClick must be callable, got {type(on_click).__name__}"
            )

    def renderUi(self, ctx: Any = None, parent: Any = None) -> QToolButton:
        button = QToolButton(parent)
        button.setAutoRaise(True)
        pixels = _ICON_SIZES[self.size]
        button.setIconSize(QSize(pixels, pixels))
        if self.icon is not None:
            button.setIcon(self.icon.qicon())
            button.setToolTip(self.icon.label)
            button.setAccessibleName(self.icon.label)
        if self.key is not None:
            button.setObjectName(str(self.key))
        follow(button, self.enable, _set_enabled)
        connect_callback(button, button.clicked, "_vantorel_onClick", self.onClick, _click)
        return button
