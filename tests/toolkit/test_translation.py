"""The toolkit's own texts in another language: a German translation of the
project's own (``vantorel_de.ts`` beside this file), compiled with the ``lrelease``
that PySide6 ships and installed as an application installs its ``QTranslator``."""

import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import PySide6
import pytest
from PySide6.QtCore import QCoreApplication, QEvent, Qt, QTranslator
from PySide6.QtGui import QAccessible
from PySide6.QtWidgets import QApplication, QLabel, QLineEdit, QToolButton, QVBoxLayout, QWidget

import vantorel
from vantorel.hooks import State
from vantorel.material._texts import fill
from vantorel.material.iconify import Iconify
from vantorel.material.page_jump import PageJump
from vantorel.material.table_pagination.table_pagination import TablePagination

GERMAN_TS = Path(__file__).with_name("vantorel_de.ts")
QT_TOOLS = Path(PySide6.__file__).parent
LEFT = Qt.MouseButton.LeftButton


def messages(ts: Path) -> dict[tuple[str, str], str]:
    """(context, source text) -> translation, as a .ts file holds them."""
    root = ET.parse(ts).getroot()
    return {
        (context.findtext("name", ""), message.findtext("source", "")): message.findtext(
            "translation", ""
        )
        for context in root.iter("context")
        for message in context.iter("message")
    }


GERMAN = messages(GERMAN_TS)


def tool(name: str) -> Path:
    path = QT_TOOLS / name
    if not path.is_file():
        pytest.skip(f"PySide6 ships no {name} here ({path}): the .ts cannot be compiled")
    return path


@pytest.fixture(scope="module")
def german_qm(tmp_path_factory) -> Path:
    qm = tmp_path_factory.mktemp("qm") / "vantorel_de.qm"
    subprocess.run(
        [tool("lrelease"), GERMAN_TS, "-qm", qm], check=True, capture_output=True, timeout=60
    )
    return qm


def deliver_language_change(qapp) -> None:
    """Qt posts LanguageChange to the windows when a translator comes or goes."""
    QCoreApplication.sendPostedEvents(None, QEvent.Type.LanguageChange)
    qapp.processEvents()


class Language:
    """The German translator, installed and removed as an application does."""

    def __init__(self, qapp, qm: Path) -> None:
        self.qapp = qapp
        self.translator = QTranslator()
        assert self.translator.load(str(qm)), qm
        self.installed = False

    def install(self) -> None:
        assert QCoreApplication.installTranslator(self.translator)
        self.installed = True
        deliver_language_change(self.qapp)

    def remove(self) -> None:
        if self.installed:
            QCoreApplication.removeTranslator(self.translator)
            self.installed = False
            deliver_language_change(self.qapp)


@pytest.fixture
def german(qapp, german_qm):
    """The German translator, not yet installed; removed after the test."""
    language = Language(qapp, german_qm)
    yield language
    language.remove()


@pytest.fixture
def accessibility():
    was_active = QAccessible.isActive()
    QAccessible.setActive(True)
    yield
    QAccessible.setActive(was_active)


def de(context: str, source: str, *values: object) -> str:
    """The German translation of a source text, filled in as the toolkit fills it."""
    return fill(GERMAN[context, source], *values)


BUTTONS = ("Previous page", "Next page", "First page", "Last page")
DESCRIPTION = "Pages 1 to %1; type a page number and press Enter"
TOOLTIP = "Go to page (1-%1), Enter to go"


def spoken(widget: QWidget) -> tuple[str, str]:
    """The name and description a screen reader gets for ``widget``."""
    interface = QAccessible.queryAccessibleInterface(widget)
    return interface.text(QAccessible.Text.Name), interface.text(QAccessible.Text.Description)


class Shown:
    """A footer of 57 rows with a page jump among its children, and two lone icons,
    on screen."""

    def __init__(self, qtbot) -> None:
        self.count, self.page, self.per_page = State(57), State(0), State(10)
        jump = PageJump(
            page=self.page, count=self.count, rowsPerPage=self.per_page, onPageChange=self.page.set
        )
        footer = TablePagination(
            count=self.count,
            page=self.page,
            rowsPerPage=self.per_page,
            onPageChange=self.page.set,
            onRowsPerPageChange=self.per_page.set,
            children=[jump],
        )
        self.window = QWidget()
        qtbot.addWidget(self.window)
        layout = QVBoxLayout(self.window)
        layout.addWidget(footer.renderUi(None, self.window))
        self.icon = Iconify(key="mdi:page-first").renderUi(None, self.window)
        self.unknown = Iconify().renderUi(None, self.window)
        for icon in (self.icon, self.unknown):
            layout.addWidget(icon)
        with qtbot.waitActive(self.window):
            self.window.show()
        self.buttons = footer.findChildren(QToolButton)
        (self.field,) = footer.findChildren(QLineEdit)
        self.labels = footer.findChildren(QLabel)
        (self.caption,) = (x for x in self.labels if x.buddy() is self.field)

    def texts(self) -> set[str]:
        """Every text the window shows or gives a screen reader."""
        found: set[str] = set()
        for widget in (self.window, *self.window.findChildren(QWidget)):
            found |= {widget.toolTip(), widget.accessibleName(), widget.accessibleDescription()}
            found |= set(spoken(widget))
            if isinstance(widget, QLabel | QLineEdit):
                found.add(widget.text())
        return found - {""}


def assert_in_german(shown: Shown, pages: int, range_text: str) -> None:
    names = sorted(b.accessibleName() for b in shown.buttons)
    assert names == sorted(de("Iconify", text) for text in BUTTONS)
    for button in shown.buttons:
        assert button.toolTip() == button.accessibleName() == spoken(button)[0]
    go_to = de("PageJump", "Go to page")
    assert shown.caption.text() == go_to
    assert spoken(shown.field) == (go_to, de("PageJump", DESCRIPTION, pages))
    assert shown.field.toolTip() == de("PageJump", TOOLTIP, pages)
    assert shown.icon.toolTip() == spoken(shown.icon)[0] == de("Iconify", "First page")
    assert spoken(shown.unknown)[0] == de("Iconify", "Icon")
    # Not one of the toolkit's English texts is left anywhere.
    english = {source for _, source in GERMAN}
    assert shown.texts().isdisjoint(english | {fill(text, pages) for text in english})
    # The footer's own texts stay as the footer makes them.
    assert {"row per page", range_text} <= {label.text() for label in shown.labels}


def test_a_translator_installed_before_the_window_is_made_gives_every_toolkit_text(
    german, qtbot, accessibility
):
    german.install()
    shown = Shown(qtbot)
    assert_in_german(shown, 6, "1-10 of 57")
    shown.count.set(130)  # the texts that follow the count keep the language
    assert_in_german(shown, 13, "1-10 of 130")
    next_page = next(b for b in shown.buttons if b.accessibleName() == de("Iconify", "Next page"))
    qtbot.mouseClick(next_page, LEFT)
    # What was said after the click is the focused control's description until
    # the focus leaves; then its own text is back.
    focused = QApplication.focusWidget()
    assert focused is not None and focused.accessibleDescription() == "11-20 of 130"
    focused.clearFocus()
    qtbot.waitUntil(lambda: focused.accessibleDescription() != "11-20 of 130")
    assert_in_german(shown, 13, "11-20 of 130")


def test_shown_texts_follow_a_language_change_and_come_back(german, qtbot, accessibility):
    shown = Shown(qtbot)
    english = shown.texts()
    german.install()
    assert_in_german(shown, 6, "1-10 of 57")
    shown.count.set(130)
    german.remove()
    shown.count.set(57)
    assert shown.texts() == english


class CountingTranslator(QTranslator):
    """The German translator, noting each of the toolkit's texts it is asked for."""

    def __init__(self, qm: Path) -> None:
        super().__init__()
        assert self.load(str(qm))
        self.asked: list[str] = []

    def translate(self, context, source, disambiguation=None, n=-1):
        if context in ("Iconify", "PageJump"):
            self.asked.append(source)
        return super().translate(context, source, disambiguation, n)


def test_paging_looks_no_text_up(german_qm, qtbot, qapp):
    translator = CountingTranslator(german_qm)
    assert QCoreApplication.installTranslator(translator)
    try:
        shown = Shown(qtbot)
        # At render; the region's name is asked for by screen readers only.
        looked_up = {source for context, source in GERMAN if context != "TablePagination"}
        assert set(translator.asked) == looked_up
        translator.asked.clear()
        for english in ("Next page", "Last page", "First page"):
            name = de("Iconify", english)
            qtbot.mouseClick(next(b for b in shown.buttons if b.accessibleName() == name), LEFT)
        shown.field.setFocus()
        shown.field.selectAll()
        qtbot.keyClicks(shown.field, "4")
        qtbot.keyClick(shown.field, Qt.Key.Key_Return)
        shown.count.set(200)
        shown.per_page.set(25)
        assert shown.page.value == 3 and translator.asked == []
    finally:
        QCoreApplication.removeTranslator(translator)
        deliver_language_change(qapp)


def test_lupdate_finds_in_the_toolkit_exactly_the_texts_the_translation_has(tmp_path):
    sources = sorted(Path(vantorel.__file__).parent.rglob("*.py"))
    found = tmp_path / "found.ts"
    subprocess.run(
        [tool("lupdate"), *sources, "-ts", found], check=True, capture_output=True, timeout=120
    )
    assert sorted(messages(found)) == sorted(GERMAN)


@pytest.mark.parametrize(
    ("pattern", "values", "filled"),
    [
        ("%1-%2 von %3", (1, 10, 57), "1-10 von 57"),
        ("%2 Seiten, hier Seite %1", (2, 6), "6 Seiten, hier Seite 2"),
        ("%1 und %2", ("%2", "b"), "%2 und b"),  # a value is never filled in itself
        ("Seite %1 von %2", (3,), "Seite 3 von %2"),
        ("100 % sicher, %1", ("ja",), "100 % sicher, ja"),
    ],
    ids=["in-order", "reordered", "value-with-a-placeholder", "missing-value", "plain-percent"],
)
def test_a_pattern_is_filled_as_qt_fills_it(pattern, values, filled):
    assert fill(pattern, *values) == filled
