"""The compiled footer rendered with the toolkit's real widgets."""

import threading
import weakref

import pytest
import shiboken6
from PySide6.QtCore import QEvent, QPoint, QRect, Qt
from PySide6.QtWidgets import QApplication, QComboBox, QLabel, QToolButton, QVBoxLayout, QWidget

from vantorel.hooks import State, useEffect
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.typography import Typography, keep_range_room


class Owner:
    """Holds the footer's states the way an application does."""

    def __init__(self, count=57, page=0, rows_per_page=10):
        self.count, self.page, self.rows_per_page = State(count), State(page), State(rows_per_page)
        self.choices = []

    def footer(self):
        return TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.rows_per_page,
            onPageChange=self.page.set,
            onRowsPerPageChange=self.choices.append,
        )


@pytest.fixture
def shown(qtbot):
    """A footer in a window on screen, with its owner and its two buttons by name."""
    owner = Owner()
    window = QWidget()
    qtbot.addWidget(window)
    footer = owner.footer()
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    window.show()
    qtbot.waitExposed(window)
    buttons = {b.accessibleName(): b for b in footer.findChildren(QToolButton)}
    yield owner, footer, buttons
    del window  # held until the test is over


def range_text(footer):
    return [label.text() for label in footer.findChildren(QLabel) if " of " in label.text()][0]


def test_clicks_move_the_owners_page_and_the_buttons_follow_the_range(shown, qtbot):
    owner, footer, buttons = shown
    previous, following = buttons["Previous page"], buttons["Next page"]
    assert range_text(footer) == "1-10 of 57"
    assert not previous.isEnabled() and following.isEnabled()
    qtbot.mouseClick(following, Qt.MouseButton.LeftButton)
    assert owner.page.value == 1 and range_text(footer) == "11-20 of 57"
    assert previous.isEnabled()
    for _ in range(6):  # one more than needed: the last click asks for nothing
        qtbot.mouseClick(following, Qt.MouseButton.LeftButton)
    assert owner.page.value == 5 and range_text(footer) == "51-57 of 57"
    assert not following.isEnabled() and previous.isEnabled()
    for _ in range(5):
        qtbot.mouseClick(previous, Qt.MouseButton.LeftButton)
    assert owner.page.value == 0 and not previous.isEnabled()


def test_a_rows_per_page_choice_reaches_the_owner_which_applies_it(shown, qtbot):
    owner, footer, _ = shown
    combo = footer.findChild(QComboBox)
    assert [combo.itemText(i) for i in range(combo.count())] == ["5", "10", "25"]
    combo.setFocus()
    qtbot.keyClick(combo, Qt.Key.Key_Down)
    assert owner.choices == [25]
    assert range_text(footer) == "1-10 of 57"  # not applied yet
    owner.rows_per_page.set(owner.choices[-1])
    assert combo.currentText() == "25" and range_text(footer) == "1-25 of 57"


def _page_set_by_the_owner(owner, footer):
    owner.page.set(4)


def _page_set_on_a_worker_thread(owner, footer):
    _set_on_a_worker_thread((owner.page, 4))


def _page_state_replaced(owner, footer):
    old, owner.page = owner.page, State(4)
    footer._page, footer._onPageChange = owner.page, owner.page.set
    old.set(2)  # the footer no longer follows the state it was given first


@pytest.mark.parametrize(
    "move", [_page_set_by_the_owner, _page_set_on_a_worker_thread, _page_state_replaced]
)
def test_the_footer_shows_the_page_whoever_moves_it(shown, qtbot, move):
    owner, footer, buttons = shown
    move(owner, footer)
    if move is _page_state_replaced:
        owner.page.set(3)  # a replacement is followed from its next change
        wanted = "31-40 of 57"
    else:
        wanted = "41-50 of 57"
    qtbot.waitUntil(lambda: range_text(footer) == wanted, timeout=2000)
    assert buttons["Previous page"].isEnabled() and buttons["Next page"].isEnabled()
    owner.page.set(5)
    assert range_text(footer) == "51-57 of 57" and not buttons["Next page"].isEnabled()
    qtbot.mouseClick(buttons["Previous page"], Qt.MouseButton.LeftButton)
    assert owner.page.value == 4 and range_text(footer) == "41-50 of 57"


def test_a_page_change_runs_the_footers_redraw_and_no_effect_an_application_gave_it(shown):
    owner, footer, _ = shown
    query, reloads = State(""), []
    useEffect(lambda: reloads.append(query.value), [query], component=footer)
    owner.page.set(3)
    assert range_text(footer) == "31-40 of 57" and reloads == []
    query.set("x")
    assert reloads == ["x"]


def test_a_page_change_before_the_footer_is_rendered_shows_at_render(qapp):
    owner = Owner()
    footer = owner.footer()
    owner.page.set(2)
    footer.renderUi()
    assert range_text(footer) == "21-30 of 57"
    assert owner.page.observerCount == 1


def test_rebuilding_footers_against_the_same_states_keeps_one_alive(qapp, collect):
    owner = Owner()
    alive = []
    footer = None
    for _ in range(1000):
        footer = owner.footer()
        footer.renderUi()
        alive.append(weakref.ref(footer))
    collect()
    assert sum(ref() is not None for ref in alive) == 1
    # the effect follows both; the select field follows the rows per page too
    assert (owner.count.observerCount, owner.rows_per_page.observerCount) == (1, 2)
    assert owner.page.observerCount == 1  # the one footer alive follows its page
    owner.count.set(120)
    assert range_text(footer) == "1-10 of 120"


def test_a_footer_destroyed_with_its_window_is_never_refreshed(qapp, process_deletions, collect):
    owner = Owner()
    window = QWidget()
    footer = owner.footer()
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    gone = weakref.ref(footer)
    window.deleteLater()
    del window, footer
    process_deletions()
    collect()
    assert gone() is None
    owner.count.set(120)  # reaches nothing, raises nothing
    owner.rows_per_page.set(25)
    assert owner.count.observerCount == owner.rows_per_page.observerCount == 0


def _set_on_a_worker_thread(*changes):
    worker = threading.Thread(target=lambda: [state.set(value) for state, value in changes])
    worker.start()
    worker.join()


def test_changes_made_on_a_worker_thread_reach_the_footer_on_the_gui_thread(shown, qtbot):
    owner, footer, buttons = shown
    threads = []
    owner.count.subscribe(lambda _: threads.append(threading.current_thread()), owner=footer)
    _set_on_a_worker_thread((owner.count, 8), (owner.rows_per_page, 25))
    # The GUI thread was waiting for the worker: nothing was touched yet.
    assert owner.count.value == 57 and range_text(footer) == "1-10 of 57"
    qtbot.waitUntil(lambda: range_text(footer) == "1-8 of 8", timeout=2000)
    assert threads == [threading.main_thread()]
    assert footer.findChild(QComboBox).currentText() == "25"
    assert not buttons["Next page"].isEnabled()


def test_a_change_queued_for_a_footer_destroyed_meanwhile_touches_no_widget(
    qapp, process_deletions, collect
):
    owner = Owner()
    window = QWidget()
    footer = owner.footer()
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    label = next(label for label in footer.findChildren(QLabel) if " of " in label.text())
    _set_on_a_worker_thread((owner.count, 120), (owner.rows_per_page, 25))
    window.deleteLater()
    del window, footer
    process_deletions()  # the window goes first, then the queued changes arrive
    collect()
    assert (owner.count.value, owner.rows_per_page.value) == (120, 25)
    assert not shiboken6.isValid(label)  # the wrapper outlived its widget, untouched
    assert owner.count.observerCount == owner.rows_per_page.observerCount == 0


def footer_parts(window):
    """The footer's visible pieces in the window, left to right: (widget, geometry)."""
    parts = [
        w
        for kind in (QLabel, QComboBox, QToolButton)
        for w in window.findChildren(kind)
        if w.isVisible()
    ]
    placed = [(w, QRect(w.mapTo(window, QPoint(0, 0)), w.size())) for w in parts]
    return sorted(placed, key=lambda part: part[1].x())


def assert_apart(window, title_gap):
    """No piece overlaps the next or is squeezed below its least size."""
    parts = footer_parts(window)
    for (_, left), (_, right) in zip(parts, parts[1:], strict=False):
        assert right.x() > left.right(), (left, right)
    assert parts[1][1].x() - parts[0][1].right() - 1 >= title_gap  # the owner's title, the caption
    for widget, geometry in parts:
        assert geometry.width() >= widget.minimumSizeHint().width(), widget
        assert window.rect().contains(geometry), widget


def test_at_its_least_width_the_footer_keeps_its_pieces_apart_and_still_on_every_page(qtbot):
    owner = Owner(count=118)
    window = QWidget()
    qtbot.addWidget(window)
    footer = TablePagination(
        count=owner.count, page=owner.page, rowsPerPage=owner.rows_per_page,
        onPageChange=owner.page.set, children=[Typography(text="Chemical elements")],
    )  # fmt: skip
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    window.show()
    qtbot.waitExposed(window)
    window.resize(1, window.height())  # the window allows no less than its least width
    window.layout().activate()
    least = window.width()
    assert least == window.minimumSizeHint().width()
    buttons = {b.accessibleName(): b for b in footer.findChildren(QToolButton)}
    pages = []
    for name, presses in (("Next page", 11), ("Previous page", 11)):
        for _ in range(presses):
            window.layout().activate()
            assert_apart(window, title_gap=8)
            pages.append((range_text(footer), [g for _, g in footer_parts(window)[1:]]))
            qtbot.mouseClick(buttons[name], Qt.MouseButton.LeftButton)
    window.layout().activate()
    assert window.width() == least and window.minimumSizeHint().width() == least
    assert {text for text, _ in pages} >= {"1-10 of 118", "111-118 of 118"}
    assert len({tuple(geometries) for _, geometries in pages}) == 1  # nothing moves as it pages


@pytest.mark.parametrize("kept", [True, False], ids=["room kept", "no room kept"])
def test_room_kept_for_a_longer_total_keeps_the_controls_in_place_as_it_grows(qtbot, kept):
    count = State(57)
    window = QWidget()
    qtbot.addWidget(window)
    footer = TablePagination(count=count, page=State(0), rowsPerPage=State(10))
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    if kept:
        keep_range_room(footer, 8)
        keep_range_room(footer, 3)  # the room only grows
    window.show()
    qtbot.waitExposed(window)
    controls = [footer.findChild(QComboBox), *footer.findChildren(QToolButton)]

    def places():
        QApplication.sendPostedEvents(None, QEvent.Type.LayoutRequest)
        return [control.mapTo(window, QPoint(0, 0)).x() for control in controls]

    before = places()
    count.set(12_345_678)
    assert (places() == before) == kept
