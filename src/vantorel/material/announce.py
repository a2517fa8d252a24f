"""Polite screen-reader announcements of texts that a user's action changed.

A screen reader reads a label when it gets there, not when its text changes
elsewhere. So the toolkit's controls run their callbacks through
``as_user_action``, and a followed ``Typography`` tells ``text_changing``
before each new text. A label whose parent widget holds the acting control
and whose text differs when the outermost action ends is announced once,
with its final text. Texts set outside an action (the owner's own changes)
and a label's first text are never announced. Everything here runs on the GUI
thread, where widget callbacks and state observers run.
"""

from collections.abc import Callable

import shiboken6
from PySide6.QtGui import QAccessible, QAccessibleAnnouncementEvent
from PySide6.QtWidgets import QLabel, QWidget

__all__ = ["as_user_action", "text_changing"]

# The controls whose user actions are being handled, outermost first.
_acting: list[QWidget] = []
# The labels changed during the current action, by id, with their texts before it.
_before: dict[int, tuple[QLabel, str]] = {}


def as_user_action[R](control: QWidget, call: Callable[..., R], *args: object) -> R:
    """Run ``call(*args)`` as the handling of a user's action on ``control``."""
    _acting.append(control)
    try:
        return call(*args)
    finally:
        _acting.pop()
        if not _acting and _before:
            _announce_changes()


def text_changing(label: QLabel) -> None:
    """Note that ``label`` is about to show a new text."""
    if not _acting or id(label) in _before:
        return
    group = label.parentWidget()
    if group is not None and any(
        shiboken6.isValid(control) and group.isAncestorOf(control) for control in _acting
    ):
        _before[id(label)] = (label, label.text())


def _announce_changes() -> None:
    changed = list(_before.values())
    _before.clear()
    if not QAccessible.isActive():
        return
    for label, text in changed:
        if shiboken6.isValid(label) and label.text() != text:
            event = QAccessibleAnnouncementEvent(label, label.text())
            event.setPoliteness(QAccessible.AnnouncementPoliteness.Polite)
            QAccessible.updateAccessibility(event)
