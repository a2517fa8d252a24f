"""A CSV file too large to hold, read a page at a time.

``CsvSource(path)`` parses the header and the first rows at once, from the start of
the file, so the first page shows before anything else is done. A background
thread then reads the whole file once, in binary, counts its rows and keeps a
sparse index: the byte offset at which every ``INDEX_STEP``-th row starts, in an
``array('q')``. A page is parsed on demand with the csv module from the nearest
indexed offset, so a page near the end of a large file costs no more than one at
the start.

The file is read by the rules of ``pagination_demo.data``: UTF-8 with or without a
byte-order mark, or UTF-16 with one; the delimiter a comma unless the header line is
separated by semicolons or tabs (or the name ends in ``.tsv`` or ``.tab``); quoted
fields may hold delimiters, quotes and line breaks (the csv module's excel dialect,
strict); fields of at most ``MAX_FIELD_CHARS`` characters; blank rows skipped, short
rows filled with empty cells and long rows adding columns. Only a regular file is
read. What ``load_csv`` refuses, with its words, is refused by the constructor when
no data row comes before it; a fault found after a first row (invalid UTF-8, a NUL
character, invalid CSV, an overlong field, a file that shrinks or can no longer be
read) stops the count, the rows before it stay readable, and ``error()`` tells it
in one line.

Where this differs from ``load_csv``, it is for a file read a piece at a time: no
limit on the size of the file (``MAX_FILE_BYTES`` is there because ``load_csv``
holds the whole table); the first fault in the file is the one told (``load_csv``
decodes the whole file first, so it tells an encoding fault before an earlier CSV
one); an offset is counted from the start of the file (``load_csv`` counts it
after a byte-order mark); and the delimiter of a file with no line feed in its
first ``FIRST_LINE_BYTES`` bytes is decided from those alone.

How the scan finds where rows end without a Python step per character: a run of
whole lines with no quote in it is counted with ``bytes.count`` and ``find`` (with
``translate`` to see that no line is blank or wider than the columns known), and
anything else is matched by regular expressions over the bytes that follow the csv
module's grammar: a quote opens a quoted field only at the start of a field, a
doubled quote inside one is a quote, and a line break inside one is part of the
field. The few records these do not place (a wider row, a fault, a record cut by
the end of what has been read) are handed to the csv module itself, which decides.
"""

import codecs
import csv
import io
import os
import re
import threading
from array import array
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Self

from pagination_demo import data
from pagination_demo.data import DataError

__all__ = [
    "CHUNK_BYTES",
    "FIRST_LINE_BYTES",
    "HEAD_BYTES",
    "INDEX_STEP",
    "SAMPLE_ROWS",
    "SPACES",
    "CsvSource",
]

# Rows between two entries of the index: a page read skips fewer rows than this.
INDEX_STEP = 64
# Rows parsed when the source is opened: what the first pages show at once, and the
# sample that decides which columns are numeric.
SAMPLE_ROWS = 1000
# Bytes read when the source is opened (doubled while the header and a first row
# do not fit).
HEAD_BYTES = 1 << 20
# Bytes read at a time by the scan. The scan holds the interpreter lock while it
# parses a read, so this bounds how long the GUI thread may wait for the lock:
# about 0.25 ms here, against 4 ms for a MiB, for some 15 % of the scan's speed.
CHUNK_BYTES = 1 << 16
# The delimiter is decided from the first line, up to its line feed, as data.py does;
# opening reads on until one comes, but no further than this (a file with CR line
# ends has no line feed at all, where data.py counts over the whole file).
FIRST_LINE_BYTES = 16 << 20
# The first slice of the file the csv module is given for a record the regular
# expressions could not place; doubled while the record runs past it.
_PROBE_BYTES = 1 << 16

# Every character that str.strip() removes: a row whose cells hold only these is
# blank (tests/demo/test_csv_source.py checks the list against str.isspace).
SPACES = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
    "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)

# How the csv module words a quoted field cut by the end of its input.
_END_OF_DATA = "unexpected end of data"

# The scan reads through this name, so that a test can make a read fail or the file
# shrink at a chosen point.
_pread = os.pread

# csv.field_size_limit is one setting for the whole process: whoever sets it here
# holds this lock, and puts back what was there.
_LIMIT_LOCK = threading.Lock()

type _Record = list[str]


class _Fault(Exception):
    """A fault in the file that ends the count; the message is one line for the user."""


def _is_blank(record: _Record) -> bool:
    """Whether data.py skips this record: no cells, or only white space in them."""
    return not any(cell.strip() for cell in record)


def _one_line(message: str) -> str:
    return " ".join(message.split("\n")).replace("\r", " ")


def _encoding_of(head: bytes) -> tuple[str, int]:
    """The codec of the text after the byte-order mark, and the length of the mark."""
    if head.startswith(codecs.BOM_UTF16_LE):
        return "utf-16-le", 2
    if head.startswith(codecs.BOM_UTF16_BE):
        return "utf-16-be", 2
    if head.startswith(codecs.BOM_UTF8):
        return "utf-8", 3
    return "utf-8", 0


def _decoder(encoding: str) -> codecs.IncrementalDecoder:
    return codecs.getincrementaldecoder(encoding)()


def _read_upto(fd: int, size: int, offset: int) -> bytes:
    """Up to ``size`` bytes at ``offset``: fewer only at the end of the file."""
    parts = []
    while size > 0:
        block = _pread(fd, size, offset)
        if not block:
            break
        parts.append(block)
        offset += len(block)
        size -= len(block)
    return b"".join(parts)


class _LimitedCsv:
    """csv.field_size_limit set to data.MAX_FIELD_CHARS while held, as data.py sets it."""

    def __enter__(self) -> None:
        _LIMIT_LOCK.acquire()
        self._previous = csv.field_size_limit(data.MAX_FIELD_CHARS)

    def __exit__(self, *exc: object) -> None:
        csv.field_size_limit(self._previous)
        _LIMIT_LOCK.release()


class _Grammar:
    """Regular expressions over a file's bytes that find where records end and which
    are blank, as the csv module (excel dialect, strict, this delimiter) reads it.

    Each expression moves by whole code units, so in UTF-16 a match that starts on a
    unit boundary ends on one.
    """

    def __init__(self, encoding: str, delimiter: str) -> None:
        self.encoding = encoding
        self.unit = 1 if encoding == "utf-8" else 2
        self.delimiter = delimiter
        self.newline = "\n".encode(encoding)
        self.cr = "\r".encode(encoding)
        quote, delim = self._char('"'), self._char(delimiter)
        cr, lf = self._char("\r"), self._char("\n")
        line_end = b"(?:" + cr + b"(?:" + lf + b")?+|" + lf + b")"
        unquoted = self._none_of('"' + delimiter + "\r\n") + self._none_of(delimiter + "\r\n")
        quoted = b"(?:" + quote + self._none_of('"') + b"*+" + quote + b")++"
        self._field = b"(?:" + unquoted + b"*+|" + quoted + b")?+"
        self._delim = delim
        self._line_end = line_end
        # A blank record: only white space in its cells. Inside quotes line breaks and
        # the delimiter are cell text, white space or not as they are.
        outside = self._any_of(set(SPACES) - {"\r", "\n", delimiter})
        inside = self._any_of(set(SPACES))
        blank_field = b"(?>" + quote + inside + b"*+" + quote + b"|" + outside + b"*+)"
        self._blank = blank_field + b"(?:" + delim + blank_field + b")*+" + line_end
        self.blank = re.compile(self._blank)
        self.blanks = re.compile(b"(?:" + self._blank + b")++")
        self._by_width: dict[int, tuple[re.Pattern[bytes], re.Pattern[bytes]]] = {}
        self.fast = self.unit == 1
        if self.fast:
            ascii_spaces = "".join(c for c in SPACES if c < "\x80")
            starts = ascii_spaces + delimiter
            self._blank_start = frozenset(starts.encode())
            self._blankish = re.compile(b"\\n[" + self._class(starts) + b"]")
            self._drop_spaces = (ascii_spaces.replace("\n", "") + delimiter).encode()
            keep = {ord("\n"), ord(delimiter)}
            self._keep_breaks = bytes(b for b in range(256) if b not in keep)
            self._wide = delimiter.encode()
            wide_spaces = [re.escape(c.encode()) for c in SPACES if c >= "\x80"]
            self._wide_spaces = re.compile(b"|".join(wide_spaces))

    # Pieces of the expressions, for one code unit.

    @staticmethod
    def _class(chars: str) -> bytes:
        return b"".join(b"\\x%02x" % ord(c) for c in sorted(set(chars)))

    def _char(self, char: str) -> bytes:
        return re.escape(char.encode(self.encoding))

    def _none_of(self, chars: str) -> bytes:
        """Any one character but these (ASCII) ones."""
        cls = self._class(chars)
        if self.unit == 1:
            return b"[^" + cls + b"]"
        if self.encoding == "utf-16-le":
            return b"(?:[^" + cls + b"][\\x00-\\xff]|[" + cls + b"][\\x01-\\xff])"
        return b"(?:[\\x01-\\xff][\\x00-\\xff]|\\x00[^" + cls + b"])"

    def _any_of(self, chars: set[str]) -> bytes:
        """Any one of these characters."""
        narrow = "".join(c for c in chars if c < "\x80")
        alternatives = [re.escape(c.encode(self.encoding)) for c in sorted(chars) if c >= "\x80"]
        if narrow:
            cls = b"[" + self._class(narrow) + b"]"
            if self.unit == 2:
                cls = cls + b"\\x00" if self.encoding == "utf-16-le" else b"\\x00" + cls
            alternatives.insert(0, cls)
        return b"(?:" + b"|".join(alternatives) + b")"

    def records(self, width: int) -> tuple[re.Pattern[bytes], re.Pattern[bytes]]:
        """Two expressions for rows of at most ``width`` fields: one row (after any
        blank records), and ``INDEX_STEP`` rows."""
        found = self._by_width.get(width)
        if found is None:
            record = (
                self._field
                + b"(?:"
                + self._delim
                + self._field
                + b"){0,%d}+" % (width - 1)
                + self._line_end
            )
            one = b"(?:" + self._blank + b")*+" + record
            found = re.compile(one), re.compile(b"(?:" + one + b"){%d}" % INDEX_STEP)
            self._by_width[width] = found
        return found

    def plain_lines(self, buf: bytes, start: int, stop: int, width: int) -> tuple[int, int] | None:
        """The end of the whole lines from ``start`` to at most ``stop`` and how many
        there are, when each is one non-blank row of at most ``width`` fields for the
        csv module: no quote, no lone carriage return, no line of white space and
        delimiters only. None when no such run starts at ``start`` (UTF-8 only)."""
        quote = buf.find(b'"', start, stop)
        end = buf.rfind(b"\n", start, stop if quote < 0 else quote) + 1
        if end <= start:
            return None
        run = buf[start:end]
        returns = run.count(b"\r")
        if returns and returns != run.count(b"\r\n"):
            return None
        if not run.isascii() and self._wide_spaces.search(run):
            return None
        if run[0] in self._blank_start or self._blankish.search(run):
            kept = run.translate(None, self._drop_spaces)
            if kept.startswith(b"\n") or b"\n\n" in kept:
                return None
        breaks = run.translate(None, self._keep_breaks)
        if self._wide * width in breaks:
            return None
        return end, breaks.count(b"\n")


def _line_marks(
    buf: bytes, start: int, end: int, lines: int, first: int, base: int, marks: list[int]
) -> None:
    """Appends ``base`` plus the offset just after the ``first``-th, then every
    ``INDEX_STEP``-th further line feed of the ``lines`` in ``buf[start:end]``.

    Each one is found by a guess from the mean line length, a count, and a few finds
    or reverse finds to correct it: a handful of calls per index entry.
    """
    mean = (end - start) / lines
    passed, target, at = 0, first, start
    while target <= lines:
        need = target - passed
        guess = min(end, at + max(1, int(need * mean)))
        seen = buf.count(b"\n", at, guess)
        if seen >= need:
            pos = guess
            for _ in range(seen - need + 1):
                pos = buf.rfind(b"\n", at, pos)
        else:
            pos = guess - 1
            for _ in range(need - seen):
                pos = buf.find(b"\n", pos + 1, end)
        at = pos + 1
        marks.append(base + at)
        passed, target = target, target + INDEX_STEP


@dataclass
class _Progress:
    """What the scan has found, shared with the source under ``lock`` (held briefly)."""

    lock: threading.Lock = field(default_factory=threading.Lock)
    index: array[int] = field(default_factory=lambda: array("q"))
    rows: int = 0
    width: int = 0
    end: int = 0  # offset just past the last row counted
    done: bool = False
    error: str | None = None


class _Scanner:
    """The background count: reads the file once and fills in a ``_Progress``."""

    def __init__(
        self,
        fd: int,
        path: Path,
        encoding: str,
        delimiter: str,
        start: int,
        size: int,
        chunk: int,
        progress: _Progress,
        stop: threading.Event,
    ) -> None:
        self.fd, self.path = fd, path
        self.encoding, self.delimiter = encoding, delimiter
        self.start, self.size, self.chunk = start, size, max(chunk, 2)
        # Bytes at most in one record that no field can make too long, and in a run
        # of lines counted at once.
        self.max_field = data.MAX_FIELD_CHARS
        self.window = min(self.chunk, self.max_field)
        self.progress, self.stop = progress, stop
        self.header_pending = True
        # A fault in the text ends what is read: a carriage return just before it ends
        # a line, with no line feed to come.
        self.settled = False
        self.rows = 0
        self.width = 1

    def run(self) -> None:
        message = None
        try:
            # Compiled here, not while the first page waits.
            self.grammar = _Grammar(self.encoding, self.delimiter)
            self._scan()
        except _Fault as fault:
            message = str(fault)
        except Exception as exc:  # a fault of this code: tell it rather than stop unseen
            message = f"{self.path}: the count stopped ({type(exc).__name__}: {exc})"
        with self.progress.lock:
            if message is not None and self.progress.error is None:
                self.progress.error = _one_line(message)
            self.progress.done = message is not None or not self.stop.is_set()

    def _publish(self, marks: list[int], end: int) -> None:
        with self.progress.lock:
            self.progress.index.extend(marks)  # before the count that makes them reachable
            self.progress.width = max(self.progress.width, self.width)
            self.progress.rows = self.rows
            self.progress.end = end
        marks.clear()

    def _scan(self) -> None:
        grammar, unit = self.grammar, self.grammar.unit
        decoder = _decoder(grammar.encoding)
        buf, base, i = b"", self.start, 0  # buf[0] is at offset base; a record starts at i
        read_at = self.start
        fault: str | None = None
        eof = False
        while not self.stop.is_set():
            buf, base, i = buf[i:], base + i, 0
            try:
                # At least as much as is held: doubles while one record outgrows it.
                block = _pread(self.fd, max(self.chunk, len(buf)), read_at)
            except OSError as exc:
                fault = data._cannot_read(self.path, exc)
                block = b""
            bad = None
            if block:
                bad = self._validate(decoder, block, read_at)
                buf += block
                read_at += len(block)
            elif fault is None:
                eof = True
                try:
                    decoder.decode(b"", True)
                except UnicodeDecodeError as exc:
                    offset = read_at - len(exc.object) + exc.start
                    bad = offset, self._undecodable(exc.object[exc.start], offset)
            if bad is not None:
                # The text is sound up to the fault, which may lie in an earlier read.
                fault, self.settled = bad[1], True
                buf = buf[: bad[0] - base]
            elif eof and read_at < self.size:
                fault = (
                    f"{self.path}: the file got shorter while it was read "
                    f"(from {self.size:,} to {read_at:,} bytes)"
                )
            final = eof and fault is None
            if final and len(buf) > i and not buf.endswith((grammar.newline, grammar.cr)):
                buf += grammar.newline  # the last line has none: it ends there all the same
            end = len(buf)
            if not final:
                end -= (end - i) % unit
                if not self.settled and end - unit >= i and buf[end - unit : end] == grammar.cr:
                    end -= unit  # a line feed may follow in what is not read yet
            i = self._parse(buf, i, end, base, final)
            if final or fault is not None:
                if fault is not None:
                    raise _Fault(fault)
                if self.header_pending:
                    raise _Fault(
                        f"{self.path}: the file is empty; it needs a header row and data rows"
                    )
                return

    def _validate(
        self, decoder: codecs.IncrementalDecoder, block: bytes, at: int
    ) -> tuple[int, str] | None:
        """Where the text of ``block`` (at offset ``at``) stops being sound, and why."""
        held = len(decoder.getstate()[0])
        if self.grammar.unit == 1:
            nul = block.find(b"\0")
            if not held and block.isascii():
                return None if nul < 0 else (at + nul, self._nul_fault())
            try:
                decoder.decode(block)
            except UnicodeDecodeError as exc:
                offset = at - held + exc.start
                if 0 <= nul < offset - at:
                    return at + nul, self._nul_fault()
                return offset, self._undecodable(exc.object[exc.start], offset)
            return None if nul < 0 else (at + nul, self._nul_fault())
        try:
            text = decoder.decode(block)
        except UnicodeDecodeError as exc:
            offset = at - held + exc.start
            good = _decoder(self.grammar.encoding).decode(exc.object[: exc.start])
            nul = good.find("\0")
            if nul >= 0:
                return at - held + len(good[:nul].encode(self.grammar.encoding)), self._nul_fault()
            return offset, self._undecodable(exc.object[exc.start], offset)
        nul = text.find("\0")
        if nul < 0:
            return None
        return at - held + len(text[:nul].encode(self.grammar.encoding)), self._nul_fault()

    def _nul_fault(self) -> str:
        return f"{self.path}: not a text file (it holds NUL characters)"

    def _undecodable(self, byte: int, offset: int) -> str:
        return _undecodable(self.path, self.grammar.encoding, byte, offset)

    def _parse(self, buf: bytes, i: int, end: int, base: int, final: bool) -> int:
        """Counts the whole records of ``buf[i:end]``, publishing as it goes; returns
        where the first record not (yet) whole starts."""
        grammar = self.grammar
        if self.header_pending:
            header_end = self._header(buf, i, end, base, final)
            if header_end is None:
                return i
            i = header_end
        marks: list[int] = []
        rows = self.rows
        one, group = grammar.records(self.width)
        while i < end and not self.stop.is_set():
            if grammar.fast:
                run = grammar.plain_lines(buf, i, min(end, i + self.window), self.width)
                if run is not None:
                    run_end, lines = run
                    _line_marks(buf, i, run_end, lines, INDEX_STEP - rows % INDEX_STEP, base, marks)
                    rows += lines
                    i = run_end
                    self.rows = rows
                    self._publish(marks, base + i)
                    continue
            window_end = min(end, i + self.window)
            while i < window_end:
                if rows % INDEX_STEP == 0:
                    match = group.match(buf, i, end)
                    if match is not None and match.end() - i <= self.max_field:
                        i = match.end()
                        rows += INDEX_STEP
                        marks.append(base + i)
                        continue
                match = one.match(buf, i, end)
                if match is not None and match.end() - i <= self.max_field:
                    i = match.end()
                    rows += 1
                    if rows % INDEX_STEP == 0:
                        marks.append(base + i)
                    continue
                # Not a row the expressions place: the csv module decides.
                i = self._skip_blanks(buf, i, end)
                try:
                    step = self._slow(buf, i, end, base, final)
                except _Fault:
                    self.rows = rows  # the rows before the fault stay counted
                    self._publish(marks, base + i)
                    raise
                if step is None:  # runs past what is read
                    self.rows = rows
                    self._publish(marks, base + i)
                    return i
                i, record = step
                if _is_blank(record):
                    continue
                rows += 1
                if rows % INDEX_STEP == 0:
                    marks.append(base + i)
                if len(record) > self.width:
                    self.width = len(record)
                    one, group = grammar.records(self.width)
            self.rows = rows
            self._publish(marks, base + i)
        return i

    def _header(self, buf: bytes, i: int, end: int, base: int, final: bool) -> int | None:
        """Passes the header row; None while it runs past what is read."""
        while True:
            i = self._skip_blanks(buf, i, end)
            if i >= end:
                return None
            step = self._slow(buf, i, end, base, final)
            if step is None:
                return None
            i, record = step
            if not _is_blank(record):
                break
        self.header_pending = False
        self.width = max(self.width, len(record))
        self._publish([base + i], base + i)
        return i

    def _skip_blanks(self, buf: bytes, i: int, end: int) -> int:
        match = self.grammar.blanks.match(buf, i, end)
        if match is None:
            return i
        if match.end() - i <= self.max_field:
            return match.end()
        # A long run: one at a time, so that none hides a field over the limit.
        blank = self.grammar.blank
        while (match := blank.match(buf, i, end)) and match.end() - i <= self.max_field:
            i = match.end()
        return i

    def _slow(
        self, buf: bytes, i: int, end: int, base: int, final: bool
    ) -> tuple[int, _Record] | None:
        """The record at ``i`` as the csv module reads it, and where the next one
        starts; None when it runs past what is read. Raises _Fault for a fault."""
        encoding = self.grammar.encoding
        probe = min(end, i + _PROBE_BYTES)
        while True:
            whole = final and probe == end
            text = _decoder(encoding).decode(buf[i:probe], whole)
            handle = io.StringIO(text, newline="")
            reader = csv.reader(handle, delimiter=self.grammar.delimiter, strict=True)
            try:
                with _LimitedCsv():
                    record = next(reader, None)
            except csv.Error as exc:
                problem = str(exc)
                if problem.startswith(data._FIELD_LIMIT_ERROR):
                    raise _Fault(
                        f"{self.path}: a field in the row starting at line "
                        f"{self._line_at(base + i)} is longer than the limit of "
                        f"{self.max_field:,} characters"
                    ) from None
                if whole or not problem.startswith(_END_OF_DATA):
                    raise _Fault(
                        f"{self.path}: not valid CSV in the row starting at line "
                        f"{self._line_at(base + i)}: {problem}"
                    ) from None
            else:
                if record is None:
                    if whole:
                        return end, []
                else:
                    used = handle.tell()
                    ends = ("\n", "\r") if self.settled and probe == end else "\n"
                    if used < len(text) or whole or text.endswith(ends):
                        return i + len(text[:used].encode(encoding)), record
            if probe == end:
                return None
            probe = min(end, i + 2 * (probe - i))

    def _line_at(self, offset: int) -> int:
        """The number of the line that starts at ``offset``, counting from 1."""
        return _count_lines(self.fd, self.start, offset, self.grammar.encoding) + 1


def _count_lines(fd: int, start: int, stop: int, encoding: str) -> int:
    """Line breaks (LF, CR LF or a lone CR) in the file between two offsets."""
    decoder = codecs.getincrementaldecoder(encoding)("replace")
    lines, after_cr, at = 0, False, start
    while at < stop:
        block = _pread(fd, min(CHUNK_BYTES, stop - at), at)
        if not block:
            break
        at += len(block)
        text = decoder.decode(block)
        if not text:
            continue
        lines += text.count("\n") + text.count("\r") - text.count("\r\n")
        if after_cr and text.startswith("\n"):
            lines -= 1
        after_cr = text.endswith("\r")
    return lines


def _undecodable(path: Path, encoding: str, byte: int, offset: int) -> str:
    name = "UTF-8" if encoding == "utf-8" else "UTF-16"
    return (
        f"{path}: not a text file in {name} (byte 0x{byte:02x} at offset {offset}); "
        "save it as UTF-8 CSV"
    )


class _RangeReader(io.RawIOBase):
    """The bytes of a file between two offsets, read with pread (no shared position)."""

    def __init__(self, fd: int, start: int, stop: int) -> None:
        super().__init__()
        self._fd, self._at, self._stop = fd, start, stop

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview) -> int:  # type: ignore[override]
        size = min(len(buffer), self._stop - self._at)
        if size <= 0:
            return 0
        block = _pread(self._fd, size, self._at)
        buffer[: len(block)] = block
        self._at += len(block)
        return len(block)


class CsvSource:
    """A CSV file as a ``PagingSource``: the first rows at once, the rest counted and
    indexed by a background thread, any page parsed on demand.

    Raises ``DataError`` (one line, as ``load_csv`` words it) when the file cannot be
    opened or is not a regular file, is empty or has no data rows, or has a fault
    before its first data row. ``close()`` stops the thread and closes the file.
    """

    def __init__(
        self, path: str | Path, *, chunk_bytes: int = CHUNK_BYTES, start: bool = True
    ) -> None:
        self._path = Path(path)
        self._fd = self._open(self._path)
        self._read_lock = threading.Lock()
        self._closed = False
        self._progress = _Progress()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        try:
            size = self._size = os.fstat(self._fd).st_size
            want = HEAD_BYTES
            while not self._read_head(_read_upto(self._fd, want, 0), want):
                want *= 2
        except OSError as exc:
            os.close(self._fd)
            raise DataError(data._cannot_read(self._path, exc)) from None
        except BaseException:
            os.close(self._fd)
            raise
        self._head_width = max(len(self._header), *(len(row) for row in self._head_rows))
        self._columns: tuple[str, ...] = ()
        if not self._head_complete:
            scanner = _Scanner(
                self._fd,
                self._path,
                self._encoding,
                self._delimiter,
                self._start,
                size,
                chunk_bytes,
                self._progress,
                self._stop,
            )
            self._thread = threading.Thread(
                target=scanner.run, name=f"CsvSource count of {self._path.name}", daemon=True
            )
            if start:
                self.start()

    def start(self) -> None:
        """Starts the count, unless it is running, has run or the source is closed."""
        with self._read_lock:
            thread = self._thread
            if thread is not None and thread.ident is None and not self._closed:
                thread.start()

    @staticmethod
    def _open(path: Path) -> int:
        """A descriptor of the regular file at ``path``, refused as ``load_csv`` refuses."""
        try:
            fd = os.open(path, data._OPEN_FLAGS)
        except FileNotFoundError:
            raise DataError(f"{path}: no such file") from None
        except OSError as exc:
            refusal = None if isinstance(exc, PermissionError) else data._refusal_at(path)
            raise DataError(refusal or data._cannot_read(path, exc)) from None
        try:
            refusal = data._refusal(path, os.fstat(fd).st_mode)
            if refusal is not None:
                raise DataError(refusal)
            os.set_blocking(fd, True)
        except OSError as exc:
            os.close(fd)
            raise DataError(data._cannot_read(path, exc)) from None
        except BaseException:
            os.close(fd)
            raise
        return fd

    def _read_head(self, block: bytes, asked: int) -> bool:
        """Parses the header and up to ``SAMPLE_ROWS`` rows from the first bytes of the
        file; False when these end before a first data row does."""
        at_eof = len(block) < asked
        if not at_eof and len(block) < len(codecs.BOM_UTF8):
            return False  # too short to tell a byte-order mark
        encoding, start = _encoding_of(block)
        self._encoding, self._start = encoding, start
        fault = None
        try:
            text = _decoder(encoding).decode(block[start:], at_eof)
        except UnicodeDecodeError as exc:
            text = _decoder(encoding).decode(block[start : start + exc.start])
            fault = _undecodable(self._path, encoding, block[start + exc.start], start + exc.start)
        nul = text.find("\0")
        if nul >= 0:
            text = text[:nul]
            fault = f"{self._path}: not a text file (it holds NUL characters)"
        cut = fault is not None or not at_eof  # the text stops before the file does
        if cut and fault is None and "\n" not in text and len(block) < FIRST_LINE_BYTES:
            return False
        self._delimiter = data._delimiter(text, str(self._path))
        handle = io.StringIO(text, newline="")
        reader = csv.reader(handle, delimiter=self._delimiter, strict=True)
        header: _Record | None = None
        rows: list[_Record] = []
        first_line = 1
        complete = False
        with _LimitedCsv():
            while len(rows) < SAMPLE_ROWS:
                try:
                    record = next(reader)
                except StopIteration:
                    complete = not cut
                    break
                except csv.Error as exc:
                    problem = str(exc)
                    if cut and problem.startswith(_END_OF_DATA) and handle.tell() == len(text):
                        break  # a quoted field goes on past what was read
                    if problem.startswith(data._FIELD_LIMIT_ERROR):
                        fault = (
                            f"{self._path}: a field in the row starting at line {first_line} "
                            f"is longer than the limit of {data.MAX_FIELD_CHARS:,} characters"
                        )
                    else:
                        fault = (
                            f"{self._path}: not valid CSV in the row starting at line "
                            f"{first_line}: {problem}"
                        )
                    break
                if cut and handle.tell() == len(text) and not text.endswith("\n"):
                    break  # this row may go on past what was read
                first_line = reader.line_num + 1
                if _is_blank(record):
                    continue
                if header is None:
                    header = record
                else:
                    rows.append(record)
        if not rows:
            if fault is not None:
                raise DataError(_one_line(fault))
            if not at_eof:
                return False
            if header is None:
                raise DataError(
                    f"{self._path}: the file is empty; it needs a header row and data rows"
                )
            raise DataError(f"{self._path}: there are no data rows under the header row")
        assert header is not None
        self._header, self._head_rows, self._head_complete = header, rows, complete
        return True

    # The PagingSource protocol.

    @property
    def title(self) -> str:
        return self._path.name

    @property
    def columns(self) -> tuple[str, ...]:
        """The column names: the header's, and "Column 7" and so on for cells of rows
        longer than the header (more may come while the rows are counted)."""
        width = self._width()
        if len(self._columns) != width:
            names = self._header + [""] * (width - len(self._header))
            self._columns = tuple(
                name.strip() or f"Column {index + 1}" for index, name in enumerate(names)
            )
        return self._columns

    def _width(self) -> int:
        with self._progress.lock:
            return max(self._head_width, self._progress.width)

    def row_count(self) -> int:
        with self._progress.lock:
            return max(len(self._head_rows), self._progress.rows)

    def counting_done(self) -> bool:
        if self._head_complete:
            return True
        with self._progress.lock:
            return self._progress.done

    def progress(self) -> float | None:
        """The share of the file's bytes the count has read, 0 to 1."""
        if self.counting_done():
            return 1.0
        with self._progress.lock:
            end = self._progress.end
        span = self._size - self._start
        return 1.0 if span <= 0 else min(1.0, max(0, end - self._start) / span)

    def error(self) -> str | None:
        with self._progress.lock:
            return self._progress.error

    def numeric_columns(self) -> tuple[bool, ...]:
        """For each column, whether the rows parsed at opening (up to ``SAMPLE_ROWS``)
        hold a number in it and only numbers or missing-value marks besides."""
        sample = self._head_rows
        return tuple(
            data._is_number_column(row[index] if index < len(row) else "" for row in sample)
            for index in range(len(self.columns))
        )

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        """Rows ``start`` to ``stop`` (not included) of those known so far, each as
        long as ``columns``. Fewer, and ``error()`` set, if the file has changed since
        it was counted; ``DataError`` once the source is closed."""
        if self._closed:
            raise DataError(f"{self._path}: the file is closed")
        progress = self._progress
        head = len(self._head_rows)
        with progress.lock:
            width = max(self._head_width, progress.width)
            start, stop = max(start, 0), min(stop, max(head, progress.rows))
            # Past the first rows, only rows the scan has counted, hence indexed.
            offset = progress.index[start // INDEX_STEP] if head < stop and start < stop else 0
            end = progress.end
        if start >= stop:
            return []
        if stop <= head:
            records = self._head_rows[start:stop]
        else:
            records = self._parse(offset, end, start % INDEX_STEP, stop - start)
        return [tuple(record) + ("",) * (width - len(record)) for record in records]

    def _parse(self, offset: int, end: int, skip: int, count: int) -> list[_Record]:
        """``count`` rows after the first ``skip`` from ``offset``, reading no further
        than ``end`` nor than they need."""
        records: list[_Record] = []
        with self._read_lock:
            if self._closed:
                raise DataError(f"{self._path}: the file is closed")
            raw = _RangeReader(self._fd, offset, end)
            text = io.TextIOWrapper(io.BufferedReader(raw), encoding=self._encoding, newline="")
            reader = csv.reader(text, delimiter=self._delimiter, strict=True)
            try:
                with _LimitedCsv():
                    for record in reader:
                        if _is_blank(record):
                            continue
                        if skip:
                            skip -= 1
                            continue
                        records.append(record)
                        if len(records) == count:
                            break
            except (csv.Error, UnicodeDecodeError, OSError) as exc:
                self._note(f"{self._path}: the file changed after it was counted ({exc})")
        if len(records) < count:
            self._note(f"{self._path}: the file changed after it was counted (rows are missing)")
        return records

    def _note(self, message: str) -> None:
        with self._progress.lock:
            if self._progress.error is None:
                self._progress.error = _one_line(message)

    def close(self) -> None:
        """Stops the count (waiting for the thread to end) and closes the file."""
        self._stop.set()
        with self._read_lock:
            self._closed = True  # a count not started yet never starts
        thread = self._thread
        if (
            thread is not None
            and thread.ident is not None
            and thread is not threading.current_thread()
        ):
            thread.join()
        with self._read_lock:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


if TYPE_CHECKING:
    from pagination_demo.source import PagingSource

    def _is_a_paging_source(source: CsvSource) -> PagingSource:
        return source  # mypy (scripts/check.sh) holds CsvSource to the protocol
