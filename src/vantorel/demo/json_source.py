"""JSON tables: an array of objects read whole, or JSON Lines read a page at a time.

Each object is a row and its keys are the columns, in the order they are first
seen across the rows; a row without a key has an empty cell there, as a missing
CSV cell or an SQL NULL has. A cell shows a string as it is, a number as it is
written (``1.50`` stays ``1.50``, a number of any size is shown whole), ``true``
and ``false`` as these words, ``null`` as nothing, and an array or object as
compact JSON text (``{"a":[1,2]}``).

``load_json`` reads a file holding one JSON array of objects, of at most
``MAX_ARRAY_BYTES``: the JSON text of the whole array is parsed at once, several
times its size in memory, so a larger file is refused with a message that says to
save it as JSON Lines. ``JsonLinesSource`` pages a JSON Lines file of any size as
``CsvSource`` pages a CSV file (``vantorel.demo.csv_source``: the first rows at
once, a background count keeping the offset of every ``INDEX_STEP``-th row with
CRC-32 checks, pages parsed from the nearest offset, a file changed read again).
It is UTF-8 (a byte-order mark is allowed), one object per line; blank lines are
skipped. A fault (text that is not UTF-8, invalid JSON, a line that is not an
object, one over ``MAX_LINE_BYTES``, keys past ``MAX_COLUMNS``) names its line;
it refuses the file when no row comes before it, and else stops the count with
the rows before it kept.
"""

import codecs
import json
import json.scanner
from pathlib import Path
from typing import TYPE_CHECKING

from vantorel.demo import csv_source, data
from vantorel.demo.csv_source import (
    INDEX_STEP,
    IndexedFileSource,
    _Changed,
    _Fault,
    _FileScan,
    _Identity,
    _identity_at,
    _Progress,
    _Record,
)
from vantorel.demo.data import DataError, Table

__all__ = [
    "MAX_ARRAY_BYTES",
    "MAX_COLUMNS",
    "MAX_LINE_BYTES",
    "JsonLinesSource",
    "cell_text",
    "load_json",
]

# The largest JSON array file read whole: its objects take some seven times its
# bytes while they are turned into rows, and a file this size takes 2 s to show.
MAX_ARRAY_BYTES = 16 << 20
# Distinct keys taken as columns: each one's name is held for as long as the table.
MAX_COLUMNS = 100_000
# The longest line of JSON Lines: a row is parsed whole, and held whole while it is read.
MAX_LINE_BYTES = 64 << 20
# White space between JSON values.
_SPACE = b" \t\r\n"

_EMPTY_ARRAY_FILE = "the file is empty; it needs a JSON array of objects"
_EMPTY_LINES_FILE = "the file is empty; it needs one JSON object per line"


class _Number(str):
    """A JSON number as it is written in the file."""


# The decoder's scanner, called straight: json.loads would make a decoder a call,
# given hooks, and match white space twice with expressions around the scan.
_scan_once = json.scanner.make_scanner(
    json.JSONDecoder(parse_int=_Number, parse_float=_Number, parse_constant=_Number)  # type: ignore[arg-type]
)
_JSON_SPACE = " \t\r\n"


def _loads(text: str) -> object:
    """The JSON value ``text`` holds, as ``json.loads`` reads it: ``JSONDecodeError``,
    with its position in ``text``, where it is not one."""
    body = text.strip(_JSON_SPACE)
    try:
        value, end = _scan_once(body, 0)
    except StopIteration as stop:
        raise _at(text, body, "Expecting value", stop.value) from None
    except json.JSONDecodeError as exc:
        raise _at(text, body, exc.msg, exc.pos) from None
    if end != len(body):
        rest = body[end:]  # told where the next value starts, as json.loads tells it
        raise _at(text, body, "Extra data", end + len(rest) - len(rest.lstrip(_JSON_SPACE)))
    return value


def _at(text: str, body: str, message: str, position: int) -> json.JSONDecodeError:
    """The error at ``position`` of ``body``, ``text`` stripped, placed in ``text``."""
    lead = len(text) - len(text.lstrip(_JSON_SPACE))
    return json.JSONDecodeError(message, text, min(len(text), position + lead))


def _kind(value: object) -> str:
    """What a JSON value is, in JSON's words."""
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "an array"
    if isinstance(value, _Number):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "true" if value else "false"
    return "null"


def cell_text(value: object) -> str:
    """A JSON value as a cell shows it."""
    if isinstance(value, str):
        return str(value)  # a number too, as written
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return _compact(value)


def _compact(value: object) -> str:
    """A JSON value as JSON text with no white space, its numbers as written."""
    if isinstance(value, dict):
        members = (json.dumps(k, ensure_ascii=False) + ":" + _compact(v) for k, v in value.items())
        return "{" + ",".join(members) + "}"
    if isinstance(value, list):
        return "[" + ",".join(map(_compact, value)) + "]"
    if isinstance(value, _Number):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int | float):  # a value made by Python's json rather than read here
        return json.dumps(value)
    return "null"


class _TooManyColumns(Exception):
    pass


class _Columns:
    """The keys seen, in the order they were first seen, and the column of each."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.index: dict[str, int] = {}

    def add_keys(self, row: dict[str, object]) -> None:
        """Takes the keys of ``row`` not seen before as new columns."""
        if row.keys() <= self.index.keys():
            return  # as most rows are: one step in C
        for key in row:
            if key not in self.index:
                if len(self.names) >= MAX_COLUMNS:
                    raise _TooManyColumns
                self.names.append(key)  # before the index, which makes it reachable
                self.index[key] = len(self.names) - 1

    def cells(self, row: dict[str, object], *, add: bool) -> _Record:
        """The cells of ``row``, as far as its last column. A key not seen before is a
        new column if ``add``, else the row is not the one that was scanned."""
        index = self.index
        placed = []
        for key, value in row.items():
            column = index.get(key)
            if column is None:
                if not add:
                    raise _Changed
                if len(self.names) >= MAX_COLUMNS:
                    raise _TooManyColumns
                column = len(self.names)
                self.names.append(key)  # before the index, which makes it reachable
                index[key] = column
            placed.append((column, value))
        cells = [""] * (max(column for column, _ in placed) + 1 if placed else 0)
        for column, value in placed:
            cells[column] = cell_text(value)
        return cells


def _too_many_columns(where: str) -> str:
    return f"{where} brings the keys past the limit of {MAX_COLUMNS:,} columns"


def load_json(path: str | Path) -> Table:
    """A table from a file holding one JSON array of objects, read whole: UTF-8 (a
    byte-order mark is allowed) or UTF-16 with a byte-order mark, of at most
    ``MAX_ARRAY_BYTES``. ``DataError`` (one line, naming the line and column of
    invalid JSON or the element that is not an object) if it cannot be shown."""
    path = Path(path)
    too_large = (
        f"{path}: a JSON array is read whole, up to {data._size(MAX_ARRAY_BYTES)}, and the "
        "file is larger; save it as JSON Lines (one object per line) to page through it"
    )
    text = data._decode(data.read_file(path, MAX_ARRAY_BYTES, too_large), path, "JSON")
    if not text.strip():
        raise DataError(f"{path}: {_EMPTY_ARRAY_FILE}")
    try:
        value = _loads(text)
    except json.JSONDecodeError as exc:
        raise DataError(
            f"{path}: not valid JSON at line {exc.lineno}, column {exc.colno}: {exc.msg}"
        ) from None
    except RecursionError:
        raise DataError(f"{path}: the JSON is nested too deeply to read") from None
    del text
    if not isinstance(value, list):
        raise DataError(f"{path}: the JSON is {_kind(value)}, not an array of objects")
    if not value:
        raise DataError(f"{path}: the JSON array is empty; it has no rows to show")
    columns = _Columns()
    rows: list[_Record] = []
    for number in range(len(value)):
        item, value[number] = value[number], None  # each object freed once it is a row
        if not isinstance(item, dict):
            raise DataError(
                f"{path}: element {number + 1:,} of the JSON array is {_kind(item)}, not an object"
            )
        try:
            rows.append(columns.cells(item, add=True))
        except _TooManyColumns:
            raise DataError(_too_many_columns(f"{path}: element {number + 1:,}")) from None
    width = len(columns.names)
    if not width:
        raise DataError(f"{path}: the objects of the JSON array have no keys to show as columns")
    return Table(
        title=path.name,
        headers=data.column_names(columns.names, width),
        rows=tuple(tuple(row) + ("",) * (width - len(row)) for row in rows),
    )


class _LinesScan(_FileScan):
    """The scan of a JSON Lines file: each line that is not blank is an object, a row."""

    no_rows = _EMPTY_LINES_FILE

    def __init__(
        self,
        fd: int,
        path: Path,
        identity: _Identity,
        start: int,
        chunk: int,
        progress: _Progress,
    ) -> None:
        super().__init__(fd, path, identity, start, chunk, progress)
        self.columns = _Columns()
        self.header = self.columns.names  # grows as keys are found
        self.width = 0
        # What is read and not counted yet: buf[0] is at offset base, the next line
        # starts at buf[i] and holds no line feed before buf[searched].
        self.buf, self.base, self.i, self.searched = b"", start, 0, 0
        self.line = 1  # the number of the line at buf[i]
        self.eof = False
        self._start_index(start)

    def _scan(self) -> None:
        marks: list[int] = []
        while not self.stop.is_set():
            if not self.eof:
                self._read()
            try:
                self._lines(marks)
            finally:
                self._publish(self.buf, self.base, marks, self.base + self.i)
            if self._kept_enough(self.base + self.i):
                return
            if self.eof and self.i == len(self.buf):
                if not self.rows:
                    raise _Fault(f"{self.path}: {self.no_rows}")
                self._end(None)
                return

    def _read(self) -> None:
        """Reads on after what is held, at least as much as that: the read doubles
        while one line outgrows it. Once the first rows are kept, raises _Changed
        when the file at the path is not the one indexed."""
        self.buf, self.base = self.buf[self.i :], self.base + self.i
        self.searched, self.i = max(0, self.searched - self.i), 0
        try:
            block = csv_source._pread(self.fd, max(self.chunk, len(self.buf)), self.read_at)
        except OSError as exc:
            raise _Fault(data._cannot_read(self.path, exc)) from None
        if self.kept is None and _identity_at(self.path) != self.identity:
            raise _Changed
        if not block:
            self.eof = True
            return
        self.buf += block
        self.read_at += len(block)

    def _lines(self, marks: list[int]) -> None:
        """Counts the whole lines held (the last one too at the end of the file),
        keeping them while the first rows are kept; stops at a fault."""
        if self.kept is None:
            self._count_whole_lines(marks)
        buf, i, base = self.buf, self.i, self.base
        while not self.stop.is_set() and not self._kept_enough(base + i):
            end = buf.find(b"\n", max(i, self.searched))
            if end < 0:
                self.searched = len(buf)
                if len(buf) - i > MAX_LINE_BYTES:
                    raise _Fault(self._too_long(self.line))
                if not self.eof or i == len(buf):
                    return
                end = after = len(buf)  # the last line, with no line feed
            else:
                after = end + 1
            if end - i > MAX_LINE_BYTES:
                raise _Fault(self._too_long(self.line))
            line = buf[i:end]
            if line.strip(_SPACE):
                record = self._row(line, base + i, self.line)
                self.rows += 1
                self.width = len(self.columns.names)
                if record is not None:
                    self._keep_row(record, base + after)
                if self.rows % INDEX_STEP == 0:
                    marks.append(base + after)
            self.line += 1
            i = self.i = after

    def _count_whole_lines(self, marks: list[int]) -> None:
        """Counts the lines held up to the last line feed, split at once: the count's
        step, with no call a line but the one parsing it."""
        buf, base, i = self.buf, self.base, self.i
        end = buf.rfind(b"\n", i)
        if end < i:
            return
        rows, number, at = self.rows, self.line, base + i
        try:
            for line in buf[i:end].split(b"\n"):
                after = at + len(line) + 1
                if line.strip(_SPACE):
                    if len(line) > MAX_LINE_BYTES:
                        raise _Fault(self._too_long(number))
                    self._row(line, at, number)
                    rows += 1
                    if rows % INDEX_STEP == 0:
                        marks.append(after)
                number += 1
                at = after
        finally:
            # Up to the line of a fault, if there is one.
            self.rows, self.line, self.i = rows, number, at - base
            self.searched = max(self.searched, self.i)
            self.width = len(self.columns.names)

    def _too_long(self, number: int) -> str:
        return (
            f"{self.path}: line {number:,} is longer than the limit of {data._size(MAX_LINE_BYTES)}"
        )

    def _row(self, line: bytes, offset: int, number: int) -> _Record | None:
        """The cells of the row on ``line``, line ``number`` at ``offset``, while the
        first rows are kept; after, only its keys are taken, and None is returned."""
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as exc:
            where = f"{self.path}: line {number:,}"
            raise _Fault(
                f"{where}: not a text file in UTF-8 (byte 0x{line[exc.start]:02x} at offset "
                f"{offset + exc.start}); save it as UTF-8 JSON Lines"
            ) from None
        try:
            value = _loads(text)
        except json.JSONDecodeError as exc:
            where = f"{self.path}: line {number:,}"
            message = f"{where}, column {exc.colno}: not valid JSON: {exc.msg}"
            if exc.pos >= len(text.rstrip()):
                # A value cut short, or one written over several lines.
                message += (
                    "; the line ends before its JSON value does, and JSON Lines holds one "
                    "object per line"
                )
            raise _Fault(message) from None
        except RecursionError:
            where = f"{self.path}: line {number:,}"
            raise _Fault(f"{where}: the JSON is nested too deeply to read") from None
        if not isinstance(value, dict):
            raise _Fault(
                f"{self.path}: line {number:,}: the JSON is {_kind(value)}, not an object; "
                "JSON Lines holds one object per line"
            )
        try:
            if self.kept is None:
                self.columns.add_keys(value)
                return None
            return self.columns.cells(value, add=True)
        except _TooManyColumns:
            raise _Fault(_too_many_columns(f"{self.path}: line {number:,}")) from None

    def parse_records(self, raw: bytes, skip: int, count: int) -> list[_Record]:
        records: list[_Record] = []
        for line in raw.split(b"\n"):
            if not line.strip(_SPACE):
                continue
            if skip:
                skip -= 1
                continue
            value = _loads(line.decode("utf-8"))  # read and checked by the scan
            if not isinstance(value, dict):
                raise _Changed
            records.append(self.columns.cells(value, add=False))
            if len(records) == count:
                break
        return records


class JsonLinesSource(IndexedFileSource):
    """A JSON Lines file as a ``PagingSource``: one object a row, its keys the
    columns in the order first seen (more may come while the rows are counted)."""

    def _scanner(self, fd: int, identity: _Identity, progress: _Progress) -> _FileScan:
        head = csv_source._read_upto(fd, len(codecs.BOM_UTF8), 0)
        if head.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
            raise DataError(f"{self._path}: JSON Lines in UTF-16; save it as UTF-8")
        start = len(codecs.BOM_UTF8) if head == codecs.BOM_UTF8 else 0
        return _LinesScan(fd, self._path, identity, start, self._chunk, progress)


if TYPE_CHECKING:
    from vantorel.demo.source import PagingSource

    def _is_a_paging_source(source: JsonLinesSource) -> PagingSource:
        return source  # mypy (scripts/check.sh) holds the source to the protocol
