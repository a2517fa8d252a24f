"""What the viewer reads a table through, so that it asks only for the page it shows.

``PagingSource`` is the place to plug in another store: an object with these
members can be handed to ``TableViewer`` as it is. ``TableSource`` holds a
``Table`` in memory; ``CsvSource`` and ``SqliteSource`` read a file a page at a time.
"""

from typing import Protocol

from pagination_demo.data import Table

__all__ = ["PagingSource", "TableSource"]


class PagingSource(Protocol):
    """Rows of a table too large to hold: the viewer asks only for the page it shows.

    Every member may be called on any thread; ``rows`` may raise ``DataError``.
    """

    @property
    def columns(self) -> tuple[str, ...]: ...
    @property
    def title(self) -> str: ...
    def row_count(self) -> int: ...  # rows known so far (grows while counting)
    def counting_done(self) -> bool: ...
    def progress(self) -> float | None: ...  # share of the counting done, 0 to 1; None: unknown
    def error(self) -> str | None: ...  # a fault found while counting, one line
    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]: ...  # clamped to what is known
    def numeric_columns(self) -> tuple[bool, ...]: ...  # decided from a sample of the first rows
    def start(self) -> None: ...  # begins the background work; the viewer calls it once shown
    def close(self) -> None: ...  # stops any background work and releases the file


class TableSource:
    """A ``Table`` held in memory as a ``PagingSource``: counted from the start."""

    def __init__(self, table: Table) -> None:
        self.table = table
        self._numeric = table.numeric_columns()

    @property
    def columns(self) -> tuple[str, ...]:
        return self.table.headers

    @property
    def title(self) -> str:
        return self.table.title

    def row_count(self) -> int:
        return len(self.table.rows)

    def counting_done(self) -> bool:
        return True

    def progress(self) -> float | None:
        return 1.0

    def error(self) -> str | None:
        return None

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        return list(self.table.rows[max(0, start) : max(0, stop)])

    def numeric_columns(self) -> tuple[bool, ...]:
        return self._numeric

    def start(self) -> None:
        pass  # nothing to count

    def close(self) -> None:
        pass  # nothing is held but the table itself
