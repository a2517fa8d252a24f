"""JSON tables: a JSON array of objects or JSON Lines, read a page at a time.

Each object is a row and its keys are the columns, in the order they are first
seen across the rows; a row without a key has an empty cell there, as a missing
CSV cell or an SQL NULL has. A cell shows a string as it is, a number as it is
written (``1.50`` stays ``1.50``, a number of any size is shown whole), ``true``
and ``false`` as these words, ``null`` as nothing, and an array or object as
compact JSON text (``{"a":[1,2]}``).

Both are paged as ``CsvSource`` pages a CSV file, on the same code
(``IndexedFileSource`` of ``vantorel.demo.csv_source``): the first rows at once,
a background count keeping the offset of every ``INDEX_STEP``-th row with CRC-32
checks, pages parsed from the nearest offset, a file changed read again; memory
holds the first rows, a read or two and the keys, whatever the size of the file.
``JsonLinesSource`` reads one object a line, blank lines skipped.
``JsonArraySource`` reads a file of one array, element by element, with the
decoder's scanner on each read; an element cut by the end of a read waits for the
next one (the read doubles while one element outgrows it). The text is UTF-8 (a
byte-order mark is allowed). A fault (text that is not UTF-8, invalid JSON with
its line and column, a row that is not an object, one over ``MAX_ROW_BYTES``,
keys past ``MAX_COLUMNS``) refuses the file when no row comes before it, and else
stops the count with the rows before it kept.
"""

import codecs
import json
import json.scanner
import re
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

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
from vantorel.demo.data import DataError

__all__ = [
    "MAX_COLUMNS",
    "MAX_ROW_BYTES",
    "JsonArraySource",
    "JsonLinesSource",
    "cell_text",
]

# Distinct keys taken as columns: each one's name is held for as long as the table.
MAX_COLUMNS = 100_000
# The longest row, a line of JSON Lines or an element of an array: it is parsed
# whole, and held whole while it is read.
MAX_ROW_BYTES = 64 << 20

_EMPTY_ARRAY_FILE = "the file is empty; it needs a JSON array of objects"
_EMPTY_LINES_FILE = "the file is empty; it needs one JSON object per line"


class _Number(str):
    """A JSON number as it is written in the file."""


# The decoder's scanner, called straight: json.loads would make a decoder a call,
# given hooks, and match white space twice with expressions around the scan.
_scan_once = json.scanner.make_scanner(
    json.JSONDecoder(parse_int=_Number, parse_float=_Number, parse_constant=_Number)  # type: ignore[arg-type]
)
# White space between JSON values.
_JSON_SPACE = " \t\r\n"
_SPACE = _JSON_SPACE.encode()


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


class _Piece(str):
    """Text of compact JSON already made, waiting its turn."""


def _compact(value: object) -> str:
    """A JSON value as JSON text with no white space, its numbers as written. Made
    with a stack of its own: the scanner reads values nested deeper than Python
    may recurse."""
    parts: list[str] = []
    pending: list[object] = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, _Piece | _Number):
            parts.append(str(item))
        elif isinstance(item, str):
            parts.append(json.dumps(item, ensure_ascii=False))
        elif isinstance(item, dict):
            parts.append("{")
            pending.append(_Piece("}"))
            members = list(item.items())
            for number in range(len(members) - 1, -1, -1):
                key, member = members[number]
                pending.append(member)
                comma = "," if number else ""
                pending.append(_Piece(comma + json.dumps(key, ensure_ascii=False) + ":"))
        elif isinstance(item, list):
            parts.append("[")
            pending.append(_Piece("]"))
            for number in range(len(item) - 1, -1, -1):
                pending.append(item[number])
                if number:
                    pending.append(_Piece(","))
        elif isinstance(item, bool):
            parts.append("true" if item else "false")
        elif isinstance(item, int | float):  # made by Python's json rather than read here
            parts.append(json.dumps(item))
        else:
            parts.append("null")
    return "".join(parts)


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
        if add:
            self.add_keys(row)
        index = self.index
        try:
            placed = [(index[key], value) for key, value in row.items()]
        except KeyError:
            raise _Changed from None
        cells = [""] * (max(column for column, _ in placed) + 1 if placed else 0)
        for column, value in placed:
            cells[column] = cell_text(value)
        return cells


def _too_many_columns(where: str) -> str:
    return f"{where} brings the keys past the limit of {MAX_COLUMNS:,} columns"


class _KeyedScan(_FileScan):
    """A scan of objects whose keys are the columns, in the order first seen."""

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


class _LinesScan(_KeyedScan):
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
                if len(buf) - i > MAX_ROW_BYTES:
                    raise _Fault(self._too_long(self.line))
                if not self.eof or i == len(buf):
                    return
                end = after = len(buf)  # the last line, with no line feed
            else:
                after = end + 1
            if end - i > MAX_ROW_BYTES:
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
                    if len(line) > MAX_ROW_BYTES:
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
            f"{self.path}: line {number:,} is longer than the limit of {data._size(MAX_ROW_BYTES)}"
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


# Characters an error in a read may lie from its end and still be a value cut by
# the end of the read ("tru" of "true"): such a value is read again with more.
_CUT_SLACK = 16
_NOT_SPACE = re.compile(r"[^ \t\r\n]")
# What a JSON value is, told by its first character.
_KIND_BY_START = {'"': "a string", "{": "an object", "t": "true", "f": "false", "n": "null"}


class _ArrayScan(_KeyedScan):
    """The scan of a file holding one JSON array: each element an object, a row.

    The index keeps the offset just past the ``INDEX_STEP``-th element and every
    ``INDEX_STEP``-th after it (the first entry: just past the ``[``), so a page
    is parsed from the comma before its first element.
    """

    no_rows = "the JSON array is empty; it has no rows to show"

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
        # What is read and not counted yet: buf[0] is at offset base, and the next
        # element, comma or bracket is at buf[i] or after white space.
        self.buf, self.base, self.i = b"", start, 0
        self.eof = False
        self.opened = self.closed = False  # the "[" passed; the "]" passed
        self.expect_comma = False  # an element was the last thing passed
        self.comma = 0  # the offset of the last comma passed
        self.marks: list[int] = []  # entries of the index not handed over yet

    def _scan(self) -> None:
        while not self.stop.is_set():
            if not self.eof:
                self._read()
            try:
                self._elements()
            finally:
                self._publish(self.buf, self.base, self.marks, self.base + self.i)
            if self._kept_enough(self.base + self.i):
                return
            if self.eof and self.i == len(self.buf):
                if not self.opened:
                    raise _Fault(f"{self.path}: {_EMPTY_ARRAY_FILE}")
                if not self.closed:
                    expected = "Expecting ',' delimiter" if self.expect_comma else "Expecting value"
                    self._invalid(self.base + self.i, expected)
                if not self.rows:
                    raise _Fault(f"{self.path}: {self.no_rows}")
                self._end(None)
                return

    def _read(self) -> None:
        """As ``_LinesScan._read``: reads on after what is held, doubling while one
        element outgrows the read."""
        self.buf, self.base, self.i = self.buf[self.i :], self.base + self.i, 0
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

    def _elements(self) -> None:
        """Passes the elements whole in what is held, counting and keeping them."""
        try:
            text, _ = codecs.utf_8_decode(self.buf[self.i :], "strict", self.eof)
            bad = None
        except UnicodeDecodeError as exc:  # sound up to the bad byte, where the text ends
            bad = self.base + self.i + exc.start, self.buf[self.i + exc.start]
            text = self.buf[self.i : self.i + exc.start].decode("utf-8")
        final = self.eof and bad is None  # nothing can follow the text
        ascii_only = text.isascii()
        start = self.base + self.i  # the offset of text[0]
        done_char, done_byte = 0, start  # the text passed, and its offset

        def offset(char: int) -> int:
            nonlocal done_char, done_byte
            if ascii_only:
                return start + char
            done_byte += len(text[done_char:char].encode("utf-8"))
            done_char = char
            return done_byte

        at, waiting = 0, False  # waiting: for what follows the text
        try:
            while not self.stop.is_set() and not self._kept_enough(offset(at)):
                found = _NOT_SPACE.search(text, at)
                if found is None:
                    at, waiting = len(text), True
                    break
                at = found.start()
                char = text[at]
                if self.closed:
                    self._invalid(offset(at), "Extra data")
                if not self.opened:
                    if char != "[":
                        self._not_an_array(offset(at), char)
                    self.opened = True
                    at += 1
                    self._start_index(offset(at))
                elif char == "]":
                    if not self.expect_comma and self.rows:
                        self._invalid(self.comma, "Illegal trailing comma before end of array")
                    self.closed = True
                    at += 1
                elif self.expect_comma:
                    if char != ",":
                        self._invalid(offset(at), "Expecting ',' delimiter")
                    self.expect_comma = False
                    self.comma = offset(at)
                    at += 1
                else:
                    end = self._element(text, at, final, offset)
                    if end is None:
                        waiting = True
                        break
                    at = end
                    self.expect_comma = True
        finally:
            self.i = offset(at) - self.base
            self.width = len(self.columns.names)
        if waiting and bad is not None:
            raise _Fault(
                f"{self.path}: not a text file in UTF-8 (byte 0x{bad[1]:02x} at offset "
                f"{bad[0]}); save it as UTF-8 JSON"
            )
        if waiting and len(self.buf) - self.i > MAX_ROW_BYTES:
            raise _Fault(
                f"{self.path}: element {self.rows + 1:,} of the JSON array is longer than "
                f"the limit of {data._size(MAX_ROW_BYTES)}"
            )

    def _element(self, text: str, at: int, final: bool, offset: Callable[[int], int]) -> int | None:
        """Passes the element at ``text[at]``: where it ends, or None when it may go
        on past the text."""
        number = self.rows + 1
        try:
            value, end = _scan_once(text, at)
        except StopIteration as stop:
            where, message = stop.value, "Expecting value"
        except json.JSONDecodeError as exc:
            where, message = exc.pos, exc.msg
        except RecursionError:
            raise _Fault(f"{self.path}: the JSON is nested too deeply to read") from None
        else:
            if end >= len(text) and not final:
                return None  # a number may go on
            if not isinstance(value, dict):
                raise _Fault(
                    f"{self.path}: element {number:,} of the JSON array is {_kind(value)}, "
                    "not an object"
                )
            try:
                if self.kept is None:
                    self.columns.add_keys(value)
                else:
                    self._keep_row(self.columns.cells(value, add=True), offset(end))
            except _TooManyColumns:
                raise _Fault(_too_many_columns(f"{self.path}: element {number:,}")) from None
            self.rows += 1
            if self.rows % INDEX_STEP == 0:
                self.marks.append(offset(end))
            return end
        cut = where >= len(text) - _CUT_SLACK or message.startswith("Unterminated string")
        if cut and not final:
            return None
        self._invalid(offset(where), message)

    def _not_an_array(self, at: int, char: str) -> NoReturn:
        kind = _KIND_BY_START.get(char, "a number" if char in "-0123456789" else None)
        if kind is None:
            self._invalid(at, "Expecting value")
        raise _Fault(f"{self.path}: the JSON is {kind}, not an array of objects")

    def _invalid(self, at: int, message: str) -> NoReturn:
        line, column = _line_and_column(self.fd, at)
        raise _Fault(f"{self.path}: not valid JSON at line {line:,}, column {column:,}: {message}")

    def parse_records(self, raw: bytes, skip: int, count: int) -> list[_Record]:
        text = raw.decode("utf-8")  # read and checked by the scan
        records: list[_Record] = []
        at = 0
        while len(records) < count:
            found = _NOT_SPACE.search(text, at)
            if found is None or found.group() == "]":
                break
            at = found.end() if found.group() == "," else found.start()
            if found.group() == ",":
                continue
            value, at = _scan_once(text, at)
            if not isinstance(value, dict):
                raise _Changed
            if skip:
                skip -= 1
            else:
                records.append(self.columns.cells(value, add=False))
        return records


def _line_and_column(fd: int, offset: int) -> tuple[int, int]:
    """The line and column, from 1, of the character at ``offset`` of a UTF-8 file,
    counted as ``json`` counts them."""
    lines, line_start, at = 1, 0, 0
    while at < offset:
        block = csv_source._pread(fd, min(csv_source.CHUNK_BYTES, offset - at), at)
        if not block:
            break
        lines += block.count(b"\n")
        last = block.rfind(b"\n")
        if last >= 0:
            line_start = at + last + 1
        at += len(block)
    before = csv_source._read_upto(fd, offset - line_start, line_start)
    return lines, len(before.decode("utf-8", "replace")) + 1


class JsonArraySource(IndexedFileSource):
    """A file of one JSON array of objects as a ``PagingSource``: one element a row,
    its keys the columns in the order first seen (more may come while counting)."""

    def _scanner(self, fd: int, identity: _Identity, progress: _Progress) -> _FileScan:
        start = _text_start(fd, self._path)
        return _ArrayScan(fd, self._path, identity, start, self._chunk, progress)


def _text_start(fd: int, path: Path) -> int:
    """Where the text starts, past a UTF-8 byte-order mark; DataError for UTF-16."""
    head = csv_source._read_upto(fd, len(codecs.BOM_UTF8), 0)
    if head.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        raise DataError(f"{path}: JSON in UTF-16; save it as UTF-8")
    return len(codecs.BOM_UTF8) if head == codecs.BOM_UTF8 else 0


class JsonLinesSource(IndexedFileSource):
    """A JSON Lines file as a ``PagingSource``: one object a row, its keys the
    columns in the order first seen (more may come while the rows are counted)."""

    def _scanner(self, fd: int, identity: _Identity, progress: _Progress) -> _FileScan:
        start = _text_start(fd, self._path)
        return _LinesScan(fd, self._path, identity, start, self._chunk, progress)


if TYPE_CHECKING:
    from vantorel.demo.source import PagingSource

    def _is_a_paging_source(source: JsonLinesSource) -> PagingSource:
        return source  # mypy (scripts/check.sh) holds the source to the protocol
