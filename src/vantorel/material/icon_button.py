"""``IconButton``: a small button showing an icon."""

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Literal, TypedDict, Unpack

from PySide6.QtCore import QSize
from PySide6.QtWidgets import QToolButton, QWidget

from vantorel.material._binding import connect_callback, follow
from vantorel.material.component import Component, RenderContext, check_choice
from vantorel.material.iconify import Iconify

__all__ = ["IconButton", "IconButtonProps"]

IconButtonSize = Literal["small", "medium", "large"]

_ICON_SIZES: dict[str, int] = {"small": 16, "medium": 20, "large": 28}


def _set_enabled(button: QToolButton, value: object) -> None:
    button.setEnabled(bool(value))


def _click(
    button: QToolButton, handler: Callable[[], object] | None, *_signal_args: object
) -> None:
    if handler is not None:
        handler()


class IconButtonProps(TypedDict, total=False):
    """The keywords of ``IconButton``, all optional."""

    key: object
    size: IconButtonSize
    enable: object  # a truth value, or a State of one
    icon: Iconify | None
    onClick: Callable[[], object] | None


class IconButton(Component):
    """A flat ``QToolButton`` with an icon.

    Props: ``icon`` (an ``Iconify``; its description becomes the tooltip and
    the accessible name), ``size`` ("small", "medium" or "large"), ``enable``
    (a bool or a ``State`` whose value is followed; the button is enabled when
    it is true) and ``onClick`` (called with no arguments on a click).
    """

    propDefaults = {"key": None, "size": "medium", "enable": True, "icon": None, "onClick": None}
    key: object
    size: IconButtonSize
    enable: object
    icon: Iconify | None
    onClick: Callable[[], object] | None

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[IconButtonProps]) -> None: ...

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

    def renderUi(
        self, ctx: RenderContext | None = None, parent: QWidget | None = None
    ) -> QToolButton:
        button = QToolButton(parent)
        button.setAutoRaise(True)
        pixels = _ICON_SIZES[self.size]
        button.setIconSize(QSize(pixels, pixels))
        if self.icon is not None:
            self.icon.showOn(button)
            button.setToolTip(self.icon.label)
            button.setAccessibleName(self.icon.label)
        if self.key is not None:
            button.setObjectName(str(self.key))
        follow(button, self.enable, _set_enabled)
        connect_callback(button, button.clicked, "_vantorel_onClick", self.onClick, _click)
        return button
