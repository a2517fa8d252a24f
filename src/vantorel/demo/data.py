"""The demo's tables: the chemical elements shipped with the package, or a CSV file.

Nothing here imports Qt, so a file that cannot be read is reported before the
window system is started.
"""

import codecs
import csv
import io
import os
import re
import stat
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from importlib import resources
from pathlib import Path

__all__ = [
    "MAX_FIELD_CHARS",
    "MAX_FILE_BYTES",
    "DataError",
    "Table",
    "column_names",
    "load_csv",
    "load_elements",
    "parse_csv",
]

ELEMENTS_RESOURCE = "elements.csv"

# The largest CSV file read: the whole table is held in memory, several times
# over while it is parsed, so a bigger file is refused rather than read.
MAX_FILE_BYTES = 256 * 1024 * 1024
# The longest field read, in characters: well past the csv module's default of
# 131072, which refuses a long note or an embedded document in a valid file.
MAX_FIELD_CHARS = 16 * 1024 * 1024

# How the csv module words a field over its limit; it raises the same csv.Error
# type for every fault, so only the text tells this one apart.
_FIELD_LIMIT_ERROR = "field larger than field limit"

# Opening never waits (a FIFO with no writer), nor makes a terminal ours.
_OPEN_FLAGS = (
    os.O_RDONLY
    | getattr(os, "O_NONBLOCK", 0)
    | getattr(os, "O_NOCTTY", 0)
    | getattr(os, "O_BINARY", 0)
)

# What a path that is not a regular file is, for the message that refuses it.
_FILE_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)

# Delimiters recognised in the header line of a file; a comma unless another one
# clearly separates the column names.
_DELIMITERS = (",", ";", "\t")


class DataError(Exception):
    """A table that cannot be shown; the message is one line meant for the user."""


@dataclass(frozen=True)
class Table:
    """Column names and rows of text, every row as long as the header."""

    title: str
    headers: tuple[str, ...]
    rows: tuple[tuple[str, ...], ...]

    def numeric_columns(self) -> tuple[bool, ...]:
        """For each column, whether it holds a number and every other non-empty
        cell is a number too (or a mass number such as "[98]") or a common
        missing-value mark ("NA", "N/A", "NaN", "null", "-", in any case)."""
        return tuple(
            _is_number_column(row[index] for row in self.rows) for index in range(len(self.headers))
        )


# A decimal number as tables write it: sign, digits, point, exponent; a mass
# number in brackets.
_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|\[[0-9]+\]")
_MISSING = frozenset({"na", "n/a", "nan", "null", "-"})


def _is_number_column(cells: Iterable[str]) -> bool:
    seen = False
    for cell in cells:
        # Plain digits, the most common number, skip the regular expression: a
        # table of millions of columns asks here for each of its cells.
        if cell.isdecimal() and cell.isascii():
            seen = True
            continue
        text = cell.strip()
        if not text or text.casefold() in _MISSING:
            continue
        if _NUMBER.fullmatch(text) is None:
            return False
        seen = True
    return seen


def load_elements() -> Table:
    """The 118 chemical elements: number, symbol, name and standard atomic mass.

    Masses of elements without a stable isotope are the mass number of their
    longest-lived isotope in brackets ("[98]").
    """
    text = resources.files(__package__).joinpath(ELEMENTS_RESOURCE).read_text(encoding="utf-8")
    return parse_csv(text, "Chemical elements")


def load_csv(path: str | Path) -> Table:
    """Read a CSV file: UTF-8 (a byte-order mark is allowed) or UTF-16 with a
    byte-order mark; the first row names the columns.

    Only a regular file of at most ``MAX_FILE_BYTES`` is read; anything else
    (a FIFO, a device, a socket, a directory) is refused without waiting on it.
    """
    path = Path(path)
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except FileNotFoundError:
        raise DataError(f"{path}: no such file") from None
    except OSError as exc:
        # Opening a socket fails (ENXIO): say what it is rather than the errno text.
        refusal = None if isinstance(exc, PermissionError) else _refusal_at(path)
        raise DataError(refusal or _cannot_read(path, exc)) from None
    try:
        # The type of what was opened, not of what the path names by now.
        status = os.fstat(fd)
        refusal = _refusal(path, status.st_mode)
        if refusal is not None:
            raise DataError(refusal)
        too_large = f"{path}: the file is larger than the limit of {_size(MAX_FILE_BYTES)}"
        if status.st_size > MAX_FILE_BYTES:
            raise DataError(too_large)
        os.set_blocking(fd, True)
        # One byte past the limit tells a file that grew, or whose size was not
        # known (as in /proc), from one that is just small enough.
        with open(fd, "rb", closefd=False) as file:
            data = file.read(MAX_FILE_BYTES + 1)
        if len(data) > MAX_FILE_BYTES:
            raise DataError(too_large)
    except OSError as exc:
        raise DataError(_cannot_read(path, exc)) from None
    finally:
        os.close(fd)
    return parse_csv(_decode(data, path), path.name, source=str(path))


def _refusal(path: Path, mode: int) -> str | None:
    """The message refusing a file of this mode, or None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISDIR(mode):
        return f"{path}: is a directory, not a CSV file"
    kind = next((name for test, name in _FILE_KINDS if test(mode)), "a special file")
    return f"{path}: is {kind}, not a regular file"


def _refusal_at(path: Path) -> str | None:
    try:
        return _refusal(path, path.stat().st_mode)
    except OSError:
        return None


def _size(size: int) -> str:
    """A size in bytes in plain words: "256 MiB", or "1,500 bytes" when not a whole unit."""
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {name}"
    return f"{size:,} bytes"


def _cannot_read(path: Path, exc: OSError) -> str:
    return f"{path}: cannot read the file ({exc.strerror or exc})"


def _decode(data: bytes, path: Path) -> str:
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        encoding, start = "utf-16", 0
    else:
        # The mark is skipped here rather than by the codec, whose error offsets
        # would then count from the end of the mark.
        encoding, start = "utf-8", len(codecs.BOM_UTF8) if data.startswith(codecs.BOM_UTF8) else 0
    try:
        text = data[start:].decode(encoding) if start else data.decode(encoding)
    except UnicodeDecodeError as exc:
        at = start + exc.start
        raise DataError(
            f"{path}: not a text file in UTF-8 (byte 0x{data[at]:02x} at offset "
            f"{at}); save it as UTF-8 CSV"
        ) from None
    if "\0" in text:
        raise DataError(f"{path}: not a text file (it holds NUL characters)")
    return text


def _delimiter(text: str, source: str) -> str:
    if source.lower().endswith((".tsv", ".tab")):
        return "\t"
    first_line = text.split("\n", 1)[0]
    counts = [first_line.count(d) for d in _DELIMITERS]
    best = max(range(len(_DELIMITERS)), key=lambda i: (counts[i], -i))
    return _DELIMITERS[best] if counts[best] else ","


def column_names(names: Sequence[str], width: int) -> tuple[str, ...]:
    """``width`` column names from ``names``, stripped: "Column 4" and so on for a
    blank one or one past them."""
    shown = list(map(str.strip, names))  # a step in C a column: millions
    shown += [""] * (width - len(shown))
    if "" in shown:
        shown = [name or f"Column {index + 1}" for index, name in enumerate(shown)]
    return tuple(shown)


def parse_csv(text: str, title: str, *, source: str | None = None) -> Table:
    """A table from CSV text whose first row holds the column names.

    Quoted fields may hold delimiters, quotes ("") and line breaks; a field may
    hold up to ``MAX_FIELD_CHARS`` characters, and blank lines are skipped. A row
    shorter than the header is filled with empty cells; a longer one adds columns
    (named "Column 4" and so on), so no cell is lost.
    """
    where = source or title
    reader = csv.reader(
        io.StringIO(text, newline=""), delimiter=_delimiter(text, where), strict=True
    )
    records: list[list[str]] = []
    first_line = 1
    # The limit is process-wide: put back whatever the caller had.
    previous_limit = csv.field_size_limit(MAX_FIELD_CHARS)
    try:
        for record in reader:
            if record and any(cell.strip() for cell in record):
                records.append(record)
            first_line = reader.line_num + 1
    except csv.Error as exc:
        if str(exc).startswith(_FIELD_LIMIT_ERROR):
            raise DataError(
                f"{where}: a field in the row starting at line {first_line} is longer than "
                f"the limit of {MAX_FIELD_CHARS:,} characters"
            ) from None
        raise DataError(
            f"{where}: not valid CSV in the row starting at line {first_line}: {exc}"
        ) from None
    finally:
        csv.field_size_limit(previous_limit)
    if not records:
        raise DataError(f"{where}: the file is empty; it needs a header row and data rows")
    header, body = records[0], records[1:]
    if not body:
        raise DataError(f"{where}: there are no data rows under the header row")
    width = max(len(header), *(len(record) for record in body))
    headers = column_names(header, width)
    rows = tuple(tuple(record) + ("",) * (width - len(record)) for record in body)
    return Table(title=title, headers=headers, rows=rows)
