"""``Typography``: a line of text."""

from typing import Any

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel

from vantorel.material._binding import follow
from vantorel.material.component import Component

__all__ = ["Typography"]


def _show_text(label: QLabel, value: Any) -> None:
    label.setText("" if value is None else value if isinstance(value, str) else str(value))


class Typography(Component):
    """A ``QLabel`` showing ``text``: a str, any value (shown with ``str()``), or a
    ``State`` whose current value is shown and followed. The text is always
    plain text, never interpreted as markup.
    """

    propDefaults = {"key": None, "text": ""}

    def renderUi(self, ctx: Any = None, parent: Any = None) -> QLabel:
        label = QLabel(parent)
        label.setTextFormat(Qt.TextFormat.PlainText)
        follow(label, self.text, _show_text)
        return label
