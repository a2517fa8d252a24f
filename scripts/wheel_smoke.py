"""Uses an installed wheel as a user would: run with `python -I` in a new virtual environment
holding only the wheel and its dependencies, from a directory outside the tree, with
QT_QPA_PLATFORM=offscreen.

Checks that the modules come from that environment, that a footer renders in a window and
that a press of its next-page button asks the owner for page 1, and that the demo saves
its screenshot (demo.png in the current directory). Exits 1 naming what failed.
"""

import subprocess
import sys

from PySide6.QtCore import Qt
from PySide6.QtGui import QImage
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QApplication, QLabel, QToolButton, QVBoxLayout, QWidget

import vantorel._collect
import vantorel._state
import vantorel.demo
from vantorel.hooks import State
from vantorel.material.table_pagination import table_pagination
from vantorel.material.table_pagination.table_pagination import TablePagination

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_modules_installed() -> None:
    for module in (vantorel.demo, table_pagination, vantorel._state, vantorel._collect):
        where = module.__file__ or ""
        if not where.startswith(sys.prefix):
            sys.exit(f"{module.__name__} was imported from {where}, not from {sys.prefix}")


def check_next_page_press() -> None:
    app = QApplication.instance() or QApplication([])
    page, asked = State(0), []

    def on_page_change(wanted: int) -> None:
        asked.append(wanted)
        page.set(wanted)

    window = QWidget()
    footer = TablePagination(
        count=State(57), page=page, rowsPerPage=State(10), onPageChange=on_page_change
    )
    QVBoxLayout(window).addWidget(footer.renderUi(None, window))
    window.show()
    if not QTest.qWaitForWindowExposed(window):
        sys.exit("the footer's window was never shown")
    buttons = {button.accessibleName(): button for button in footer.findChildren(QToolButton)}
    if "Next page" not in buttons:
        sys.exit(f"the footer has no next-page button, only {sorted(buttons)}")
    QTest.mouseClick(buttons["Next page"], Qt.MouseButton.LeftButton)
    if asked != [1]:
        sys.exit(f"a press of next page asked for the pages {asked}, not [1]")
    shown = [label.text() for label in footer.findChildren(QLabel)]
    if "11-20 of 57" not in shown:
        sys.exit(f"after the press the footer shows {shown}, without '11-20 of 57'")
    window.close()
    app.processEvents()


def check_demo_screenshot() -> None:
    command = [sys.executable, "-I", "-m", "vantorel.demo", "--screenshot", "demo.png"]
    sys.stdout.flush()  # the footer's trace line before the demo's own output
    subprocess.run(command, check=True)
    with open("demo.png", "rb") as f:
        if f.read(len(PNG_SIGNATURE)) != PNG_SIGNATURE:
            sys.exit("the demo's demo.png is not a PNG file")
    if QImage("demo.png").isNull():
        sys.exit("the demo's demo.png cannot be read as an image")


def main() -> None:
    check_modules_installed()
    check_next_page_press()
    check_demo_screenshot()
    print(f"wheel smoke: the footer paged and the demo drew its window, from {sys.prefix}")


if __name__ == "__main__":
    main()
