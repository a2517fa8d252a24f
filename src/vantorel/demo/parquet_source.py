"""The rows of a Parquet file as a ``PagingSource``, a page read from a copy cut in small batches.

Opening reads the file's footer, so the whole table is counted at once, and the
first rows, so that a file whose data cannot be read is refused there. Parquet
gives no way to read rows from the middle of a row group without decoding it from
its start, and a row group may hold millions of rows: once started, a background
pass therefore decodes the file, up to ``BATCH_ROWS`` rows (about ``BATCH_BYTES``)
at a time, and writes each batch ZSTD-compressed in Arrow's IPC form to a private
temporary file (nameless where the system allows it, else unlinked at once:
nothing is left on disk, even after a crash). A page is then one read of one or
two of these batches. The pass copies each row group whole, in order, but for the
group of the last page read, which it copies next. A page it has not reached is
waited for if the pass is about to copy it, else decoded from its row group's
start, in batches, on the reading thread, which keeps the last few and goes on
from there when paging forward; so is every page when there is no copy (not
started, or stopped: no room on disk, a write fault).

The file is the one opened as long as its identity (device, inode, size, time of
the last write, and its last bytes, the footer's end) stays the same at the path;
a page read finds it changed, reads it again from its footer and ``notice()``
says so in one line. A fault in the data found later stops at the row it is in:
the rows before it stay readable, and ``error()`` tells it in one line.

Cells are shown as the other sources show theirs: nothing for a null, numbers as
they are (and right-aligned), dates and times in ISO form, nested values as
compact JSON text, bytes in short hex or by their size.

``pyarrow`` is an optional dependency, imported when a Parquet file is opened.
"""

import bisect
import datetime
import decimal
import itertools
import json
import os
import stat
import tempfile
import threading
import time
from array import array
from collections import OrderedDict
from collections.abc import Iterator
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, NamedTuple, Self

from vantorel.demo.data import DataError
from vantorel.demo.parquet_pages import PageReader, ThriftError

__all__ = ["BATCH_BYTES", "BATCH_ROWS", "DISK_RESERVE_BYTES", "ParquetSource"]

# Rows of one batch of the copy: a page of the viewer reads one or two.
BATCH_ROWS = 16_384
# Fewer rows to a batch where rows are wide: a batch holds about this many bytes of
# data, as the footer counts them uncompressed, so that memory stays bounded.
BATCH_BYTES = 2 << 20
# Free space the copy leaves on the disk of the temporary files, past which it stops.
DISK_RESERVE_BYTES = 512 << 20
# Batches ahead of the pass that a page read waits for rather than decoding them itself.
_WAIT_BATCHES = 32
# Batches a page read decoded itself that are kept, for paging back a little.
_KEPT_BATCHES = 4
# A blob longer than this is shown by its size, as the SQLite source shows one.
_HEX_BYTES = 32
# Bytes at the end of the file compared before each page: the footer's end, and
# with it the footer's length, which any rewrite changes with little doubt.
_TAIL_BYTES = 4096
# How a batch is kept in the copy: compressed well and read back in a millisecond.
_CODEC = "zstd"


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


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _reason(exc: Exception) -> str:
    """Why a write failed, in the system's words when it has them."""
    return exc.strerror if isinstance(exc, OSError) and exc.strerror else _one_line(exc)


def _texts(batch: Any, start: int, stop: int) -> list[tuple[str, ...]]:
    part = batch.slice(start, stop - start)
    columns = [_column_texts(column) for column in part.columns]
    return list(zip(*columns, strict=True))


def _column_texts(column: Any) -> list[str]:
    """A column's cells as the table shows them."""
    import pyarrow as pa

    # Times Python's types cannot hold (nanoseconds, years past 9999): Arrow's own
    # text of them, in ISO form, and its word for a value out of range. Always so
    # in nanoseconds, so that a page that Python could hold shows as the others do.
    if getattr(column.type, "unit", None) != "ns":
        try:
            return list(map(_text, column.to_pylist()))
        except (ValueError, OverflowError, pa.ArrowException):
            if not pa.types.is_temporal(column.type):
                # Nested: the times in it as Arrow's text of them.
                nested = column.cast(_timeless_type(pa, column.type))
                return list(map(_text, nested.to_pylist()))
    zone = ""
    try:
        texts = column.cast(pa.string()).to_pylist()
    except pa.ArrowInvalid:
        if not pa.types.is_timestamp(column.type) or column.type.tz is None:
            raise
        # A zone Arrow does not know: the time as stored, in UTC.
        texts = column.cast(pa.timestamp(column.type.unit)).cast(pa.string()).to_pylist()
        zone = "Z"
    return [
        "" if text is None else text if text[:1] == "<" else text.replace(" ", "T", 1) + zone
        for text in texts
    ]


type _Identity = tuple[int, int, int, int, bytes]


def _identity_at(path: Path) -> _Identity | None:
    """What tells one version of the file at ``path`` from another; None if unreadable."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            return None
        tail = os.pread(fd, _TAIL_BYTES, max(0, status.st_size - _TAIL_BYTES))
    except OSError:
        return None
    finally:
        os.close(fd)
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, tail


def _plain_type(pa: Any, kind: Any) -> Any:
    """``kind`` with each dictionary-encoded part decoded: a batch of the copy is read
    alone, without the dictionaries a stream would carry before it."""
    if pa.types.is_dictionary(kind):
        return _plain_type(pa, kind.value_type)
    if pa.types.is_large_list(kind):
        return pa.large_list(_plain_field(pa, kind.value_field))
    if pa.types.is_fixed_size_list(kind):
        return pa.list_(_plain_field(pa, kind.value_field), kind.list_size)
    if pa.types.is_list(kind):
        return pa.list_(_plain_field(pa, kind.value_field))
    if pa.types.is_map(kind):
        return pa.map_(_plain_field(pa, kind.key_field), _plain_field(pa, kind.item_field))
    if pa.types.is_struct(kind):
        return pa.struct([_plain_field(pa, kind.field(n)) for n in range(kind.num_fields)])
    return kind


def _timeless_type(pa: Any, kind: Any) -> Any:
    """``kind`` with each time in it made text."""
    if pa.types.is_temporal(kind):
        return pa.string()
    if pa.types.is_large_list(kind):
        return pa.large_list(_timeless_type(pa, kind.value_type))
    if pa.types.is_fixed_size_list(kind):
        return pa.list_(_timeless_type(pa, kind.value_type), kind.list_size)
    if pa.types.is_list(kind):
        return pa.list_(_timeless_type(pa, kind.value_type))
    if pa.types.is_map(kind):
        return pa.map_(_timeless_type(pa, kind.key_type), _timeless_type(pa, kind.item_type))
    if pa.types.is_struct(kind):
        return pa.struct(
            [
                kind.field(n).with_type(_timeless_type(pa, kind.field(n).type))
                for n in range(kind.num_fields)
            ]
        )
    return kind


def _plain_field(pa: Any, field: Any) -> Any:
    return field.with_type(_plain_type(pa, field.type))


class _Short(Exception):
    """A row group that ends before the rows its footer counts."""


class _Batch(NamedTuple):
    """A decoded batch: rows ``first`` to ``first + batch.num_rows`` of its row group."""

    group: int
    first: int
    batch: Any


class _Fault(NamedTuple):
    """Where a row group stops being readable, and why (one line)."""

    row: int  # of the table
    message: str


class _Version:
    """One version of the file at the path: its footer, and the copy made of it.

    The copy's index says, for batch ``k`` of row group ``g``, where it starts in the
    temporary file and how long it is (0: not copied yet). It is written by the
    pass and read by page reads, under ``cond``.
    """

    def __init__(self, path: Path) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self.path = path
        identity = _identity_at(path)
        # Arrow's open would wait for a FIFO's writer, and block the page reads.
        if identity is None and path.exists() and not path.is_file():
            raise DataError(f"{path}: not a regular file")
        try:
            self.handle = pa.OSFile(str(path))
        except OSError as exc:
            raise DataError(f"{path}: cannot read the file ({_reason(exc)})") from None
        try:
            # Page by page from the disk rather than whole column chunks at once:
            # memory stays at a batch however large the row groups are.
            self.file = pq.ParquetFile(self.handle, pre_buffer=False, buffer_size=1 << 20)
            metadata = self.file.metadata
            schema = self.file.schema_arrow
            # The pages' own reader over the same file: a page read decodes while the
            # pass does.
            self.page_file = pq.ParquetFile(
                self.handle, metadata=metadata, pre_buffer=False, buffer_size=1 << 20
            )
        except (OSError, pa.ArrowException) as exc:
            self.handle.close()
            raise DataError(
                f"{path}: not a Parquet file that can be read ({_one_line(exc)})"
            ) from None
        if identity is None or _identity_at(path) != identity:
            self.handle.close()
            raise DataError(f"{path}: the file changed while it was opened")
        self.identity = identity
        self.schema = schema
        self.columns = tuple(schema.names)
        self.numeric = tuple(
            pa.types.is_integer(field.type)
            or pa.types.is_floating(field.type)
            or pa.types.is_decimal(field.type)
            for field in schema
        )
        self.copy_schema = pa.schema([_plain_field(pa, field) for field in schema])
        self.sizes: list[int] = [
            metadata.row_group(g).num_rows for g in range(metadata.num_row_groups)
        ]
        # The first row of each row group, and the row count after the last.
        self.starts: list[int] = [0, *itertools.accumulate(self.sizes)]
        self.cond = threading.Condition()
        widest = max(
            (
                metadata.row_group(g).total_byte_size / size
                for g, size in enumerate(self.sizes)
                if size
            ),
            default=1.0,
        )
        self.batch_rows = max(1, min(BATCH_ROWS, int(BATCH_BYTES / max(widest, 1.0))))
        self.offsets = [array("q", bytes(8 * -(-n // self.batch_rows))) for n in self.sizes]
        self.lengths = [array("q", bytes(8 * -(-n // self.batch_rows))) for n in self.sizes]
        self.faults: dict[int, _Fault] = {}
        self.wanted: int | None = None  # the group of the page read last, copied next
        self.at: tuple[int, int] | None = None  # the group and batch the pass copies now
        self.copying = False  # the pass runs
        self.stopping = False
        self.thread: threading.Thread | None = None
        self.copy_fd: int | None = None
        # What page reads decoded themselves: the last batches, and where the
        # decoding stands, so that paging on from there reads on.
        self.kept: OrderedDict[tuple[int, int], _Batch] = OrderedDict()
        self.batches: Iterator[_Batch] | None = None
        self.next_batch: tuple[int, int] | None = None
        # The file's pages, read one by one where a row group would be decoded from
        # its start: opened at the first such read (tried once).
        self.pages: PageReader | None = None
        self.pages_tried = False

    @property
    def rows(self) -> int:
        return self.starts[-1]

    def group_of(self, row: int) -> int:
        return bisect.bisect_right(self.starts, row) - 1

    def fault_in(self, group: int) -> _Fault | None:
        with self.cond:
            return self.faults.get(group)

    def note_fault(self, group: int, row: int, exc: BaseException) -> _Fault:
        message = f"{self.path}: row {row + 1:,} cannot be read ({_one_line(exc)})"
        with self.cond:
            known = self.faults.get(group)
            if known is None or row < known.row:
                known = self.faults[group] = _Fault(row, message)
            self.cond.notify_all()
            return known

    def decode(self, file: Any, group: int) -> Iterator[_Batch]:
        """The batches of ``group`` from its start, read through ``file``."""
        import pyarrow as pa

        # Every column is read: the viewer is given them all, and cuts each row
        # to the columns it shows. On the calling thread: Arrow's threads would
        # take a third less time and twice the memory (and the copy's share
        # would grow past the memory a large file may take).
        batches = file.iter_batches(
            batch_size=self.batch_rows, row_groups=[group], use_threads=False
        )
        first = self.starts[group]
        while True:
            try:
                batch = next(batches)
            except StopIteration:
                if first < self.starts[group + 1]:
                    self.note_fault(group, first, _Short("fewer rows than the footer says"))
                return
            except (OSError, pa.ArrowException) as exc:
                self.note_fault(group, first, exc)
                return
            yield _Batch(group, first - self.starts[group], batch)
            first += batch.num_rows

    def page_reader(self) -> PageReader | None:
        """The reader of this version's pages (on the reading thread); None if the file
        at the path is another by now, or its footer is not one it can use."""
        if self.pages_tried:
            return self.pages
        self.pages_tried = True
        try:
            reader = PageReader(self.path, self.schema)
        except (OSError, ThriftError):
            return None
        status = reader.status
        same = (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns) == (
            self.identity[:4]
        )
        # A page shows every column: one nested column leaves every page to decoding.
        if same and all(reader.is_flat(column) for column in range(len(self.columns))):
            self.pages = reader
        else:
            reader.close()
        return self.pages

    def read_copied(self, group: int, index: int) -> Any | None:
        """Batch ``index`` of ``group`` from the copy; None if it is not there."""
        import pyarrow as pa

        with self.cond:
            length, fd = self.lengths[group][index], self.copy_fd
            offset = self.offsets[group][index]
        if not length or fd is None:
            return None
        try:
            data = os.pread(fd, length, offset)
            message = pa.ipc.read_message(pa.py_buffer(data))
            return pa.ipc.read_record_batch(message, self.copy_schema)
        except (OSError, ValueError, pa.ArrowException):
            return None  # the copy closed meanwhile: read from the file itself

    def stop(self) -> None:
        """Stops the pass, waiting for it to end."""
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
            thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def close(self) -> None:
        """Stops the pass and lets the copy and the file go (no page read runs)."""
        self.stop()
        with self.cond:
            fd, self.copy_fd = self.copy_fd, None
            self.kept.clear()
            self.batches = self.next_batch = None
        if fd is not None:
            os.close(fd)
        if self.pages is not None:
            self.pages.close()
        self.handle.close()


class _Copier:
    """The background pass over one ``_Version``: every row group, batch by batch,
    into the temporary file."""

    def __init__(self, version: _Version, on_stop: Any) -> None:
        self._version = version
        self._on_stop = on_stop  # called with one line when the copy cannot go on
        self._copy: Any = None
        self._sink: Any = None
        self._sink_fd = -1
        self._writer: Any = None

    def run(self) -> None:
        version = self._version
        try:
            try:
                self._open()
            except Exception as exc:  # pyarrow's own as well: the file itself is read then
                self._stop(f"no temporary file for a copy ({_reason(exc)})")
                return
            try:
                self._copy_all()
            except Exception as exc:
                self._stop(f"the copy could not be written ({_reason(exc)})")
        finally:
            # The copy's room is given back once the page reads' descriptor goes too.
            if self._copy is not None:
                self._copy.close()
            with version.cond:
                version.copying = False
                version.cond.notify_all()

    def _open(self) -> None:
        import pyarrow as pa

        version = self._version
        # Unbuffered: a batch is in the file, for page reads, once its write returns.
        copy = tempfile.TemporaryFile(prefix="vantorel-parquet-", buffering=0)
        try:
            # A second descriptor for page reads: the writer's file object stays the pass's.
            fd = os.dup(copy.fileno())
        except OSError:
            copy.close()
            raise
        with version.cond:
            if version.stopping:
                os.close(fd)
            else:
                version.copy_fd = fd  # closed with the version, whatever happens here
        self._copy = copy
        self._sink = pa.PythonFile(copy, mode="w")
        self._sink_fd = copy.fileno()
        # Compressed on this thread, for the same reason as a batch is decoded on it.
        options = pa.ipc.IpcWriteOptions(compression=_CODEC, use_threads=False)
        self._writer = pa.ipc.new_stream(self._sink, version.copy_schema, options=options)
        # The stream's schema goes first, written with an empty batch: each batch
        # after it is then a message that reads alone.
        self._writer.write_batch(pa.RecordBatch.from_pylist([], schema=version.copy_schema))

    def _copy_all(self) -> None:
        """Copies group after group, each whole and in order, but for the group of the
        page read last, which goes next."""
        version = self._version
        left = [group for group, size in enumerate(version.sizes) if size]
        while left:
            with version.cond:
                if version.stopping:
                    return
                wanted = version.wanted
            group = wanted if wanted in left else left[0]
            left.remove(group)
            if not self._room_for(group):
                return
            self._copy_group(group)

    def _room_for(self, group: int) -> bool:
        """Whether the disk of the copy has room for ``group`` and the reserve besides;
        the copy stops, said so, when it has not."""
        metadata = self._version.file.metadata.row_group(group)
        # A copied group takes about the room the group takes in the file: twice, to be safe.
        needed = DISK_RESERVE_BYTES + 2 * sum(
            metadata.column(n).total_compressed_size for n in range(metadata.num_columns)
        )
        status = os.statvfs(self._sink_fd)
        if status.f_bavail * status.f_frsize >= needed:
            return True
        self._stop(f"no room on disk for a copy (less than {needed >> 20:,} MiB free)")
        return False

    def _copy_group(self, group: int) -> None:
        version = self._version
        batches = version.decode(version.file, group)
        for index, found in enumerate(batches):
            with version.cond:
                if version.stopping:
                    return
                version.at = (group, index)
            self._write(group, index, found.batch)
        with version.cond:
            version.at = None

    def _write(self, group: int, index: int, batch: Any) -> None:
        version = self._version
        if batch.schema != version.copy_schema:
            batch = batch.cast(version.copy_schema)
        offset = self._sink.tell()
        self._writer.write_batch(batch)
        end = self._sink.tell()
        with version.cond:
            version.offsets[group][index] = offset
            version.lengths[group][index] = end - offset
            version.cond.notify_all()

    def _stop(self, reason: str) -> None:
        with self._version.cond:
            stopping = self._version.stopping
        if not stopping:
            self._on_stop(reason)


class ParquetSource:
    """The rows of the Parquet file at ``path``, counted from its footer.

    ``DataError`` (one line) when the file cannot be read as Parquet, or its first
    rows cannot be decoded.
    """

    def __init__(self, path: str | Path, *, start: bool = True) -> None:
        self._path = Path(path)
        self._read_lock = threading.Lock()  # one page read at a time, and a new version
        self._state = threading.Lock()
        self._started = self._closed = False
        self._abandoned = 0
        self._changes = 0
        self._notice: str | None = None
        self._unreadable: str | None = None
        self._version = _Version(self._path)
        # The file's identity at the path when a page read last looked: a change is
        # one change however many pages find the file so, gone or unreadable.
        self._seen: _Identity | None = self._version.identity
        try:
            # The first rows, so that data that cannot be decoded is refused here.
            self._rows_of(self._version, 0, min(self._version.rows, 1))
        except BaseException:
            self._version.close()
            raise
        if start:
            self.start()

    # The PagingSource protocol.

    @property
    def columns(self) -> tuple[str, ...]:
        return self._version.columns

    @property
    def title(self) -> str:
        return self._path.name

    def row_count(self) -> int:
        return 0 if self._unreadable is not None else self._version.rows

    def counting_done(self) -> bool:
        return True

    def progress(self) -> float | None:
        return 1.0

    def error(self) -> str | None:
        """The first fault found in the data, one line; None while none is."""
        version = self._version
        with version.cond:
            faults = sorted(version.faults.values())
        return faults[0].message if faults else None

    def notice(self) -> str | None:
        """The file found changed and read again, or the copy stopped: one line, new
        for each; None while neither happened."""
        return self._notice

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._version.numeric[:limit]

    def start(self) -> None:
        """Starts the copy, unless it runs, has run or the source is closed."""
        with self._state:
            if self._started or self._closed:
                return
            self._started = True
            self._start_copy(self._version)

    def copied(self) -> float:
        """The share of the table's rows in the copy so far, 0 to 1."""
        version = self._version
        with version.cond:
            batches = sum(1 for lengths in version.lengths for length in lengths if length)
        total = sum(len(lengths) for lengths in version.lengths)
        return 1.0 if not total else batches / total

    def wait(self, timeout: float | None = None) -> bool:
        """Waits for the copy to end; whether it has."""
        thread = self._version.thread
        if thread is not None:
            thread.join(timeout)
            return not thread.is_alive()
        return True

    def abandon_read(self) -> None:
        """The page being read was replaced by a newer one: its read may end now."""
        version = self._version
        with version.cond:
            self._abandoned += 1
            version.cond.notify_all()

    def close(self) -> None:
        """Stops the copy (waiting for it), removes it and releases the file."""
        with self._state:
            self._closed = True
            version = self._version
        self.abandon_read()  # a page read ends at its next batch
        version.stop()
        with self._read_lock:
            self._version.close()  # the version read anew meanwhile, if any

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        """Rows ``start`` to ``stop`` (not included) of the file as it is now: a file
        found changed is read again first. Rows stop short at a fault in the data
        (``error()`` tells it), and a page that starts there raises ``DataError``."""
        with self._read_lock:
            if self._closed:
                raise DataError(f"{self._path}: the file is closed")
            version = self._version
            now = _identity_at(self._path)
            if now != self._seen:
                self._seen = now
                if now != version.identity or self._unreadable is not None:
                    version = self._read_again(version)
            if self._unreadable is not None:
                raise DataError(self._unreadable)
            return self._rows_of(version, max(0, start), min(stop, version.rows))

    # Reading pages.

    def _rows_of(self, version: _Version, start: int, stop: int) -> list[tuple[str, ...]]:
        import pyarrow as pa

        found: list[tuple[str, ...]] = []
        abandoned = self._abandoned
        while start < stop:
            group = version.group_of(start)
            fault = version.fault_in(group)
            if fault is not None and start >= fault.row:
                if found:
                    break
                raise DataError(fault.message)
            local = start - version.starts[group]
            index = local // version.batch_rows
            until = min(stop - version.starts[group], (index + 1) * version.batch_rows)
            batch = self._batch(version, group, index, abandoned, (local, until))
            if batch is None:
                continue  # a fault found meanwhile: told above
            end = min(stop - version.starts[group], batch.first + batch.batch.num_rows)
            try:
                taken = _texts(batch.batch, local - batch.first, end - batch.first)
            except (ValueError, OverflowError, pa.ArrowException) as exc:
                # A value Python's types cannot hold, nested where Arrow's text of it
                # cannot replace it.
                raise DataError(
                    f"{self._path}: row {start + 1:,} cannot be shown ({_one_line(exc)})"
                ) from None
            if not taken:
                break  # a group shorter than its footer said
            found += taken
            start += len(taken)
        return found

    def _batch(
        self, version: _Version, group: int, index: int, abandoned: int, rows: tuple[int, int]
    ) -> _Batch | None:
        """Batch ``index`` of ``group``: from the copy, waiting for the pass when it is
        about to copy it, else decoded here, or only its ``rows`` (of the group, not
        included the last) read from the pages that hold them; None at a fault found
        meanwhile."""
        while True:
            copied = version.read_copied(group, index)
            if copied is not None:
                return _Batch(group, index * version.batch_rows, copied)
            with version.cond:
                if self._abandoned != abandoned or self._closed:
                    raise DataError(f"{self._path}: the read was left for another page")
                if not version.copying:
                    break
                version.wanted = group
                at = version.at
                if at is None or at[0] != group or not at[1] <= index < at[1] + _WAIT_BATCHES:
                    break
                fault = version.faults.get(group)
                first = version.starts[group] + index * version.batch_rows
                if fault is not None and fault.row <= first:
                    return None
                version.cond.wait(0.05)
        # A group's first batch, the one kept or the one its decoding is at: as soon
        # decoded as read from its pages.
        going = version.next_batch == (group, index) and version.batches is not None
        if index and (group, index) not in version.kept and not going:
            paged = self._read_pages(version, group, *rows, abandoned)
            if paged is not None:
                return paged
        return self._decode_here(version, group, index, abandoned)

    def _read_pages(
        self, version: _Version, group: int, first: int, stop: int, abandoned: int
    ) -> _Batch | None:
        """Rows ``first`` to ``stop`` of ``group`` read from the pages that hold them,
        without decoding the group from its start; None where that cannot be done."""
        import pyarrow as pa

        reader = version.page_reader()
        if reader is None:
            return None
        stop = min(stop, version.sizes[group])
        columns = []
        for column in range(len(version.columns)):
            # A column's first read walks its page headers: a wide table's page may
            # be left between two.
            if self._abandoned != abandoned or self._closed:
                raise DataError(f"{self._path}: the read was left for another page")
            values = reader.read(group, column, first, stop)
            if values is None:
                return None
            columns.append(values)
        return _Batch(group, first, pa.RecordBatch.from_arrays(columns, schema=version.schema))

    def _decode_here(
        self, version: _Version, group: int, index: int, abandoned: int
    ) -> _Batch | None:
        kept = version.kept.get((group, index))
        if kept is not None:
            version.kept.move_to_end((group, index))
            return kept
        going = version.next_batch
        if version.batches is None or going is None or going[0] != group or going[1] > index:
            version.batches = version.decode(version.page_file, group)
            version.next_batch = (group, 0)
        for batch in version.batches:
            if self._abandoned != abandoned or self._closed:
                version.batches = version.next_batch = None
                raise DataError(f"{self._path}: the read was left for another page")
            at = batch.first // version.batch_rows
            version.next_batch = (group, at + 1)
            version.kept[(group, at)] = batch
            while len(version.kept) > _KEPT_BATCHES:
                version.kept.popitem(last=False)
            if at == index:
                return batch
        version.batches = version.next_batch = None
        return None  # the group ended early: its fault is noted

    def _start_copy(self, version: _Version) -> None:
        """Starts the pass over ``version`` (``_state`` held)."""
        if not version.rows:
            return
        copier = _Copier(version, self._copy_stopped)
        with version.cond:
            version.copying = True
            version.thread = threading.Thread(
                target=copier.run, name=f"copy of {self._path.name}", daemon=True
            )
        version.thread.start()

    def _copy_stopped(self, reason: str) -> None:
        self._notice = f"{self._path.name}: {reason}; pages are decoded from the file, slower"

    def _read_again(self, old: _Version) -> _Version:
        """The file read anew in place of ``old``, found changed (``_read_lock`` held)."""
        self._changes += 1
        when = time.strftime("%H:%M:%S")
        again = "" if self._changes == 1 else f" (change {self._changes})"
        old.close()
        try:
            new = _Version(self._path)
        except DataError as exc:
            self._unreadable = str(exc)
            self._notice = f"{self._path.name} changed on disk at {when}{again}: cannot read it"
            return old
        self._unreadable = None
        with self._state:
            self._version = new
            if self._started and not self._closed:
                self._start_copy(new)
        self._notice = f"{self._path.name} changed on disk at {when}{again}: read it again"
        return new


if TYPE_CHECKING:
    from vantorel.demo.source import PagingSource

    def _is_a_paging_source(source: ParquetSource) -> PagingSource:
        return source  # mypy (scripts/check.sh) holds the source to the protocol
