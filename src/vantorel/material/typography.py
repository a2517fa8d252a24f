"""``Typography``: a line of text."""

# Annotations name Qt's enums, which importing the module does not make.
from __future__ import annotations

import re
from collections.abc import Callable
from typing import TYPE_CHECKING, TypedDict, Unpack

from PySide6.QtCore import QSize
from PySide6.QtGui import QAccessible
from PySide6.QtWidgets import QLabel, QWidget

from vantorel._qt import Qt
from vantorel._state import _text_shower
from vantorel.material._binding import follow
from vantorel.material.announce import _acting, text_replacing
from vantorel.material.component import Component, RenderContext

__all__ = ["Typography", "TypographyProps", "keep_range_room"]

# The range text of a pager, such as "11-20 of 57": its two bounds change as the
# user pages, the total stays. (The compiled _show_text tells the same.)
_RANGE = re.compile(r"([0-9]+)-([0-9]+) of ([0-9]+)")
# Where a range label keeps the alignment it was given last.
_ALIGNED = "_vantorel_aligned"
# A followed label's apply, made by the first render (the alignments it sets are
# Qt's enums, built once): it shows the text (str() of any other value, "" for
# None), aligns a range text to its end and any other text as QLabel does, and
# first, for a label that has shown a text, while announce.noting_changes() would
# be true, hands a replaced text to text_replacing. It calls Qt's methods through
# their classes: looked up on the label itself, each costs as much again.
_show_text: Callable[[QLabel, object], None] | None = None


def _make_show_text() -> Callable[[QLabel, object], None]:
    global _show_text
    _show_text = _text_shower(
        QLabel.setText,
        QLabel.text,
        QLabel.setAlignment,
        Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter,
        Qt.AlignmentFlag.AlignLeft | Qt.AlignmentFlag.AlignVCenter,
        _acting,
        QAccessible.isActive,
        text_replacing,
    )
    return _show_text


def _widest_range(label: _Label, text: str) -> str | None:
    """The widest range text of the same total as ``text`` in ``label``'s font (of
    a total as long as the label keeps room for, if longer), or None when ``text``
    is not a range text."""
    found = _RANGE.fullmatch(text)
    if found is None:
        return None
    total = found.group(3)
    metrics = label.fontMetrics()
    bound = max("0123456789", key=metrics.horizontalAdvance) * max(len(total), label.range_digits)
    return f"{bound}-{bound} of {bound if label.range_digits > len(total) else total}"


# Where a label keeps the room it last measured, and what for.
_MEASURED = "_vantorel_measured"


class _Label(QLabel):
    """A plain-text label that keeps the room of its widest range text for that
    total (or for the longer total of ``keep_range_room``), so that paging neither
    moves its neighbours nor widens the window."""

    range_digits = 0

    def setAlignment(self, alignment: Qt.AlignmentFlag) -> None:
        super().setAlignment(alignment)
        # What _show_text compares with: Qt's alignment() builds an enum on every read.
        # (One set through Qt's property system, not through this, goes unseen.)
        self.__dict__[_ALIGNED] = self.alignment()

    def sizeHint(self) -> QSize:
        return self._reserve(super().sizeHint())

    def minimumSizeHint(self) -> QSize:
        return self._reserve(super().minimumSizeHint())

    def _reserve(self, size: QSize) -> QSize:
        text = self.text()
        metrics = self.fontMetrics()  # measured as QLabel measures its text
        # Measured again only for another text, room or font: layouts ask often.
        measured = (text, self.range_digits, metrics)
        known = self.__dict__.get(_MEASURED)
        if known is not None and known[0] == measured:
            extra = known[1]
        else:
            widest = _widest_range(self, text)
            extra = 0
            if widest is not None:
                extra = max(0, metrics.size(0, widest).width() - metrics.size(0, text).width())
            self.__dict__[_MEASURED] = (measured, extra)
        size.setWidth(size.width() + extra)
        return size


def keep_range_room(widget: QWidget, digits: int) -> None:
    """Keep room in each range label of ``widget`` (a rendered footer, say) for a
    total of ``digits`` digits, however short the total is now: what follows the
    label then stays in place as the total grows. The room only grows."""
    for label in widget.findChildren(_Label):
        if digits > label.range_digits:
            label.range_digits = digits
            label.updateGeometry()


class TypographyProps(TypedDict, total=False):
    """The keywords of ``Typography``, all optional."""

    key: object
    text: object


class Typography(Component):
    """A ``QLabel`` showing ``text``: a str, any value (shown with ``str()``), or a
    ``State`` whose current value is shown and followed. The text is always
    plain text, never interpreted as markup. A range text "a-b of N" keeps the
    width of the widest range text of that N, and is aligned to its end. A
    followed text that changes while a toolkit control in the label's parent
    widget handles a user's action is announced to screen readers, politely,
    once the action is done.
    """

    key: object = None
    text: object = ""  # any value, or a State of one

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[TypographyProps]) -> None: ...

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QLabel:
        label = _Label(parent)
        label.setTextFormat(Qt.TextFormat.PlainText)
        follow(label, self.text, _show_text or _make_show_text())
        label.__dict__["_vantorel_shown"] = True
        return label
