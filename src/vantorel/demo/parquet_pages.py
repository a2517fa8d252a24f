"""Rows from the middle of a Parquet row group, read page by page.

Arrow decodes a row group from its start to reach any of its rows. The pages of a
flat column chunk each start at a known row, though: their headers, a few dozen
bytes each, give their lengths and row counts. A ``PageReader`` walks them once per
row group and column, as far as the rows read so far (the page map, kept within a
budget), then reads rows ``[start, stop)`` as a small Parquet file of one column
made in memory: the column's dictionary page, the data pages that hold those rows,
and a footer that describes only these, decoded by Arrow. Anything this reader does
not understand, or does not trust, gives None: the caller then reads the row group
from its start, as before.

The footer and the page headers use Thrift's compact protocol; the small reader and
writer here keep a struct as ``{field id: (type, value)}``, so that fields this
module does not know are carried through unchanged.
"""

import bisect
import os
import stat
import struct
import threading
from collections import OrderedDict
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

__all__ = ["PageReader", "ThriftError", "read_struct", "write_struct"]

# Compact protocol types. A bool's value travels in its field's type.
T_STOP, T_TRUE, T_FALSE, T_I8, T_I16, T_I32, T_I64 = 0, 1, 2, 3, 4, 5, 6
T_DOUBLE, T_BINARY, T_LIST, T_SET, T_MAP, T_STRUCT = 7, 8, 9, 10, 11, 12
# Structs within structs: Parquet's footer needs five or six.
_MAX_DEPTH = 24
# The longest footer read: larger ones are left to Arrow.
_MAX_FOOTER = 16 << 20
# Values one struct read may make, each a Python object of some 100 bytes: a footer
# of a thousand row groups of fifty columns has about two million.
_MAX_VALUES = 1 << 20
# The longest page header read: a header with long statistics grows to a few KiB.
_MAX_HEADER = 1 << 20
# The first read of a page header, grown until the header fits: one with
# statistics, as Arrow writes them, takes about seventy bytes.
_HEADER_READ = 256
# Pages in one column chunk past which the chunk is not mapped: a map of a chunk of
# tiny pages would take seconds to walk.
_MAX_PAGES = 1 << 16
# Page bytes read for one range of rows, past which the caller's own path is cheaper.
_MAX_READ = 64 << 20
# Pages of all the maps kept (one map per row group and column), about 100 bytes each.
_KEPT_PAGES = 1 << 18

# Parquet's page types, repetition and its FileMetaData, RowGroup, ColumnChunk,
# ColumnMetaData and PageHeader fields used here.
_DATA_PAGE, _DICTIONARY_PAGE, _DATA_PAGE_V2 = 0, 2, 3
_REPEATED = 2


class ThriftError(ValueError):
    """Bytes that are not the compact-protocol struct they should be."""


class _Truncated(ThriftError):
    """A struct that goes on past the bytes given: a longer read may hold it."""


class _Reader:
    def __init__(self, data: bytes | memoryview, pos: int = 0) -> None:
        self.data = data
        self.pos = pos
        self.left = _MAX_VALUES

    def count(self, values: int) -> None:
        self.left -= values
        if self.left < 0:
            raise ThriftError("more values than a struct read may make")

    def take(self, count: int) -> bytes:
        end = self.pos + count
        if count < 0 or end > len(self.data):
            raise _Truncated("a length past the end")
        chunk = bytes(self.data[self.pos : end])
        self.pos = end
        return chunk

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise _Truncated("a value past the end")
        value = self.data[self.pos]
        self.pos += 1
        return value

    def varint(self) -> int:
        # The bytes are read here, not through byte(): a page map reads thousands.
        data = self.data
        value = shift = 0
        for at in range(self.pos, min(self.pos + 10, len(data))):
            byte = data[at]
            value |= (byte & 0x7F) << shift
            if not byte & 0x80:
                self.pos = at + 1
                return value
            shift += 7
        if shift >= 70:
            raise ThriftError("a varint longer than ten bytes")
        raise _Truncated("a varint past the end")

    def zigzag(self) -> int:
        value = self.varint()
        return (value >> 1) ^ -(value & 1)

    def value(self, kind: int, depth: int) -> Any:
        if kind in (T_TRUE, T_FALSE):  # an element of a list: one byte
            return self.byte() == T_TRUE
        if kind == T_I8:
            return struct.unpack("b", self.take(1))[0]
        if kind in (T_I16, T_I32, T_I64):
            return self.zigzag()
        if kind == T_DOUBLE:
            return struct.unpack("<d", self.take(8))[0]
        if kind == T_BINARY:
            return self.take(self.varint())
        if kind in (T_LIST, T_SET):
            return self.sequence(depth)
        if kind == T_STRUCT:
            return self.struct(depth + 1)
        if kind == T_MAP:
            return self.mapping(depth)
        raise ThriftError(f"unknown type {kind}")

    def sequence(self, depth: int) -> tuple[int, list[Any]]:
        header = self.byte()
        size, kind = header >> 4, header & 0x0F
        if size == 15:
            size = self.varint()
        # Each element takes a byte at least: a longer list cannot be in the bytes.
        if size > len(self.data) - self.pos:
            raise _Truncated("a list longer than the bytes left")
        self.count(size)
        return kind, [self.value(kind, depth) for _ in range(size)]

    def mapping(self, depth: int) -> tuple[int, int, list[tuple[Any, Any]]]:
        size = self.varint()
        if not size:
            return T_STOP, T_STOP, []
        if 2 * size > len(self.data) - self.pos:
            raise _Truncated("a map longer than the bytes left")
        self.count(2 * size)
        kinds = self.byte()
        key, item = kinds >> 4, kinds & 0x0F
        return key, item, [(self.value(key, depth), self.value(item, depth)) for _ in range(size)]

    def struct(self, depth: int) -> dict[int, tuple[int, Any]]:
        if depth > _MAX_DEPTH:
            raise ThriftError("structs nested too deep")
        fields: dict[int, tuple[int, Any]] = {}
        last = 0
        while True:
            header = self.byte()
            if header == T_STOP:
                return fields
            delta, kind = header >> 4, header & 0x0F
            self.count(1)
            last = last + delta if delta else self.zigzag()
            if kind in (T_TRUE, T_FALSE):
                fields[last] = (T_TRUE, kind == T_TRUE)
            else:
                fields[last] = (kind, self.value(kind, depth))


def read_struct(data: bytes | memoryview, pos: int = 0) -> tuple[dict[int, tuple[int, Any]], int]:
    """The struct at ``pos`` of ``data``, and the position after it; ``ThriftError``
    when the bytes are not one (a struct cut short by the end of ``data`` included)."""
    reader = _Reader(data, pos)
    try:
        return reader.struct(1), reader.pos
    except RecursionError:
        raise ThriftError("structs nested too deep") from None


class _Writer:
    def __init__(self) -> None:
        self.out = bytearray()

    def varint(self, value: int) -> None:
        while value > 0x7F:
            self.out.append(value & 0x7F | 0x80)
            value >>= 7
        self.out.append(value)

    def zigzag(self, value: int) -> None:
        self.varint((value << 1) ^ (value >> 63))

    def value(self, kind: int, value: Any) -> None:
        if kind in (T_TRUE, T_FALSE):
            self.out.append(T_TRUE if value else T_FALSE)
        elif kind == T_I8:
            self.out += struct.pack("b", value)
        elif kind in (T_I16, T_I32, T_I64):
            self.zigzag(value)
        elif kind == T_DOUBLE:
            self.out += struct.pack("<d", value)
        elif kind == T_BINARY:
            self.varint(len(value))
            self.out += value
        elif kind in (T_LIST, T_SET):
            item, values = value
            if len(values) < 15:
                self.out.append(len(values) << 4 | item)
            else:
                self.out.append(0xF0 | item)
                self.varint(len(values))
            for element in values:
                self.value(item, element)
        elif kind == T_MAP:
            key, item, pairs = value
            self.varint(len(pairs))
            if pairs:
                self.out.append(key << 4 | item)
            for left, right in pairs:
                self.value(key, left)
                self.value(item, right)
        elif kind == T_STRUCT:
            self.struct(value)
        else:
            raise ThriftError(f"unknown type {kind}")

    def struct(self, fields: dict[int, tuple[int, Any]]) -> None:
        last = 0
        for field in sorted(fields):
            kind, value = fields[field]
            wire = (T_TRUE if value else T_FALSE) if kind in (T_TRUE, T_FALSE) else kind
            if 0 < field - last <= 15:
                self.out.append((field - last) << 4 | wire)
            else:
                self.out.append(wire)
                self.zigzag(field)
            if wire not in (T_TRUE, T_FALSE):
                self.value(kind, value)
            last = field
        self.out.append(T_STOP)


def write_struct(fields: dict[int, tuple[int, Any]]) -> bytes:
    """``fields`` in the compact protocol, as ``read_struct`` reads them back."""
    writer = _Writer()
    writer.struct(fields)
    return bytes(writer.out)


type _Struct = dict[int, tuple[int, Any]]


def _get(fields: _Struct, field: int, kind: int) -> Any:
    """Field ``field`` of ``fields`` if it has type ``kind``, else None."""
    found = fields.get(field)
    return found[1] if found is not None and found[0] == kind else None


def _structs(fields: _Struct, field: int) -> list[_Struct]:
    """The list of structs in ``field``; ``ThriftError`` if it is anything else."""
    found = _get(fields, field, T_LIST)
    if found is None or found[0] != T_STRUCT:
        raise ThriftError(f"field {field} is not a list of structs")
    return list(found[1])


def _int(fields: _Struct, field: int, kind: int = T_I64) -> int:
    value = _get(fields, field, kind)
    if value is None:
        raise ThriftError(f"field {field} is missing")
    return int(value)


class _Page(NamedTuple):
    offset: int  # of its header in the file
    length: int  # header and data
    values: int  # the header's count of values (nulls included)
    first: int  # the row of its row group it starts at
    uncompressed: int  # header and data, the data uncompressed


class _PageMap:
    """The pages of one column chunk found so far: walked on only as far as rows are
    needed, a page near a group's start costs the headers before it alone."""

    def __init__(self, position: int, end: int, data_offset: int, rows: int) -> None:
        self.position = position  # of the next header
        self.end = end  # of the chunk
        self.data_offset = data_offset  # where the footer says the first data page is
        self.rows = rows  # of the chunk, as its footer counts them
        self.dictionary: _Page | None = None
        self.pages: list[_Page] = []
        self.firsts: list[int] = []  # of each page, to find the page of a row
        self.found = 0  # rows in the pages found

    @property
    def done(self) -> bool:
        return self.position >= self.end


class _Column(NamedTuple):
    leaf: int  # its index among the file's leaf columns
    element: _Struct  # its SchemaElement


class PageReader:
    """Rows of the flat columns of the Parquet file at ``path``, read page by page.

    ``expected`` is Arrow's type for each column as the whole file reads (its
    ``ParquetFile.schema_arrow``). ``ThriftError`` or ``OSError`` when the footer
    cannot be used; each read says None when the pages cannot.
    """

    def __init__(self, path: str | Path, expected: Any) -> None:
        # Without waiting, should the path be a FIFO by now.
        self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            # What the caller compares with the file it opened: the path may name
            # another file by now.
            self.status = os.fstat(self._fd)
            if not stat.S_ISREG(self.status.st_mode):
                raise ThriftError("not a regular file")
            self._size = self.status.st_size
            self._footer, self._data_end = self._read_footer()
            self._groups = _structs(self._footer, 4)
            self._columns = self._flat_columns(expected)
        except BaseException:
            os.close(self._fd)
            raise
        self._expected = expected
        self._lock = threading.Lock()
        self._maps: OrderedDict[tuple[int, int], _PageMap | None] = OrderedDict()
        self._kept_pages = 0

    def close(self) -> None:
        with self._lock:
            if self._fd >= 0:
                os.close(self._fd)
                self._fd = -1

    def _pread(self, length: int, offset: int) -> bytes:
        data = os.pread(self._fd, length, offset)
        if len(data) != length:
            raise ThriftError("the file ends early")
        return data

    def _read_footer(self) -> tuple[_Struct, int]:
        if self._size < 12:
            raise ThriftError("too short for a Parquet file")
        tail = self._pread(8, self._size - 8)
        if tail[4:] != b"PAR1" or self._pread(4, 0) != b"PAR1":
            raise ThriftError("not a plain Parquet file (encrypted, or not Parquet)")
        length = int.from_bytes(tail[:4], "little")
        start = self._size - 8 - length
        if not 0 < length <= _MAX_FOOTER or start < 4:
            raise ThriftError("a footer length out of the file")
        footer, _ = read_struct(self._pread(length, start))
        if 8 in footer or 9 in footer:
            raise ThriftError("an encrypted file")
        return footer, start

    def _flat_columns(self, expected: Any) -> list[_Column | None]:
        """For each top-level column, its leaf and schema element, or None when nested."""
        schema = _structs(self._footer, 2)
        if not schema:
            raise ThriftError("no schema")
        columns: list[_Column | None] = []
        at = leaf = 1
        for _ in range(_int(schema[0], 5, T_I32)):
            if at >= len(schema):
                raise ThriftError("a schema shorter than it says")
            element = schema[at]
            children = _get(element, 5, T_I32)
            if children:
                # A group: its whole subtree is skipped, counting its leaves.
                left, at = children, at + 1
                while left:
                    if at >= len(schema) or left > len(schema):
                        raise ThriftError("a schema shorter than it says")
                    left += (_get(schema[at], 5, T_I32) or 0) - 1
                    leaf += not _get(schema[at], 5, T_I32)
                    at += 1
                columns.append(None)
                continue
            flat = _get(element, 3, T_I32) != _REPEATED
            columns.append(_Column(leaf - 1, element) if flat else None)
            at += 1
            leaf += 1
        if len(columns) != len(expected):
            raise ThriftError("a schema unlike Arrow's")
        return columns

    def is_flat(self, column: int) -> bool:
        """Whether top-level column ``column`` is one whose pages this reader reads."""
        return 0 <= column < len(self._columns) and self._columns[column] is not None

    def read(self, group: int, column: int, start: int, stop: int) -> Any | None:
        """Rows ``start`` to ``stop`` (not included) of row group ``group`` of top-level
        column ``column``, as an Arrow array of the column's type; None when they
        cannot be read this way."""
        import pyarrow as pa

        try:
            if not (0 <= column < len(self._columns) and 0 <= group < len(self._groups)):
                return None
            flat = self._columns[column]
            if flat is None or not 0 <= start < stop:
                return None
            with self._lock:
                if self._fd < 0:
                    return None
                pages = self._page_map(group, flat, stop)
                if pages is None or stop > pages.found:
                    return None
                first = bisect.bisect_right(pages.firsts, start) - 1
                last = bisect.bisect_left(pages.firsts, stop)
                taken = pages.pages[first:last]
                # Bytes read and bytes decompressed alike.
                chosen = _with(pages.dictionary, taken)
                if sum(max(page.length, page.uncompressed) for page in chosen) > _MAX_READ:
                    return None
                data = self._single_column_file(group, flat, pages.dictionary, taken)
            import pyarrow.parquet as pq

            table = pq.ParquetFile(pa.BufferReader(data)).read(use_threads=False)
            values = table.column(0).combine_chunks()
            offset = start - taken[0].first
            if len(values) != taken[-1].first + taken[-1].values - taken[0].first:
                return None
            return _exact_cast(pa, values.slice(offset, stop - start), self._expected[column].type)
        except (OSError, ThriftError, pa.ArrowException, MemoryError):
            return None

    def _page_map(self, group: int, column: _Column, stop: int) -> _PageMap | None:
        """The map of ``column`` in ``group``, walked on until it holds row ``stop - 1``
        or ends; None when its pages cannot be read this way."""
        key = (group, column.leaf)
        if key in self._maps:
            self._maps.move_to_end(key)
            found = self._maps[key]
        else:
            try:
                found = self._start_map(group, column)
            except ThriftError:
                found = None
            self._maps[key] = found
            self._kept_pages += 1
        if found is not None:
            before = len(found.pages)
            try:
                walked = self._walk(found, stop)
            except ThriftError:
                walked = False
            if walked:
                self._kept_pages += len(found.pages) - before
            else:
                self._kept_pages -= before
                self._maps[key] = found = None
        while self._kept_pages > _KEPT_PAGES and len(self._maps) > 1:
            self._kept_pages -= _pages_in(self._maps.popitem(last=False)[1])
        return found

    def _chunk(self, group: int, column: _Column) -> _Struct:
        """The ColumnMetaData of ``column`` in ``group``."""
        chunks = _structs(self._groups[group], 1)
        if column.leaf >= len(chunks):
            raise ThriftError("a row group without the column")
        chunk = chunks[column.leaf]
        if 1 in chunk or 8 in chunk or 9 in chunk:
            raise ThriftError("a column chunk in another file, or encrypted")
        metadata = _get(chunk, 3, T_STRUCT)
        if metadata is None:
            raise ThriftError("a column chunk without its metadata")
        # The chunk of another column, if the schema was not counted as the writer did.
        path = _get(metadata, 3, T_LIST)
        name = _get(column.element, 4, T_BINARY)
        if path != (T_BINARY, [name]) or _get(metadata, 1, T_I32) != _get(column.element, 1, T_I32):
            raise ThriftError("a column chunk unlike its column")
        return dict(metadata)

    def _start_map(self, group: int, column: _Column) -> _PageMap:
        """The map of ``column`` in ``group`` before its first page header is read."""
        metadata = self._chunk(group, column)
        rows = _int(self._groups[group], 3)
        if rows != _int(metadata, 5):
            raise ThriftError("a chunk of other values than its group's rows")
        data_offset = _int(metadata, 9)
        dictionary_offset = _get(metadata, 11, T_I64)
        position = data_offset
        if dictionary_offset is not None and 4 <= dictionary_offset < data_offset:
            position = dictionary_offset
        end = position + _int(metadata, 7)
        if position < 4 or end > self._data_end or position >= end:
            raise ThriftError("a column chunk out of the file")
        return _PageMap(position, end, data_offset, rows)

    def _walk(self, found: _PageMap, stop: int) -> bool:
        """Reads page headers into ``found`` until its pages hold row ``stop - 1`` or
        the chunk ends; whether its pages are all as they should be so far."""
        while not found.done and found.found < stop:
            position = found.position
            header, length = self._page_header(position, found.end)
            kind = _int(header, 1, T_I32)
            size = _int(header, 3, T_I32)
            uncompressed = _int(header, 2, T_I32)
            if 4 in header or size < 0 or uncompressed < 0 or position + length + size > found.end:
                return False  # a checksum to verify, or a page out of its chunk
            if kind == _DICTIONARY_PAGE and not found.pages and found.dictionary is None:
                found.dictionary = _Page(position, length + size, 0, 0, length + uncompressed)
            elif kind in (_DATA_PAGE, _DATA_PAGE_V2):
                if not found.pages and position != found.data_offset:
                    return False  # a footer that places its pages elsewhere
                if kind == _DATA_PAGE:
                    values = rows = _int(_get(header, 5, T_STRUCT) or {}, 1, T_I32)
                else:
                    v2 = _get(header, 8, T_STRUCT) or {}
                    values, rows = _int(v2, 1, T_I32), _int(v2, 3, T_I32)
                if rows <= 0 or values != rows or len(found.pages) >= _MAX_PAGES:
                    return False
                page = _Page(position, length + size, values, found.found, length + uncompressed)
                found.pages.append(page)
                found.firsts.append(found.found)
                found.found += rows
                if found.found > found.rows:
                    return False
            else:
                return False  # an index page, or a kind this reader does not know
            found.position = position + length + size
        return not found.done or found.found == found.rows

    def _page_header(self, position: int, end: int) -> tuple[_Struct, int]:
        """The page header at ``position`` and its length, read in growing steps."""
        want = _HEADER_READ
        while True:
            length = min(want, end - position)
            try:
                return read_struct(self._pread(length, position))
            except _Truncated:
                if length >= end - position or want >= _MAX_HEADER:
                    raise
                want *= 4

    def _single_column_file(
        self, group: int, column: _Column, dictionary: _Page | None, pages: Sequence[_Page]
    ) -> bytes:
        """A Parquet file of ``column`` holding only ``dictionary`` and ``pages``."""
        body = bytearray(b"PAR1")
        metadata = self._chunk(group, column)
        for dropped in (10, 11, 12, 13, 14, 15, 16, 17):  # indexes and counts of the chunk
            metadata.pop(dropped, None)
        compressed = uncompressed = 0
        if dictionary is not None:
            metadata[11] = (T_I64, len(body))
            body += self._pread(dictionary.length, dictionary.offset)
            compressed, uncompressed = dictionary.length, dictionary.uncompressed
        metadata[9] = (T_I64, len(body))
        span = pages[-1].offset + pages[-1].length - pages[0].offset
        body += self._pread(span, pages[0].offset)  # the pages of a chunk follow each other
        rows = sum(page.values for page in pages)
        metadata[5] = (T_I64, rows)
        metadata[6] = (T_I64, uncompressed + sum(page.uncompressed for page in pages))
        metadata[7] = (T_I64, compressed + span)
        chunk: _Struct = {2: (T_I64, 4), 3: (T_STRUCT, metadata)}
        row_group: _Struct = {
            1: (T_LIST, (T_STRUCT, [chunk])),
            2: (T_I64, metadata[6][1]),
            3: (T_I64, rows),
        }
        root: _Struct = {4: (T_BINARY, b"schema"), 5: (T_I32, 1)}
        footer: _Struct = {
            1: self._footer.get(1, (T_I32, 1)),
            2: (T_LIST, (T_STRUCT, [root, column.element])),
            3: (T_I64, rows),
            4: (T_LIST, (T_STRUCT, [row_group])),
        }
        if 6 in self._footer:  # the writer's name: Arrow works around known writers' faults
            footer[6] = self._footer[6]
        encoded = write_struct(footer)
        return bytes(body + encoded + len(encoded).to_bytes(4, "little") + b"PAR1")


def _with(dictionary: _Page | None, pages: list[_Page]) -> list[_Page]:
    return pages if dictionary is None else [dictionary, *pages]


def _pages_in(found: _PageMap | None) -> int:
    """What a map counts against the budget of the maps kept."""
    return 1 if found is None else 1 + len(found.pages)


def _exact_cast(pa: Any, values: Any, wanted: Any) -> Any | None:
    """``values`` as type ``wanted`` where that changes no value; None where it could."""
    have = values.type
    if have == wanted:
        return values
    if pa.types.is_dictionary(wanted):
        plain = _exact_cast(pa, values, wanted.value_type)
        return None if plain is None else plain.dictionary_encode().cast(wanted)
    same_kind = (
        (pa.types.is_string(have) or pa.types.is_large_string(have))
        and (pa.types.is_string(wanted) or pa.types.is_large_string(wanted))
    ) or (
        (pa.types.is_binary(have) or pa.types.is_large_binary(have))
        and (pa.types.is_binary(wanted) or pa.types.is_large_binary(wanted))
    )
    # An instant read as UTC, its time zone kept in Arrow's own schema alone.
    same_instants = (
        pa.types.is_timestamp(have)
        and pa.types.is_timestamp(wanted)
        and have.unit == wanted.unit
        and have.tz in ("UTC", "+00:00")
        and wanted.tz is not None
    )
    return values.cast(wanted) if same_kind or same_instants else None
