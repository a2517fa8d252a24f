"""``Stack``: children laid out in a row or a column."""

# Annotations name Qt's enums, which importing the module does not make.
from __future__ import annotations

from collections.abc import Mapping, Sequence
from itertools import pairwise
from typing import TYPE_CHECKING, Any, Literal, TypedDict, Unpack, get_args

import shiboken6
from PySide6.QtWidgets import (
    QBoxLayout,
    QHBoxLayout,
    QLabel,
    QVBoxLayout,
    QWidget,
)

from vantorel._qt import Qt
from vantorel.collector import ensure_collector
from vantorel.material.component import (
    Component,
    RenderContext,
    check_choice,
    context_spacing_unit,
)
from vantorel.material.textfield import TextField, caption_field
from vantorel.material.typography import Typography

__all__ = ["Stack", "StackProps"]

Direction = Literal["row", "row-reverse", "column", "column-reverse"]
AlignItems = Literal["stretch", "flex-start", "start", "center", "flex-end", "end", "baseline"]
JustifyContent = Literal[
    "flex-start",
    "start",
    "center",
    "flex-end",
    "end",
    "space-between",
    "space-around",
    "space-evenly",
]
# A number of spacing steps, or a text such as "12px".
Length = int | float | str
# What a child may be; None and False are skipped.
Child = Component | QWidget | str | Literal[False] | None

_DIRECTIONS: tuple[str, ...] = get_args(Direction)
_ALIGN_ITEMS: tuple[str, ...] = get_args(AlignItems)
_JUSTIFY: tuple[str, ...] = get_args(JustifyContent)

# sx keys that set the inner padding, mapped to the sides they set (left, top, right, bottom).
_PADDING_KEYS: dict[str, tuple[bool, bool, bool, bool]] = {}
for _names, _sides in (
    (("padding", "p"), (True, True, True, True)),
    (("padding-x", "paddingX", "px"), (True, False, True, False)),
    (("padding-y", "paddingY", "py"), (False, True, False, True)),
    (("padding-left", "paddingLeft", "pl"), (True, False, False, False)),
    (("padding-top", "paddingTop", "pt"), (False, True, False, False)),
    (("padding-right", "paddingRight", "pr"), (False, False, True, False)),
    (("padding-bottom", "paddingBottom", "pb"), (False, False, False, True)),
):
    for _name in _names:
        _PADDING_KEYS[_name] = _sides
_SX_KEYS = (*_PADDING_KEYS, "gap")


def _lineage(widget: QWidget) -> list[QWidget]:
    """``widget`` and its ancestors, up through windows too (unlike ``isAncestorOf``)."""
    line = []
    current: QWidget | None = widget
    while current is not None:
        line.append(current)
        current = QWidget.parentWidget(current)
    return line


def _unmade_widget_component(child: QWidget) -> bool:
    """A component that is its own widget, whose Qt object its renderUi has yet to make."""
    return isinstance(child, Component) and not shiboken6.isValid(child)


def _length(value: object, unit: int, where: str) -> int:
    """A length in pixels: a number counts spacing steps, "12px" counts pixels."""
    if isinstance(value, bool):
        raise ValueError(f"Stack(): {where} must be a number or a 'px' length, got {value!r}")
    if isinstance(value, int | float):
        pixels = value * unit
    elif isinstance(value, str) and value.strip().endswith("px"):
        try:
            pixels = float(value.strip()[:-2])
        except ValueError:
            raise ValueError(f"Stack(): {where} has a bad length {value!r}") from None
    else:
        raise ValueError(f"Stack(): {where} must be a number or a 'px' length, got {value!r}")
    if pixels < 0:
        raise ValueError(f"Stack(): {where} must not be negative, got {value!r}")
    return round(pixels)


def _link_captions(shown: Sequence[tuple[object, QWidget]]) -> None:
    """Tie each Typography to the label-less TextField right after it."""
    for (caption, label), (field, widget) in pairwise(shown):
        if (
            isinstance(caption, Typography)
            and isinstance(label, QLabel)
            and isinstance(field, TextField)
            and field.label is None
        ):
            caption_field(label, caption.text, widget)


def _add_stretch(layout: QBoxLayout, factor: int, minimum: int, horizontal: bool) -> None:
    """A stretch of ``factor`` that is never shorter than ``minimum`` pixels."""
    from PySide6.QtWidgets import QSizePolicy, QSpacerItem  # made at the first such stack

    grow, keep = QSizePolicy.Policy.MinimumExpanding, QSizePolicy.Policy.Minimum
    if horizontal:
        layout.addSpacerItem(QSpacerItem(minimum, 0, grow, keep))
    else:
        layout.addSpacerItem(QSpacerItem(0, minimum, keep, grow))
    layout.setStretch(layout.count() - 1, factor)


def _add_gap(layout: QBoxLayout, pixels: int) -> None:
    """A row's fixed gap of ``pixels``: a stretch of a row kept at its natural width."""
    from PySide6.QtWidgets import QSizePolicy, QSpacerItem  # made at the first such stack

    fixed, keep = QSizePolicy.Policy.Fixed, QSizePolicy.Policy.Minimum
    layout.addSpacerItem(QSpacerItem(pixels, 0, fixed, keep))


class StackProps(TypedDict, total=False):
    """The keywords of ``Stack``, all optional."""

    key: object
    direction: Direction
    alignItems: AlignItems
    justifyContent: JustifyContent
    spacing: Length
    sx: Mapping[str, Length] | None
    children: Sequence[Child] | None


class Stack(Component):
    """A ``QWidget`` whose box layout holds the rendered ``children`` in order.

    Props: ``direction`` ("row", "row-reverse", "column" or "column-reverse"),
    ``alignItems`` (cross-axis alignment), ``justifyContent`` (how free space
    on the main axis is shared out; with "space-between", "space-around" and
    "space-evenly" the children stay at least one spacing step apart when no
    free space is left), ``spacing`` (gap between children, in
    spacing steps of the render context, 8 px by default), ``sx`` (padding:
    "padding", "padding-left" ... or "pl", "px" ...; and "gap"), ``children``
    (components, QWidgets, strings; None entries are skipped). A component
    that is a QWidget itself is rendered unless its widget already exists. A
    child that is the widget rendered into, or one of its ancestors, raises
    ValueError. A ``Typography`` directly followed by a ``TextField`` with no
    ``label`` of its own is that field's caption: the label's buddy and the
    field's accessible name.
    """

    key: object = None
    direction: Direction = "column"
    alignItems: AlignItems = "stretch"
    justifyContent: JustifyContent = "flex-start"
    spacing: Length = 0
    sx: Mapping[str, Length] | None = None
    children: Sequence[Child] | None = None

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[StackProps]) -> None: ...

    def validateProps(self, props: dict[str, Any]) -> None:
        for prop, choices in (
            ("direction", _DIRECTIONS),
            ("alignItems", _ALIGN_ITEMS),
            ("justifyContent", _JUSTIFY),
        ):
            if prop in props:
                check_choice("Stack", prop, props[prop], choices)
        if "spacing" in props:
            _length(props["spacing"], 1, "spacing")
        sx = props.get("sx")
        if sx is not None:
            if not hasattr(sx, "items"):
                raise TypeError(f"Stack(): sx must be a mapping, got {type(sx).__name__}")
            for key, value in sx.items():
                check_choice("Stack", "an sx key", key, _SX_KEYS)
                _length(value, 1, f"sx[{key!r}]")
        children = props.get("children")
        if children is not None and isinstance(children, str | bytes | Component):
            raise TypeError("Stack(): children must be a list of children")

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        ensure_collector()
        unit = context_spacing_unit(ctx)
        widget = QWidget(parent)
        horizontal = self.direction.startswith("row")
        layout: QBoxLayout = QHBoxLayout(widget) if horizontal else QVBoxLayout(widget)
        lone = self._lone_row()
        if lone is None:
            self._fill(widget, layout, ctx, unit, natural_width=False)
            return widget
        # The row that would be this one's only child, at its natural width and
        # (aligned) height at the start: its children go straight into this
        # layout, a widget and a layout fewer to make, size and paint, in the
        # same places.
        alignment = self._cross_alignment(True)
        if alignment:
            layout.setAlignment(alignment)
        lone._fill(widget, layout, ctx, unit, natural_width=True)
        layout.addStretch(1)
        return widget

    def _lone_row(self) -> Stack | None:
        """The plain row that is this plain row's only child, placed at its start."""
        if (
            self.direction != "row"
            or self.sx
            or self.alignItems == "baseline"
            or self.justifyContent not in ("flex-start", "start", "space-between")
        ):
            return None
        children = self.children
        if type(children) is not list and type(children) is not tuple:
            return None  # an iterator is read once, when the children are rendered
        shown = [child for child in children if child is not None and child is not False]
        if len(shown) != 1:
            return None
        child = shown[0]
        if type(child) is not Stack or child.direction != "row":
            return None
        return child

    def _fill(
        self,
        widget: QWidget,
        layout: QBoxLayout,
        ctx: RenderContext | None,
        unit: int,
        *,
        natural_width: bool,
    ) -> None:
        """Lays out the children in ``layout``; with ``natural_width`` at their natural width,
        the free space left to the row around them."""
        horizontal = self.direction.startswith("row")
        if self.direction == "row-reverse":
            layout.setDirection(QBoxLayout.Direction.RightToLeft)
        elif self.direction == "column-reverse":
            layout.setDirection(QBoxLayout.Direction.BottomToTop)

        margins = [0, 0, 0, 0]
        spacing = _length(self.spacing, unit, "spacing")
        for key, value in (self.sx or {}).items():
            pixels = _length(value, unit, f"sx[{key!r}]")
            if key == "gap":
                spacing = pixels
                continue
            for side, applies in enumerate(_PADDING_KEYS[key]):
                if applies:
                    margins[side] = pixels
        layout.setContentsMargins(*margins)
        layout.setSpacing(spacing)

        alignment = self._cross_alignment(horizontal)
        results = [(child, self._render_child(child, ctx, widget)) for child in self.children or ()]
        shown = [(child, w) for child, w in results if w is not None]
        rendered = [w for _, w in shown]
        # Qt does not refuse a widget laid out inside its own descendant: it spins forever.
        lineage = _lineage(widget)
        if any(child is kin for child in rendered for kin in lineage):
            widget.setParent(None)  # leave nothing behind in the parent
            raise ValueError(
                "Stack(): a child cannot be the widget it is rendered into or one of its "
                "ancestors (it would be its own parent)"
            )
        _link_captions(shown)
        justify = self.justifyContent
        leading = ("flex-end", "end", "center", "space-around", "space-evenly")
        if not natural_width and justify in leading:
            layout.addStretch(1)
        # Free space shared out between the children may run out: they keep one
        # spacing step apart all the same (the spacing counts towards it), so that
        # texts side by side never run into each other at the narrowest width.
        gap = max(0, unit - spacing)
        for index, child in enumerate(rendered):
            if index and justify in ("space-between", "space-around", "space-evenly"):
                if natural_width:
                    _add_gap(layout, gap)
                else:
                    _add_stretch(layout, 2 if justify == "space-around" else 1, gap, horizontal)
            layout.addWidget(child, 0, alignment)
        if not natural_width and (
            justify in ("flex-start", "start", "center", "space-around", "space-evenly")
            or (justify == "space-between" and len(rendered) < 2)
        ):
            layout.addStretch(1)

    def _cross_alignment(self, horizontal: bool) -> Qt.AlignmentFlag:
        align = self.alignItems
        if align in ("flex-start", "start"):
            return Qt.AlignmentFlag.AlignTop if horizontal else Qt.AlignmentFlag.AlignLeft
        if align == "center":
            return Qt.AlignmentFlag.AlignVCenter if horizontal else Qt.AlignmentFlag.AlignHCenter
        if align in ("flex-end", "end"):
            return Qt.AlignmentFlag.AlignBottom if horizontal else Qt.AlignmentFlag.AlignRight
        if align == "baseline" and horizontal:
            return Qt.AlignmentFlag.AlignBaseline
        return Qt.AlignmentFlag(0)

    @staticmethod
    def _render_child(child: object, ctx: RenderContext | None, parent: QWidget) -> QWidget | None:
        if child is None or child is False:
            return None
        if isinstance(child, QWidget) and not _unmade_widget_component(child):
            return child
        if isinstance(child, str):
            label = QLabel(parent)
            label.setTextFormat(Qt.TextFormat.PlainText)
            label.setText(child)
            return label
        render = getattr(child, "renderUi", None)
        if not callable(render):
            raise TypeError(
                f"Stack(): a child must be a component, a QWidget or a str, "
                f"got {type(child).__name__}"
            )
        widget = render(ctx=ctx, parent=parent)
        if not isinstance(widget, QWidget):
            raise TypeError(
                f"Stack(): {type(child).__name__}.renderUi() returned "
                f"{type(widget).__name__}, not a QWidget"
            )
        return widget
