"""The page jump among a footer's children, used with real clicks and keys, and
``vantorel.hooks.refresh``, which runs a component's effects once more."""

import gc
import threading
import weakref

import pytest
from footer_facts import TAB_ORDER_WITH_PAGE_JUMP
from PySide6.QtCore import QEvent, QObject, Qt
from PySide6.QtWidgets import QApplication, QLabel, QLineEdit, QToolButton, QVBoxLayout, QWidget

from vantorel.hooks import State, refresh, useEffect
from vantorel.material.page_jump import PageJump, keep_room_for
from vantorel.material.table_pagination.table_pagination import TablePagination

LEFT = Qt.MouseButton.LeftButton


class Paged:
    """A shown footer with a page jump among its children, wired as an owner wires
    them: both are given the same callback, which applies every request."""

    def __init__(self, qtbot, count: int, page: int = 0, per_page: int = 10) -> None:
        self.count, self.page, self.per_page = State(count), State(page), State(per_page)
        self.asked: list[int] = []
        jump = PageJump(
            page=self.page, count=self.count, rowsPerPage=self.per_page, onPageChange=self.go
        )
        self.footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.per_page,
            onPageChange=self.go,
            children=[jump],
        )
        self.window = QWidget()
        qtbot.addWidget(self.window)
        QVBoxLayout(self.window).addWidget(self.footer.renderUi(None, self.window))
        with qtbot.waitActive(self.window):
            self.window.show()
        buttons = {b.accessibleName(): b for b in self.footer.findChildren(QToolButton)}
        self.first, self.last = buttons["First page"], buttons["Last page"]
        self.previous, self.next = buttons["Previous page"], buttons["Next page"]
        (self.field,) = self.footer.findChildren(QLineEdit)

    def go(self, page: int) -> None:
        self.asked.append(page)
        self.page.set(page)

    @property
    def range_text(self) -> str:
        return next(x.text() for x in self.footer.findChildren(QLabel) if " of " in x.text())

    def enabled(self) -> tuple[bool, bool, bool, bool]:
        return (
            self.first.isEnabled(),
            self.previous.isEnabled(),
            self.next.isEnabled(),
            self.last.isEnabled(),
        )


@pytest.fixture
def paged(qtbot):
    return lambda count, page=0, per_page=10: Paged(qtbot, count, page, per_page)


def type_page(qtbot, field: QLineEdit, text: str) -> None:
    field.setFocus(Qt.FocusReason.TabFocusReason)
    assert QApplication.focusWidget() is field
    field.selectAll()
    qtbot.keyClicks(field, text)
    qtbot.keyClick(field, Qt.Key.Key_Return)


@pytest.mark.parametrize(
    ("page", "button", "asked", "range_text", "field"),
    [
        (3, "first", [0], "1-10 of 57", "1"),
        (0, "last", [5], "51-57 of 57", "6"),
        (2, "last", [5], "51-57 of 57", "6"),
    ],
)
def test_first_and_last_page_buttons_ask_and_the_footer_follows(
    paged, qtbot, page, button, asked, range_text, field
):
    view = paged(57, page)
    qtbot.mouseClick(getattr(view, button), LEFT)
    assert view.asked == asked
    assert view.range_text == range_text and view.field.text() == field


@pytest.mark.parametrize(
    ("page", "enabled"),
    [
        (0, (False, False, True, True)),
        (2, (True, True, True, True)),
        (5, (True, True, False, False)),
    ],
    ids=["first", "middle", "last"],
)
def test_the_ends_are_disabled_where_they_would_not_move(paged, qtbot, page, enabled):
    view = paged(57, page)
    assert view.enabled() == enabled
    for button, on in ((view.first, enabled[0]), (view.last, enabled[3])):
        if not on:
            qtbot.mouseClick(button, LEFT)
    assert view.asked == []  # a disabled button asks nothing


@pytest.mark.parametrize(
    ("typed", "asked", "range_text"),
    [
        ("4", [3], "31-40 of 57"),
        ("6", [5], "51-57 of 57"),
        ("99", [5], "51-57 of 57"),  # past the end: the last page
        ("9" * 5000, [5], "51-57 of 57"),  # more digits than int() takes
        ("0", [0], "1-10 of 57"),  # before the first: the first page
        ("0004", [3], "31-40 of 57"),
        ("3", [], "21-30 of 57"),  # the page shown: nothing asked
        ("", [], "21-30 of 57"),
        ("x-4", [3], "31-40 of 57"),  # only digits are taken
    ],
)
def test_go_to_page_takes_a_1_based_number_clamped_to_the_pages(
    paged, qtbot, typed, asked, range_text
):
    view = paged(57, 2)
    type_page(qtbot, view.field, typed)
    assert view.asked == asked
    assert view.range_text == range_text
    assert view.field.text() == str(view.page.value + 1)  # the field shows the page again


def test_a_million_pages_are_reached_from_the_field_and_the_last_page_button(paged, qtbot):
    view = paged(10_000_000, 0)
    type_page(qtbot, view.field, "654321")
    assert view.asked == [654320] and view.range_text == "6543201-6543210 of 10000000"
    qtbot.mouseClick(view.last, LEFT)
    assert view.asked[-1] == 999_999 and view.range_text == "9999991-10000000 of 10000000"
    assert view.enabled() == (True, True, False, False)


def test_the_last_page_button_follows_a_count_that_grows(paged, qtbot):
    view = paged(10, 0)
    assert view.enabled() == (False, False, False, False)
    assert not view.field.isEnabled()  # one page: nowhere to go
    for count in (11, 25, 57, 57, 130):
        view.count.set(count)
        pages = -(-count // 10)
        assert view.last.isEnabled() and view.field.isEnabled()
        assert view.field.toolTip() == f"Go to page (1-{pages}), Enter to go"
        qtbot.mouseClick(view.last, LEFT)
        assert view.asked[-1] == pages - 1 and not view.last.isEnabled()
        assert view.range_text.endswith(f"of {count}")
        qtbot.mouseClick(view.first, LEFT)
        assert view.page.value == 0


def test_a_growing_count_keeps_a_number_being_typed(paged, qtbot):
    view = paged(57, 0)
    view.field.setFocus()
    view.field.selectAll()
    qtbot.keyClicks(view.field, "12")
    view.count.set(200)
    assert view.field.text() == "12"
    qtbot.keyClick(view.field, Qt.Key.Key_Enter, Qt.KeyboardModifier.KeypadModifier)
    assert view.asked == [11]


def test_a_focused_end_button_that_disables_itself_hands_the_focus_to_the_field(paged, qtbot):
    view = paged(57, 2)
    view.last.setFocus(Qt.FocusReason.TabFocusReason)
    qtbot.keyClick(view.last, Qt.Key.Key_Space)
    assert view.asked == [5] and QApplication.focusWidget() is view.field


DRAWN_ORDER = list(TAB_ORDER_WITH_PAGE_JUMP)


@pytest.mark.parametrize(
    ("key", "order"),
    [(Qt.Key.Key_Tab, DRAWN_ORDER), (Qt.Key.Key_Backtab, DRAWN_ORDER[::-1])],
    ids=["tab", "shift-tab"],
)
def test_tab_goes_through_the_jump_in_the_order_it_is_drawn(paged, qtbot, key, order):
    shown = paged(count=57, page=2)  # every button enabled
    buttons = {b.accessibleName(): b for b in shown.footer.findChildren(QToolButton)}
    buttons[order[0]].setFocus(Qt.FocusReason.TabFocusReason)
    seen = [order[0]]
    for _ in order[1:]:
        qtbot.keyClick(QApplication.focusWidget(), key)
        seen.append(QApplication.focusWidget().accessibleName())
    assert seen == order


def test_accessible_names_and_the_field_caption(paged):
    view = paged(57, 0)
    assert view.first.accessibleName() == "First page" == view.first.toolTip()
    assert view.last.accessibleName() == "Last page" == view.last.toolTip()
    assert view.field.accessibleName() == "Go to page"
    assert "1 to 6" in view.field.accessibleDescription()
    caption = next(x for x in view.footer.findChildren(QLabel) if x.text() == "Go to page")
    assert caption.buddy() is view.field


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: PageJump(onPageChange=3), TypeError, "onPageChange must be callable"),
        (lambda: PageJump(count="many"), TypeError, "count must be a finite number"),
        (lambda: PageJump(rowsPerPage=float("inf")), TypeError, "rowsPerPage"),
        (lambda: PageJump(pag=0), TypeError, "did you mean 'page'"),
    ],
)
def test_bad_keywords_are_refused_at_construction(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_a_jump_without_a_callback_or_after_its_receiver_is_gone_asks_nothing(qtbot, collect):
    page, asked = State(2), []

    class Receiver(QObject):
        def go(self, n: int) -> None:
            asked.append(n)

    alone = PageJump(page=page, count=57).renderUi()
    qtbot.addWidget(alone)
    qtbot.mouseClick(alone.findChildren(QToolButton)[0], LEFT)  # no callback: nothing
    receiver = Receiver()
    gone = weakref.ref(receiver)
    widget = PageJump(page=page, count=57, onPageChange=receiver.go).renderUi()
    qtbot.addWidget(widget)
    first = next(b for b in widget.findChildren(QToolButton) if b.accessibleName() == "First page")
    qtbot.mouseClick(first, LEFT)
    assert asked == [0]
    # A bound method of a Qt object is held weakly, as Qt holds a receiver.
    del receiver
    collect()
    assert gone() is None
    qtbot.mouseClick(first, LEFT)
    assert asked == [0]


# --- refresh -----------------------------------------------------------------------------------


def test_refresh_runs_each_effect_once_and_reports_every_failure(qapp):
    class Owner:
        pass

    owner, state = Owner(), State(0)
    runs: list[str] = []

    def fail(name: str) -> None:
        runs.append(name)
        raise ValueError(name)

    useEffect(lambda: fail("a"), [state], component=owner)
    useEffect(lambda: runs.append("b"), [state], component=owner)
    useEffect(lambda: fail("c"), [state], component=owner)
    useEffect(lambda: runs.append("no states"), [], component=owner)  # never runs
    ended = useEffect(lambda: runs.append("ended"), [state], component=owner)
    ended.dispose()
    with pytest.raises(ValueError, match="a") as caught:
        refresh(owner)
    assert runs == ["a", "b", "c"]
    assert any("1 more effect" in note and "'c'" in note for note in caught.value.__notes__)
    refresh(Owner())  # nothing registered: nothing to do


def test_refresh_inside_an_effect_runs_it_again_after_it_returns(qapp):
    class Owner:
        pass

    owner, state, runs = Owner(), State(0), []

    def effect() -> None:
        runs.append(state.value)
        if len(runs) == 1:
            refresh(owner)  # not re-entered

    useEffect(effect, [state], component=owner)
    state.set(1)
    assert runs == [1, 1]


@pytest.mark.parametrize(
    ("module", "ran"),
    [(__name__, ["method"]), ("elsewhere", ["other"]), (None, ["method", "other"])],
)
def test_refresh_defined_in_runs_only_the_effects_defined_in_that_module(qapp, module, ran):
    runs: list[str] = []

    class Owner(QObject):
        def mine(self) -> None:
            runs.append("method")

    def other() -> None:
        runs.append("other")

    other.__module__ = "elsewhere"
    owner, state = Owner(), State(0)
    useEffect(owner.mine, [state], component=owner)  # held weakly: looked at through its link
    useEffect(other, [state], component=owner)
    refresh(owner, defined_in=module)
    assert runs == ran


def test_refresh_needs_an_object_that_can_hold_registrations():
    with pytest.raises(TypeError, match="refresh\\(\\) needs a component, got int"):
        refresh(3)


def test_a_dropped_page_jump_is_freed_and_its_states_forget_it(qapp, collect):
    page, count, per_page = State(0), State(57), State(10)
    widget = PageJump(page=page, count=count, rowsPerPage=per_page, onPageChange=page.set)
    rendered = widget.renderUi()
    freed = weakref.ref(rendered)
    assert page.observerCount == count.observerCount == per_page.observerCount == 1
    del widget, rendered
    collect()
    assert freed() is None
    assert page.observerCount == count.observerCount == per_page.observerCount == 0
    count.set(100)  # would raise if the freed widgets were touched


class Owner(QWidget):
    """A window that gives a page jump among its footer's children its own method."""

    def __init__(self) -> None:
        super().__init__()
        self.page, self.count = State(0), State(57)
        self.footer = TablePagination(
            count=self.count,
            page=self.page,
            onPageChange=self.go,
            children=[PageJump(page=self.page, count=self.count, onPageChange=self.go)],
        )
        self.footer.renderUi(None, self)

    def go(self, page: int) -> None:
        self.page.set(page)


def test_an_owner_that_gives_its_own_method_is_freed_where_it_is_dropped(qapp):
    enabled = gc.isenabled()
    gc.disable()  # only reference counting frees anything
    try:
        owner = Owner()
        owner.show()
        jump = owner.footer._children[0]
        freed = weakref.ref(owner)
        del owner
        assert freed() is None
        assert jump.onPageChange is None  # nothing is asked of a window that is gone
    finally:
        if enabled:
            gc.enable()


def test_the_field_shows_the_page_again_when_the_owner_does_not_take_the_request(qtbot):
    page, asked = State(1), []
    widget = PageJump(page=page, count=57, onPageChange=asked.append).renderUi()
    qtbot.addWidget(widget)
    with qtbot.waitActive(widget):
        widget.show()
    (field,) = widget.findChildren(QLineEdit)
    type_page(qtbot, field, "5")
    assert asked == [4] and field.text() == "2"
    page.set(3)  # the owner moves the page later: the field follows
    assert field.text() == "4"


def test_refresh_off_the_gui_thread_is_refused_and_runs_nothing(qapp):
    owner, state, runs = QObject(), State(0), []
    useEffect(lambda: runs.append(threading.current_thread()), [state], component=owner)
    raised: list[BaseException] = []

    def worker() -> None:
        try:
            refresh(owner)
        except BaseException as error:
            raised.append(error)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    (error,) = raised
    assert isinstance(error, RuntimeError) and "GUI thread" in str(error)
    assert runs == []
    refresh(owner)
    assert runs == [threading.main_thread()]


def test_room_kept_for_more_pages_keeps_the_buttons_in_place_as_the_count_grows(qtbot):
    count = State(40)
    window = QWidget()
    qtbot.addWidget(window)
    widget = PageJump(page=0, count=count, onPageChange=lambda page: None).renderUi(None, window)
    QVBoxLayout(window).addWidget(widget)
    keep_room_for(widget, 10**7)
    keep_room_for(QLabel(), 10**7)  # no page jump: left alone
    window.show()
    qtbot.waitExposed(window)
    buttons = widget.findChildren(QToolButton)
    (field,) = widget.findChildren(QLineEdit)

    def places():
        QApplication.sendPostedEvents(None, QEvent.Type.LayoutRequest)
        return [b.x() for b in buttons] + [field.geometry().right(), widget.width()]

    before = places()
    for rows in (4_000, 400_000, 40_000_000):
        count.set(rows)
        assert places() == before, rows


def test_the_number_of_pages_is_shown_beside_the_field_and_follows_the_count(qtbot):
    count = State(57)
    window = QWidget()
    qtbot.addWidget(window)
    widget = PageJump(page=0, count=count, onPageChange=lambda page: None).renderUi(None, window)
    QVBoxLayout(window).addWidget(widget)
    window.show()
    qtbot.waitExposed(window)
    (field,) = widget.findChildren(QLineEdit)
    (pages,) = [label for label in widget.findChildren(QLabel) if label.buddy() is None]
    assert pages.isVisible() and pages.text() == "of 6"
    assert pages.x() > field.geometry().right()  # read after the page, as "2 of 6"
    count.set(80)
    assert pages.text() == "of 8"
