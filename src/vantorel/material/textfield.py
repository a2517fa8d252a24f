"""``TextField``: a text input, or with ``select`` a drop-down choice."""

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Literal, TypedDict, Unpack, get_args

from PySide6.QtWidgets import QComboBox, QHBoxLayout, QLabel, QLineEdit, QWidget

from vantorel.hooks import State
from vantorel.material._binding import connect_callback, follow
from vantorel.material._focus import FocusRingComboBox, FocusRingLineEdit
from vantorel.material.announce import as_user_action, say_too
from vantorel.material.component import Component, RenderContext, check_choice
from vantorel.material.menu_item import MenuItem

__all__ = ["TextField", "TextFieldProps", "caption_field"]

TextFieldSize = Literal["small", "medium"]

_SIZES: tuple[str, ...] = get_args(TextFieldSize)


def _matching_index(values: list[Any], current: Any) -> int:
    """Index of the option that shows ``current``: the same object, then an equal one,
    then one with the same text; -1 when there is none."""
    for index, value in enumerate(values):
        if value is current:
            return index
    for index, value in enumerate(values):
        try:
            if value == current:
                return index
        except Exception:
            continue
    text = str(current)
    for index, value in enumerate(values):
        if str(value) == text:
            return index
    return -1


def _show_choice(combo: QComboBox, value: object) -> None:
    index = _matching_index(combo.__dict__["_vantorel_values"], value)
    if combo.currentIndex() != index:
        combo.setCurrentIndex(index)


def _choose(combo: QComboBox, handler: Callable[[Any], object] | None, index: int) -> None:
    values = combo.__dict__["_vantorel_values"]
    if handler is not None and 0 <= index < len(values):
        as_user_action(combo, _take_choice, combo, handler, values[index])
    else:
        _show_value(combo)


def _take_choice(combo: QComboBox, handler: Callable[[Any], object], choice: object) -> None:
    before = _value(combo)
    handler(choice)
    _show_value(combo)
    if _value(combo) is not before:
        # A screen reader that takes the select's new name for a repeat hears it so.
        say_too(combo, combo.currentText())


def _value(combo: QComboBox) -> object:
    source = combo.__dict__.get("_vantorel_value")
    return source.value if isinstance(source, State) else source


def _show_value(combo: QComboBox) -> None:
    # The field shows its value: when the owner did not take the choice, it goes back.
    if combo.__dict__.get("_vantorel_value") is not None:
        _show_choice(combo, _value(combo))


def _show_text(edit: QLineEdit, value: object) -> None:
    text = "" if value is None else value if isinstance(value, str) else str(value)
    if edit.text() != text:
        edit.setText(text)


def _edited(edit: QLineEdit, handler: Callable[[str], object] | None, text: str) -> None:
    if handler is not None:
        as_user_action(edit, handler, text)


def _name_from_caption(field: QWidget, value: object) -> None:
    field.setAccessibleName("" if value is None else str(value))


def caption_field(caption: QLabel, text: object, field: QWidget) -> None:
    """Make ``caption``, a label showing ``text`` (a value or a followed ``State``),
    the visible label of ``field``: its buddy, and the field's accessible name."""
    caption.setBuddy(field)
    follow(field, text, _name_from_caption)


class TextFieldProps(TypedDict, total=False):
    """The keywords of ``TextField``, all optional."""

    key: object
    select: bool
    size: TextFieldSize
    hiddenLabel: bool
    label: object
    value: object  # a value, or a State of one
    onChange: Callable[[Any], object] | None
    selectOptions: Sequence[object] | None  # MenuItems or plain values


class TextField(Component):
    """A text field.

    With ``select`` True it is a ``QComboBox`` listing ``selectOptions``
    (``MenuItem``s, or plain values shown with ``str()``). The current item
    follows ``value`` (a value or a ``State``). A choice by the user calls
    ``onChange(option_value)`` with the chosen option's value; the field then
    shows ``value`` again, so it changes only when the owner applies the
    choice. Setting the state from code never calls ``onChange``.

    Without ``select`` it is a ``QLineEdit`` whose text follows ``value``;
    each edit by the user calls ``onChange(text)``.

    ``size`` "small" gives a compact field. ``label`` is shown before the field
    unless ``hiddenLabel`` is true; it is always the field's accessible name.
    A field with no ``label`` that comes right after a ``Typography`` in a
    ``Stack`` takes that text as its caption (see ``caption_field``). Either
    way a select's accessible value stays the chosen option's text.
    """

    key: object = None
    select: bool = False
    size: TextFieldSize = "medium"
    hiddenLabel: bool = False
    label: object = None
    value: object = None
    onChange: Callable[[Any], object] | None = None
    selectOptions: Sequence[object] | None = None

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[TextFieldProps]) -> None: ...

    def validateProps(self, props: dict[str, Any]) -> None:
        if "size" in props:
            check_choice("TextField", "size", props["size"], _SIZES)
        on_change = props.get("onChange")
        if on_change is not None and not callable(on_change):
            raise TypeError(
                f"TextField(): onChange must be callable, got {type(on_change).__name__}"
            )
        options = props.get("selectOptions")
        if options is not None and isinstance(options, str | bytes | MenuItem):
            raise TypeError("TextField(): selectOptions must be a list of options")

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        show_label = self.label is not None and not self.hiddenLabel
        container = QWidget(parent) if show_label else None
        field = self._render_select() if self.select else self._render_edit()
        if self.key is not None:
            field.setObjectName(str(self.key))
        if self.label is not None:
            field.setAccessibleName(str(self.label))
        if container is None:
            if parent is not None:
                field.setParent(parent)
            return field
        layout = QHBoxLayout(container)
        layout.setContentsMargins(0, 0, 0, 0)
        caption = QLabel(str(self.label), container)
        caption.setBuddy(field)
        layout.addWidget(caption)
        layout.addWidget(field, 1)
        return container

    def _fit_size(self, field: QWidget) -> None:
        # Before a select's items: its popup list, made with the first item, takes
        # the font then instead of having it passed down to each of its widgets.
        if self.size == "small":
            font = field.font()
            if font.pointSizeF() > 0:
                font.setPointSizeF(max(6.0, font.pointSizeF() - 1))
                field.setFont(font)
            field.setMaximumHeight(max(22, field.fontMetrics().height() + 8))

    def _render_select(self) -> QComboBox:
        combo = FocusRingComboBox()
        self._fit_size(combo)
        values: list[Any] = []
        texts: list[str] = []
        for option in self.selectOptions or ():
            if isinstance(option, MenuItem):
                values.append(option.value)
                texts.append(option.label)
            else:
                values.append(option)
                texts.append(option if isinstance(option, str) else str(option))
        # In one insertion: the model announces one insertion, not one per item.
        combo.addItems(texts)
        combo.__dict__["_vantorel_values"] = values
        combo.__dict__["_vantorel_value"] = self.value
        combo.setSizeAdjustPolicy(QComboBox.SizeAdjustPolicy.AdjustToContents)
        if self.value is None:
            combo.setCurrentIndex(0 if values else -1)
        else:
            follow(combo, self.value, _show_choice)
        connect_callback(combo, combo.activated, "_vantorel_onChange", self.onChange, _choose)
        return combo

    def _render_edit(self) -> QLineEdit:
        edit = FocusRingLineEdit()
        self._fit_size(edit)
        follow(edit, self.value, _show_text)
        connect_callback(edit, edit.textEdited, "_vantorel_onChange", self.onChange, _edited)
        return edit
