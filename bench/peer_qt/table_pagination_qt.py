"""The pagination footer as a Qt developer writes it by hand in plain PySide6.

The yardstick for the footer on real widgets: the same widgets (the caption,
a rows-per-page select, the range label, previous and next buttons with the
style's arrow icons), page, rows per page and count as plain attributes, one
method that brings the label and the buttons up to date, and callbacks. It
does no more than a competent hand-written footer does: no announcements, no
palette or direction following, no trace line.
"""

from collections.abc import Callable, Sequence

from PySide6.QtWidgets import QComboBox, QHBoxLayout, QLabel, QStyle, QToolButton, QWidget


class HandWrittenPagination(QWidget):
    def __init__(
        self,
        count: int,
        page: int,
        rows_per_page: int,
        options: Sequence[int] = (5, 10, 25),
        on_page_change: Callable[[int], object] | None = None,
        on_rows_per_page_change: Callable[[int], object] | None = None,
        parent: QWidget | None = None,
    ) -> None:
        super().__init__(parent)
        self.count = count
        self.page = page
        self.rows_per_page = rows_per_page
        self.options = list(options)
        self.on_page_change = on_page_change
        self.on_rows_per_page_change = on_rows_per_page_change

        layout = QHBoxLayout(self)
        layout.addStretch(1)
        self.caption = QLabel("row per page", self)
        self.select = QComboBox(self)
        self.select.addItems([str(option) for option in self.options])
        if rows_per_page in self.options:
            self.select.setCurrentIndex(self.options.index(rows_per_page))
        self.caption.setBuddy(self.select)
        self.range_label = QLabel(self)
        style = self.style()
        self.previous_button = QToolButton(self)
        self.previous_button.setIcon(style.standardIcon(QStyle.StandardPixmap.SP_ArrowLeft))
        self.previous_button.setAccessibleName("Previous page")
        self.previous_button.setToolTip("Previous page")
        self.next_button = QToolButton(self)
        self.next_button.setIcon(style.standardIcon(QStyle.StandardPixmap.SP_ArrowRight))
        self.next_button.setAccessibleName("Next page")
        self.next_button.setToolTip("Next page")
        for widget in (
            self.caption,
            self.select,
            self.range_label,
            self.previous_button,
            self.next_button,
        ):
            layout.addWidget(widget)

        self.previous_button.clicked.connect(self._previous)
        self.next_button.clicked.connect(self._next)
        self.select.currentIndexChanged.connect(self._rows_per_page_chosen)
        self.update_ui()

    def set_page(self, page: int) -> None:
        self.page = page
        self.update_ui()

    def set_count(self, count: int) -> None:
        self.count = count
        self.update_ui()

    def set_rows_per_page(self, rows_per_page: int) -> None:
        self.rows_per_page = rows_per_page
        self.update_ui()

    def update_ui(self) -> None:
        count, page, rows = self.count, self.page, self.rows_per_page
        first = page * rows + 1 if count > 0 else 0
        last = min(count, (page + 1) * rows)
        self.range_label.setText(f"{first}-{last} of {count}")
        self.previous_button.setEnabled(page > 0)
        self.next_button.setEnabled(last < count)

    def _previous(self) -> None:
        if self.on_page_change is not None:
            self.on_page_change(self.page - 1)

    def _next(self) -> None:
        if self.on_page_change is not None:
            self.on_page_change(self.page + 1)

    def _rows_per_page_chosen(self, index: int) -> None:
        if self.on_rows_per_page_change is not None:
            self.on_rows_per_page_change(self.options[index])
