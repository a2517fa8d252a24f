"""What the viewer reads a table through, so that it asks only for the page it shows.

``PagingSource`` is the place to plug in another store: an object with these
members can be handed to ``TableViewer`` as it is. ``TableSource`` holds a
``Table`` in memory; ``CsvSource`` and ``SqliteSource`` read a file a page at a time.
"""

import os
import re
import stat
from pathlib import Path
from typing import Literal, Protocol

from vantorel.demo.data import Table

__all__ = [
    "PARQUET_ENCRYPTED_MAGIC",
    "PARQUET_MAGIC",
    "SQLITE_HEADER",
    "PagingSource",
    "TableSource",
    "is_connection_string",
    "is_sqlite_file",
    "json_kind",
    "parquet_kind",
]

SQLITE_HEADER = b"SQLite format 3\0"
# What a Parquet file starts and ends with.
PARQUET_MAGIC = b"PAR1"
# What one whose footer is encrypted starts and ends with instead.
PARQUET_ENCRYPTED_MAGIC = b"PARE"
# Opening never waits (a FIFO with no writer), nor makes a terminal ours.
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)


def _head(path: str | Path, size: int) -> bytes | None:
    """The first ``size`` bytes of ``path`` if it is a regular file, else None."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.pread(fd, size, 0)
    except OSError:
        return None
    finally:
        os.close(fd)


_PG_URI = re.compile(r"postgres(?:ql)?://", re.IGNORECASE)
_PG_KEY_VALUE = re.compile(r"\s*[A-Za-z_]+\s*=")


def is_connection_string(text: str) -> bool:
    """Whether ``text`` is a PostgreSQL URI (``postgresql://``, ``postgres://``) or a
    libpq ``key=value`` string. Here so that telling it apart imports no driver."""
    return _PG_URI.match(text) is not None or _PG_KEY_VALUE.match(text) is not None


def is_sqlite_file(path: str | Path) -> bool:
    """Whether ``path`` is a regular file starting with the SQLite header, whatever its
    name. Here rather than with the SQLite source, so that telling a CSV file apart
    does not import the database module."""
    return _head(path, len(SQLITE_HEADER)) == SQLITE_HEADER


def parquet_kind(path: str | Path) -> Literal["plain", "encrypted", "cut"] | None:
    """What the regular file at ``path`` is as Parquet, whatever its name (told here,
    as SQLite files are, without importing pyarrow): ``"plain"`` when it starts and
    ends with Parquet's magic; ``"encrypted"`` when it starts as one whose footer is
    encrypted; ``"cut"`` when it starts as Parquet and lacks the footer's magic at
    its end (being written, or copied in part), which no other reader takes; else
    None."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return None
        head = os.pread(fd, len(PARQUET_MAGIC), 0)
        if head == PARQUET_ENCRYPTED_MAGIC:
            return "encrypted"
        if head != PARQUET_MAGIC:
            return None
        if info.st_size < 2 * len(PARQUET_MAGIC):
            return "cut"
        tail = os.pread(fd, len(PARQUET_MAGIC), info.st_size - len(PARQUET_MAGIC))
        return "plain" if tail == PARQUET_MAGIC else "cut"
    except OSError:
        return None
    finally:
        os.close(fd)


# Bytes looked at for the first character of a JSON file: past them, white space
# only is no JSON the demo reads.
_JSON_SNIFF_BYTES = 1 << 16
_JSON_SPACE = b" \t\r\n"


def json_kind(path: str | Path) -> Literal["array", "lines"] | None:
    """How the file at ``path`` is read as JSON: a whole ``"array"`` of objects,
    JSON ``"lines"`` (one object per line), or None for not JSON. Told by the first
    character that is not white space (``[`` or ``{``, after any UTF-8 byte-order
    mark); a name ending in ``.jsonl`` or ``.ndjson`` is read as JSON Lines, and
    one ending in ``.json`` as JSON whatever it starts with."""
    suffix = Path(path).suffix.lower()
    if suffix in (".jsonl", ".ndjson"):
        return "lines"
    head = _head(path, _JSON_SNIFF_BYTES)
    if head is None:
        return None
    first = head.removeprefix(b"\xef\xbb\xbf").lstrip(_JSON_SPACE)[:1]
    if first == b"{":
        return "lines"
    if first == b"[" or suffix == ".json":
        return "array"
    return None


class PagingSource(Protocol):
    """Rows of a table too large to hold: the viewer asks only for the page it shows.

    Every member may be called on any thread; ``rows`` may raise ``DataError``.
    The viewer calls ``rows`` on a thread of its own, one read at a time, so a
    read may take long; the other members it calls on the GUI thread, and they
    should answer at once (from what is known, never waiting on the store).
    A source whose own threads find changes to the store (not its page reads) says
    so with a true ``finds_changes_itself``: the viewer then follows its notice.
    """

    @property
    def columns(self) -> tuple[str, ...]: ...
    @property
    def title(self) -> str: ...
    def row_count(self) -> int: ...  # rows known so far (grows while counting)
    def counting_done(self) -> bool: ...
    def progress(self) -> float | None: ...  # share of the counting done, 0 to 1; None: unknown
    def error(self) -> str | None: ...  # a fault found while counting, one line
    # The store found changed and read again, one line for the status; a new text for
    # each change found, so that whoever shows rows reads them again when it changes.
    def notice(self) -> str | None: ...
    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]: ...  # clamped to what is known
    # Decided from a sample of the first rows; for the first ``limit`` columns only, if given.
    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]: ...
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

    def notice(self) -> str | None:
        return None  # the table in memory never changes

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        return list(self.table.rows[max(0, start) : max(0, stop)])

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._numeric[:limit]

    def start(self) -> None:
        pass  # nothing to count

    def close(self) -> None:
        pass  # nothing is held but the table itself
