"""``Iconify``: an icon named by a key, drawn by the toolkit itself."""

# Annotations name Qt's enums, which importing the module does not make.
from __future__ import annotations

from collections import OrderedDict
from collections.abc import Callable
from functools import cache
from typing import TYPE_CHECKING, Any, TypedDict, Unpack, cast

from PySide6.QtCore import QT_TRANSLATE_NOOP, QCoreApplication, QObject, QPointF, QRectF
from PySide6.QtGui import QColor, QGuiApplication, QPalette
from PySide6.QtWidgets import QAbstractButton, QLabel, QWidget

from vantorel._qt import QEvent, Qt

if TYPE_CHECKING:
    from PySide6.QtGui import QIcon, QPainter, QPixmap
from vantorel.material.component import Component, RenderContext

__all__ = ["IconRedrawing", "Iconify", "IconifyProps", "name_after"]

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


def _chevron_to_bar(
    points: tuple[tuple[float, float], ...], bar_x: float
) -> Callable[[QPainter, float], None]:
    chevron = _chevron(points)

    def draw(painter: QPainter, size: float) -> None:
        chevron(painter, size)  # sets the pen the bar is drawn with
        painter.drawLine(QPointF(bar_x * size, 0.26 * size), QPointF(bar_x * size, 0.74 * size))

    return draw


# key: (accessible description, in English: looked up in the application's language where it
# is shown; drawing; whether it is mirrored right to left)
_ICONS: dict[str, tuple[str, Callable[[QPainter, float], None], bool]] = {
    "grommet-icons:form-previous": (
        str(QT_TRANSLATE_NOOP("Iconify", "Previous page")),
        _chevron(((0.62, 0.24), (0.36, 0.5), (0.62, 0.76))),
        True,
    ),
    "grommet-icons:form-next": (
        str(QT_TRANSLATE_NOOP("Iconify", "Next page")),
        _chevron(((0.38, 0.24), (0.64, 0.5), (0.38, 0.76))),
        True,
    ),
    "mdi:page-first": (
        str(QT_TRANSLATE_NOOP("Iconify", "First page")),
        _chevron_to_bar(((0.68, 0.24), (0.44, 0.5), (0.68, 0.76)), 0.3),
        True,
    ),
    "mdi:page-last": (
        str(QT_TRANSLATE_NOOP("Iconify", "Last page")),
        _chevron_to_bar(((0.32, 0.24), (0.56, 0.5), (0.32, 0.76)), 0.7),
        True,
    ),
}

# WCAG AA: the least contrast of text, and of icons that stand for words, against their ground.
_ENABLED_CONTRAST = 4.5
# A disabled icon keeps at most this share of the enabled one's contrast, and at least this
# much contrast of its own: plainly fainter, still seen.
_DISABLED_SHARE = 1 / 1.5
_DISABLED_CONTRAST = 1.2
# How much of the enabled ink a disabled icon keeps when the palette's own disabled ink is
# not plainly fainter (a style sheet that gives every state one color).
_DISABLED_INK = 0.4

# Drawn icons by (key or None for the fallback, mirrored, enabled ink, disabled ink), the
# most recently used last; bounded, as every palette an application tries adds one.
_ICON_CACHE_SIZE = 32
_icon_cache: OrderedDict[tuple[str | None, bool, int, int], QIcon] = OrderedDict()


@cache
def _redraw_events() -> frozenset[QEvent.Type]:
    """Events after which a widget's icon is drawn again from the widget's palette and
    direction."""
    return frozenset(
        {
            QEvent.Type.PaletteChange,
            QEvent.Type.ApplicationPaletteChange,
            QEvent.Type.StyleChange,
            QEvent.Type.LayoutDirectionChange,
        }
    )


def _application_palette() -> QPalette:
    if QGuiApplication.instance() is None:
        raise RuntimeError("Iconify: icons are drawn into pixmaps, which need a QApplication first")
    return QGuiApplication.palette()


def _luminance(color: QColor) -> float:
    """WCAG relative luminance."""

    def linear(channel: int) -> float:
        c = channel / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    return (
        0.2126 * linear(color.red())
        + 0.7152 * linear(color.green())
        + 0.0722 * linear(color.blue())
    )


def _contrast(a: QColor, b: QColor) -> float:
    lighter, darker = sorted((_luminance(a), _luminance(b)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def _mix(ink: QColor, ground: QColor, share: float) -> QColor:
    return QColor.fromRgbF(
        ink.redF() * share + ground.redF() * (1 - share),
        ink.greenF() * share + ground.greenF() * (1 - share),
        ink.blueF() * share + ground.blueF() * (1 - share),
    )


# Inks by palette contents (``QPalette.cacheKey()``): every widget of a window shares a
# palette, and working out its inks costs more than the rest of showing an icon. An
# application has a few palettes; one that keeps making new ones only empties this now and then.
_inks_chosen: dict[int, tuple[QColor, QColor]] = {}
_INKS_LIMIT = 64


def _inks(palette: QPalette) -> tuple[QColor, QColor]:
    """The enabled and disabled ink of icons shown on ``palette`` (see ``_choose_inks``)."""
    key = palette.cacheKey()
    inks = _inks_chosen.get(key)
    if inks is None:
        inks = _choose_inks(palette)
        if len(_inks_chosen) >= _INKS_LIMIT:
            _inks_chosen.clear()
        _inks_chosen[key] = inks
    return inks


def _choose_inks(palette: QPalette) -> tuple[QColor, QColor]:
    """The enabled and disabled ink of icons shown on ``palette``'s window or button.

    The palette's button text, unless it is too faint on the window or the button (a
    palette made dark in its backgrounds only): then its window text, or black or
    white. The disabled ink is the palette's own while that is plainly fainter,
    otherwise the enabled ink faded into the window.
    """
    active, disabled = QPalette.ColorGroup.Active, QPalette.ColorGroup.Disabled
    window = palette.color(active, QPalette.ColorRole.Window)
    grounds = (window, palette.color(active, QPalette.ColorRole.Button))

    def legibility(ink: QColor) -> float:
        return min(_contrast(ink, ground) for ground in grounds)

    candidates = [
        palette.color(active, QPalette.ColorRole.ButtonText),
        palette.color(active, QPalette.ColorRole.WindowText),
    ]
    enabled = next(
        (ink for ink in candidates if legibility(ink) >= _ENABLED_CONTRAST),
        max((QColor(Qt.GlobalColor.black), QColor(Qt.GlobalColor.white)), key=legibility),
    )
    faded = palette.color(disabled, QPalette.ColorRole.ButtonText)
    contrast = _contrast(faded, window)
    if not _DISABLED_CONTRAST <= contrast <= _contrast(enabled, window) * _DISABLED_SHARE:
        faded = _mix(enabled, window, _DISABLED_INK)
    return enabled, faded


class IconifyProps(TypedDict, total=False):
    """The keywords of ``Iconify``, all optional."""

    key: str | None


class Iconify(Component):
    """An icon for ``key``.

    Known keys: "grommet-icons:form-previous" (a left chevron, "Previous
    page"), "grommet-icons:form-next" (a right chevron, "Next page"),
    "mdi:page-first" (a left chevron against a bar, "First page") and
    "mdi:page-last" (a right chevron against a bar, "Last page"); all are
    mirrored right to left. Any other key gives a boxed question mark, and
    its description is the key. The descriptions of the known keys are
    translated in the context "Iconify" (see ``label``).
    """

    key: str | None = None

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
        """A description of the icon for tooltips and accessibility, in the
        application's language (looked up at each read); an unknown key is its own."""
        if self.key in _ICONS:
            return QCoreApplication.translate("Iconify", _ICONS[self.key][0])
        if self.key is not None:
            return str(self.key)
        return QCoreApplication.translate("Iconify", "Icon")

    def pixmap(
        self,
        size: int = 16,
        *,
        enabled: bool = True,
        palette: QPalette | None = None,
        direction: Qt.LayoutDirection | None = None,
    ) -> QPixmap:
        """The icon drawn at ``size`` pixels for ``palette`` (the application's when None)
        and layout ``direction`` (left to right when None): the chevrons are mirrored
        right to left."""
        inks = _inks(_application_palette() if palette is None else palette)
        return self._draw(size, inks[0] if enabled else inks[1], self._mirrored(direction))

    def qicon(
        self,
        palette: QPalette | None = None,
        direction: Qt.LayoutDirection | None = None,
    ) -> QIcon:
        """A ``QIcon`` with normal and disabled pixmaps in the usual sizes, drawn for
        ``palette`` (the application's when None) and layout ``direction`` (left to
        right when None)."""
        enabled, disabled = _inks(_application_palette() if palette is None else palette)
        mirrored = self._mirrored(direction)
        cache_key = (self.key if self.known else None, mirrored, enabled.rgba(), disabled.rgba())
        icon = _icon_cache.get(cache_key)
        from PySide6.QtGui import QIcon  # made at the first icon, not at import

        if icon is None:
            icon = QIcon()
            for size in _PIXMAP_SIZES:
                icon.addPixmap(self._draw(size, enabled, mirrored), QIcon.Mode.Normal)
                icon.addPixmap(self._draw(size, disabled, mirrored), QIcon.Mode.Disabled)
            _icon_cache[cache_key] = icon
            if len(_icon_cache) > _ICON_CACHE_SIZE:
                _icon_cache.popitem(last=False)
        else:
            _icon_cache.move_to_end(cache_key)
        return QIcon(icon)

    def showOn(self, widget: QAbstractButton | QLabel, size: int = 16) -> None:
        """Show the icon on ``widget``: a button's icon, or a label's pixmap of ``size``.

        It is drawn for the widget's palette and layout direction, and drawn anew
        whenever either or the widget's style changes, for as long as the widget lives.
        It takes the place of any icon shown on the widget this way before.
        """
        if isinstance(widget, IconRedrawing):
            widget.__dict__[_SHOWN] = (self, size)
            _redraw(widget, self, size)
            return
        updater = next((c for c in widget.children() if isinstance(c, _IconUpdater)), None)
        if updater is None:
            updater = _IconUpdater(self, widget, size)
        else:
            updater.set_icon(self, size)
        updater.redraw(widget)

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QLabel:
        label = _IconLabel(parent)
        self.showOn(label)
        label.named_after = self
        name_after(label, self)
        return label

    def _mirrored(self, direction: Qt.LayoutDirection | None) -> bool:
        return (
            direction == Qt.LayoutDirection.RightToLeft
            and self.key in _ICONS
            and _ICONS[self.key][2]
        )

    def _draw(self, size: int, ink: QColor, mirrored: bool) -> QPixmap:
        from PySide6.QtGui import QPainter, QPen, QPixmap, QTransform  # made at the first icon

        pixmap = QPixmap(size, size)
        pixmap.fill(Qt.GlobalColor.transparent)
        painter = QPainter(pixmap)
        try:
            painter.setRenderHint(QPainter.RenderHint.Antialiasing)
            painter.setPen(QPen(ink))
            draw = _ICONS[self.key][1] if self.key in _ICONS else _fallback
            draw(painter, float(size))
        finally:
            painter.end()
        if mirrored:  # a pixel-exact mirror image, where drawing mirrored could round otherwise
            return pixmap.transformed(QTransform.fromScale(-1, 1))
        return pixmap


def name_after(widget: QWidget, icon: Iconify) -> None:
    """Give ``widget`` the description of ``icon`` as its tooltip and accessible name."""
    text = icon.label
    widget.setToolTip(text)
    widget.setAccessibleName(text)


# Where a widget of the toolkit's own keeps the icon shown on it, and its size.
_SHOWN = "_vantorel_icon"


class IconRedrawing:
    """A base of the toolkit's own icon widgets: they draw the icon shown on them
    anew from their ``changeEvent`` (calling ``redraw_on_change`` first), which costs
    no event filter looking at every event they get."""

    def redraw_on_change(self, event: QEvent) -> None:
        if event.type() in _redraw_events():
            shown = self.__dict__.get(_SHOWN)
            if shown is not None:
                _redraw(cast(QAbstractButton | QLabel, self), *shown)


def _redraw(widget: QObject, icon: Iconify, size: int) -> None:
    if isinstance(widget, QAbstractButton):
        widget.setIcon(icon.qicon(widget.palette(), widget.layoutDirection()))
    elif isinstance(widget, QLabel):
        widget.setPixmap(
            icon.pixmap(size, palette=widget.palette(), direction=widget.layoutDirection())
        )


class _IconLabel(QLabel, IconRedrawing):
    """The label of a rendered ``Iconify``, named after it again in the new language
    when the application's language changes."""

    named_after: Iconify | None = None

    def changeEvent(self, event: QEvent) -> None:
        self.redraw_on_change(event)
        super().changeEvent(event)
        if event.type() == QEvent.Type.LanguageChange and self.named_after is not None:
            name_after(self, self.named_after)


class _IconUpdater(QObject):
    """Draws an icon on the widget it is a child of, again after each change of the
    widget's palette, style or layout direction (for widgets that are no
    ``IconRedrawing``).

    It refers to the widget only as its parent, so it goes with the widget. A label
    shows the enabled drawing: a disabled label fades its pixmap itself.
    """

    def __init__(self, icon: Iconify, widget: QAbstractButton | QLabel, size: int) -> None:
        super().__init__(widget)
        self.set_icon(icon, size)
        widget.installEventFilter(self)

    def set_icon(self, icon: Iconify, size: int) -> None:
        self._icon = icon
        self._size = size

    def redraw(self, widget: QObject) -> None:
        _redraw(widget, self._icon, self._size)

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        if event.type() in _redraw_events():
            self.redraw(watched)
        return False
