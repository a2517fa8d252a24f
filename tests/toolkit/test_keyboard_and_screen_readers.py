"""The footer used with the keyboard alone and read by a screen reader.

Key presses are real key events sent to the focused widget; what a screen
reader gets is read through Qt's accessibility interfaces, with accessibility
switched on, and announcements are caught where the toolkit hands them to Qt.
"""

import pytest
from PySide6.QtCore import QEvent, QObject, Qt, QTimer
from PySide6.QtGui import QAccessible, QKeyEvent
from PySide6.QtWidgets import (
    QApplication,
    QComboBox,
    QLabel,
    QLineEdit,
    QToolButton,
    QVBoxLayout,
    QWidget,
)

from vantorel.hooks import State
from vantorel.material.page_jump import PageJump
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

    def __init__(self, qtbot, page: int, jump: bool = False) -> None:
        self.count, self.page, self.per_page = State(57), State(page), State(10)
        children = [
            PageJump(
                page=self.page,
                count=self.count,
                rowsPerPage=self.per_page,
                onPageChange=self.page.set,
            )
        ]
        footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.per_page,
            onPageChange=self.page.set,
            onRowsPerPageChange=self.set_per_page,
            children=children if jump else None,
        )
        self.window = QWidget()
        qtbot.addWidget(self.window)
        QVBoxLayout(self.window).addWidget(footer.renderUi(None, self.window))
        with qtbot.waitActive(self.window):
            self.window.show()
        QApplication.processEvents()  # the first focus taken and handled
        self.footer = footer
        self.select = footer.findChild(QComboBox)
        buttons = {b.accessibleName(): b for b in footer.findChildren(QToolButton)}
        self.previous, self.next = buttons["Previous page"], buttons["Next page"]
        self.first, self.last = buttons.get("First page"), buttons.get("Last page")
        self.field = footer.findChild(QLineEdit)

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
    return lambda page=0, jump=False: Footer(qtbot, page, jump)


@pytest.fixture
def accessibility():
    """Accessibility on, as with a screen reader running; as it was again afterwards."""
    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    yield
    QAccessible.setActive(was_active)


@pytest.fixture
def spoken(accessibility, monkeypatch, qapp):
    """What screen readers say of changes, as ``(text, how, widget)``: ``"focused"``
    for a description of the focused widget, given while it has the focus or right
    before it takes it (read out by every screen reader, the older ones that know
    no announcements included, once), ``"announced"`` for a polite announcement
    (read out by the newer ones)."""
    said: list[tuple[str, str, QObject]] = []
    # Until the events are handled: descriptions given to a widget without the
    # focus, and the widget that has just taken it (a screen reader reads the
    # description it has then with it, and a change after that once more).
    given: dict[int, tuple[str, QWidget]] = {}
    arrived: list[QWidget] = []
    describe = QWidget.setAccessibleDescription
    deliver = QAccessible.updateAccessibility

    def forget_soon(record):
        QTimer.singleShot(0, record.clear)

    def record_description(widget, text):
        if text and widget is QApplication.focusWidget():
            said.append((text, "focused", widget))
            if widget in arrived:
                said.append((text, "focused", widget))
        elif text:
            given[id(widget)] = (text, widget)
            forget_soon(given)
        describe(widget, text)

    def focus_taken(_old, new):
        text, widget = given.pop(id(new), (None, None))
        if new is not None and widget is new and new.accessibleDescription() == text:
            said.append((text, "focused", new))
        if new is not None:
            arrived.append(new)
            forget_soon(arrived)

    def record(event):
        if event.type() == QAccessible.Event.Announcement:
            # Qt hands on only events of a live object with an interface.
            assert event.accessibleInterface() is not None
            assert event.politeness() == POLITE
            said.append((event.message(), "announced", event.object()))
        deliver(event)

    monkeypatch.setattr(QWidget, "setAccessibleDescription", record_description)
    monkeypatch.setattr(QAccessible, "updateAccessibility", record)
    qapp.focusChanged.connect(focus_taken)
    yield said
    qapp.focusChanged.disconnect(focus_taken)


def press(qtbot, widget: QWidget, key: Qt.Key, modifier=NO_MODIFIER) -> None:
    """Focus ``widget`` and, once what that changed is handled, press ``key`` on it."""
    widget.setFocus(Qt.FocusReason.TabFocusReason)
    assert QApplication.focusWidget() is widget
    QApplication.processEvents()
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
        ([user_key("next", KEY.Key_Space)], [("11-20 of 57", "focused", "next")]),
        (
            [user_key("next", KEY.Key_Return), user_key("next", KEY.Key_Return)],
            [("11-20 of 57", "focused", "next"), ("21-30 of 57", "focused", "next")],
        ),
        (
            [mouse("next"), mouse("previous")],
            [("11-20 of 57", "focused", "select"), ("1-10 of 57", "focused", "select")],
        ),
        ([user_key("select", KEY.Key_Down)], [("25. 1-25 of 57", "focused", "select")]),
        ([owner("count", 30), owner("per_page", 5)], []),
        (
            [owner("count", 30), user_key("next", KEY.Key_Space), owner("count", 12)],
            [("11-20 of 30", "focused", "next")],
        ),
    ],
    ids=["first-render", "space", "return-twice", "clicks", "rows-per-page", "owner", "mixed"],
)
def test_range_changes_the_user_made_are_said_once_each(shown, qtbot, spoken, actions, said):
    footer = shown()
    for act in actions:
        act(footer, qtbot)
    assert spoken == [(text, how, getattr(footer, name)) for text, how, name in said]


def test_a_press_that_redraws_the_range_twice_is_said_once_with_the_last_text(shown, qtbot, spoken):
    footer = shown()

    def change_page(wanted):  # a redraw for the count, then the footer's own after the press
        footer.count.set(40)
        footer.page.set(wanted)

    footer.footer._onPageChange = change_page
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert footer.range_text == "11-20 of 40"
    assert spoken == [("11-20 of 40", "focused", footer.next)]


def test_a_click_while_the_focus_is_outside_the_footer_is_announced(shown, qtbot, spoken):
    footer = shown()
    outside = QLineEdit(footer.window)
    footer.window.layout().addWidget(outside)
    outside.show()
    outside.setFocus(Qt.FocusReason.TabFocusReason)
    assert QApplication.focusWidget() is outside
    mouse("next")(footer, qtbot)
    assert spoken == [("11-20 of 57", "announced", footer.next)]


def test_the_last_press_is_said_by_the_control_that_took_the_focus(shown, qtbot, spoken):
    footer = shown(page=4)
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert QApplication.focusWidget() is footer.select
    assert spoken == [("51-57 of 57", "focused", footer.select)]


def test_a_said_text_leaves_the_description_when_the_focus_does(shown, qtbot, spoken):
    footer = shown()
    before = footer.next.accessibleDescription()
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert footer.next.accessibleDescription() == "11-20 of 57"
    footer.select.setFocus(Qt.FocusReason.TabFocusReason)
    qtbot.waitUntil(lambda: footer.next.accessibleDescription() == before)
    assert [how for _text, how, _widget in spoken] == ["focused"]


def type_page(text):
    """The user types ``text`` into "Go to page" and presses Enter."""

    def act(footer, qtbot):
        footer.field.setFocus(Qt.FocusReason.TabFocusReason)
        QApplication.processEvents()
        footer.field.selectAll()
        qtbot.keyClicks(footer.field, text)
        qtbot.keyClick(footer.field, KEY.Key_Return)

    return act


@pytest.mark.parametrize(
    ("page", "act", "said"),
    [
        (0, user_key("last", KEY.Key_Space), "page 6 of 6. 51-57 of 57"),
        (3, user_key("first", KEY.Key_Space), "page 1 of 6. 1-10 of 57"),
        (0, type_page("3"), "page 3 of 6. 21-30 of 57"),
        (0, type_page("99"), "page 6 of 6. 51-57 of 57"),
        (2, user_key("next", KEY.Key_Space), "31-40 of 57"),
    ],
    ids=["last", "first", "enter", "enter-past-the-end", "next-beside-a-page-jump"],
)
def test_the_page_jumps_changes_are_said_with_the_page(shown, qtbot, spoken, page, act, said):
    footer = shown(page, jump=True)
    act(footer, qtbot)
    focused = QApplication.focusWidget()
    # A button that disabled itself handed the focus on; the field kept it.
    assert spoken == [(said, "focused", focused)]


@pytest.mark.parametrize(("typed", "texts"), [("3", []), ("99", ["6"])], ids=["kept", "clamped"])
def test_enter_sets_the_fields_text_once_at_most(shown, qtbot, monkeypatch, typed, texts):
    footer = shown(jump=True)
    footer.field.setFocus(Qt.FocusReason.TabFocusReason)
    footer.field.selectAll()
    qtbot.keyClicks(footer.field, typed)
    set_text = QLineEdit.setText
    made: list[str] = []

    def record(field, text):
        made.append(text)
        set_text(field, text)

    monkeypatch.setattr(QLineEdit, "setText", record)
    qtbot.keyClick(footer.field, KEY.Key_Return)
    assert made == texts


def test_the_footer_is_a_named_grouping_holding_its_controls(shown, accessibility):
    footer = shown(jump=True)
    region = QAccessible.queryAccessibleInterface(footer.footer)
    assert (region.role(), region.text(QAccessible.Text.Name)) == (ROLE.Grouping, "pagination")
    ancestors = []
    node = QAccessible.queryAccessibleInterface(footer.field).parent()
    while node is not None and node.isValid():
        ancestors.append(node.object())
        node = node.parent()
    assert footer.footer in ancestors


def test_nothing_is_said_while_accessibility_is_off(shown, qtbot, spoken):
    QAccessible.setActive(False)  # the fixture restores the state it found
    footer = shown()
    user_key("next", KEY.Key_Space)(footer, qtbot)
    assert footer.range_text == "11-20 of 57" and spoken == []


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
