"""``Typography``: a line of text."""

from typing import TYPE_CHECKING, TypedDict, Unpack

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel, QWidget

from vantorel.material._announce import text_changing
from vantorel.material._binding import follow
from vantorel.material.component import Component, RenderContext

__all__ = ["Typography", "TypographyProps"]


def _show_text(label: QLabel, value: object) -> None:
    text = "" if value is None else value if isinstance(value, str) else str(value)
    # A text that replaces the first one may be the outcome of a user's action.
    if "_vantorel_shown" in label.__dict__ and text != label.text():
        text_changing(label)
    label.setText(text)


class TypographyProps(TypedDict, total=False):
    """The keywords of ``Typography``, all optional."""

    key: object
    text: object


class Typography(Component):
    """A ``QLabel`` showing ``text``: a str, any value (shown with ``str()``), or a
    ``State`` whose current value is shown and followed. The text is always
    plain text, never interpreted as markup. A followed text that changes
    while a toolkit control in the label's parent widget handles a user's
    action is announced to screen readers, politely, once the action is done.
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
        label.__dict__["_vantorel_shown"] = True
        return label
