"""The rows of a Parquet file as a ``PagingSource``, read a row group at a time.

Opening reads the file's footer only: the row count, the columns and the size of
each row group come from its metadata, so the whole table is counted at once. A
page reads the row groups that hold its rows; the groups read last are kept
decoded (``KEPT_GROUPS``, as Arrow holds them), so that paging within a group
reads it once, and only the page's rows are made into text. Cells are shown as
the other sources show theirs: nothing for a null, numbers as they are (and
right-aligned), dates and times in ISO form, nested values as compact JSON
text, bytes in short hex or by their size.

``pyarrow`` is an optional dependency, imported when a Parquet file is opened.
"""

import bisect
import datetime
import decimal
import itertools
import json
import threading
from collections import OrderedDict
from pathlib import Path
from typing import Any

from vantorel.demo.data import DataError

__all__ = ["KEPT_GROUPS", "ParquetSource"]
# Row groups kept decoded after a read: the one a page is in, and its neighbour.
KEPT_GROUPS = 2
# A blob longer than this is shown by its size, as the SQLite source shows one.
_HEX_BYTES = 32


def _text(value: Any) -> str:
    """A cell as the table shows it."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, bytes):
        return "0x" + value.hex() if len(value) <= _HEX_BYTES else f"<{len(value):,} bytes>"
    if isinstance(value, datetime.datetime | datetime.date | datetime.time):
        return value.isoformat()
    if isinstance(value, list | dict | tuple):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=_json_default)
    return str(value)


def _json_default(value: Any) -> Any:
    if isinstance(value, datetime.datetime | datetime.date | datetime.time):
        return value.isoformat()
    if isinstance(value, decimal.Decimal | datetime.timedelta):
        return str(value)
    if isinstance(value, bytes):
        return "0x" + value.hex()
    raise TypeError(type(value).__name__)


class ParquetSource:
    """The rows of the Parquet file at ``path``, counted from its footer."""

    def __init__(self, path: str | Path, *, start: bool = True) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self._path = Path(path)
        try:
            self._file = pq.ParquetFile(self._path)
        except (OSError, pa.ArrowException) as exc:
            raise DataError(f"{path}: not a Parquet file that can be read ({exc})") from None
        metadata = self._file.metadata
        schema = self._file.schema_arrow
        self._columns = tuple(schema.names)
        self._numeric = tuple(
            pa.types.is_integer(field.type)
            or pa.types.is_floating(field.type)
            or pa.types.is_decimal(field.type)
            for field in schema
        )
        sizes = [metadata.row_group(group).num_rows for group in range(metadata.num_row_groups)]
        # The first row of each row group, and the row count after the last.
        self._starts = [0, *itertools.accumulate(sizes)]
        self._lock = threading.Lock()
        # Decoded row groups, columnar as Arrow holds them: a page makes strings of
        # its own rows only.
        self._kept: OrderedDict[int, Any] = OrderedDict()
        self._error: str | None = None
        self._closed = False

    @property
    def columns(self) -> tuple[str, ...]:
        return self._columns

    @property
    def title(self) -> str:
        return self._path.name

    def row_count(self) -> int:
        return self._starts[-1]

    def counting_done(self) -> bool:
        return True

    def progress(self) -> float | None:
        return 1.0

    def error(self) -> str | None:
        return self._error

    def notice(self) -> str | None:
        return None

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._numeric[:limit]

    def start(self) -> None:
        pass  # counted from the footer

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._kept.clear()
            self._file.close()

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        start, stop = max(0, start), min(stop, self.row_count())
        found: list[tuple[str, ...]] = []
        while start < stop:
            group = bisect.bisect_right(self._starts, start) - 1
            first, end = self._starts[group], self._starts[group + 1]
            table = self._group(group).slice(start - first, min(stop, end) - start)
            columns = [table.column(index).to_pylist() for index in range(table.num_columns)]
            taken = [tuple(map(_text, row)) for row in zip(*columns, strict=True)]
            found += taken
            start += len(taken)
            if not taken:
                break  # a group shorter than its metadata said
        return found

    def _group(self, group: int) -> Any:
        import pyarrow as pa

        with self._lock:
            if self._closed:
                raise DataError(f"{self._path}: the file is closed")
            kept = self._kept.get(group)
            if kept is not None:
                self._kept.move_to_end(group)
                return kept
            try:
                table = self._file.read_row_group(group, use_threads=False)
            except (OSError, pa.ArrowException) as exc:
                raise DataError(f"{self._path}: row group {group} cannot be read ({exc})") from None
            self._kept[group] = table
            while len(self._kept) > KEPT_GROUPS:
                self._kept.popitem(last=False)
            return table
