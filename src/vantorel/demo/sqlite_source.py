"""A table of an SQLite database, read a page at a time.

The file is opened read-only. The row count and an index of every
``INDEX_STEP``-th rowid are built by background threads with their own
connections, so the first page shows at once and a page near the end of a
large table costs no more than one at the start.

Another program may change the database while it is shown. Each page is read in
a read transaction that first asks whether another connection has committed
since the last read; if so, what the background work found is dropped and found
again (a new round), so that a page is always the table as it is at its read.
Text that is not valid UTF-8 is shown with U+FFFD in place of each bad sequence;
``stored_rows`` gives the bytes as stored.
"""

import re
import sqlite3
import stat
import string
import threading
import time
import urllib.parse
from array import array
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import NamedTuple

from vantorel.demo.data import DataError
from vantorel.demo.source import is_sqlite_file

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
# A page read waits for a lock in slices of this many milliseconds, so that a read
# of a page the user has left ends between two (SQLite's own wait heeds no
# interrupt).
_BUSY_SLICE_MS = 50

_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_MISSING = frozenset({"na", "n/a", "nan", "null", "-"})
_ASCII_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)
# The names SQLite accepts for the rowid; a column of the same name hides one.
_ROWID_ALIASES = ("rowid", "_rowid_", "oid")
# Blobs up to this many bytes are shown in hex, longer ones by their length.
_HEX_BYTES = 8
# How the sqlite3 module tells of TEXT that is not valid UTF-8.
_UNDECODABLE = "Could not decode to UTF-8"

type Value = int | float | str | bytes | None
type _Work = Callable[[sqlite3.Connection, int], None]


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
        # No implicit transactions: a page read opens its own (``_read_transaction``).
        return sqlite3.connect(
            uri,
            uri=True,
            timeout=BUSY_TIMEOUT,
            check_same_thread=not any_thread,
            isolation_level=None,
        )
    except sqlite3.Error as exc:
        raise SqliteError(_describe(path, exc)) from None


def _decode_text(stored: bytes) -> str:
    return stored.decode("utf-8", "replace")


@contextmanager
def _read_transaction(conn: sqlite3.Connection) -> Iterator[None]:
    """One snapshot of the database for every statement inside: in WAL mode a commit
    meanwhile is not seen, in rollback-journal mode it waits until the end."""
    conn.execute("BEGIN")
    try:
        yield
    except BaseException:
        if conn.in_transaction:
            conn.rollback()
        raise
    conn.execute("COMMIT")


class _Found(NamedTuple):
    """What a page read may use of what the background work found."""

    total: int | None
    # The least rowid, when the rowids have no gaps: a row's rowid follows from its place.
    dense_from: int | None
    # The last entry of the rowid index at or before the page, and its place in the index.
    anchor: int | None
    entry: int
    # Rows the page is clamped to; None: read what is there.
    bound: int | None


_NOTHING_FOUND = _Found(None, None, None, -1, None)


class SqliteSource:
    """One table (or view) of an SQLite file: by default its first table by name."""

    def __init__(self, path: str | Path, table: str | None = None, *, start: bool = True) -> None:
        self._path = Path(path)
        self._check_file()
        self._lock = threading.Lock()
        self._workers: list[threading.Thread] = []
        # What the background work finds holds for one state of the database, a round:
        # a commit seen by a page read starts the next. Set when the round is over.
        self._round = 0
        self._round_over = threading.Event()
        self._index = array("q")
        # Rows known to be there before the count: the sample and the index so far;
        # after a change, the count before it, so that the footer does not jump.
        self._known = 0
        self._count: int | None = None
        # The least rowid once the count has found the rowids to have no gaps.
        self._dense_from: int | None = None
        self._error: str | None = None
        # Changes by other connections found so far.
        self._changes = 0
        self._closed = False
        # Pages may be asked for on any thread: one at a time on the one connection.
        self._conn_lock = threading.Lock()
        self._conn = _connect(self._path, any_thread=True)
        # Why the table cannot be read since the last change (gone, other columns).
        self._unreadable: str | None = None
        try:
            with _read_transaction(self._conn):
                self._version, self._schema = self._versions()
                self._open(table)
        except sqlite3.Error as exc:
            self._conn.close()
            raise SqliteError(_describe(self._path, exc)) from None
        except BaseException:
            self._conn.close()
            raise
        self._conn.execute(f"PRAGMA busy_timeout = {_BUSY_SLICE_MS}")
        # Told by abandon_read: a read that began before the last one ends early.
        self._abandoned = 0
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
            self._start_round()
        except BaseException:
            self.close()
            raise

    def _start_round(self) -> None:
        with self._lock:
            round_, over = self._round, self._round_over
        self._start_worker(self._count_rows, round_, over)
        if self._rowid is not None:
            self._start_worker(self._build_index, round_, over)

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
        self._columns, self._rowid, self._order = self._layout(kinds[table])
        sample = self._fetch(0, SAMPLE_ROWS, _NOTHING_FOUND)
        self._numeric = tuple(
            self._numeric_column(sample, index) for index in range(len(self._columns))
        )
        self._known = len(sample)

    def _layout(self, kind: str) -> tuple[tuple[str, ...], str | None, str]:
        """The table's columns, a name of its rowid (None if it has none) and the
        ``ORDER BY`` of its pages when it has no rowid."""
        cursor = self._conn.execute(f"SELECT * FROM {self._from} LIMIT 0")
        columns = tuple(str(column[0]) for column in cursor.description)
        rowid = self._rowid_alias() if kind == "table" else None
        return columns, rowid, "" if rowid is not None else self._fallback_order()

    def _versions(self) -> tuple[int, int]:
        """The page connection's data version (it moves with each commit by another
        connection) and the schema version."""
        (data,) = self._conn.execute("PRAGMA data_version").fetchone()
        (schema,) = self._conn.execute("PRAGMA schema_version").fetchone()
        return int(data), int(schema)

    def _follow_commits(self) -> bool:
        """In a page read's transaction: whether another connection has committed
        since the last read, and if so, starts a new round."""
        (data,) = self._conn.execute("PRAGMA data_version").fetchone()
        if data == self._version:
            return False
        (schema,) = self._conn.execute("PRAGMA schema_version").fetchone()
        unreadable = self._unreadable
        if schema != self._schema:
            unreadable = self._inspect_again()
        self._version, self._schema, self._unreadable = int(data), int(schema), unreadable
        with self._lock:
            self._round += 1
            self._round_over.set()
            self._round_over = threading.Event()
            if self._count is not None:
                self._known = self._count
            self._count = self._dense_from = None
            self._index = array("q")
            self._error = unreadable
            self._changes += 1
            start = self._started and not self._closed and unreadable is None
        if start:
            self._start_round()
        return True

    def _inspect_again(self) -> str | None:
        """After a schema change: why the table cannot be shown now, or None."""
        found = self._conn.execute(
            "SELECT type FROM sqlite_schema WHERE type IN ('table', 'view')"
            " AND name = ? COLLATE NOCASE",
            (self._table,),
        ).fetchone()
        if found is None:
            return f"{self._path}: {self._table!r} is no longer in the database"
        columns, rowid, order = self._layout(str(found[0]))
        if columns != self._columns:
            return (
                f"{self._path}: {self._table!r} has other columns now;"
                " open the file again to see them"
            )
        self._rowid, self._order = rowid, order
        return None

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

    def _found(self, start: int) -> _Found:
        """What a read of the page at ``start`` may use, taken before its transaction
        begins: found on a state of the database no later than the one it reads."""
        with self._lock:
            entry = min(start // INDEX_STEP, len(self._index) - 1)
            anchor = self._index[entry] if entry >= 0 else None
            count = self._count
            if count is not None:
                bound: int | None = count
            else:  # before the first count, pages stay within the rows seen
                bound = None if self._changes else self._known
            return _Found(count, self._dense_from, anchor, entry, bound)

    def _fetch(self, start: int, count: int, found: _Found) -> list[tuple[Value, ...]]:
        if self._rowid is None:
            sql = f"SELECT * FROM {self._from}{self._order} LIMIT ? OFFSET ?"
            return self._query(sql, (count, start))
        first_rowid, total, anchor, entry = found.dense_from, found.total, found.anchor, found.entry
        rowid = self._rowid
        if first_rowid is not None:  # row k has the rowid first_rowid + k
            sql = f"SELECT * FROM {self._from} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT ?"
            return self._query(sql, (first_rowid + start, count))
        skip = start if anchor is None else start - entry * INDEX_STEP
        if total is not None and total - start < skip:
            # Nearer the end than the last rowid kept: counted back from the end.
            stop = min(start + count, total)
            sql = f"SELECT * FROM {self._from} ORDER BY {rowid} DESC LIMIT ? OFFSET ?"
            rows = self._query(sql, (stop - start, total - stop))
            rows.reverse()
            return rows
        if anchor is None:
            sql = f"SELECT * FROM {self._from} ORDER BY {rowid} LIMIT ? OFFSET ?"
            return self._query(sql, (count, start))
        sql = f"SELECT * FROM {self._from} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT ? OFFSET ?"
        return self._query(sql, (anchor, count, skip))

    def _query(self, sql: str, parameters: tuple[int, ...]) -> list[tuple[Value, ...]]:
        try:
            return self._conn.execute(sql, parameters).fetchall()
        except sqlite3.OperationalError as exc:
            if self._conn.text_factory is not str or not str(exc).startswith(_UNDECODABLE):
                raise
        # Read again in the same transaction, decoding with replacements: only then,
        # since a text factory called for every value makes each page a fifth slower.
        self._conn.text_factory = _decode_text
        try:
            return self._conn.execute(sql, parameters).fetchall()
        finally:
            self._conn.text_factory = str

    # The background work needs no transaction of its own: it starts after its round's
    # first read, a page read uses only what its round found before the read's own
    # transaction began, and no commit came between those two reads (or the page read
    # would have started a new round), so the work saw the table the page reads.

    def _start_worker(self, work: _Work, round_: int, over: threading.Event) -> None:
        conn = _connect(self._path, any_thread=True)
        # Checked between steps of any statement: a new round or close() ends a long
        # count or scan.
        conn.set_progress_handler(over.is_set, 10_000)
        worker = threading.Thread(target=self._run, args=(work, conn, round_, over), daemon=True)
        with self._lock:
            if self._closed:
                conn.close()
                return
            self._workers = [alive for alive in self._workers if alive.is_alive()]
            self._workers.append(worker)
            worker.start()

    def _run(
        self, work: _Work, conn: sqlite3.Connection, round_: int, over: threading.Event
    ) -> None:
        try:
            work(conn, round_)
        except sqlite3.Error as exc:
            with self._lock:
                if not over.is_set():
                    self._error = self._error or _describe(self._path, exc)
        finally:
            conn.close()

    def _count_rows(self, conn: sqlite3.Connection, round_: int) -> None:
        rowid = self._rowid
        (count,) = conn.execute(f"SELECT count(*) FROM {self._from}").fetchone()
        first_rowid = None
        if rowid is not None and count:
            # Each on its own: asked together, the two make a scan of the table.
            (low,) = conn.execute(f"SELECT min({rowid}) FROM {self._from}").fetchone()
            (high,) = conn.execute(f"SELECT max({rowid}) FROM {self._from}").fetchone()
            if high - low + 1 == count:  # no gaps: a row's rowid follows from its place
                first_rowid = int(low)
        self._publish_count(round_, int(count), first_rowid)

    def _publish_count(self, round_: int, count: int, first_rowid: int | None) -> None:
        with self._lock:
            if round_ == self._round:
                self._count = count
                self._dense_from = first_rowid

    def _build_index(self, conn: sqlite3.Connection, round_: int) -> None:
        rowid, table = self._rowid, self._from
        (anchor,) = conn.execute(f"SELECT min({rowid}) FROM {table}").fetchone()
        # Each step skips INDEX_STEP rows inside SQLite, with no Python object per row.
        step = f"SELECT {rowid} FROM {table} WHERE {rowid} >= ? ORDER BY {rowid} LIMIT 1 OFFSET ?"
        while anchor is not None and self._add_to_index(round_, int(anchor)):
            found = conn.execute(step, (anchor, INDEX_STEP)).fetchone()
            anchor = None if found is None else found[0]

    def _add_to_index(self, round_: int, anchor: int) -> bool:
        """Keeps the next rowid of the index; False once the round is over."""
        with self._lock:
            if round_ != self._round or self._closed:
                return False
            self._index.append(anchor)
            self._known = max(self._known, (len(self._index) - 1) * INDEX_STEP + 1)
            return True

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
            return self._count if self._count is not None else self._known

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
        """One line for the status once another program has changed the database,
        new for each change found (the viewer reads its page again when it is)."""
        with self._lock:
            if not self._changes:
                return None
            again = "" if self._changes == 1 else f" (change {self._changes})"
            if self._count is not None:
                return f"the table changed{again}; now {self._count:,} rows"
            if self._error is not None:
                return f"the table changed{again}"
            return f"the table changed{again}; recounting"

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        return [tuple(cell_text(value) for value in row) for row in self._read(start, stop)]

    def stored_rows(self, start: int, stop: int) -> list[tuple[Value, ...]]:
        """Rows ``start`` to ``stop`` (clamped as ``rows``) as the database holds them:
        numbers as numbers, and TEXT as the bytes stored, whether or not they are
        valid UTF-8 (the table shows them decoded, U+FFFD for each bad sequence)."""
        return self._read(start, stop, text=bytes)

    def _read(
        self, start: int, stop: int, text: Callable[[bytes], object] = str
    ) -> list[tuple[Value, ...]]:
        if self._closed:
            raise SqliteError(f"{self._path}: the database is closed")
        start = max(0, start)
        if start >= stop:
            return []
        abandoned, deadline = self._abandoned, time.monotonic() + BUSY_TIMEOUT
        while True:
            try:
                return self._read_once(start, stop, text)
            except sqlite3.OperationalError as exc:
                busy = exc.sqlite_errorcode & 0xFF == sqlite3.SQLITE_BUSY
                if not busy or self._abandoned != abandoned or time.monotonic() >= deadline:
                    raise SqliteError(_describe(self._path, exc)) from None
            except sqlite3.Error as exc:
                raise SqliteError(_describe(self._path, exc)) from None

    def _read_once(
        self, start: int, stop: int, text: Callable[[bytes], object]
    ) -> list[tuple[Value, ...]]:
        """One try at the read; SQLite's errors as they come."""
        with self._conn_lock:
            if self._closed:
                raise SqliteError(f"{self._path}: the database is closed")
            found = self._found(start)
            self._conn.text_factory = text
            try:
                with _read_transaction(self._conn):
                    if self._follow_commits():
                        found = _NOTHING_FOUND
                    if self._unreadable is not None:
                        raise SqliteError(self._unreadable)
                    if found.bound is not None:
                        stop = min(stop, found.bound)
                    return self._fetch(start, stop - start, found) if start < stop else []
            finally:
                self._conn.text_factory = str

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._numeric[:limit]

    def abandon_read(self) -> None:
        """Ends the read running on another thread now, with ``SqliteError``: its page
        is no longer wanted (a long scan of a view need not run to its end). SQLite
        ends only the statements running as it is called, so a read that starts
        later runs whole."""
        with self._lock:  # close() closes the connection only once this is seen closed
            if not self._closed:
                self._abandoned += 1
                self._conn.interrupt()

    def wait(self, timeout: float | None = None) -> bool:
        """Wait for the count and the rowid index; whether both are done."""
        with self._lock:
            workers = list(self._workers)
        for worker in workers:
            worker.join(timeout)
        return not any(worker.is_alive() for worker in workers)

    def close(self) -> None:
        with self._lock:
            first = not self._closed
            self._closed = True
            self._round_over.set()
            workers, self._workers = self._workers, []
        if first:
            # A page read on another thread (a long scan of a view) ends now rather
            # than when it is done.
            self._conn.interrupt()
        for worker in workers:
            worker.join()
        with self._conn_lock:
            self._conn.close()

    def __enter__(self) -> "SqliteSource":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
