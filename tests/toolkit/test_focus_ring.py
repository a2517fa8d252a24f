"""The focus indicator of every control of the footer and its page jump, as the eye sees it.

Measured on grabs of the window: a control's indicator is what changed between
a grab with no control focused and one with the control focused by the Tab
key. On each side of the control, along its middle line, the indicator is a
run of changed pixels within ``BAND`` pixels of the edge; its contrast is the
lowest between any of its pixels and the pixels just outside and inside it
(WCAG relative luminance). A side scores the best such run at least ``RING``
pixels thick, a control its worst side.
"""

import pytest
from footer_facts import TAB_ORDER_WITH_PAGE_JUMP
from PySide6.QtCore import QPoint, QRect, Qt
from PySide6.QtGui import QColor, QImage, QPalette
from PySide6.QtWidgets import QApplication, QLineEdit, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.page_jump import PageJump
from vantorel.material.table_pagination.table_pagination import TablePagination

BAND = 4  # how deep into a control an indicator is looked for
RING = 2  # how thick it must be
NON_TEXT_CONTRAST = 3.0  # WCAG 2.2, 1.4.11
KEYBOARD_FOCUS = Qt.WidgetAttribute.WA_KeyboardFocusChange


def _dark_palette() -> QPalette:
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
    return palette


def _light_palette() -> QPalette:
    return QApplication.style().standardPalette()


def _grey_palette() -> QPalette:
    """A palette whose highlight is as light as its window: no ring may be drawn in it."""
    palette = _light_palette()
    for role, color in [
        (QPalette.ColorRole.Window, "#8c8c8c"),
        (QPalette.ColorRole.Button, "#8c8c8c"),
        (QPalette.ColorRole.Base, "#9a9a9a"),
        (QPalette.ColorRole.Highlight, "#3a8fd0"),
    ]:
        palette.setColor(role, QColor(color))
    return palette


LOOKS = {
    "light": (_light_palette, Qt.LayoutDirection.LeftToRight),
    "grey": (_grey_palette, Qt.LayoutDirection.LeftToRight),
    "dark": (_dark_palette, Qt.LayoutDirection.LeftToRight),
    "light-rtl": (_light_palette, Qt.LayoutDirection.RightToLeft),
    "dark-rtl": (_dark_palette, Qt.LayoutDirection.RightToLeft),
}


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


def _scans(rect: QRect) -> list[list[QPoint]]:
    """For each side of ``rect``, the points of its middle line from one pixel
    outside to ``BAND`` pixels deep."""
    middle = rect.center()
    depths = range(-1, BAND + 1)
    return [
        [QPoint(rect.left() + d, middle.y()) for d in depths],
        [QPoint(rect.right() - d, middle.y()) for d in depths],
        [QPoint(middle.x(), rect.top() + d) for d in depths],
        [QPoint(middle.x(), rect.bottom() - d) for d in depths],
    ]


def _side_contrast(focused: QImage, unfocused: QImage, scan: list[QPoint], thickness: int) -> float:
    colours = [focused.pixelColor(p) for p in scan]
    changed = [focused.pixel(p) != unfocused.pixel(p) for p in scan]
    best = 1.0  # no indicator on this side
    for start in range(1, len(scan) - thickness):
        for end in range(start + thickness, len(scan)):
            if all(changed[start:end]):
                around = (colours[start - 1], colours[end])
                best = max(best, min(_contrast(c, n) for c in colours[start:end] for n in around))
    return best


def indicator_contrast(
    focused: QImage, unfocused: QImage, rect: QRect, thickness: int = RING
) -> float:
    """The contrast of the indicator drawn around ``rect`` (window coordinates)."""
    return min(_side_contrast(focused, unfocused, s, thickness) for s in _scans(rect))


def _ring_place(image: QImage, rect: QRect) -> list[int]:
    """The pixels of the outer ``RING`` pixels of ``rect``."""
    inner = rect.adjusted(RING, RING, -RING, -RING)
    return [
        image.pixel(x, y)
        for y in range(rect.top(), rect.bottom() + 1)
        for x in range(rect.left(), rect.right() + 1)
        if not inner.contains(x, y)
    ]


class Shown:
    """A shown window: a field elsewhere, then a footer on page 3 of 6 with a page
    jump, so that every control of both is enabled; its controls by name."""

    def __init__(self, qtbot) -> None:
        page, count, per_page = State(2), State(57), State(10)
        jump = PageJump(page=page, count=count, rowsPerPage=per_page, onPageChange=page.set)
        footer = TablePagination(
            count=count, page=page, rowsPerPage=per_page, onPageChange=page.set, children=[jump]
        )
        self.window = QWidget()
        qtbot.addWidget(self.window)
        layout = QVBoxLayout(self.window)
        self.elsewhere = QLineEdit(self.window)
        layout.addWidget(self.elsewhere)
        layout.addWidget(footer.renderUi(None, self.window))
        with qtbot.waitActive(self.window):
            self.window.show()
        self.controls = {
            w.accessibleName(): w
            for w in self.window.findChildren(QWidget)
            if w.accessibleName() in TAB_ORDER_WITH_PAGE_JUMP
        }
        assert set(self.controls) == set(TAB_ORDER_WITH_PAGE_JUMP)
        assert all(c.isEnabled() for c in self.controls.values())
        self.qtbot = qtbot

    def rect(self, name: str) -> QRect:
        control = self.controls[name]
        return QRect(control.mapTo(self.window, QPoint(0, 0)), control.size())

    def grab(self) -> QImage:
        return self.window.grab().toImage()

    def focus_elsewhere(self) -> None:
        self.elsewhere.setFocus(Qt.FocusReason.OtherFocusReason)
        assert QApplication.focusWidget() is self.elsewhere

    def tab_to(self, name: str) -> None:
        """Moves the focus from the field elsewhere to ``name`` by Tab key presses."""
        self.focus_elsewhere()
        for _ in TAB_ORDER_WITH_PAGE_JUMP:
            self.qtbot.keyClick(QApplication.focusWidget(), Qt.Key.Key_Tab)
            if QApplication.focusWidget() is self.controls[name]:
                break
        assert QApplication.focusWidget() is self.controls[name]


@pytest.fixture
def shown_in(qtbot, qapp):
    """Shows the window in a look (palette and layout direction) of the application,
    given back afterwards."""
    palette, direction = QApplication.palette(), qapp.layoutDirection()

    def show(look: str) -> Shown:
        make_palette, new_direction = LOOKS[look]
        QApplication.setPalette(make_palette())
        qapp.setLayoutDirection(new_direction)
        return Shown(qtbot)

    yield show
    qapp.setLayoutDirection(direction)
    QApplication.setPalette(palette)


@pytest.mark.parametrize("look", list(LOOKS))
@pytest.mark.parametrize("name", TAB_ORDER_WITH_PAGE_JUMP)
def test_a_control_focused_by_tab_shows_a_ring_of_3_to_1_and_only_while_focused(
    shown_in, look, name
):
    shown = shown_in(look)
    shown.window.setAttribute(KEYBOARD_FOCUS)  # the focus is shown: no control may show it
    shown.focus_elsewhere()
    unfocused = shown.grab()
    shown.tab_to(name)
    assert shown.window.testAttribute(KEYBOARD_FOCUS)
    focused = shown.grab()
    contrast = indicator_contrast(focused, unfocused, shown.rect(name))
    assert contrast >= NON_TEXT_CONTRAST, f"{name}, {look}: {contrast:.2f}:1"
    for other in TAB_ORDER_WITH_PAGE_JUMP:
        if other != name:
            assert _ring_place(focused, shown.rect(other)) == _ring_place(
                unfocused, shown.rect(other)
            ), f"{other} drew a ring while {name} had the focus"
    shown.focus_elsewhere()
    assert _ring_place(shown.grab(), shown.rect(name)) == _ring_place(
        unfocused, shown.rect(name)
    ), "the ring stayed after the focus left"


@pytest.mark.parametrize("name", TAB_ORDER_WITH_PAGE_JUMP)
def test_focus_given_by_the_mouse_shows_no_ring_as_qt_shows_no_focus_rect(shown_in, name):
    shown = shown_in("light")
    shown.window.setAttribute(KEYBOARD_FOCUS, False)
    shown.focus_elsewhere()
    unfocused = shown.grab()
    shown.controls[name].setFocus(Qt.FocusReason.MouseFocusReason)
    by_mouse = shown.grab()
    shown.window.setAttribute(KEYBOARD_FOCUS)  # as a Tab press would have set it
    shown.controls[name].update()
    by_keyboard = shown.grab()
    rect = shown.rect(name)
    assert indicator_contrast(by_keyboard, unfocused, rect) >= NON_TEXT_CONTRAST
    ring_colour = by_keyboard.pixel(rect.left(), rect.center().y())
    assert ring_colour not in _ring_place(by_mouse, rect)


@pytest.mark.parametrize(("start", "end"), [("light", "dark"), ("dark", "grey"), ("grey", "light")])
@pytest.mark.parametrize("name", ["Next page", "row per page", "Go to page"])
def test_the_ring_takes_a_palette_switched_at_run_time(shown_in, qapp, start, end, name):
    shown = shown_in(start)
    shown.tab_to(name)  # the ring is drawn, in the first palette
    shown.grab()
    QApplication.setPalette(LOOKS[end][0]())
    qapp.processEvents()  # the palette reaches the widgets by posted event
    shown.focus_elsewhere()
    unfocused = shown.grab()
    shown.tab_to(name)
    contrast = indicator_contrast(shown.grab(), unfocused, shown.rect(name))
    assert contrast >= NON_TEXT_CONTRAST, f"{name}, {start} to {end}: {contrast:.2f}:1"
