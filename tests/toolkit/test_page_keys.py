"""PageKeys: paging a table from the keyboard in its view, with real key events.

Each table has 57 rows of 3 cells, 10 to a page, in a ``QTableView`` with the
footer under it; the owner applies every request. The view shows the page
either through a ``PageProxyModel`` (a model of the page's rows only) or over
a plain model of every row whose other pages' rows are hidden.
"""

import gc
import weakref

import pytest
import shiboken6
from PySide6.QtCore import SIGNAL, QAbstractTableModel, QModelIndex, Qt, QTimer
from PySide6.QtGui import QAccessible, QKeyEvent, QKeySequence, QShortcut, QStandardItemModel
from PySide6.QtWidgets import QApplication, QLabel, QTableView, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.page_keys import PageKeys, last_page
from vantorel.material.page_proxy import PageProxyModel
from vantorel.material.table_pagination.table_pagination import TablePagination

KEY = Qt.Key
CTRL = Qt.KeyboardModifier.ControlModifier
ROWS, COLUMNS = 57, 3


def whole_table(rows: int = ROWS) -> QStandardItemModel:
    model = QStandardItemModel(rows, COLUMNS)
    for row in range(rows):
        for column in range(COLUMNS):
            model.setData(model.index(row, column), f"r{row}c{column}")
    return model


class Paged:
    """A shown table with its footer and its keys; ``kind`` is "proxy" or "hidden"."""

    def __init__(self, qtbot, kind: str, page: int = 0, rows: int = ROWS, per: int = 10) -> None:
        self.count, self.page, self.per_page = State(rows), State(page), State(per)
        self.asked: list[int] = []
        self.source = whole_table(rows)
        self.window = QWidget()
        qtbot.addWidget(self.window)
        self.view = QTableView(self.window)
        if kind == "proxy":
            self.model = PageProxyModel(
                self.source, page=self.page, rowsPerPage=self.per_page, count=self.count
            )
        else:
            self.model = self.source
            self.page.subscribe(self.hide_other_pages)
            self.per_page.subscribe(self.hide_other_pages)
        self.view.setModel(self.model)
        if kind != "proxy":
            self.hide_other_pages()
        self.footer = TablePagination(
            count=self.count, page=self.page, rowsPerPage=self.per_page, onPageChange=self.ask
        )
        layout = QVBoxLayout(self.window)
        layout.addWidget(self.view)
        layout.addWidget(self.footer.renderUi(None, self.window))
        self.keys = PageKeys(
            self.view,
            count=self.count,
            page=self.page,
            rowsPerPage=self.per_page,
            onPageChange=self.ask,
            footer=self.footer,
        )
        with qtbot.waitActive(self.window):
            self.window.show()
        self.view.setFocus(Qt.FocusReason.OtherFocusReason)
        QApplication.processEvents()

    def ask(self, wanted: int) -> None:
        self.asked.append(wanted)
        self.page.set(wanted)

    def hide_other_pages(self, _value: object = None) -> None:
        per = self.per_page.value
        first = self.page.value * per
        for row in range(self.count.value):
            self.view.setRowHidden(row, per > 0 and not first <= row < first + per)

    def go_to(self, row_in_page: int, column: int) -> None:
        """Make the cell at ``row_in_page`` of the page shown current (and selected)."""
        if self.model is self.source:
            row_in_page += self.page.value * self.per_page.value
        self.view.setCurrentIndex(self.model.index(row_in_page, column))

    @property
    def current(self) -> tuple[int, int]:
        """The current cell, by the row of the whole table it shows."""
        index = self.view.currentIndex()
        row = index.row()
        if isinstance(self.model, PageProxyModel):
            row = self.model.mapToSource(index).row()
        return row, index.column()

    @property
    def range_text(self) -> str:
        return next(x.text() for x in self.footer.findChildren(QLabel) if " of " in x.text())


@pytest.fixture(params=["proxy", "hidden"])
def paged(request, qtbot):
    """``paged(page=0, rows=57, per=10)``: a shown table with its keys, its view focused."""
    return lambda **options: Paged(qtbot, request.param, **options)


@pytest.mark.parametrize(
    ("page", "key", "cell", "after", "text", "lands"),
    [
        (0, KEY.Key_PageDown, (3, 1), 1, "11-20 of 57", (13, 1)),  # the place on the page kept
        (2, KEY.Key_PageUp, (9, 2), 1, "11-20 of 57", (19, 2)),
        (4, KEY.Key_PageDown, (9, 0), 5, "51-57 of 57", (56, 0)),  # onto a shorter last page
        (3, KEY.Key_Home, (5, 2), 0, "1-10 of 57", (0, 0)),  # the first cell of the table
        (1, KEY.Key_End, (0, 0), 5, "51-57 of 57", (56, 2)),  # and its last
    ],
)
def test_the_keys_page_and_land_where_they_lead(paged, qtbot, page, key, cell, after, text, lands):
    table = paged(page=page)
    table.go_to(*cell)
    qtbot.keyClick(table.view, key, CTRL)
    assert table.asked == [after] and table.page.value == after
    assert table.range_text == text
    assert table.current == lands
    assert QApplication.focusWidget() is table.view


def test_the_keys_select_nothing_nor_clear_the_selection(qtbot):
    table = Paged(qtbot, "hidden", page=1)  # a model of every row keeps its selection
    table.go_to(2, 1)
    for key in (KEY.Key_PageDown, KEY.Key_Home, KEY.Key_End, KEY.Key_PageUp):
        qtbot.keyClick(table.view, key, CTRL)
        selected = table.view.selectionModel().selectedIndexes()
        assert [(i.row(), i.column()) for i in selected] == [(12, 1)]
    assert table.asked == [2, 0, 5, 4] and table.current == (46, 2)


@pytest.mark.parametrize(
    ("rows", "per", "page", "key", "cell", "lands"),
    [
        (57, 10, 0, KEY.Key_Home, (5, 2), (0, 0)),  # on the first page: Qt's first cell
        (57, 10, 5, KEY.Key_End, (0, 0), (56, 2)),  # on the last: Qt's last cell
        (57, 10, 0, KEY.Key_PageUp, (5, 1), (0, 1)),  # Qt's page up, to the top
        (57, 10, 5, KEY.Key_PageDown, (0, 1), None),
        (8, 10, 0, KEY.Key_End, (0, 0), (7, 2)),  # a single page
        (57, 0, 0, KEY.Key_End, (0, 0), (56, 2)),  # rows per page 0: every row on page 0
        (0, 10, 0, KEY.Key_End, (0, 0), None),  # no rows
    ],
)
def test_with_no_page_to_go_to_a_key_keeps_its_meaning_in_the_view(
    paged, qtbot, rows, per, page, key, cell, lands
):
    table = paged(page=page, rows=rows, per=per)
    if rows:
        table.go_to(*cell)
    qtbot.keyClick(table.view, key, CTRL)
    assert table.asked == [] and table.page.value == page
    if lands is not None:
        assert table.current == lands


@pytest.mark.parametrize(
    "modifiers",
    [Qt.KeyboardModifier.NoModifier, CTRL | Qt.KeyboardModifier.ShiftModifier],
    ids=["plain", "ctrl-shift"],
)
def test_other_modifiers_leave_the_keys_to_the_view(paged, qtbot, modifiers):
    table = paged(page=2)
    for key in (KEY.Key_PageDown, KEY.Key_PageUp, KEY.Key_Home, KEY.Key_End):
        qtbot.keyClick(table.view, key, modifiers)
    assert table.asked == [] and table.page.value == 2


def test_the_keypads_paging_keys_page_too(paged, qtbot):
    table = paged(page=2)
    keypad = CTRL | Qt.KeyboardModifier.KeypadModifier  # with Num Lock off
    qtbot.keyClick(table.view, KEY.Key_PageDown, keypad)
    qtbot.keyClick(table.view, KEY.Key_Home, keypad)
    assert table.asked == [3, 0]


def test_a_detached_helper_or_a_refused_request_leaves_the_page(paged, qtbot):
    table = paged(page=2)
    table.keys.detach()
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)
    assert table.asked == [] and table.page.value == 2
    table.keys.detach()  # twice is harmless

    refused: list[int] = []
    PageKeys(
        table.view,
        count=table.count,
        page=table.page,
        rowsPerPage=table.per_page,
        onPageChange=refused.append,
    )
    table.go_to(4, 1)
    qtbot.keyClick(table.view, KEY.Key_End, CTRL)
    assert refused == [5] and table.page.value == 2
    assert table.current == (24, 1)  # no landing on a page the owner did not go to


def test_a_shortcut_of_the_window_on_the_same_key_gives_way_while_there_is_a_page(paged, qtbot):
    table = paged(page=4)
    fired: list[str] = []
    shortcut = QShortcut(QKeySequence("Ctrl+PgDown"), table.window)
    shortcut.activated.connect(lambda: fired.append("shortcut"))
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)
    assert table.page.value == 5 and fired == []
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)  # on the last page
    assert table.page.value == 5 and fired == ["shortcut"]


def test_a_key_event_sent_straight_to_the_view_pages(paged):
    table = paged(page=0)
    press = QKeyEvent(QKeyEvent.Type.KeyPress, KEY.Key_End, CTRL)
    QApplication.sendEvent(table.view, press)
    assert press.isAccepted() and table.page.value == 5 and table.current == (56, 2)


class LatePages(QAbstractTableModel):
    """The rows of a page of 10, reset empty on a page change and read a moment
    later, as a model reading its pages off the GUI thread shows them."""

    def __init__(self, page: State[int], *, read_later: bool = True) -> None:
        super().__init__()
        self._page = page
        self._read_later = read_later  # else the rows arrive at ``_arrive()``
        self.rows: list[int] = list(range(10))
        page.subscribe(self._moved, owner=self)

    def _moved(self, page: int) -> None:
        self.beginResetModel()
        self.rows = []
        self.endResetModel()
        if self._read_later:
            QTimer.singleShot(20, self, self._arrive)

    def _arrive(self) -> None:
        first = self._page.value * 10
        self.beginInsertRows(QModelIndex(), 0, min(10, ROWS - first) - 1)
        self.rows = list(range(first, min(first + 10, ROWS)))
        self.endInsertRows()

    def rowCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else len(self.rows)

    def columnCount(self, parent=QModelIndex()):  # noqa: B008
        return 0 if parent.isValid() else COLUMNS

    def data(self, index, role=Qt.ItemDataRole.DisplayRole):
        return f"r{self.rows[index.row()]}" if role == Qt.ItemDataRole.DisplayRole else None


@pytest.mark.parametrize(
    ("key", "cell", "lands"),
    [
        (KEY.Key_End, (0, 0), (6, 2)),
        (KEY.Key_PageDown, (8, 1), (6, 1)),
        (KEY.Key_PageUp, (8, 1), (8, 1)),
    ],
)
def test_a_page_whose_rows_arrive_later_is_landed_on_when_they_do(qtbot, key, cell, lands):
    count, page, per = State(ROWS), State(4), State(10)
    view = QTableView()
    qtbot.addWidget(view)
    model = LatePages(page)
    model._arrive()
    view.setModel(model)
    PageKeys(view, count=count, page=page, rowsPerPage=per, onPageChange=page.set)
    view.show()
    view.setFocus()
    view.setCurrentIndex(model.index(*cell))
    qtbot.keyClick(view, key, CTRL)
    assert page.value in (3, 5) and model.rowCount() == 0
    qtbot.waitUntil(lambda: model.rowCount() > 0)
    qtbot.waitUntil(lambda: (view.currentIndex().row(), view.currentIndex().column()) == lands)


@pytest.fixture
def announced(monkeypatch):
    """The polite announcements made, as ``(message, object)``, accessibility on."""
    said: list[tuple[str, object]] = []
    deliver = QAccessible.updateAccessibility
    describe = QWidget.setAccessibleDescription

    def record(event):
        if event.type() == QAccessible.Event.Announcement:
            said.append((event.message(), event.object()))
        deliver(event)

    def record_description(widget, text):
        if text:
            said.append((f"description: {text}", widget))
        describe(widget, text)

    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    monkeypatch.setattr(QAccessible, "updateAccessibility", record)
    monkeypatch.setattr(QWidget, "setAccessibleDescription", record_description)
    yield said
    QAccessible.setActive(was_active)


def test_a_page_changed_by_a_key_is_announced_once_with_the_footers_range(paged, qtbot, announced):
    table = paged(page=0)
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)
    qtbot.keyClick(table.view, KEY.Key_End, CTRL)
    qtbot.keyClick(table.view, KEY.Key_End, CTRL)  # in the page: nothing changes, nothing said
    assert announced == [("11-20 of 57", table.view), ("51-57 of 57", table.view)]


def test_a_page_changed_by_a_key_without_a_footer_given_says_nothing(qtbot, announced):
    table = Paged(qtbot, "proxy")
    table.keys.detach()
    PageKeys(
        table.view,
        count=table.count,
        page=table.page,
        rowsPerPage=table.per_page,
        onPageChange=table.ask,
    )
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)
    assert table.range_text == "11-20 of 57" and announced == []


def test_a_view_that_is_destroyed_takes_its_helper_with_it(qtbot, collect):
    count, page, per = State(ROWS), State(0), State(10)
    asked: list[int] = []
    view = QTableView()
    view.setModel(whole_table())
    keys = weakref.ref(
        PageKeys(view, count=count, page=page, rowsPerPage=per, onPageChange=asked.append)
    )
    shiboken6.delete(view)
    collect()
    assert keys() is None
    page.set(3)
    count.set(5)
    assert asked == []


def test_a_detached_helper_is_freed_and_the_view_kept_no_link_to_it(qtbot, collect):
    table = Paged(qtbot, "proxy", page=2)
    keys = weakref.ref(table.keys)
    table.keys.detach()
    del table.keys
    collect()
    assert keys() is None
    qtbot.keyClick(table.view, KEY.Key_PageDown, CTRL)
    assert table.asked == [] and table.page.value == 2


def test_the_helper_keeps_neither_the_owner_window_nor_the_view_alive(qtbot, collect):
    class Owner(QWidget):
        def __init__(self) -> None:
            super().__init__()
            self.count, self.page, self.per = State(ROWS), State(0), State(10)
            self.view = QTableView(self)
            self.view.setModel(whole_table())
            self.keys = PageKeys(
                self.view,
                count=self.count,
                page=self.page,
                rowsPerPage=self.per,
                onPageChange=self.change_page,
            )

        def change_page(self, wanted: int) -> None:
            self.page.set(wanted)

    owner = Owner()
    freed = weakref.ref(owner)
    del owner
    collect()
    assert freed() is None
    assert not [o for o in gc.get_objects() if type(o) is PageKeys and shiboken6.isValid(o)]


@pytest.mark.parametrize(
    ("count", "per", "last"),
    [(57, 10, 5), (60, 10, 5), (61, 10, 6), (0, 10, 0), (1, 10, 0), (57, 0, 0), (57, -3, 0)],
)
def test_the_last_page_is_the_footers(count, per, last):
    assert last_page(count, per) == last


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"page": 0}, "page must be a State, got int"),
        ({"onPageChange": 5}, "onPageChange must be callable, got int"),
        ({"view": "table"}, "view must be an item view, got str"),
    ],
)
def test_bad_arguments_are_refused_clearly(qapp, options, message):
    arguments = {
        "view": QTableView(),
        "count": State(5),
        "page": State(0),
        "rowsPerPage": State(10),
        "onPageChange": print,
        **options,
    }
    view = arguments.pop("view")
    with pytest.raises(TypeError, match=message):
        PageKeys(view, **arguments)


@pytest.mark.parametrize("end", ["view destroyed", "helper detached and dropped"])
@pytest.mark.parametrize("rows", ["shown at once", "arriving later"])
def test_nothing_grows_over_views_that_page_by_key_and_go(qapp, end, rows):
    from _leak_check import assert_flat

    count, page, per = State(ROWS), State(0), State(10)
    source = whole_table()

    def run():
        view = QTableView()
        if rows == "shown at once":
            model = PageProxyModel(source, page=page, rowsPerPage=per, parent=view)
        else:
            model = LatePages(page, read_later=False)
            model.setParent(view)
        view.setModel(model)
        keys = PageKeys(view, count=count, page=page, rowsPerPage=per, onPageChange=page.set)
        for key in (KEY.Key_End, KEY.Key_Home):
            QApplication.sendEvent(view, QKeyEvent(QKeyEvent.Type.KeyPress, key, CTRL))
            if rows == "arriving later":
                model._arrive()  # a landing is due, and the view goes before it is made
        if end == "helper detached and dropped":
            keys.detach()
        del keys
        shiboken6.delete(view)

    assert_flat(run, runs=500, keep=(count, page, per, source))
    assert page.value == 0


def test_a_failing_callback_leaves_nothing_waiting_on_the_model(qtbot):
    table = Paged(qtbot, "proxy", page=2)
    table.keys.detach()

    def fail(wanted):
        table.page.set(wanted)
        raise LookupError(wanted)

    PageKeys(
        table.view,
        count=table.count,
        page=table.page,
        rowsPerPage=table.per_page,
        onPageChange=fail,
    )
    listening = table.model.receivers(SIGNAL("modelReset()"))
    with pytest.raises(LookupError):
        qtbot.keyClick(table.view, KEY.Key_End, CTRL)
    assert table.page.value == 5
    assert table.model.receivers(SIGNAL("modelReset()")) == listening
