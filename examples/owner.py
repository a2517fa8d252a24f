"""An owner of the pagination footer: any item model in a QTableView, one page at a time.

``paged_table`` is the example of the README. Run this file to page 57 rows of a
``QStandardItemModel`` in a window.
"""

from PySide6.QtCore import QAbstractItemModel
from PySide6.QtWidgets import QTableView, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.table_pagination.table_pagination import TablePagination


def paged_table(model: QAbstractItemModel, parent: QWidget | None = None) -> QWidget:
    """A QTableView over any item model, shown one page at a time by the footer."""
    count, page, per_page = State(model.rowCount()), State(0), State(10)
    box = QWidget(parent)
    view = QTableView(box)
    view.setModel(model)

    def show_page(_value: object = None) -> None:
        first = page.value * per_page.value
        for row in range(count.value):
            view.setRowHidden(row, not first <= row < first + per_page.value)

    def set_per_page(n: int) -> None:  # keep the first row on show in view, on a page that exists
        page.set(min(page.value * per_page.value // n, max(0, (count.value - 1) // n)))
        per_page.set(n)  # last: the footer redraws when the rows per page change

    footer = TablePagination(
        count=count,
        page=page,
        rowsPerPage=per_page,
        onPageChange=page.set,
        onRowsPerPageChange=set_per_page,
    )
    layout = QVBoxLayout(box)
    layout.addWidget(view)
    layout.addWidget(footer.renderUi(None, box))
    page.subscribe(show_page, owner=box)
    per_page.subscribe(show_page, owner=box)
    show_page()
    return box


if __name__ == "__main__":
    import sys

    from PySide6.QtGui import QStandardItem, QStandardItemModel
    from PySide6.QtWidgets import QApplication

    app = QApplication(sys.argv)
    rows = QStandardItemModel(57, 1)
    for number in range(57):
        rows.setItem(number, 0, QStandardItem(f"row {number + 1}"))
    window = paged_table(rows)
    window.show()
    sys.exit(app.exec())
