"""``MenuItem``: one choice of a select field."""

from typing import TYPE_CHECKING, TypedDict, Unpack

from PySide6.QtWidgets import QLabel, QWidget

from vantorel._qt import Qt
from vantorel.material.component import Component, RenderContext

__all__ = ["MenuItem", "MenuItemProps"]


class MenuItemProps(TypedDict, total=False):
    """The keywords of ``MenuItem``, all optional."""

    key: object
    value: object
    text: object


class MenuItem(Component):
    """A choice with a ``value`` (what a choice reports) and a ``text`` (what is shown).

    A ``TextField`` with ``select`` lists its items; rendered on its own, an
    item is a plain ``QLabel`` of its text.
    """

    key: object = None
    value: object = None
    text: object = None

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[MenuItemProps]) -> None: ...

    @property
    def label(self) -> str:
        """The text shown for the item: ``text``, or ``str(value)`` when no text was given."""
        text = self.text if self.text is not None else self.value
        return text if isinstance(text, str) else str(text)

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QLabel:
        label = QLabel(parent)
        label.setTextFormat(Qt.TextFormat.PlainText)
        label.setText(self.label)
        return label
