"""What the viewer reads a table through when the table is too large to hold."""

from typing import Protocol

__all__ = ["PagingSource"]


class PagingSource(Protocol):
    """Rows of a table too large to hold: the viewer asks only for the page it shows."""

    @property
    def columns(self) -> tuple[str, ...]: ...
    @property
    def title(self) -> str: ...
    def row_count(self) -> int: ...  # rows known so far (grows while counting)
    def counting_done(self) -> bool: ...
    def error(self) -> str | None: ...  # a fault found while counting, one line
    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]: ...  # clamped to what is known
    def numeric_columns(self) -> tuple[bool, ...]: ...  # decided from a sample of the first rows
    def close(self) -> None: ...  # stops any background work and releases the file
