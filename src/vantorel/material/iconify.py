"""``Iconify``: an icon named by a key, drawn by the toolkit itself."""

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, TypedDict, Unpack

from PySide6.QtCore import QPointF, QRectF, Qt
from PySide6.QtGui import QColor, QGuiApplication, QIcon, QPainter, QPalette, QPen, QPixmap
from PySide6.QtWidgets import QLabel, QWidget

from vantorel.material.component import Component, RenderContext

__all__ = ["Iconify", "IconifyProps"]

_PIXMAP_SIZES = (16, 20, 24, 32, 48)


def _chevron(points: tuple[tuple[float, float], ...]) -> Callable[[QPainter, float], None]:
    def draw(painter: QPainter, size: float) -> None:
        pen = painter.pen()
        pen.setWidthF(max(1.5, size * 0.11))
        pen.setCapStyle(Qt.PenCapStyle.RoundCap)
        pen.setJoinStyle(Qt.PenJoinStyle.RoundJoin)
        painter.setPen(pen)
        painter.drawPolyline([QPointF(x * size, y * size) for x, y in points])

    return draw


def _fallback(painter: QPainter, size: float) -> None:
    # A boxed question mark: plainly an icon that is missing, never an empty spot.
    pen = painter.pen()
    pen.setWidthF(max(1.0, size * 0.08))
    painter.setPen(pen)
    inset = size * 0.12
    box = QRectF(inset, inset, size - 2 * inset, size - 2 * inset)
    painter.drawRoundedRect(box, size * 0.12, size * 0.12)
    font = painter.font()
    font.setPixelSize(max(6, round(size * 0.6)))
    font.setBold(True)
    painter.setFont(font)
    painter.drawText(box, Qt.AlignmentFlag.AlignCenter, "?")


# key: (accessible description, drawing)
_ICONS: dict[str, tuple[str, Callable[[QPainter, float], None]]] = {
    "grommet-icons:form-previous": (
        "Previous page",
        _chevron(((0.62, 0.24), (0.36, 0.5), (0.62, 0.76))),
    ),
    "grommet-icons:form-next": (
        "Next page",
        _chevron(((0.38, 0.24), (0.64, 0.5), (0.38, 0.76))),
    ),
}


# Drawn icons by (key or None for the fallback, palette colors): QIcon copies are cheap.
_icon_cache: dict[tuple[str | None, tuple[int, int]], QIcon] = {}


def _palette_color(group: QPalette.ColorGroup) -> QColor:
    if QGuiApplication.instance() is None:
        return QColor(Qt.GlobalColor.black)
    return QGuiApplication.palette().color(group, QPalette.ColorRole.ButtonText)


class IconifyProps(TypedDict, total=False):
    """The keywords of ``Iconify``, all optional."""

    key: str | None


class Iconify(Component):
    """An icon for ``key``.

    Known keys: "grommet-icons:form-previous" (a left chevron, "Previous
    page") and "grommet-icons:form-next" (a right chevron, "Next page"). Any
    other key gives a boxed question mark, and its description is the key.
    """

    propDefaults = {"key": None}
    key: str | None

    if TYPE_CHECKING:

        def __init__(self, **props: Unpack[IconifyProps]) -> None: ...

    def validateProps(self, props: dict[str, Any]) -> None:
        key = props.get("key")
        if key is not None and not isinstance(key, str):
            raise TypeError(f"Iconify(): key must be a str, got {type(key).__name__}")

    @property
    def known(self) -> bool:
        """Whether the key names one of the toolkit's own icons."""
        return self.key in _ICONS

    @property
    def label(self) -> str:
        """A description of the icon for tooltips and accessibility."""
        if self.key in _ICONS:
            return _ICONS[self.key][0]
        return str(self.key) if self.key is not None else "Icon"

    def pixmap(self, size: int = 16, *, enabled: bool = True) -> QPixmap:
        """The icon drawn at ``size`` pixels in the palette's button text color."""
        pixmap = QPixmap(size, size)
        pixmap.fill(Qt.GlobalColor.transparent)
        group = QPalette.ColorGroup.Active if enabled else QPalette.ColorGroup.Disabled
        painter = QPainter(pixmap)
        try:
            painter.setRenderHint(QPainter.RenderHint.Antialiasing)
            painter.setPen(QPen(_palette_color(group)))
            draw = _ICONS[self.key][1] if self.key in _ICONS else _fallback
            draw(painter, float(size))
        finally:
            painter.end()
        return pixmap

    def qicon(self) -> QIcon:
        """A ``QIcon`` with normal and disabled pixmaps in the usual sizes."""
        colors = (
            _palette_color(QPalette.ColorGroup.Active).rgba(),
            _palette_color(QPalette.ColorGroup.Disabled).rgba(),
        )
        drawing = self.key if self.key in _ICONS else None
        cache_key = (drawing, colors)
        icon = _icon_cache.get(cache_key)
        if icon is None:
            icon = QIcon()
            for size in _PIXMAP_SIZES:
                icon.addPixmap(self.pixmap(size), QIcon.Mode.Normal)
                icon.addPixmap(self.pixmap(size, enabled=False), QIcon.Mode.Disabled)
            _icon_cache[cache_key] = icon
        return QIcon(icon)

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QLabel:
        label = QLabel(parent)
        label.setPixmap(self.pixmap(16))
        label.setToolTip(self.label)
        label.setAccessibleName(self.label)
        return label
