"""An owner of the pagination footer: any item model in a QTableView, one page at a time.

``paged_table`` is the example of the README. Run this file to page 57 rows of a
``QStandardItemModel`` in a window.
"""

from PySide6.QtCore import QAbstractItemModel
from PySide6.QtWidgets import QTableView, QVBoxLayout, QWidget

from vantorel.hooks import State
from vantorel.material.component import PageStates
from vantorel.material.page_jump import PageJump
from vantorel.material.page_proxy import PageProxyModel
from vantorel.material.table_pagination.table_pagination import TablePagination


def paged_table(model: QAbstractItemModel, parent: QWidget | None = None) -> QWidget:
    page, per_page, box = State(0), State(10), QWidget(parent)
    rows = PageProxyModel(model, page=page, rowsPerPage=per_page, onPageChange=page.set, parent=box)

    def set_rows(n: int) -> None:  # the first row on show stays in view
        page.set(page.value * per_page.value // n)
        per_page.set(n)

    pages = PageStates(count=rows.count, page=page, rowsPerPage=per_page, onPageChange=page.set)
    footer = TablePagination(**pages, onRowsPerPageChange=set_rows, children=[PageJump(**pages)])
    layout = QVBoxLayout(box)
    layout.addWidget(view := QTableView(box))
    view.setModel(rows)
    layout.addWidget(footer.renderUi(None, box))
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
