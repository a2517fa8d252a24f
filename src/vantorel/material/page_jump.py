"""``PageJump``: first-page and last-page buttons and a "go to page" field."""

import weakref
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Self, TypedDict, Unpack, overload

import shiboken6
from PySide6.QtCore import QCoreApplication, QEvent, QRegularExpression
from PySide6.QtGui import QRegularExpressionValidator
from PySide6.QtWidgets import QHBoxLayout, QLabel, QLineEdit, QSizePolicy, QWidget

from vantorel._qt import Qt
from vantorel.collector import ensure_collector
from vantorel.hooks import State, held_callback, hold_callback
from vantorel.material._binding import follow
from vantorel.material._focus import FocusRingLineEdit
from vantorel.material._texts import fill
from vantorel.material.announce import as_user_action, describe, say_too
from vantorel.material.component import Component, RenderContext
from vantorel.material.icon_button import IconButton
from vantorel.material.iconify import Iconify

__all__ = ["PageJump", "PageJumpProps", "keep_room_for"]

_JUMP = "_vantorel_jump"


@dataclass(eq=False)
class _Jump:
    """What a rendered page jump follows and shows, kept in its widget's ``__dict__``."""

    page: object
    count: object
    rowsPerPage: object
    onPageChange: object  # as hold_callback keeps it
    first_enable: State[bool]
    last_enable: State[bool]
    field: QLineEdit
    pages_label: QLabel
    shown_page: int | None = None
    shown_pages: int | None = None
    # The texts that follow the count: patterns in the application's language.
    description: str = ""
    tip: str = ""
    of_pages: str = ""
    page_of: str = ""


def _texts() -> tuple[str, str, str, str, str]:
    """The field's name (and caption), and the patterns of its description, its
    tooltip, the number of pages beside it and the page said after a jump, in the
    application's language."""
    return (
        QCoreApplication.translate("PageJump", "Go to page"),
        QCoreApplication.translate("PageJump", "Pages 1 to %1; type a page number and press Enter"),
        QCoreApplication.translate("PageJump", "Go to page (1-%1), Enter to go"),
        QCoreApplication.translate("PageJump", "of %1"),
        QCoreApplication.translate("PageJump", "page %1 of %2"),
    )


def _whole(source: object, name: str) -> int:
    value = source.value if isinstance(source, State) else source
    if isinstance(value, int | float) and not isinstance(value, bool):
        try:
            return int(value)
        except (ValueError, OverflowError):
            pass
    raise TypeError(f"PageJump(): {name} must be a finite number, got {value!r}")


def _pages(jump: _Jump) -> int:
    """The number of pages, at least 1, as the footer counts them."""
    rows = _whole(jump.rowsPerPage, "rowsPerPage")
    if rows <= 0:
        return 1
    return max(1, -(-_whole(jump.count, "count") // rows))


def _field_width(field: QLineEdit, pages: int) -> int:
    # Room for the digits of the last page, and the frame and text margins around
    # them: the field never clips a page number, nor takes the footer's room.
    digits = max(2, len(str(pages)))
    return field.fontMetrics().horizontalAdvance("0" * digits) + 16


def _pages_label_width(jump: _Jump, pages: int) -> int:
    # The widest text up to ``pages``: as many digits, each the font's widest.
    metrics = jump.pages_label.fontMetrics()
    widest = max("0123456789", key=metrics.horizontalAdvance)
    return metrics.horizontalAdvance(fill(jump.of_pages, widest * len(str(pages))))


def _sync(widget: QWidget, _value: object = None) -> None:
    jump: _Jump = widget.__dict__[_JUMP]
    pages = _pages(jump)
    page = _whole(jump.page, "page")
    jump.first_enable.set(page != 0)
    jump.last_enable.set(page != pages - 1)
    field = jump.field
    field.setEnabled(pages > 1)
    if jump.shown_pages != pages:
        # Each text set once per change: every set is an event for screen readers.
        jump.shown_pages = pages
        field.setFixedWidth(_field_width(field, pages))
        describe(field, fill(jump.description, pages))
        field.setToolTip(fill(jump.tip, pages))
        jump.pages_label.setText(fill(jump.of_pages, pages))
    # Only a new page replaces the text: a count that grows keeps what is being typed.
    if jump.shown_page != page:
        jump.shown_page = page
        _show_page(field, page)
        say_too(widget, fill(jump.page_of, page + 1, pages))


def _show_page(field: QLineEdit, page: int) -> None:
    text = str(page + 1)
    if field.text() != text:
        field.setText(text)


def _request(widget: QWidget, target: int) -> None:
    """Ask the owner for page ``target`` (0-based), unless it is the page shown."""
    jump: _Jump = widget.__dict__[_JUMP]
    callback = held_callback(jump.onPageChange)
    if callback is not None and target != _whole(jump.page, "page"):
        callback(target)


def _wanted(text: str, pages: int) -> int | None:
    """The 0-based page for a typed 1-based number, clamped to the pages; None for no text."""
    if not text:
        return None
    digits = text.lstrip("0")
    # Compared by length first: a long number is never converted (int() limits digits).
    if len(digits) > len(str(pages)):
        return pages - 1
    return min(max(1, int(digits or "0")), pages) - 1


def _enter(widget: QWidget) -> None:
    jump: _Jump = widget.__dict__[_JUMP]
    target = _wanted(jump.field.text(), _pages(jump))
    if target is not None:
        as_user_action(jump.field, _request, widget, target)
    if not shiboken6.isValid(widget):
        return
    # The field shows the page again: the new one if the owner took the request.
    page = _whole(jump.page, "page")
    jump.shown_page = page
    _show_page(jump.field, page)
    jump.field.selectAll()


class _JumpWidget(QWidget):
    """A rendered page jump, whose texts are looked up again when the application's
    language changes (its buttons name themselves anew)."""

    def changeEvent(self, event: QEvent) -> None:
        super().changeEvent(event)
        jump = self.__dict__.get(_JUMP)
        if event.type() == QEvent.Type.LanguageChange and isinstance(jump, _Jump):
            name, jump.description, jump.tip, jump.of_pages, jump.page_of = _texts()
            jump.shown_pages = None  # the texts that follow the count are made again
            jump.field.setAccessibleName(name)
            for caption in self.findChildren(QLabel):
                if caption.buddy() is jump.field:
                    caption.setText(name)
            _sync(self)


def _weak_action(widget: QWidget, action: Callable[[QWidget], object]) -> Callable[[], None]:
    ref = weakref.ref(widget)

    def run(*_args: object) -> None:
        target = ref()
        if target is not None and shiboken6.isValid(target):
            action(target)

    return run


class _HeldCallback:
    """The ``onPageChange`` prop, kept as ``hold_callback`` keeps it: a bound method
    of a Qt object (the owner window, say) weakly, so that a window holding its
    footer, whose children hold the window's method, is freed where it is dropped.
    Reads give the callback back, None once its object is gone."""

    prop_default = None

    def __set_name__(self, owner: type, name: str) -> None:
        self.key = f"_held_{name}"

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(
        self, instance: object, owner: type | None = None
    ) -> Callable[[int], object] | None: ...
    def __get__(self, instance: object, owner: type | None = None) -> Any:
        if instance is None:
            return self
        return held_callback(instance.__dict__.get(self.key))

    def __set__(self, instance: object, value: Callable[[int], object] | None) -> None:
        instance.__dict__[self.key] = None if value is None else hold_callback(value)

    def kept(self, instance: object) -> object:
        return instance.__dict__.get(self.key)


class PageJumpProps(TypedDict, total=False):
    """The keywords of ``PageJump``, all optional."""

    key: object
    page: State[int] | int
    count: State[int] | int
    rowsPerPage: State[int] | int
    onPageChange: Callable[[int], object] | None


class PageJump(Component):
    """A first-page button, a "Go to page" number field and a last-page button.

    Props: ``page`` (0-based), ``count`` and ``rowsPerPage``, each a number or
    a ``State`` that is followed (the ones the owner gives the footer), and
    ``onPageChange`` (called with the wanted 0-based page, as the footer's
    buttons call it). The field shows and takes pages counted from 1: Enter
    asks for the typed page, clamped to the pages there are. Nothing asks for
    the page already shown; the first-page and last-page buttons are disabled
    where they would not move, and the field while there is one page only.
    Made to be one of the footer's ``children``. Its texts are translated in
    the context "PageJump".
    """

    key: object = None
    page: State[int] | int = 0
    count: State[int] | int = 0
    rowsPerPage: State[int] | int = 10
    onPageChange: Callable[[int], object] | None = _HeldCallback()  # type: ignore[assignment]

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[PageJumpProps]) -> None: ...

    else:

        def __init__(self, *args: object, **props: Any) -> None:
            super().__init__(*args, **props)  # which refuses positional arguments
            if "onPageChange" in props:  # the props hold it as the attribute does
                self.props["onPageChange"] = _ON_PAGE_CHANGE.kept(self)

    def validateProps(self, props: dict[str, Any]) -> None:
        on_change = props.get("onPageChange")
        if on_change is not None and not callable(on_change):
            raise TypeError(
                f"PageJump(): onPageChange must be callable, got {type(on_change).__name__}"
            )
        for name in ("page", "count", "rowsPerPage"):
            if name in props:
                _whole(props[name], name)

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        ensure_collector()
        widget = _JumpWidget(parent)
        if self.key is not None:
            widget.setObjectName(str(self.key))
        layout = QHBoxLayout(widget)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.setSpacing(4)
        field = FocusRingLineEdit(widget)
        name, description, tip, of_pages, page_of = _texts()
        field.setAccessibleName(name)
        field.setValidator(QRegularExpressionValidator(QRegularExpression("[0-9]*"), field))
        jump = _Jump(
            page=self.page,
            count=self.count,
            rowsPerPage=self.rowsPerPage,
            onPageChange=_ON_PAGE_CHANGE.kept(self),
            first_enable=State(False),
            last_enable=State(False),
            field=field,
            pages_label=QLabel(widget),
            description=description,
            tip=tip,
            of_pages=of_pages,
            page_of=page_of,
        )
        # It takes none of the room kept: that goes before the field.
        jump.pages_label.setSizePolicy(QSizePolicy.Policy.Fixed, QSizePolicy.Policy.Preferred)
        widget.__dict__[_JUMP] = jump
        first = IconButton(
            size="small",
            enable=jump.first_enable,
            icon=Iconify(key="mdi:page-first"),
            onClick=_weak_action(widget, lambda w: _request(w, 0)),
        ).renderUi(ctx, widget)
        last = IconButton(
            size="small",
            enable=jump.last_enable,
            icon=Iconify(key="mdi:page-last"),
            onClick=_weak_action(widget, lambda w: _request(w, _pages(w.__dict__[_JUMP]) - 1)),
        ).renderUi(ctx, widget)
        caption = QLabel(name, widget)
        caption.setBuddy(field)
        for part in (first, caption, field, jump.pages_label, last):
            layout.addWidget(part)
        # Tab goes the way the parts are drawn (the field was made first).
        QWidget.setTabOrder(first, field)
        QWidget.setTabOrder(field, last)
        field.returnPressed.connect(_weak_action(widget, _enter))
        for source in (self.page, self.count, self.rowsPerPage):
            follow(widget, source, _sync)
        return widget


_ON_PAGE_CHANGE: _HeldCallback = PageJump.__dict__["onPageChange"]


def keep_room_for(widget: QWidget, pages: int) -> None:
    """Keep room in a rendered page jump (the widget ``renderUi`` gave) for page
    numbers up to ``pages``, however many pages there are now: its buttons and
    the field's end then stay in place as the count grows, the field widening
    into room kept before it. The room only grows; a widget that is no page jump
    is left as it is."""
    jump = widget.__dict__.get(_JUMP)
    if not isinstance(jump, _Jump):
        return
    field = jump.field
    label = jump.pages_label
    label.setMinimumWidth(max(label.minimumWidth(), _pages_label_width(jump, pages)))
    width = widget.sizeHint().width() + _field_width(field, pages) - field.width()
    widget.setMinimumWidth(max(width, widget.minimumWidth()))
    for caption in widget.findChildren(QLabel):
        if caption.buddy() is field:  # the room to spare goes before it, not after
            caption.setAlignment(Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter)
