"""``IconButton``: a small button showing an icon."""

# Annotations name Qt's enums, which importing the module does not make.
from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Literal, TypedDict, Unpack

import shiboken6
from PySide6.QtCore import QSize
from PySide6.QtWidgets import QToolButton, QWidget

from vantorel._qt import QEvent, Qt
from vantorel.material._binding import connect_callback, follow
from vantorel.material._focus import BUTTON_GROUNDS, paint_focus_ring
from vantorel.material.announce import after_action, relay_user_action
from vantorel.material.component import Component, RenderContext, check_choice
from vantorel.material.iconify import Iconify, IconRedrawing, name_after

if TYPE_CHECKING:
    from PySide6.QtGui import QKeyEvent, QPaintEvent

__all__ = ["IconButton", "IconButtonProps"]

IconButtonSize = Literal["small", "medium", "large"]

_ICON_SIZES: dict[str, int] = {"small": 16, "medium": 20, "large": 28}


class _Button(QToolButton, IconRedrawing):
    """The button of an ``IconButton``: Enter and Return press it as Space does,
    once per stroke (auto-repeats are ignored, as for Space); its focus shows
    as the toolkit's ring. It is named after its icon again in the new language
    when the application's language changes."""

    named_after: Iconify | None = None

    def changeEvent(self, event: QEvent) -> None:
        self.redraw_on_change(event)
        super().changeEvent(event)
        if event.type() == QEvent.Type.LanguageChange and self.named_after is not None:
            name_after(self, self.named_after)

    def paintEvent(self, event: QPaintEvent) -> None:
        super().paintEvent(event)
        paint_focus_ring(self, BUTTON_GROUNDS)

    def keyPressEvent(self, event: QKeyEvent) -> None:
        modifiers = event.modifiers() & ~Qt.KeyboardModifier.KeypadModifier
        if (
            event.key() in (Qt.Key.Key_Return, Qt.Key.Key_Enter)
            and modifiers == Qt.KeyboardModifier.NoModifier
        ):
            event.accept()
            if not event.isAutoRepeat():
                self.click()
            return
        super().keyPressEvent(event)


def _takes_tab_focus(widget: QWidget) -> bool:
    return (
        widget.isEnabled()
        and widget.isVisibleTo(widget.window())
        and widget.focusPolicy() & Qt.FocusPolicy.TabFocus == Qt.FocusPolicy.TabFocus
    )


def _focus_heir(button: QToolButton) -> tuple[QWidget, Qt.FocusReason] | None:
    """Where focus goes when ``button`` is disabled while it has it: the nearest
    control before it in the focus chain, else after it, that is inside the
    button's parent widget and is not an IconButton (another button of the
    group could page or act the other way)."""
    group = button.parentWidget()
    if group is None:
        return None
    for step, reason in (
        (QWidget.previousInFocusChain, Qt.FocusReason.BacktabFocusReason),
        (QWidget.nextInFocusChain, Qt.FocusReason.TabFocusReason),
    ):
        widget = step(button)
        while widget is not None and widget is not button:
            if (
                not isinstance(widget, _Button)
                and group.isAncestorOf(widget)
                and _takes_tab_focus(widget)
            ):
                return widget, reason
            widget = step(widget)
    return None


_WANTED = "_vantorel_enabled"


def _set_enabled(button: QToolButton, value: object) -> None:
    enabled = bool(value)
    waiting = _WANTED in button.__dict__
    button.__dict__[_WANTED] = enabled
    if waiting:
        return  # the end of the action applies it
    # Qt would hand the focus on down the chain, to whatever comes next.
    if not enabled and button.window().focusWidget() is button:
        heir = _focus_heir(button)
        if heir is not None:
            # During a user's action, at its end: the focus goes with what is said.
            if not after_action(lambda: _apply_enabled(button, heir), focus_to=heir[0]):
                _apply_enabled(button, heir)
            return
    _apply_enabled(button, None)


def _apply_enabled(button: QToolButton, heir: tuple[QWidget, Qt.FocusReason] | None) -> None:
    if not shiboken6.isValid(button):
        return
    enabled = button.__dict__.pop(_WANTED, True)
    if heir is not None and not enabled and shiboken6.isValid(heir[0]):
        widget, reason = heir
        if button.window().focusWidget() is button:
            widget.setFocus(reason)
            # Made for a keyboard user: show where the focus went. (Qt itself
            # shows it only for focus moved inside a Tab key event.)
            widget.window().setAttribute(Qt.WidgetAttribute.WA_KeyboardFocusChange)
    button.setEnabled(enabled)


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
    it is true) and ``onClick`` (called with no arguments on a click, or
    when Space, Enter or Return is pressed on the focused button). A focused
    button that is disabled hands the focus to the nearest other control of
    its parent widget that is not an IconButton, preferring those before it.
    """

    key: object = None
    size: IconButtonSize = "medium"
    enable: object = True
    icon: Iconify | None = None
    onClick: Callable[[], object] | None = None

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
        button = _Button(parent)
        button.setAutoRaise(True)
        pixels = _ICON_SIZES[self.size]
        button.setIconSize(QSize(pixels, pixels))
        if self.icon is not None:
            self.icon.showOn(button)
            button.named_after = self.icon
            name_after(button, self.icon)
        if self.key is not None:
            button.setObjectName(str(self.key))
        follow(button, self.enable, _set_enabled)
        connect_callback(
            button, button.clicked, "_vantorel_onClick", self.onClick, relay_user_action
        )
        return button
