"""The focus ring the toolkit paints over a control's own drawing.

Styles draw focus thin and faint (Fusion: a 1 px frame, or a pale outline on a
flat tool button), below the 3:1 that WCAG 2.2 asks of a focus indicator
against what is around it. So the toolkit's controls paint a ring of their own
where Qt shows focus: while the control has the focus and its window shows
focus frames (the ``WA_KeyboardFocusChange`` that a Tab press sets, which the
styles' focus rects follow too).

The ring is ``RING_WIDTH`` pixels along the control's edges, and inside it one
pixel of the control's ground colour (its palette role: Base for a field,
Button for a combo box, Window for a flat tool button): styles shade a fill
lighter or darker than its role (Fusion's dark buttons by 20-40 %), and this
line keeps the ring beside colours that are known. The ring's colour is the
palette's highlight when that stands out 3:1 from the window and from the
ground, else the first text colour that does, else the one that stands out
most.
"""

# Annotations name Qt's events, which importing the module does not make.
from __future__ import annotations

from typing import TYPE_CHECKING

from PySide6.QtCore import QRect
from PySide6.QtGui import QColor, QPalette
from PySide6.QtWidgets import QComboBox, QLineEdit, QWidget

from vantorel._qt import Qt

if TYPE_CHECKING:
    from PySide6.QtGui import QPainter, QPaintEvent

__all__ = [
    "BUTTON_GROUNDS",
    "FIELD_GROUNDS",
    "SELECT_GROUNDS",
    "FocusRingComboBox",
    "FocusRingLineEdit",
    "RING_WIDTH",
    "contrast_ratio",
    "paint_focus_ring",
    "ring_color",
]

RING_WIDTH = 2
MIN_CONTRAST = 3.0  # WCAG 2.2, 1.4.11 (non-text contrast)

_ROLE = QPalette.ColorRole
_ACTIVE = QPalette.ColorGroup.Active  # a control with the focus is in the active window
_CANDIDATES = (_ROLE.Highlight, _ROLE.WindowText, _ROLE.Text, _ROLE.ButtonText)

# What the ring lies beside: the window behind the control, and the control's ground
# (the last role), drawn as the line inside the ring.
Grounds = tuple[QPalette.ColorRole, ...]
BUTTON_GROUNDS: Grounds = (_ROLE.Window,)  # flat: the window shows through
SELECT_GROUNDS: Grounds = (_ROLE.Window, _ROLE.Button)
FIELD_GROUNDS: Grounds = (_ROLE.Window, _ROLE.Base)

# Chosen colours by palette and grounds. An application has a few palettes; one
# that keeps making new ones only empties this now and then.
_chosen: dict[tuple[int, Grounds], QColor] = {}
_CHOSEN_LIMIT = 64


def _luminance(color: QColor) -> float:
    def linear(channel: int) -> float:
        c = channel / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    return (
        0.2126 * linear(color.red())
        + 0.7152 * linear(color.green())
        + (0.0722 * linear(color.blue()))
    )


def contrast_ratio(a: QColor, b: QColor) -> float:
    """The WCAG contrast ratio of two opaque colours, from 1 to 21."""
    lighter, darker = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def ring_color(palette: QPalette, grounds: Grounds) -> QColor:
    """The ring's colour in ``palette``, beside each of the ``grounds`` roles."""
    key = (palette.cacheKey(), grounds)
    color = _chosen.get(key)
    if color is None:
        around = [palette.color(_ACTIVE, role) for role in grounds]
        best_ratio = 0.0
        for role in _CANDIDATES:
            candidate = palette.color(_ACTIVE, role)
            ratio = min(contrast_ratio(candidate, ground) for ground in around)
            if ratio > best_ratio:
                color, best_ratio = candidate, ratio
            if ratio >= MIN_CONTRAST:
                break
        assert color is not None
        if len(_chosen) >= _CHOSEN_LIMIT:
            _chosen.clear()
        _chosen[key] = color
    return color


def paint_focus_ring(widget: QWidget, grounds: Grounds) -> None:
    """Paints the ring along the edges of ``widget`` where Qt shows its focus; call
    it from the widget's paint event, after the style has drawn the widget."""
    if not widget.hasFocus() or not widget.window().testAttribute(
        Qt.WidgetAttribute.WA_KeyboardFocusChange
    ):
        return
    from PySide6.QtGui import QPainter  # made at the first ring, not at import

    palette = widget.palette()
    color = ring_color(palette, grounds)
    ground = palette.color(_ACTIVE, grounds[-1])
    rect, ring = widget.rect(), RING_WIDTH
    painter = QPainter(widget)
    _frame(painter, rect, ring, color)
    _frame(painter, rect.adjusted(ring, ring, -ring, -ring), 1, ground)
    painter.end()


def _frame(painter: QPainter, rect: QRect, width: int, color: QColor) -> None:
    """Fills the outer ``width`` pixels of ``rect``."""
    x, y, w, h = rect.x(), rect.y(), rect.width(), rect.height()
    painter.fillRect(x, y, w, width, color)
    painter.fillRect(x, y + h - width, w, width, color)
    painter.fillRect(x, y + width, width, h - 2 * width, color)
    painter.fillRect(x + w - width, y + width, width, h - 2 * width, color)


class FocusRingComboBox(QComboBox):
    """A ``QComboBox`` that shows its focus with the toolkit's ring."""

    def paintEvent(self, event: QPaintEvent) -> None:
        super().paintEvent(event)
        paint_focus_ring(self, SELECT_GROUNDS)


class FocusRingLineEdit(QLineEdit):
    """A ``QLineEdit`` that shows its focus with the toolkit's ring."""

    def paintEvent(self, event: QPaintEvent) -> None:
        super().paintEvent(event)
        paint_focus_ring(self, FIELD_GROUNDS)
