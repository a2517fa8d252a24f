"""Spoken changes: what a screen reader says after a user's action changed a text.

A screen reader reads a label when it gets there, not when its text changes
elsewhere. So the toolkit's controls run their callbacks through
``as_user_action`` (a button's relay, ``relay_user_action``, is one), a
followed ``Typography`` tells ``text_changing`` before each new text (or
``text_replacing``, with the text it has read, while ``noting_changes``), and
a part of a control that has more to say (the page jump's page) tells
``say_too``. When the outermost action ends, the labels whose text
differs, and the notes of the parts that hold the acting control, are said
once, as one message: notes first, then label texts. A label counts when its
region holds the acting control: its nearest ancestor whose class names a
region (``REGION_ATTRIBUTE``; the footer is one), else its parent widget.
Texts set outside an action (the owner's own changes) and a label's first
text are never said. A region is a named grouping to screen readers.

How it is said, so that every screen reader hears it once:
- The focus is on a control of the region (after a press it stays there, or
  moved to the control that took it from a button that disabled itself): the
  message becomes that control's accessible description until the focus
  leaves it. Screen readers present a description change of the focused
  object, the older ones that know no announcements included.
- Elsewhere (an action made from outside the region, ``as_user_action_for``
  a region, such as a key on a table that pages its footer), or on an item
  view (whose focused object to screen readers is its current item): a
  polite ``QAccessibleAnnouncementEvent`` of the message, for the clients
  that present announcements.

Everything here runs on the GUI thread, where widget callbacks and state
observers run.
"""

import weakref
from collections.abc import Callable

import shiboken6
from PySide6.QtCore import QCoreApplication, QObject, QTimer
from PySide6.QtGui import QAccessible, QAccessibleAnnouncementEvent, QAccessibleInterface
from PySide6.QtWidgets import (
    QAbstractItemView,
    QAccessibleWidget,
    QApplication,
    QLabel,
    QWidget,
)

from vantorel._state import _user_action_relay

__all__ = [
    "REGION_ATTRIBUTE",
    "after_action",
    "as_user_action",
    "as_user_action_for",
    "describe",
    "noting_changes",
    "relay_user_action",
    "say_too",
    "text_changing",
    "text_replacing",
]

# A widget class that is a region sets this class attribute to the region's
# (translation context, English name), for example ("TablePagination", "pagination").
REGION_ATTRIBUTE = "_vantorel_region"

# Qt's methods called through their classes on every change in an action: looked up
# on the Qt object itself, each costs as much again (some 1,800 instructions).
_parent_widget = QWidget.parentWidget
_is_ancestor_of = QWidget.isAncestorOf
_text_of = QLabel.text

# The controls whose user actions are being handled, outermost first.
_acting: list[QWidget] = []
# The labels changed during the current action, by id, with their texts before it.
_before: dict[int, tuple[QLabel, str]] = {}
# What parts holding the acting control have to say, by id of the part (the last note wins).
_notes: dict[int, str] = {}
# What waits for the end of the current action, with the widget it gives the focus to.
_after: list[tuple[QWidget | None, Callable[[], object]]] = []
# Controls whose description holds a message, with the description to give back.
_speaking: list[tuple["weakref.ref[QWidget]", str]] = []
_watching_focus = False


def as_user_action[R](control: QWidget, call: Callable[..., R], *args: object) -> R:
    """Run ``call(*args)`` as the handling of a user's action on ``control``."""
    _acting.append(control)
    try:
        return call(*args)
    finally:
        _acting.pop()
        if not _acting and (_before or _notes or _after):
            _end_action(control)


def as_user_action_for[R](
    region: QWidget, control: QWidget, call: Callable[..., R], *args: object
) -> R:
    """Run ``call(*args)`` as the handling of a user's action on ``control`` that
    changes what ``region`` shows from outside it (a key on a table that pages the
    table's footer): the labels and parts of ``region`` take part as if ``control``
    were inside it."""
    _acting.append(control)
    _acting.append(region)
    try:
        return call(*args)
    finally:
        del _acting[-2:]
        if not _acting and (_before or _notes or _after):
            _end_action(control)


def after_action(call: Callable[[], object], *, focus_to: QWidget | None = None) -> bool:
    """Run ``call()`` when the user's action being handled ends, after what it
    changed is said; False, doing nothing, outside an action. With ``focus_to``,
    the widget ``call`` gives the focus to: what is said becomes its description
    before it takes the focus, so that a screen reader reads it once, with the
    control, rather than again as a change."""
    if not _acting:
        return False
    _after.append((focus_to, call))
    return True


def noting_changes() -> bool:
    """Whether :func:`text_changing` would note anything now: during a user's action
    while a screen reader listens. A label that replaces its text calls it first,
    so that a change nobody hears costs no read of the text it replaces."""
    return bool(_acting) and QAccessible.isActive()


def text_changing(label: QLabel) -> None:
    """Note that ``label`` is about to show a new text."""
    # Nothing is said while no screen reader listens: nothing to note either.
    if not _acting or id(label) in _before or not QAccessible.isActive():
        return
    region = _region_of(label)
    if region is not None and _holds_acting(region):
        _before[id(label)] = (label, label.text())


def text_replacing(label: QLabel, shown: str) -> None:
    """:func:`text_changing`, for a caller that has just found :func:`noting_changes`
    true and read ``shown``, the text ``label`` shows now: nothing is asked again."""
    if id(label) not in _before:
        region = _region_of(label)
        if region is not None and _holds_acting(region):
            _before[id(label)] = (label, shown)


def say_too(part: QWidget, text: str) -> None:
    """During a user's action on a control inside ``part``, say ``text`` too, before
    the changed labels; outside such an action this does nothing."""
    if _acting and QAccessible.isActive() and _holds_acting(part):
        _notes[id(part)] = text


class _RegionInterface(QAccessibleWidget):
    """Screen readers' view of a region: a grouping whose name is looked up in the
    application's language each time it is asked for."""

    def text(self, kind: QAccessible.Text) -> str:
        if kind == QAccessible.Text.Name:
            widget = self.widget()
            region = _region_named_by(type(widget))
            if region is not None and not widget.accessibleName():
                context, name = region
                return QCoreApplication.translate(context, name)
        return super().text(kind)


def _region_interface(_class_name: str, obj: QObject | None) -> QAccessibleInterface | None:
    if not isinstance(obj, QWidget) or _region_named_by(type(obj)) is None:
        return None
    return _RegionInterface(obj, QAccessible.Role.Grouping)


# What each widget class seen names as its region, or None, by a weak reference to
# the class (whose entry goes with it): a missing class attribute of a Qt class
# costs a microsecond to look up, a dictionary's entry a tenth of it, and labels
# look their regions up on every change in an action.
_regions_of_classes: "dict[weakref.ref[type], tuple[str, str] | None]" = {}


def _region_named_by(cls: type) -> tuple[str, str] | None:
    try:
        return _regions_of_classes[weakref.ref(cls)]
    except KeyError:
        region = _regions_of_classes[weakref.ref(cls, _forget_class)] = getattr(
            cls, REGION_ATTRIBUTE, None
        )
        return region


def _forget_class(ref: "weakref.ref[type]") -> None:
    _regions_of_classes.pop(ref, None)


QAccessible.installFactory(_region_interface)


def _region_of(widget: QWidget) -> QWidget | None:
    """The nearest ancestor of ``widget`` marked as a region, else its parent widget."""
    parent = ancestor = _parent_widget(widget)
    while ancestor is not None:
        if _region_named_by(type(ancestor)) is not None:
            return ancestor
        ancestor = _parent_widget(ancestor)
    return parent


def _holds_acting(widget: QWidget) -> bool:
    for control in _acting:
        if shiboken6.isValid(control) and (control is widget or _is_ancestor_of(widget, control)):
            return True
    return False


def _end_action(control: QWidget) -> None:
    waiting = list(_after)
    _after.clear()
    try:
        focus_to = (
            next((widget for widget, _call in reversed(waiting) if widget is not None), None)
            if waiting
            else None
        )
        _say_changes(control, focus_to)
    finally:
        for _widget, call in waiting:
            call()


# A relay for connect_callback: call(), when there is one, as the handling of a
# user's action on control; the signal's arguments are dropped. As as_user_action
# does, compiled: this runs on every press of a button.
relay_user_action: Callable[..., None] = _user_action_relay(
    _acting, _before, _notes, _after, _end_action
)


def _region_holds(control: QWidget, widget: QWidget) -> bool:
    region = _region_of(control)
    return region is not None and _is_ancestor_of(region, widget)


def _say_changes(control: QWidget, focus_to: QWidget | None) -> None:
    changed = list(_before.values())
    notes = list(_notes.values())
    _before.clear()
    _notes.clear()
    if not QAccessible.isActive() or not shiboken6.isValid(control):
        return
    texts = notes
    for label, before in changed:
        if shiboken6.isValid(label) and (text := _text_of(label)) != before:
            texts.append(text)
    if not texts:
        return
    message = ". ".join(texts)
    focused = focus_to if focus_to is not None else QApplication.focusWidget()
    # An item view's focus is its current item to screen readers, which do not
    # read a description given to the view: a view is announced to.
    if (
        focused is not None
        and not isinstance(focused, QAbstractItemView)
        and (focused is control or _region_holds(control, focused))
    ):
        _describe(focused, message)
    else:
        # Polite, as an announcement event is made: setting it again would cost the
        # conversion of an enum through enum.py.
        event = QAccessibleAnnouncementEvent(control, message)
        QAccessible.updateAccessibility(event)


def describe(widget: QWidget, description: str) -> None:
    """Give ``widget`` the accessible description ``description``; while the widget
    holds a spoken message, the message stays and this is what it gets back."""
    for index, (ref, _kept) in enumerate(_speaking):
        if ref() is widget:
            _speaking[index] = (ref, description)
            return
    if widget.accessibleDescription() != description:
        widget.setAccessibleDescription(description)


def _describe(widget: QWidget, message: str) -> None:
    global _watching_focus
    if not any(ref() is widget for ref, _description in _speaking):
        _speaking.append((weakref.ref(widget), widget.accessibleDescription()))
    if not _watching_focus:
        app = QApplication.instance()
        if isinstance(app, QApplication):
            app.focusChanged.connect(_focus_changed)
            _watching_focus = True
    widget.setAccessibleDescription(message)


def _focus_changed(_old: QWidget | None, _new: QWidget | None) -> None:
    if _speaking:
        # After the focus event is out: a description given back then belongs to
        # an object no longer focused, which screen readers do not read out.
        QTimer.singleShot(0, _give_back)


def _give_back() -> None:
    focused = QApplication.focusWidget()
    kept = []
    for ref, description in _speaking:
        widget = ref()
        if widget is None or not shiboken6.isValid(widget):
            continue
        if widget is focused:
            kept.append((ref, description))
        else:
            widget.setAccessibleDescription(description)
    _speaking[:] = kept
