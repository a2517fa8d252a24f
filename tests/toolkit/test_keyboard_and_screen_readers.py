"""The footer used with the keyboard alone and read by a screen reader.

Key presses are real key events sent to the focused widget; what a screen
reader gets is read through Qt's accessibility interfaces, with accessibility
switched on, and announcements are caught where the toolkit hands them to Qt.
"""

import pytest
from PySide6.QtCore import QEvent, QObject, Qt
from PySide6.QtGui import QAccessible, QKeyEvent
from PySide6.QtWidgets import QApplication, QComboBox, QLabel, QToolButton, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.stack import Stack
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.textfield import TextField
from vantorel.material.typography import Typography

KEY = Qt.Key
KEYPAD = Qt.KeyboardModifier.KeypadModifier
NO_MODIFIER = Qt.KeyboardModifier.NoModifier
LABEL = QAccessible.RelationFlag.Label
ROLE = QAccessible.Role
POLITE = QAccessible.AnnouncementPoliteness.Polite


class FocusLog(QObject):
    """Records the reason of every focus-in event of the widgets it watches."""

    def __init__(self, *widgets: QWidget) -> None:
        super().__init__()
        self.reasons: list[tuple[str, Qt.FocusReason]] = []
        for widget in widgets:
            widget.installEventFilter(self)

    def eventFilter(self, watched: QObject, event: QEvent) -> bool:
        if event.type() == QEvent.Type.FocusIn:
            self.reasons.append((watched.accessibleName(), event.reason()))
        return False


class Footer:
    """A shown footer of 57 rows whose owner applies every request, as the README's does."""

    def __init__(self, qtbot, page: int) -> None:
        self.count, self.page, self.per_page = State(57), State(page), State(10)
        footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.per_page,
            onPageChange=self.page.set,
            onRowsPerPageChange=self.set_per_page,
        )
        self.window = QWidget()
        qtbot.addWidget(self.window)
        QVBoxLayout(self.window).addWidget(footer.renderUi(None, self.window))
        with qtbot.waitActive(self.window):
            self.window.show()
        self.footer = footer
        self.select = footer.findChild(QComboBox)
        buttons = {b.accessibleName(): b for b in footer.findChildren(QToolButton)}
        self.previous, self.next = buttons["Previous page"], buttons["Next page"]

    def set_per_page(self, n: int) -> None:
        self.page.set(min(self.page.value * self.per_page.value // n, (self.count.value - 1) // n))
        self.per_page.set(n)

    def label(self, text_part: str) -> QLabel:
        return next(x for x in self.footer.findChildren(QLabel) if text_part in x.text())

    @property
    def range_text(self) -> str:
        return self.label(" of ").text()


@pytest.fixture
def shown(qtbot):
    """``shown(page)``: a footer on screen, showing ``page``."""
    return lambda page=0: Footer(qtbot, page)


@pytest.fixture
def accessibility():
    """Accessibility on, as with a screen reader running; as it was again afterwards."""
    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    yield
    QAccessible.setActive(was_active)


@pytest.fixture
def announcements(accessibility, monkeypatch):
    """The announcements the toolkit hands to Qt: (message, politeness, object)."""
    sent: list[tuple[str, QAccessible.AnnouncementPoliteness, QObject]] = []
    deliver = QAccessible.updateAccessibility

    def record(event):
        if event.type() == QAccessible.Event.Announcement:
            # Qt hands on only events of a live object with an interface.
            assert event.accessibleInterface() is not None
            sent.append((event.message(), event.politeness(), event.object()))
        deliver(event)

    monkeypatch.setattr(QAccessible, "updateAccessibility", record)
    return sent


def press(qtbot, widget: QWidget, key: Qt.Key, modifier=NO_MODIFIER) -> None:
    """Focus ``widget`` and press ``key`` on it."""
    widget.setFocus(Qt.FocusReason.TabFocusReason)
    assert QApplication.focusWidget() is widget
    qtbot.keyClick(widget, key, modifier)


@pytest.mark.parametrize(
    ("key", "modifier"),
    [(KEY.Key_Space, NO_MODIFIER), (KEY.Key_Return, NO_MODIFIER), (KEY.Key_Enter, KEYPAD)],
    ids=["space", "return", "keypad-enter"],
)
@pytest.mark.parametrize(
    ("button", "page", "text"), [("previous", 0, "1-10 of 57"), ("next", 2, "21-30 of 57")]
)
def test_space_enter_and_return_press_a_focused_page_button(
    shown, qtbot, key, modifier, button, page, text
):
    footer = shown(page=1)
    press(qtbot, getattr(footer, button), key, modifier)
    assert footer.page.value == page
    assert footer.range_text == text


def test_a_held_return_pages_once_and_other_keys_do_not_page(shown, qtbot):
    footer = shown(page=1)
    press(qtbot, footer.next, KEY.Key_Return)
    repeat = QKeyEvent(QEvent.Type.KeyPress, KEY.Key_Return, NO_MODIFIER, "\r", True)
    QApplication.sendEvent(footer.next, repeat)
    assert footer.page.value == 2
    for key, modifier in [
        (KEY.Key_A, NO_MODIFIER),
        (KEY.Key_Return, Qt.KeyboardModifier.ControlModifier),
        (KEY.Key_Escape, NO_MODIFIER),
    ]:
        qtbot.keyClick(footer.next, key, modifier)
    assert footer.page.value == 2


@pytest.mark.parametrize(
    ("page", "button", "key", "wanted", "focused"),
    [
        # The press disables the button: the focus goes back to the select,
        # which does not page, never on to the button paging the other way.
        (1, "previous", KEY.Key_Space, 0, "row per page"),
        (1, "previous", KEY.Key_Return, 0, "row per page"),
        (4, "next", KEY.Key_Space, 5, "row per page"),
        (4, "next", KEY.Key_Enter, 5, "row per page"),
        # A button that stays enabled keeps the focus.
        (2, "previous", KEY.Key_Space, 1, "Previous page"),
        (1, "next", KEY.Key_Return, 2, "Next page"),
    ],
)
def test_a_page_button_that_disables_itself_hands_the_focus_to_the_select(
    shown, qtbot, page, button, key, wanted, focused
):
    footer = shown(page=page)
    pressed = getattr(footer, button)
    pressed.setFocus(Qt.FocusReason.OtherFocusReason)
    assert not footer.window.testAttribute(Qt.WidgetAttribute.WA_KeyboardFocusChange)
    log = FocusLog(footer.select, footer.previous, footer.next)
    qtbot.keyClick(pressed, key)
    assert footer.page.value == wanted
    assert QApplication.focusWidget().accessibleName() == focused
    assert footer.window.focusWidget().accessibleName() == focused
    if focused == "row per page":
        assert not pressed.isEnabled()
        assert log.reasons == [("row per page", Qt.FocusReason.BacktabFocusReason)]
        # The focus frame is drawn: the window shows keyboard focus.
        assert footer.window.testAttribute(Qt.WidgetAttribute.WA_KeyboardFocusChange)
    else:
        assert log.reasons == []


def accessible(widget: QObject):
    interface = QAccessible.queryAccessibleInterface(widget)
    assert interface is not None and interface.isValid()
    return interface


def test_the_select_is_named_and_labelled_by_its_caption_and_its_value_is_the_choice(
    shown, qtbot, accessibility
):
    footer = shown()
    caption = footer.label("row per page")
    assert caption.buddy() is footer.select
    assert footer.select.accessibleName() == "row per page"
    select = accessible(footer.select)
    assert select.role() == QAccessible.Role.ComboBox
    assert select.text(QAccessible.Text.Value) == "10"
    # Qt's own label link, the relation by which screen readers on Linux name a combo box.
    labels = [(i.object(), i.text(QAccessible.Text.Name)) for i, _ in select.relations(LABEL)]
    assert labels == [(caption, "row per page")]
    # A choice made with the keyboard: the value is the option chosen, the name stays.
    footer.select.setFocus(Qt.FocusReason.TabFocusReason)
    qtbot.keyClick(footer.select, KEY.Key_Down)
    assert footer.per_page.value == 25
    assert select.text(QAccessible.Text.Value) == "25"
    assert footer.select.accessibleName() == "row per page"


@pytest.mark.parametrize(
    ("find", "role", "name"),
    [
        (lambda f: f.previous, ROLE.Button, "Previous page"),
        (lambda f: f.next, ROLE.Button, "Next page"),
        (lambda f: f.label(" of "), ROLE.StaticText, "11-20 of 57"),
        (lambda f: f.label("row per page"), ROLE.StaticText, "row per page"),
    ],
    ids=["previous", "next", "range", "caption"],
)
def test_the_footers_controls_and_texts_are_named(shown, accessibility, find, role, name):
    footer = shown(page=1)
    interface = accessible(find(footer))
    assert (interface.role(), interface.text(QAccessible.Text.Name)) == (role, name)


def user_key(name, key):
    """The user presses ``key`` on the footer's control ``name``."""
    return lambda footer, qtbot: press(qtbot, getattr(footer, name), key)


def mouse(name):
    return lambda footer, qtbot: qtbot.mouseClick(getattr(footer, name), Qt.MouseButton.LeftButton)


def owner(state, value):
    """The owner changes one of its states by itself."""
    return lambda footer, qtbot: getattr(footer, state).set(value)


@pytest.mark.parametrize(
    ("actions", "said"),
    [
        ([], []),
        ([user_key("next", KEY.Key_Space)], ["11-20 of 57"]),
        (
            [user_key("next", KEY.Key_Return), user_key("next", KEY.Key_Return)],
            ["11-20 of 57", "21-30 of 57"],
        ),
        ([mouse("next"), mouse("previous")], ["11-20 of 57", "1-10 of 57"]),
        ([user_key("select", KEY.Key_Down)], ["1-25 of 57"]),
        ([owner("count", 30), owner("per_page", 5)], []),
        (
            [owner("count", 30), user_key("next", KEY.Key_Space), owner("count", 12)],
            ["11-20 of 30"],
        ),
    ],
    ids=["first-render", "space", "return-twice", "clicks", "rows-per-page", "owner", "mixed"],
)
def test_range_changes_the_user_made_are_announced_politely_once_each(
    shown, qtbot, announcements, actions, said
):
    footer = shown()
    for act in actions:
        act(footer, qtbot)
    range_label = footer.label(" of ")
    assert announcements == [(text, POLITE, range_label) for text in said]


def test_a_press_that_redraws_the_range_twice_is_announced_once_with_the_last_text(
    shown, qtbot, announcements
):
    footer = shown()

    def change_page(wanted):  # a redraw for the count, then the footer's own after the press
        footer.count.set(40)
        footer.page.set(wanted)

    footer.footer._onPageChange = change_page
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert footer.range_text == "11-20 of 40"
    assert announcements == [("11-20 of 40", POLITE, footer.label(" of "))]


def test_nothing_is_announced_while_accessibility_is_off(shown, qtbot, accessibility, monkeypatch):
    QAccessible.setActive(False)  # the fixture restores the state it found
    sent = []
    monkeypatch.setattr(QAccessible, "updateAccessibility", sent.append)
    footer = shown()
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert footer.range_text == "11-20 of 57" and sent == []


def select(**props):
    return TextField(select=True, hiddenLabel=True, selectOptions=[1, 2], **props)


@pytest.mark.parametrize(
    ("children", "linked", "name"),
    [
        (lambda: [Typography(text="Size"), select()], True, "Size"),
        (lambda: (c for c in [Typography(text="Size"), select()]), True, "Size"),
        (lambda: [Typography(text="Size"), None, select()], True, "Size"),
        (lambda: [Typography(text="Size"), "x", select()], False, ""),
        (lambda: [Typography(text="Size"), select(label="Own")], False, "Own"),
        (lambda: [select(), Typography(text="Size")], False, ""),
    ],
    ids=["pair", "generator", "none-between", "text-between", "own-label", "after"],
)
def test_a_typography_right_before_a_label_less_field_is_its_caption(qtbot, children, linked, name):
    row = Stack(direction="row", children=children()).renderUi()
    qtbot.addWidget(row)
    field = row.findChild(QComboBox)
    caption = next(x for x in row.findChildren(QLabel) if x.text() == "Size")
    assert caption.buddy() is (field if linked else None)
    assert field.accessibleName() == name


def test_a_followed_caption_renames_its_field(qtbot):
    text = State("Size")
    row = Stack(children=[Typography(text=text), TextField(select=True, selectOptions=[1])])
    widget = row.renderUi()
    qtbot.addWidget(widget)
    text.set("Rows")
    assert widget.findChild(QComboBox).accessibleName() == "Rows"
