"""``Typography``: a line of text."""

from typing import TYPE_CHECKING, TypedDict, Unpack

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel, QWidget

from vantorel.material._binding import follow
from vantorel.material.component import Component, RenderContext

__all__ = ["Typography", "TypographyProps"]


def _show_text(label: QLabel, value: object) -> None:
    label.setText("" if value is None else value if isinstance(value, str) else str(value))


class TypographyProps(TypedDict, total=False):
    """The keywords of ``Typography``, all optional."""

    key: object
    text: object


class Typography(Component):
    """A ``QLabel`` showing ``text``: a str, any value (shown with ``str()``), or a
    ``State`` whose current value is shown and followed. The text is always
    plain text, never interpreted as markup.
    """

    propDefaults = {"key": None, "text": ""}
    key: object
    text: object  # any value, or a State of one

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[TypographyProps]) -> None: ...

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QLabel:
        label = QLabel(parent)
        label.setTextFormat(Qt.TextFormat.PlainText)
        follow(label, self.text, _show_text)
        return label
