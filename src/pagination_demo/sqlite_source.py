"""A table of an SQLite database, read a page at a time.

The file is opened read-only. The row count and an index of every
``INDEX_STEP``-th rowid are built by background threads with their own
connections, so the first page shows at once and a page near the end of a
large table costs no more than one at the start.
"""

import re
import sqlite3
import stat
import string
import threading
import urllib.parse
from array import array
from collections.abc import Callable
from pathlib import Path

from pagination_demo.data import DataError
from pagination_demo.source import is_sqlite_file

__all__ = [
    "INDEX_STEP",
    "SAMPLE_ROWS",
    "SqliteError",
    "SqliteSource",
    "is_sqlite_file",
]

# Rows between two entries of the rowid index: a page read skips fewer rows than this.
INDEX_STEP = 1024
# Rows read when the source is opened: what the first page shows at once, and the
# sample that decides which columns are numeric.
SAMPLE_ROWS = 200
# Seconds a connection waits for a lock held by another program before giving up.
BUSY_TIMEOUT = 2.0

_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_MISSING = frozenset({"na", "n/a", "nan", "null", "-"})
_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)
# The names SQLite accepts for the rowid; a column of the same name hides one.
_ROWID_ALIASES = ("rowid", "_rowid_", "oid")
# Blobs up to this many bytes are shown in hex, longer ones by their length.
_HEX_BYTES = 8

type Value = int | float | str | bytes | None
type _Work = Callable[[sqlite3.Connection], None]


class SqliteError(DataError):
    """A database table that cannot be shown; the message is one line meant for the user."""


def quote_identifier(name: str) -> str:
    """``name`` as an SQL identifier: in double quotes, any inner one doubled."""
    return '"' + name.replace('"', '""') + '"'


def cell_text(value: Value) -> str:
    """A value as the table shows it: nothing for NULL, a blob in short hex or by its size."""
    if value is None:
        return ""
    if isinstance(value, bytes):
        if len(value) <= _HEX_BYTES:
            return "0x" + value.hex()
        return f"<{len(value):,} bytes>"
    return str(value)


def _is_numeric_value(value: Value) -> bool | None:
    """True for a number, False for anything else, None for an empty or missing-value cell."""
    if value is None:
        return None
    if isinstance(value, bool | bytes):
        return False
    if isinstance(value, int | float):
        return True
    text = value.strip()
    if not text or text.casefold() in _MISSING:
        return None
    return _NUMBER.fullmatch(text) is not None


def _describe(path: Path, exc: sqlite3.Error) -> str:
    name = getattr(exc, "sqlite_errorname", "")
    if name == "SQLITE_NOTADB":
        return f"{path}: not an SQLite database"
    if name.startswith(("SQLITE_BUSY", "SQLITE_LOCKED")):
        return f"{path}: the database is locked by another program"
    if name.startswith("SQLITE_CORRUPT"):
        return f"{path}: the database is corrupt"
    if name.startswith("SQLITE_CANTOPEN"):
        return f"{path}: cannot open the database"
    text = " ".join(str(exc).split()) or type(exc).__name__
    return f"{path}: cannot read the database ({text})"


def _connect(path: Path, *, any_thread: bool = False) -> sqlite3.Connection:
    uri = f"file:{urllib.parse.quote(str(path.absolute()))}?mode=ro"
    try:
        return sqlite3.connect(
            uri, uri=True, timeout=BUSY_TIMEOUT, check_same_thread=not any_thread
        )
    except sqlite3.Error as exc:
        raise SqliteError(_describe(path, exc)) from None


class SqliteSource:
    """One table (or view) of an SQLite file: by default its first table by name."""

    def __init__(self, path: str | Path, table: str | None = None, *, start: bool = True) -> None:
        self._path = Path(path)
        self._check_file()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._workers: list[threading.Thread] = []
        self._background: list[sqlite3.Connection] = []
        self._index = array("q")
        self._scanned = 0
        self._count: int | None = None
        # The least rowid once the count has found the rowids to have no gaps.
        self._dense_from: int | None = None
        self._error: str | None = None
        self._closed = False
        # Pages may be asked for on any thread: one at a time on the one connection.
        self._conn_lock = threading.Lock()
        self._conn = _connect(self._path, any_thread=True)
        try:
            self._open(table)
        except sqlite3.Error as exc:
            self._conn.close()
            raise SqliteError(_describe(self._path, exc)) from None
        except BaseException:
            self._conn.close()
            raise
        self._started = False
        if start:
            self.start()

    def start(self) -> None:
        """Starts the count and the rowid index, unless started or closed."""
        with self._lock:
            if self._started or self._closed:
                return
            self._started = True
        try:
            self._start_worker(self._count_rows)
            if self._rowid is not None:
                self._start_worker(self._build_index)
        except BaseException:
            self.close()
            raise

    def _check_file(self) -> None:
        path = self._path
        try:
            status = path.stat()
        except FileNotFoundError:
            raise SqliteError(f"{path}: no such file") from None
        except OSError as exc:
            raise SqliteError(f"{path}: cannot read the file ({exc.strerror or exc})") from None
        if not stat.S_ISREG(status.st_mode):
            raise SqliteError(f"{path}: not a regular file")
        if not is_sqlite_file(path):
            raise SqliteError(f"{path}: not an SQLite database")

    def _open(self, table: str | None) -> None:
        entries = self._conn.execute(
            "SELECT name, type FROM sqlite_schema"
            " WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
            " ORDER BY name"
        ).fetchall()
        kinds: dict[str, str] = {str(name): str(kind) for name, kind in entries}
        tables = [name for name, kind in kinds.items() if kind == "table"]
        if table is None:
            if not tables:
                raise SqliteError(f"{self._path}: the database holds no tables")
            table = tables[0]
        elif table not in kinds:
            # SQLite's names ignore the case of ASCII letters (and of no others).
            folded = table.translate(_ASCII_LOWER)
            same = [name for name in kinds if name.translate(_ASCII_LOWER) == folded]
            if len(same) != 1:
                known = ", ".join(repr(name) for name in kinds) or "none"
                raise SqliteError(
                    f"{self._path}: no table or view named {table!r} (there are: {known})"
                )
            table = same[0]
        self._table = table
        self._from = quote_identifier(table)
        cursor = self._conn.execute(f"SELECT * FROM {self._from} LIMIT 0")
        self._columns = tuple(str(column[0]) for column in cursor.description)
        self._rowid = self._rowid_alias() if kinds[table] == "table" else None
        self._order = "" if self._rowid is not None else self._fallback_order()
        sample = self._fetch(0, SAMPLE_ROWS)
        self._numeric = tuple(
            self._numeric_column(sample, index) for index in range(len(self._columns))
        )
        self._scanned = len(sample)

    def _rowid_alias(self) -> str | None:
        """A name of the rowid that no column hides, or None (a WITHOUT ROWID table)."""
        names = {column.casefold() for column in self._declared_columns()}
        for alias in _ROWID_ALIASES:
            if alias in names:
                continue
            try:
                self._conn.execute(f"SELECT {alias} FROM {self._from} LIMIT 0")
            except sqlite3.OperationalError:
                return None
            return alias
        return None

    def _declared_columns(self) -> list[str]:
        info = self._conn.execute(f"PRAGMA table_xinfo({self._from})").fetchall()
        return [str(row[1]) for row in info]

    def _fallback_order(self) -> str:
        """The primary key order of a WITHOUT ROWID table; none for a view."""
        info = self._conn.execute(f"PRAGMA table_info({self._from})").fetchall()
        key = sorted((int(row[5]), str(row[1])) for row in info if int(row[5]) > 0)
        if not key:
            return ""
        return " ORDER BY " + ", ".join(quote_identifier(name) for _, name in key)

    @staticmethod
    def _numeric_column(sample: list[tuple[Value, ...]], index: int) -> bool:
        seen = False
        for row in sample:
            verdict = _is_numeric_value(row[index])
            if verdict is False:
                return False
            seen = seen or verdict is True
        return seen

    def _fetch(self, start: int, count: int) -> list[tuple[Value, ...]]:
        if self._rowid is None:
            sql = f"SELECT * FROM {self._from}{self._order} LIMIT ? OFFSET ?"
            return self._conn.execute(sql, (count, start)).fetchall()
        with self._lock:
            entry = min(start // INDEX_STEP, len(self._index) - 1)
            anchor = self._index[entry] if entry >= 0 else None
            first_rowid, total = self._dense_from, self._count
        rowid = self._rowid
        if first_rowid is not None:  # row k has the rowid first_rowid + k
            sql = f"SELECT * FROM {self._from} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT ?"
            return self._conn.execute(sql, (first_rowid + start, count)).fetchall()
        skip = start if anchor is None else start - entry * INDEX_STEP
        if total is not None and total - start < skip:
            # Nearer the end than the last rowid kept: counted back from the end.
            stop = min(start + count, total)
            sql = f"SELECT * FROM {self._from} ORDER BY {rowid} DESC LIMIT ? OFFSET ?"
            rows = self._conn.execute(sql, (stop - start, total - stop)).fetchall()
            rows.reverse()
            return rows
        if anchor is None:
            sql = f"SELECT * FROM {self._from} ORDER BY {rowid} LIMIT ? OFFSET ?"
            return self._conn.execute(sql, (count, start)).fetchall()
        sql = f"SELECT * FROM {self._from} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT ? OFFSET ?"
        return self._conn.execute(sql, (anchor, count, skip)).fetchall()

    def _start_worker(self, work: _Work) -> None:
        conn = _connect(self._path, any_thread=True)
        # Checked between steps of any statement: close() ends a long count or scan.
        conn.set_progress_handler(self._stop.is_set, 10_000)
        self._background.append(conn)
        worker = threading.Thread(target=self._run, args=(work, conn), daemon=True)
        self._workers.append(worker)
        worker.start()

    def _run(self, work: _Work, conn: sqlite3.Connection) -> None:
        try:
            work(conn)
        except sqlite3.Error as exc:
            if not self._stop.is_set():
                with self._lock:
                    self._error = self._error or _describe(self._path, exc)

    def _count_rows(self, conn: sqlite3.Connection) -> None:
        (count,) = conn.execute(f"SELECT count(*) FROM {self._from}").fetchone()
        first_rowid = None
        if self._rowid is not None and count:
            # Each on its own: asked together, the two make a scan of the table.
            (low,) = conn.execute(f"SELECT min({self._rowid}) FROM {self._from}").fetchone()
            (high,) = conn.execute(f"SELECT max({self._rowid}) FROM {self._from}").fetchone()
            if high - low + 1 == count:  # no gaps: a row's rowid follows from its place
                first_rowid = int(low)
        with self._lock:
            self._count = int(count)
            self._dense_from = first_rowid

    def _build_index(self, conn: sqlite3.Connection) -> None:
        rowid, table = self._rowid, self._from
        (anchor,) = conn.execute(f"SELECT min({rowid}) FROM {table}").fetchone()
        # Each step skips INDEX_STEP rows inside SQLite, with no Python object per row.
        step = f"SELECT {rowid} FROM {table} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT 1 OFFSET ?"
        while anchor is not None and not self._stop.is_set():
            with self._lock:
                self._index.append(int(anchor))
                self._scanned = max(self._scanned, (len(self._index) - 1) * INDEX_STEP + 1)
            found = conn.execute(step, (anchor, INDEX_STEP)).fetchone()
            anchor = None if found is None else found[0]

    @property
    def columns(self) -> tuple[str, ...]:
        return self._columns

    @property
    def title(self) -> str:
        return f"{self._table} ({self._path.name})"

    @property
    def table(self) -> str:
        return self._table

    def row_count(self) -> int:
        with self._lock:
            return self._count if self._count is not None else self._scanned

    def counting_done(self) -> bool:
        with self._lock:
            return self._count is not None or self._error is not None

    def progress(self) -> float | None:
        """None until the database has counted the rows (one query, no steps to tell)."""
        return 1.0 if self.counting_done() else None

    def error(self) -> str | None:
        with self._lock:
            return self._error

    def notice(self) -> str | None:
        return None  # a table changed under the source is not looked for

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        if self._closed:
            raise SqliteError(f"{self._path}: the database is closed")
        known = self.row_count()
        start, stop = max(0, start), min(stop, known)
        if start >= stop:
            return []
        try:
            with self._conn_lock:
                if self._closed:
                    raise SqliteError(f"{self._path}: the database is closed")
                fetched = self._fetch(start, stop - start)
        except sqlite3.Error as exc:
            raise SqliteError(_describe(self._path, exc)) from None
        return [tuple(cell_text(value) for value in row) for row in fetched]

    def numeric_columns(self) -> tuple[bool, ...]:
        return self._numeric

    def wait(self, timeout: float | None = None) -> bool:
        """Wait for the count and the rowid index; whether both are done."""
        for worker in self._workers:
            worker.join(timeout)
        return not any(worker.is_alive() for worker in self._workers)

    def close(self) -> None:
        with self._lock:
            self._closed = True
        self._stop.set()
        for worker in self._workers:
            worker.join()
        for conn in self._background:
            conn.close()
        self._background.clear()
        self._workers.clear()
        with self._conn_lock:
            self._conn.close()

    def __enter__(self) -> "SqliteSource":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
