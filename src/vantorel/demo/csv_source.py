"""A CSV file too large to hold, read a page at a time.

``CsvSource(path)`` reads the header and the first rows at once, from the start of
the file, so the first page shows before anything else is done. A background
thread then reads on to the end, counts the rows and keeps a sparse index: the
byte offset at which every ``INDEX_STEP``-th row starts, in an ``array('q')``, and
the CRC-32 of the bytes between two entries. A page is parsed on demand with the
csv module from the nearest indexed offset, so a page near the end of a large file
costs no more than one at the start.

Every page read first makes sure that the file is the one indexed: the same
device, inode, size and time of the last write at the path, the same header bytes
and the same bytes in the blocks the page comes from (their CRC-32). The count
checks the identity after each read. A file found changed, rewritten or replaced,
grown or cut short, is read again from the start: the first rows at once, then a
new count, and ``notice()`` says so in one line. A page is never made of the old
file and the new one: it comes whole from the file as indexed, or is refused and
read again from the file as it is now.

The file is read by the rules of ``vantorel.demo.data``: UTF-8 with or without a
byte-order mark, or UTF-16 with one; the delimiter a comma unless the header line is
separated by semicolons or tabs (or the name ends in ``.tsv`` or ``.tab``); quoted
fields may hold delimiters, quotes and line breaks (the csv module's excel dialect,
strict); fields of at most ``MAX_FIELD_CHARS`` characters; blank rows skipped, short
rows filled with empty cells and long rows adding columns. Only a regular file is
read. What ``load_csv`` refuses, with its words, is refused by the constructor when
no data row comes before it; a fault found after a first row (invalid UTF-8, a NUL
character, invalid CSV, an overlong field, a file that can no longer be read)
stops the count, the rows before it stay readable, and ``error()`` tells it in one
line.

Where this differs from ``load_csv``, it is for a file read a piece at a time: no
limit on the size of the file (``MAX_FILE_BYTES`` is there because ``load_csv``
holds the whole table); the first fault in the file is the one told (``load_csv``
decodes the whole file first, so it tells an encoding fault before an earlier CSV
one); an offset is counted from the start of the file (``load_csv`` counts it
after a byte-order mark); and the delimiter of a file with no line feed in its
first ``FIRST_LINE_BYTES`` bytes is decided from those alone.

What is not CSV's here (the scan's first rows, index and checksums, ``_FileScan``;
one version of the file, ``_Reading``; the source that reads it again when it
changes, ``IndexedFileSource``) pages JSON Lines too (``vantorel.demo.json_source``).

How the scan finds where rows end without a Python step per character is set out,
with the grammar it follows, in ``vantorel.demo.csv_grammar``. A record cut by
the end of what has been read is told by an expression too, and waits for the
next read (a row with no line end yet and no field past the limit is not parsed
at all until its line end comes), so a long one costs a pass over its bytes per
doubling of the read rather than a parse. The first rows are placed the same
way, one record at a time, each parsed once.
"""

import codecs
import csv
import io
import os
import threading
import time
import zlib
from array import array
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Self

from vantorel.demo import data
from vantorel.demo.csv_grammar import SPACES, Grammar, line_marks
from vantorel.demo.data import DataError

__all__ = [
    "CHUNK_BYTES",
    "FIRST_LINE_BYTES",
    "HEAD_BYTES",
    "INDEX_STEP",
    "SAMPLE_ROWS",
    "SPACES",
    "CsvSource",
    "IndexedFileSource",
]

# Rows between two entries of the index: a page read skips fewer rows than this.
INDEX_STEP = 64
# Rows parsed when the source is opened: what the first pages show at once, and the
# sample that decides which columns are numeric.
SAMPLE_ROWS = 1000
# Bytes of rows parsed when the source is opened (more while no data row ends in
# them), and the first read for the first line.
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


class _Changed(Exception):
    """The file is no longer the one indexed: it is to be read again from the start."""


# What tells one version of a file from another: device, inode, size, and the time
# of the last write in ns.
type _Identity = tuple[int, int, int, int]


def _identity_of(status: os.stat_result) -> _Identity:
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def _identity_at(path: Path) -> _Identity | None:
    """The identity of the file at ``path`` now; None when there is none to tell."""
    try:
        return _identity_of(os.stat(path))
    except OSError:
        return None


@dataclass
class _Progress:
    """What the scan has found, shared with the source under ``lock`` (held briefly).

    ``crcs[k]`` is the CRC-32 of the bytes from ``index[k]`` to ``index[k + 1]``, and
    ``tail`` that of the bytes from the last entry to ``end``.
    """

    lock: threading.Lock = field(default_factory=threading.Lock)
    index: array[int] = field(default_factory=lambda: array("q"))
    crcs: array[int] = field(default_factory=lambda: array("L"))
    tail: int = 0
    rows: int = 0
    width: int = 0
    end: int = 0  # offset just past the last row counted
    done: bool = False
    error: str | None = None


class _FileScan:
    """Reads a file once from the start and fills in a ``_Progress``: first the
    first rows, kept (``read_head``, as the source opens), then on to the end,
    counted only (``run``, on the counting thread). What a row is, and how a page
    of them is parsed, is the kind of file's: ``_scan`` and ``parse_records``."""

    # Why read_head refuses a file in which no row comes before the end.
    no_rows = "there are no data rows under the header row"

    def __init__(
        self,
        fd: int,
        path: Path,
        identity: _Identity,
        start: int,
        chunk: int,
        progress: _Progress,
    ) -> None:
        self.fd, self.path, self.identity = fd, path, identity
        self.start, self.chunk = start, max(chunk, 2)
        self.progress, self.stop = progress, threading.Event()
        self.read_at = start
        # The column names found before the rows (a header), or as they come (keys).
        self.header: _Record | None = None
        # The offsets of the bytes a page also depends on, and their CRC-32.
        self.header_span = (start, start, 0)
        self.rows = 0
        self.width = 1
        # The CRC-32 of the bytes from the last entry of the index up to crc_at.
        self.crc, self.crc_at = 0, start
        # The first rows, while they are read and kept.
        self.kept: list[_Record] | None = None
        self.keep_rows = self.keep_bytes = 0

    def read_head(self, rows: int, size: int) -> tuple[_Record, list[_Record], bool]:
        """The column names and the first rows, up to ``rows`` of them and no further
        into the file than ``size`` bytes, doubled until the first row ends within
        them, and whether nothing is left to count. Raises DataError when no row
        comes before a fault or the end; a fault after one ends the count."""
        kept: list[_Record] = []
        self.kept, self.keep_rows, self.keep_bytes = kept, rows, max(size, 1)
        try:
            self._scan()
        except _Fault as fault:
            if not kept:
                raise DataError(_one_line(str(fault))) from None
            self._end(str(fault))
        finally:
            self.kept = None
        if not kept:
            raise DataError(f"{self.path}: {self.no_rows}")
        assert self.header is not None  # found before any row
        with self.progress.lock:
            done = self.progress.done
        return self.header, kept, done

    def run(self) -> None:
        """Counts on from the first rows to the end of the file; raises _Changed when
        the file changes under it."""
        message = None
        try:
            self._scan()
        except _Changed:
            raise
        except _Fault as fault:
            message = str(fault)
        except Exception as exc:  # a fault of this code: tell it rather than stop unseen
            message = f"{self.path}: the count stopped ({type(exc).__name__}: {exc})"
        if message is not None or not self.stop.is_set():
            self._end(message)

    def _scan(self) -> None:
        """Reads and counts on, to the end of the file or until the first rows are
        kept; raises _Fault for a fault in the file, _Changed for a file changed."""
        raise NotImplementedError

    def parse_records(self, raw: bytes, skip: int, count: int) -> list[_Record]:
        """``count`` rows after the first ``skip`` of the records in ``raw``, the
        bytes of whole blocks of the index."""
        raise NotImplementedError

    def _end(self, message: str | None) -> None:
        with self.progress.lock:
            if message is not None and self.progress.error is None:
                self.progress.error = _one_line(message)
            self.progress.done = True

    def _kept_enough(self, offset: int) -> bool:
        kept = self.kept
        return kept is not None and (
            len(kept) >= self.keep_rows or (bool(kept) and offset >= self.keep_bytes)
        )

    def _keep_row(self, record: _Record, offset: int) -> None:
        """Keeps one of the first rows, which ends at ``offset``."""
        kept = self.kept
        assert kept is not None  # only while they are read
        kept.append(record)
        if len(kept) == 1:
            # The rows kept end within the first power-of-two multiple of keep_bytes
            # into the file that holds the first one.
            while self.keep_bytes < offset:
                self.keep_bytes *= 2

    def _start_index(self, offset: int) -> None:
        self.crc, self.crc_at = 0, offset
        with self.progress.lock:
            self.progress.index.append(offset)
            self.progress.width = max(self.progress.width, self.width)
            self.progress.end = offset

    def _publish(self, buf: bytes, base: int, marks: list[int], end: int) -> None:
        """Hands the source the count up to ``end``, the new entries of the index
        (``buf[0]`` is at offset ``base``) and the checksums of their blocks."""
        view = memoryview(buf)[: self.read_at - base]  # not a line end added at the end
        crcs = array("L")
        crc, at = self.crc, self.crc_at
        for mark in marks:
            crcs.append(zlib.crc32(view[at - base : mark - base], crc))
            crc, at = 0, mark
        crc = zlib.crc32(view[at - base : end - base], crc)
        self.crc, self.crc_at = crc, end
        with self.progress.lock:
            self.progress.index.extend(marks)  # before the count that makes them reachable
            self.progress.crcs.extend(crcs)
            self.progress.tail = crc
            self.progress.width = max(self.progress.width, self.width)
            self.progress.rows = self.rows
            self.progress.end = end
        marks.clear()


class _Scanner(_FileScan):
    """The scan of a CSV file: the header row, then the records the grammar places."""

    def __init__(
        self,
        fd: int,
        path: Path,
        identity: _Identity,
        encoding: str,
        delimiter: str,
        start: int,
        chunk: int,
        progress: _Progress,
    ) -> None:
        super().__init__(fd, path, identity, start, chunk, progress)
        self.grammar = Grammar(encoding, delimiter, INDEX_STEP)
        # Bytes at most in one record that no field can make too long, and in a run
        # of lines counted at once.
        self.max_field = data.MAX_FIELD_CHARS
        self.window = min(self.chunk, self.max_field)
        self.decoder = _decoder(encoding)
        # What is read and not counted yet: buf[0] is at offset base, the next record
        # starts at buf[i], and records are placed up to buf[end].
        self.buf, self.base, self.i, self.end = b"", start, 0, 0
        self.eof = self.final = False
        self.fault: str | None = None
        # A fault in the text ends what is read: a carriage return just before it ends
        # a line, with no line feed to come.
        self.settled = False
        # The index starts at the first data row, past any blank lines before it.
        self.index_pending = True

    def _scan(self) -> None:
        while not self.stop.is_set():
            if not (self.eof or self.fault):
                self._read()
            self.i = self._parse(self.buf, self.i, self.end, self.base, self.final)
            if self._kept_enough(self.base + self.i):
                return
            if self.final or self.fault is not None:
                if self.fault is not None:
                    raise _Fault(self.fault)
                if self.header is None:
                    raise _Fault(
                        f"{self.path}: the file is empty; it needs a header row and data rows"
                    )
                self._end(None)
                return

    def _read(self) -> None:
        """Reads on after what is held, at least as much as that: the read doubles
        while one record outgrows it. Once the first rows are kept, raises _Changed
        when the file at the path is not the one indexed."""
        buf, self.base, self.i = self.buf[self.i :], self.base + self.i, 0
        try:
            block = _pread(self.fd, max(self.chunk, len(buf)), self.read_at)
        except OSError as exc:
            self.fault = data._cannot_read(self.path, exc)
            block = b""
        if self.kept is None and _identity_at(self.path) != self.identity:
            raise _Changed
        bad = None
        if block:
            bad = self._validate(self.decoder, block, self.read_at)
            buf += block
            self.read_at += len(block)
        elif self.fault is None:
            self.eof = True
            try:
                self.decoder.decode(b"", True)
            except UnicodeDecodeError as exc:
                offset = self.read_at - len(exc.object) + exc.start
                bad = offset, self._undecodable(exc.object[exc.start], offset)
        if bad is not None:
            # The text is sound up to the fault, which may lie in an earlier read.
            self.fault, self.settled = bad[1], True
            buf = buf[: bad[0] - self.base]
        grammar, unit = self.grammar, self.grammar.unit
        self.final = self.eof and self.fault is None
        if self.final and buf and not buf.endswith((grammar.newline, grammar.cr)):
            buf += grammar.newline  # the last line has none: it ends there all the same
        end = len(buf)
        if not self.final:
            end -= end % unit
            if not self.settled and end >= unit and buf[end - unit : end] == grammar.cr:
                end -= unit  # a line feed may follow in what is not read yet
        self.buf, self.end = buf, end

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
        if self.header is None:
            i = self._header(buf, i, end, base, final)
            if self.header is None:
                return i
        if self.index_pending:
            i = self._skip_blanks(buf, i, end)
            if i >= end and not final:
                return i  # more blank lines may follow
            self.index_pending = False
            self._start_index(base + i)
        if self.kept is not None:
            return self._keep(buf, i, end, base, final)
        marks: list[int] = []
        rows = self.rows
        one, group = grammar.records(self.width)
        while i < end and not self.stop.is_set():
            if grammar.fast:
                run = grammar.plain_lines(buf, i, min(end, i + self.window), self.width)
                if run is not None:
                    run_end, lines = run
                    first = INDEX_STEP - rows % INDEX_STEP
                    line_marks(buf, i, run_end, lines, first, INDEX_STEP, base, marks)
                    rows += lines
                    i = run_end
                    self.rows = rows
                    self._publish(buf, base, marks, base + i)
                    continue
            window_end = min(end, i + self.window)
            while i < window_end:
                if group is not None and rows % INDEX_STEP == 0:
                    match = group.match(buf, i, end)
                    if match is not None and match.end() - i <= self.max_field:
                        i = match.end()
                        rows += INDEX_STEP
                        marks.append(base + i)
                        continue
                match = one.match(buf, i, end)
                if match is not None and match.end() - i <= self.max_field:
                    if group is not None or self._narrow(buf, i, match.end()):
                        i = match.end()
                        rows += 1
                        if rows % INDEX_STEP == 0:
                            marks.append(base + i)
                        continue
                    # Placed, but it may be wider than the columns known.
                    i = self._skip_blanks(buf, i, end)
                    i, record = match.end(), self._record(buf, i, match.end())
                else:
                    # Not a row the expressions place: the csv module decides.
                    i = self._skip_blanks(buf, i, end)
                    try:
                        step = self._slow(buf, i, end, base, final)
                    except _Fault:
                        self.rows = rows  # the rows before the fault stay counted
                        self._publish(buf, base, marks, base + i)
                        raise
                    if step is None:  # runs past what is read
                        self.rows = rows
                        self._publish(buf, base, marks, base + i)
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
            self._publish(buf, base, marks, base + i)
        return i

    def _keep(self, buf: bytes, i: int, end: int, base: int, final: bool) -> int:
        """Counts and keeps the records from ``i`` one at a time, each parsed once,
        until the first rows are all kept; returns where the next one starts."""
        marks: list[int] = []
        while not self._kept_enough(base + i):
            i = self._skip_blanks(buf, i, end)
            if i >= end:
                break
            one, _ = self.grammar.records(self.width)
            match = one.match(buf, i, end)
            if match is not None and match.end() - i <= self.max_field:
                i, record = match.end(), self._record(buf, i, match.end())
            else:
                try:
                    step = self._slow(buf, i, end, base, final)
                except _Fault:
                    self._publish(buf, base, marks, base + i)
                    raise
                if step is None:
                    break
                i, record = step
                if _is_blank(record):
                    continue
            self.width = max(self.width, len(record))
            self._keep_row(record, base + i)
            self.rows += 1
            if self.rows % INDEX_STEP == 0:
                marks.append(base + i)
        self._publish(buf, base, marks, base + i)
        return i

    def _header(self, buf: bytes, i: int, end: int, base: int, final: bool) -> int:
        """Passes blank lines and, once it is whole, the header row, which it keeps;
        returns where it stopped."""
        while True:
            i = self._skip_blanks(buf, i, end)
            if i >= end:
                return i
            step = self._slow(buf, i, end, base, final)
            if step is None:
                return i
            start, (i, record) = i, step
            if not _is_blank(record):
                break
        self.header = record
        real_end = min(i, self.read_at - base)  # not the line feed added at the end
        self.header_span = base + start, base + real_end, zlib.crc32(buf[start:real_end])
        self.width = max(self.width, len(record))
        return i

    def _skip_blanks(self, buf: bytes, i: int, end: int) -> int:
        """Passes the blank records at ``i``. A run of bare line ends goes at once; the
        others are matched a field's limit of bytes at a time, so that no run hides
        a field over the limit (the csv module tells it)."""
        grammar = self.grammar
        while True:
            run = grammar.line_ends.match(buf, i, end)
            if run is not None:
                i = run.end()
            match = grammar.blanks.match(buf, i, min(end, i + self.max_field))
            if match is None:
                return i
            i = match.end()

    def _narrow(self, buf: bytes, i: int, end: int) -> bool:
        """Whether the record at ``buf[i:end]`` surely has no more fields than the
        columns known: it holds fewer delimiters than that (UTF-8 only)."""
        grammar = self.grammar
        return grammar.unit == 1 and buf.count(grammar.delimiter_bytes, i, end) < self.width

    def _record(self, buf: bytes, i: int, end: int) -> _Record:
        """The record the expressions placed at ``buf[i:end]``, as the csv module reads it."""
        text = buf[i:end].decode(self.grammar.encoding)
        reader = csv.reader(
            io.StringIO(text, newline=""), delimiter=self.grammar.delimiter, strict=True
        )
        with _LimitedCsv():
            return next(reader)

    def _slow(
        self, buf: bytes, i: int, end: int, base: int, final: bool
    ) -> tuple[int, _Record] | None:
        """The record at ``i`` as the csv module reads it, and where the next one
        starts; None when it runs past what is read. Raises _Fault for a fault."""
        grammar = self.grammar
        found = (buf.find(grammar.newline, i, end), buf.find(grammar.cr, i, end))
        first_end = min((at for at in found if at >= 0), default=-1)
        if (
            not final
            and first_end < 0
            and (end - i <= self.max_field or grammar.fields_short(buf, i, end))
        ):
            # No record ends before a line end, and no field is too long yet: a row
            # of millions of fields is parsed once its line end has come, not at
            # every read on the way.
            return None
        if not final and end - i <= self.max_field:
            cut = grammar.cut.match(buf, i, end)
            if cut is not None and cut.end() == end:
                return None  # and no field in it can be over the limit yet
        encoding = self.grammar.encoding
        # No record ends before the first line end: the first try reads on to it.
        probe = min(end, max(i + _PROBE_BYTES, first_end + grammar.unit))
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

    def parse_records(self, raw: bytes, skip: int, count: int) -> list[_Record]:
        grammar = self.grammar
        text = raw.decode(grammar.encoding)
        reader = csv.reader(io.StringIO(text, newline=""), delimiter=grammar.delimiter, strict=True)
        records: list[_Record] = []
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
        return records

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


def _sniff(fd: int, path: Path) -> tuple[str, int, str]:
    """The encoding, the length of the byte-order mark and the delimiter, decided as
    data.py decides them from the first line: read on, doubling the read, until a
    line feed or the end, and no further than ``FIRST_LINE_BYTES``."""
    want = HEAD_BYTES
    while True:
        block = _read_upto(fd, want, 0)
        at_eof = len(block) < want
        if at_eof or len(block) >= len(codecs.BOM_UTF8):  # long enough to tell a mark
            encoding, start = _encoding_of(block)
            # The delimiter is the whole first line's, as data.py counts it, a bad
            # byte read as a replacement character: a line cut at a fault could
            # name another delimiter, and an earlier fault than the real one be told.
            text = codecs.getincrementaldecoder(encoding)("replace").decode(block[start:], at_eof)
            if at_eof or "\n" in text or len(block) >= FIRST_LINE_BYTES:
                return encoding, start, data._delimiter(text, str(path))
        want *= 2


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


class _Reading:
    """One version of the file as it was read: its descriptor and identity, the
    header and the first rows, and the count and index built over it. The source
    replaces it whole when the file changes; ``scanner`` is None for a file that
    could not be read again."""

    def __init__(
        self,
        fd: int,
        identity: _Identity | None,
        size: int,
        header: _Record,
        head_rows: list[_Record],
        progress: _Progress,
        scanner: _FileScan | None,
    ) -> None:
        self.fd, self.identity, self.size = fd, identity, size
        self.header, self.head_rows = header, head_rows
        self.head_width = max([len(header), *(len(row) for row in head_rows)])
        self.progress, self.scanner = progress, scanner
        self.thread: threading.Thread | None = None
        self._columns: tuple[str, ...] = ()
        self._lock = threading.Lock()
        self._retired = self._ended = False

    @classmethod
    def unreadable(cls, message: str, identity: _Identity | None, previous: Self) -> Self:
        """A file that could not be read again: no rows, ``message`` as its fault,
        the columns of ``previous``, read anew once ``identity`` changes."""
        progress = _Progress(width=previous.width(), done=True, error=message)
        return cls(-1, identity, 0, previous.header, [], progress, None)

    def width(self) -> int:
        with self.progress.lock:
            return max(self.head_width, self.progress.width)

    def columns(self) -> tuple[str, ...]:
        width = self.width()
        if len(self._columns) != width:
            # The names of keys grow while they are counted: those of the rows counted.
            self._columns = data.column_names(self.header[:width], width)
        return self._columns

    def count(self, changed: Callable[[Self], object]) -> None:
        """The counting thread: counts to the end, or calls ``changed`` when the file
        changes under the count."""
        assert self.scanner is not None  # a file read has one
        try:
            self.scanner.run()
        except _Changed:
            changed(self)
        finally:
            with self._lock:
                self._ended = True
                retired = self._retired
            if retired:
                self._close()

    def retire(self) -> None:
        """Stops the count; the file is closed once the counting thread is done with it."""
        if self.scanner is not None:
            self.scanner.stop.set()
        with self._lock:
            self._retired = True
            thread = self.thread
            counting = thread is not None and thread.ident is not None and not self._ended
        if not counting:
            self._close()

    def _close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def page(self, path: Path, start: int, stop: int) -> list[tuple[str, ...]]:
        """Rows ``start`` to ``stop`` (not included) of those counted, each as long as
        the columns. Raises _Changed when the bytes they come from are not those
        indexed, DataError when they cannot be read."""
        progress, head = self.progress, self.head_rows
        with progress.lock:
            width = max(self.head_width, progress.width)
            start, stop = max(start, 0), min(stop, progress.rows)
            if start >= stop or self.scanner is None:
                return []
            first, last = start // INDEX_STEP, (stop - 1) // INDEX_STEP
            bounds = progress.index[first : last + 2].tolist()
            crcs = progress.crcs[first : last + 1].tolist()
            if len(bounds) < last + 2 - first:  # the last block is the one counted on
                bounds.append(progress.end)
                crcs.append(progress.tail)
        header_start, header_end, header_crc = self.scanner.header_span
        try:
            header = _read_upto(self.fd, header_end - header_start, header_start)
            raw = _read_upto(self.fd, bounds[-1] - bounds[0], bounds[0])
        except OSError as exc:
            raise DataError(data._cannot_read(path, exc)) from None
        view = memoryview(raw)
        if zlib.crc32(header) != header_crc or any(
            zlib.crc32(view[bounds[k] - bounds[0] : bounds[k + 1] - bounds[0]]) != crc
            for k, crc in enumerate(crcs)
        ):
            raise _Changed
        if stop <= len(head):
            records = head[start:stop]
        else:
            records = self.scanner.parse_records(raw, start - first * INDEX_STEP, stop - start)
        return [tuple(record) + ("",) * (width - len(record)) for record in records]


class IndexedFileSource:
    """A file as a ``PagingSource``: the first rows at once, the rest counted and
    indexed by a background thread, any page parsed on demand, and the file read
    again from the start when it changes. What the file holds is read by the scan
    ``_scanner`` makes: ``CsvSource`` for CSV, ``JsonLinesSource`` for JSON Lines.

    Raises ``DataError`` (one line) when the file cannot be opened or is not a
    regular file, holds no rows, or has a fault before its first row. ``close()``
    stops the thread and closes the file.
    """

    def __init__(
        self, path: str | Path, *, chunk_bytes: int = CHUNK_BYTES, start: bool = True
    ) -> None:
        self._path = Path(path)
        self._chunk = chunk_bytes
        self._read_lock = threading.Lock()  # held to read a page or to replace _reading
        # Held to start a count: never while waiting for _read_lock, so that starting
        # the count does not wait for a page read on another thread (a slow file).
        self._count_lock = threading.Lock()
        self._closed = self._started = False
        self._threads: list[threading.Thread] = []
        self._changes = 0
        self._notice: str | None = None
        self._reading = self._read()
        if start:
            self.start()

    def _scanner(self, fd: int, identity: _Identity, progress: _Progress) -> _FileScan:
        """The scan of the file open at ``fd``, from its start."""
        raise NotImplementedError

    def _read(self) -> _Reading:
        """The file read from its start: the first rows now, a count ready to start."""
        fd = _open(self._path)
        try:
            status = os.fstat(fd)
            identity = _identity_of(status)
            progress = _Progress()
            scanner = self._scanner(fd, identity, progress)
            header, head_rows, done = scanner.read_head(SAMPLE_ROWS, HEAD_BYTES)
        except OSError as exc:
            os.close(fd)
            raise DataError(data._cannot_read(self._path, exc)) from None
        except BaseException:
            os.close(fd)
            raise
        reading = _Reading(fd, identity, status.st_size, header, head_rows, progress, scanner)
        if not done:
            reading.thread = threading.Thread(
                target=reading.count,
                args=(self._replace,),
                name=f"{type(self).__name__} count of {self._path.name}",
                daemon=True,
            )
        return reading

    def count_here(self) -> None:
        """Counts to the end on the calling thread, in place of the background count
        (for a small file, whose faults are then known before it is shown)."""
        with self._read_lock:
            reading = self._reading
            if self._started or self._closed or reading.thread is None:
                return
            reading.thread = None
            self._started = True
        reading.count(self._replace)

    def start(self) -> None:
        """Starts the count, unless it is running, has run or the source is closed."""
        with self._count_lock:
            if not self._closed:
                self._started = True
                self._start_count(self._reading)

    def _start_count(self, reading: _Reading) -> None:
        thread = reading.thread
        if thread is not None and thread.ident is None:
            self._threads = [*(t for t in self._threads if t.is_alive()), thread]
            thread.start()

    def _replace(self, old: _Reading) -> None:
        """The counting thread's call when the file changed under the count."""
        with self._read_lock:
            self._read_again(old)

    def _read_again(self, old: _Reading) -> _Reading:
        """The file read anew in place of ``old``, found changed (``_read_lock`` held)."""
        if self._closed or self._reading is not old:
            return self._reading  # closed, or read anew already
        self._changes += 1
        when = time.strftime("%H:%M:%S")
        again = "" if self._changes == 1 else f" (change {self._changes})"
        seen = _identity_at(self._path)  # before reading, so that a later change tells
        try:
            new = self._read()
        except DataError as exc:
            new = _Reading.unreadable(str(exc), seen, old)
            self._notice = f"{self._path.name} changed on disk at {when}{again}: cannot read it"
        else:
            self._notice = f"{self._path.name} changed on disk at {when}{again}: read it again"
        old.retire()
        self._reading = new
        with self._count_lock:
            if self._started and not self._closed:
                self._start_count(new)
        return new

    # The PagingSource protocol.

    @property
    def title(self) -> str:
        return self._path.name

    @property
    def columns(self) -> tuple[str, ...]:
        """The column names: the header's, and "Column 7" and so on for cells of rows
        longer than the header (more may come while the rows are counted)."""
        return self._reading.columns()

    def row_count(self) -> int:
        progress = self._reading.progress
        with progress.lock:
            return progress.rows

    def counting_done(self) -> bool:
        progress = self._reading.progress
        with progress.lock:
            return progress.done

    def progress(self) -> float | None:
        """The share of the file's bytes the count has read, 0 to 1."""
        reading = self._reading
        with reading.progress.lock:
            done, end = reading.progress.done, reading.progress.end
        if done or reading.scanner is None:
            return 1.0
        start = reading.scanner.start
        span = reading.size - start
        return 1.0 if span <= 0 else min(1.0, max(0, end - start) / span)

    def error(self) -> str | None:
        progress = self._reading.progress
        with progress.lock:
            return progress.error

    def notice(self) -> str | None:
        """Whether the file was found changed and read again: one line, new for each
        change found; None while it is the file first opened."""
        return self._notice

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        """For each column (the first ``limit`` only, if given), whether the rows
        parsed at opening (up to ``SAMPLE_ROWS``) hold a number in it and only
        numbers or missing-value marks besides. A table of millions of columns
        shows a few hundred: only those are asked for."""
        reading = self._reading
        sample = reading.head_rows
        width = len(reading.columns())
        return tuple(
            data._is_number_column(row[index] if index < len(row) else "" for row in sample)
            for index in range(width if limit is None else min(width, limit))
        )

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        """Rows ``start`` to ``stop`` (not included) of those known so far, each as
        long as ``columns``, from the file as it is: a file found changed is read
        again first (fewer rows are known then). ``DataError`` when the file cannot
        be read, or once the source is closed."""
        with self._read_lock:
            if self._closed:
                raise DataError(f"{self._path}: the file is closed")
            reading = self._reading
            for _ in range(2):
                if _identity_at(self._path) != reading.identity:
                    reading = self._read_again(reading)
                try:
                    return reading.page(self._path, start, stop)
                except _Changed:
                    reading = self._read_again(reading)
            return []  # changing while it is read: the next read reads it again

    def close(self) -> None:
        """Stops the count (waiting for the thread to end) and closes the file."""
        with self._read_lock, self._count_lock:
            self._closed = True  # a count not started yet never starts
            self._reading.retire()
            threads = self._threads
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


class CsvSource(IndexedFileSource):
    """A CSV file as a ``PagingSource``, read by the rules of ``vantorel.demo.data``.

    Raises ``DataError`` as ``load_csv`` words it when the file cannot be opened or
    is not a regular file, is empty or has no data rows, or has a fault before its
    first data row.
    """

    def _scanner(self, fd: int, identity: _Identity, progress: _Progress) -> _FileScan:
        encoding, start, delimiter = _sniff(fd, self._path)
        return _Scanner(fd, self._path, identity, encoding, delimiter, start, self._chunk, progress)


if TYPE_CHECKING:
    from vantorel.demo.source import PagingSource

    def _is_a_paging_source(source: IndexedFileSource) -> PagingSource:
        return source  # mypy (scripts/check.sh) holds the sources to the protocol
