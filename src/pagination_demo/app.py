"""The demo window: a table of rows and a pagination footer wired to it."""

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path

DEFAULT_SCREENSHOT = "pagination_demo.png"


def _parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m pagination_demo",
        description="Page through a table with the pagination footer.",
    )
    parser.add_argument(
        "--screenshot",
        metavar="FILE.png",
        help="render offscreen, save a PNG of the window to FILE.png and exit "
        f"(the default with no display, to {DEFAULT_SCREENSHOT})",
    )
    return parser.parse_args(argv)


def _has_display() -> bool:
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def sample_rows(count: int = 57) -> list[tuple[int, str, str]]:
    """Rows of the default table: number, name and a short code."""
    return [(n, f"Item {n}", f"C{n * 37 % 1000:03d}") for n in range(1, count + 1)]


def build_window(rows: list[tuple[int, str, str]]):
    """The main window: a table of the current page with the footer under it."""
    from PySide6.QtGui import QStandardItem, QStandardItemModel
    from PySide6.QtWidgets import QAbstractItemView, QHeaderView, QTableView, QVBoxLayout, QWidget

    from vantorel.hooks import State
    from vantorel.material.component import RenderContext
    from vantorel.material.table_pagination.table_pagination import TablePagination

    window = QWidget()
    window.setWindowTitle("Pagination demo")
    layout = QVBoxLayout(window)

    headers = ["No.", "Name", "Code"]
    model = QStandardItemModel(0, len(headers), window)
    model.setHorizontalHeaderLabels(headers)
    table = QTableView(window)
    table.setModel(model)
    table.setEditTriggers(QAbstractItemView.EditTrigger.NoEditTriggers)
    table.verticalHeader().setVisible(False)
    table.horizontalHeader().setSectionResizeMode(QHeaderView.ResizeMode.Stretch)
    layout.addWidget(table, 1)

    # The owner's side of the footer: three states and two callbacks.
    count = State(len(rows))
    page = State(0)
    rows_per_page = State(10)

    def last_page(per_page: int) -> int:
        return max(0, (count.value + per_page - 1) // per_page - 1) if per_page > 0 else 0

    def on_page_change(wanted: int) -> None:
        page.set(min(max(0, wanted), last_page(rows_per_page.value)))

    def on_rows_per_page_change(value: object) -> None:
        per_page = int(value)
        # Keep the first row of the current page in view, then apply the new size.
        first_row = page.value * rows_per_page.value
        page.set(min(first_row // per_page, last_page(per_page)))
        rows_per_page.set(per_page)

    def show_page(_value: object = None) -> None:
        start = page.value * rows_per_page.value
        model.removeRows(0, model.rowCount())
        for row in rows[start : start + rows_per_page.value]:
            model.appendRow([QStandardItem(str(cell)) for cell in row])

    page.subscribe(show_page, owner=window)
    rows_per_page.subscribe(show_page, owner=window)
    show_page()

    footer = TablePagination(
        count=count,
        page=page,
        rowsPerPage=rows_per_page,
        rowsPerPageOptions=[5, 10, 25],
        onPageChange=on_page_change,
        onRowsPerPageChange=on_rows_per_page_change,
    )
    footer.renderUi(RenderContext(), window)
    layout.addWidget(footer)
    window.resize(640, 420)
    return window


def main(argv: Sequence[str] | None = None) -> int:
    args = _parse_args(argv)
    screenshot = args.screenshot
    if screenshot is None and not _has_display():
        screenshot = DEFAULT_SCREENSHOT
    if screenshot is not None:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"

    from PySide6.QtWidgets import QApplication

    app = QApplication.instance() or QApplication(sys.argv[:1])
    window = build_window(sample_rows())
    window.show()
    if screenshot is None:
        return app.exec()

    app.processEvents()
    target = Path(screenshot)
    if not window.grab().save(str(target), "PNG"):
        print(f"pagination_demo: cannot write the screenshot {target}", file=sys.stderr)
        return 1
    print(f"pagination_demo: screenshot saved to {target}")
    window.close()
    return 0
