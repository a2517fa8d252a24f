"""``MenuItem``: one choice of a select field."""

from typing import Any

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel

from vantorel.material.component import Component

__all__ = ["MenuItem"]


class MenuItem(Component):
    """A choice with a ``value`` (what a choice reports) and a ``text`` (what is shown).

    A ``TextField`` with ``select`` lists its items; rendered on its own, an
    item is a plain ``QLabel`` of its text.
    """

    propDefaults = {"key": None, "value": None, "text": None}

    @property
    def label(self) -> str:
        """The text shown for the item: ``text``, or ``str(value)`` when no text was given."""
        text = self.text if self.text is not None else self.value
        return text if isinstance(text, str) else str(text)

    def renderUi(self, ctx: Any = None, parent: Any = None) -> QLabel:
        label = QLabel(parent)
        label.setTextFormat(Qt.TextFormat.PlainText)
        label.setText(self.label)
        return label
