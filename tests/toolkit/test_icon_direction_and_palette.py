"""The chevrons follow the layout direction, the palette and the style of the widget showing them.

Contrast is measured as the eye sees it: on a grab of the button, between the
background and the icon pixel that stands out most from it (WCAG relative
luminance).
"""

import gc

import pytest
from _subprocess_util import run_scenario
from PySide6.QtCore import QRect, QSize, Qt
from PySide6.QtGui import QColor, QIcon, QImage, QPalette
from PySide6.QtWidgets import QApplication, QLabel, QStyleFactory, QToolButton, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.icon_button import IconButton
from vantorel.material.iconify import Iconify
from vantorel.material.table_pagination.table_pagination import TablePagination

PREVIOUS, NEXT = "grommet-icons:form-previous", "grommet-icons:form-next"
LTR, RTL = Qt.LayoutDirection.LeftToRight, Qt.LayoutDirection.RightToLeft
ENABLED_CONTRAST = 4.5  # WCAG AA for text and the icons that stand for it


def _dark_fusion_palette() -> QPalette:
    """The usual dark palette for the Fusion style."""
    palette = QPalette()
    for role, color in [
        (QPalette.ColorRole.Window, "#353535"),
        (QPalette.ColorRole.WindowText, "#ffffff"),
        (QPalette.ColorRole.Base, "#2a2a2a"),
        (QPalette.ColorRole.AlternateBase, "#424242"),
        (QPalette.ColorRole.Text, "#ffffff"),
        (QPalette.ColorRole.Button, "#353535"),
        (QPalette.ColorRole.ButtonText, "#ffffff"),
        (QPalette.ColorRole.Highlight, "#2a82da"),
        (QPalette.ColorRole.HighlightedText, "#ffffff"),
    ]:
        palette.setColor(role, QColor(color))
    for role in (
        QPalette.ColorRole.WindowText,
        QPalette.ColorRole.Text,
        QPalette.ColorRole.ButtonText,
    ):
        palette.setColor(QPalette.ColorGroup.Disabled, role, QColor("#7f7f7f"))
    return palette


def _light_palette() -> QPalette:
    style = QStyleFactory.create("Fusion")
    assert style is not None
    return style.standardPalette()


PALETTES = {"light": _light_palette, "dark": _dark_fusion_palette}


def _luminance(color: QColor) -> float:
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


def _measured_contrast(button: QToolButton) -> float:
    """The contrast of the icon against the button's background, on a grab of the button."""
    image = button.grab().toImage()
    background = image.pixelColor(1, 1)
    size = button.iconSize()
    icon_area = QRect(
        (image.width() - size.width()) // 2 - 1,
        (image.height() - size.height()) // 2 - 1,
        size.width() + 2,
        size.height() + 2,
    )
    return max(
        _contrast(image.pixelColor(x, y), background)
        for x in range(icon_area.left(), icon_area.right() + 1)
        for y in range(icon_area.top(), icon_area.bottom() + 1)
    )


def _icon_image(widget: QToolButton | QLabel) -> QImage:
    if isinstance(widget, QToolButton):
        return widget.icon().pixmap(widget.iconSize(), QIcon.Mode.Normal).toImage()
    return widget.pixmap().toImage()


def _pointing(image: QImage) -> str:
    """Which way a chevron points: where its ink is at mid-height against its top row."""

    def ink_x(y: int) -> float:
        xs = [x for x in range(image.width()) if image.pixelColor(x, y).alpha() > 128]
        assert xs, f"no ink in row {y}"
        return sum(xs) / len(xs)

    rows = [
        y
        for y in range(image.height())
        if any(image.pixelColor(x, y).alpha() > 128 for x in range(image.width()))
    ]
    middle = ink_x(image.height() // 2)
    top = ink_x(rows[0])
    assert abs(middle - top) > 2, "not a chevron"
    return "right" if middle > top else "left"


@pytest.fixture
def restore_application(qapp):
    """Gives the application back its palette and layout direction after the test."""
    palette, direction = QApplication.palette(), qapp.layoutDirection()
    yield qapp
    qapp.setLayoutDirection(direction)
    QApplication.setPalette(palette)


@pytest.fixture
def footer_window(qtbot):
    """A shown window with a footer on its first page; its two buttons by name."""
    window = QWidget()
    qtbot.addWidget(window)
    footer = TablePagination(count=State(57), page=State(0), rowsPerPage=State(10))
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    window.show()
    qtbot.waitExposed(window)
    del footer
    gc.collect()  # what keeps the icons up to date lives on with no Python reference to it
    buttons = {b.accessibleName(): b for b in window.findChildren(QToolButton)}
    assert not buttons["Previous page"].isEnabled() and buttons["Next page"].isEnabled()
    return window, buttons


def _render(kind: str, key: str, parent: QWidget) -> QToolButton | QLabel:
    if kind == "IconButton":
        return IconButton(icon=Iconify(key=key)).renderUi(None, parent)
    return Iconify(key=key).renderUi(None, parent)


# --- right to left ------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["IconButton", "Iconify"])
@pytest.mark.parametrize(
    ("key", "ltr_points"),
    [(PREVIOUS, "left"), (NEXT, "right"), ("mdi:page-first", "left"), ("mdi:page-last", "right")],
)
def test_right_to_left_icons_are_the_mirror_images_of_left_to_right_ones(
    qtbot, kind, key, ltr_points
):
    images = {}
    for direction in (LTR, RTL):
        holder = QWidget()
        qtbot.addWidget(holder)
        holder.setLayoutDirection(direction)  # before rendering: inherited by the child
        images[direction] = _icon_image(_render(kind, key, holder))
    assert _pointing(images[LTR]) == ltr_points
    assert _pointing(images[RTL]) != ltr_points
    assert images[RTL] == images[LTR].flipped(Qt.Orientation.Horizontal)


def test_the_missing_icon_sign_is_not_mirrored(qtbot):
    images = {}
    for direction in (LTR, RTL):
        holder = QWidget()
        qtbot.addWidget(holder)
        holder.setLayoutDirection(direction)
        images[direction] = _icon_image(_render("IconButton", "mdi:no-such-icon", holder))
    assert images[RTL] == images[LTR] != images[LTR].flipped(Qt.Orientation.Horizontal)


@pytest.mark.parametrize("where", ["window", "application"])
def test_a_layout_direction_switch_at_run_time_flips_the_footer_chevrons(
    footer_window, restore_application, where
):
    window, buttons = footer_window
    before = {name: _icon_image(button) for name, button in buttons.items()}
    assert _pointing(before["Previous page"]) == "left"
    assert _pointing(before["Next page"]) == "right"

    def switch(direction: Qt.LayoutDirection) -> None:
        target = window if where == "window" else restore_application
        target.setLayoutDirection(direction)
        QApplication.processEvents()  # the layouts place the widgets anew by posted event

    switch(RTL)
    assert buttons["Previous page"].layoutDirection() == RTL
    after = {name: _icon_image(button) for name, button in buttons.items()}
    assert _pointing(after["Previous page"]) == "right"
    assert _pointing(after["Next page"]) == "left"
    for name in buttons:
        assert after[name] == before[name].flipped(Qt.Orientation.Horizontal)
    previous_x = buttons["Previous page"].mapTo(window, buttons["Previous page"].rect().center())
    next_x = buttons["Next page"].mapTo(window, buttons["Next page"].rect().center())
    assert previous_x.x() > next_x.x()  # the order mirrors with them

    switch(LTR)
    assert {name: _icon_image(button) for name, button in buttons.items()} == before


# --- palettes and styles ------------------------------------------------------------------------


def _switch_application(window: QWidget, palette: QPalette) -> None:
    QApplication.setPalette(palette)


def _switch_window(window: QWidget, palette: QPalette) -> None:
    window.setPalette(palette)


SWITCHES = {"application palette": _switch_application, "window palette": _switch_window}


@pytest.mark.parametrize("switch", list(SWITCHES))
@pytest.mark.parametrize(("start", "end"), [("light", "dark"), ("dark", "light")])
def test_after_a_palette_switch_at_run_time_the_icons_contrast_and_disabled_is_fainter(
    footer_window, restore_application, switch, start, end
):
    window, buttons = footer_window
    SWITCHES[switch](window, PALETTES[start]())
    SWITCHES[switch](window, PALETTES[end]())
    QApplication.processEvents()  # an application palette reaches the widgets by posted event
    window.repaint()
    enabled = _measured_contrast(buttons["Next page"])
    disabled = _measured_contrast(buttons["Previous page"])
    assert enabled >= ENABLED_CONTRAST, f"{end}: enabled icon at {enabled:.2f}:1"
    assert 1.2 < disabled < enabled / 1.5, f"{end}: disabled at {disabled:.2f}:1"


@pytest.mark.parametrize("page", [0, 5])
@pytest.mark.parametrize("palette", list(PALETTES))
def test_icons_drawn_in_a_palette_contrast_from_the_start(
    qtbot, restore_application, page, palette
):
    QApplication.setPalette(PALETTES[palette]())
    window = QWidget()
    qtbot.addWidget(window)
    footer = TablePagination(count=State(57), page=State(page), rowsPerPage=State(10))
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    window.show()
    qtbot.waitExposed(window)
    buttons = footer.findChildren(QToolButton)
    enabled = [_measured_contrast(b) for b in buttons if b.isEnabled()]
    disabled = [_measured_contrast(b) for b in buttons if not b.isEnabled()]
    assert len(enabled) == len(disabled) == 1
    assert enabled[0] >= ENABLED_CONTRAST and 1.2 < disabled[0] < enabled[0] / 1.5


def test_a_style_sheet_applied_at_run_time_recolours_the_icons(footer_window):
    window, buttons = footer_window
    # A dark look by style sheet: the same ink for every state, the disabled one included.
    window.setStyleSheet("QWidget { background-color: #2d2d2d; color: #f0f0f0; }")
    window.repaint()
    enabled = _measured_contrast(buttons["Next page"])
    disabled = _measured_contrast(buttons["Previous page"])
    assert enabled >= ENABLED_CONTRAST
    assert 1.2 < disabled < enabled / 1.5
    window.setStyleSheet("")
    window.repaint()
    assert _measured_contrast(buttons["Next page"]) >= ENABLED_CONTRAST


def test_an_icon_drawn_before_any_application_exists_is_refused_not_a_crash():
    report = run_scenario(
        """
        from vantorel.material.iconify import Iconify

        icon = Iconify(key="grommet-icons:form-next")
        errors = []
        for draw in (lambda: icon.pixmap(16), icon.qicon):
            try:
                draw()
            except RuntimeError as exc:
                errors.append(str(exc))
        report(errors=errors)
        """,
        timeout=60,
    )
    assert len(report["errors"]) == 2
    assert all("QApplication" in error for error in report["errors"])


def test_icon_pixmaps_take_the_palette_and_direction_they_are_drawn_for(qapp):
    icon = Iconify(key=PREVIOUS)
    dark = _dark_fusion_palette()
    ink = _icon_image_of(icon.pixmap(24, palette=dark))
    assert ink == {QColor("#ffffff").rgb()}
    mirrored = icon.pixmap(24, direction=RTL).toImage()
    assert mirrored == icon.pixmap(24).toImage().flipped(Qt.Orientation.Horizontal)
    assert icon.qicon(dark, RTL).pixmap(QSize(24, 24)).toImage() == (
        icon.pixmap(24, palette=dark, direction=RTL).toImage()
    )


def _icon_image_of(pixmap) -> set[int]:
    image = pixmap.toImage()
    return {
        image.pixelColor(x, y).rgb()
        for x in range(image.width())
        for y in range(image.height())
        if image.pixelColor(x, y).alpha() == 255
    }


def test_a_widget_shown_another_icon_keeps_only_that_one_through_changes(qtbot):
    holder = QWidget()
    qtbot.addWidget(holder)
    button = IconButton(icon=Iconify(key=PREVIOUS)).renderUi(None, holder)
    Iconify(key=NEXT).showOn(button)
    holder.setLayoutDirection(RTL)  # each icon shown on it would redraw itself here
    holder.setPalette(_dark_fusion_palette())
    assert _pointing(_icon_image(button)) == "left"  # the next chevron, mirrored
    assert (
        _icon_image(button)
        == Iconify(key=NEXT).qicon(button.palette(), RTL).pixmap(button.iconSize()).toImage()
    )


def test_a_palette_changed_in_place_gets_icons_in_its_new_colours(qapp):
    icon = Iconify(key=PREVIOUS)
    palette = _dark_fusion_palette()
    assert _icon_image_of(icon.pixmap(24, palette=palette)) == {QColor("#ffffff").rgb()}
    for role, color in [
        (QPalette.ColorRole.Window, "#ffffff"),
        (QPalette.ColorRole.Button, "#ffffff"),
        (QPalette.ColorRole.ButtonText, "#000000"),
        (QPalette.ColorRole.WindowText, "#000000"),
    ]:
        palette.setColor(role, QColor(color))  # the same object, new contents
    assert _icon_image_of(icon.pixmap(24, palette=palette)) == {QColor("#000000").rgb()}
    assert (
        icon.qicon(palette).pixmap(QSize(24, 24)).toImage()
        == icon.pixmap(24, palette=palette).toImage()
    )
