"""A table of a PostgreSQL database, read a page at a time.

Opened from a libpq connection string (``postgresql://`` or ``postgres://`` URI, or
``key=value`` pairs). Every session is read-only (``default_transaction_read_only``).
The footer starts from the catalog's row estimate; an exact count runs in the
background, beside a pass over the table's key (its primary key, else a unique
index on columns that are never NULL) that keeps every ``INDEX_STEP``-th key, so
that any page is one indexed range read: ``WHERE key >= anchor ORDER BY key``,
skipping fewer than ``INDEX_STEP`` rows, never an OFFSET over the whole table.
No message ever holds the password.
"""

import threading
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

from vantorel.demo.data import DataError
from vantorel.demo.source import is_connection_string

try:
    import psycopg
    from psycopg import sql
    from psycopg.conninfo import conninfo_to_dict
except ImportError:  # the 'postgres' extra is not installed
    psycopg = None  # type: ignore[assignment]

__all__ = ["INDEX_STEP", "PostgresError", "PostgresSource", "is_connection_string"]

# Rows between two entries of the key index: a page read skips fewer rows than this.
INDEX_STEP = 1024
# Rows the key pass fetches from the server at a time.
_FETCH_ROWS = 8192
# Seconds a connection attempt may take.
CONNECT_TIMEOUT = 10
# Types shown aligned right, as numbers.
_NUMERIC_TYPES = frozenset(
    {"smallint", "integer", "bigint", "real", "double precision", "numeric", "oid"}
)
# Kinds of relation shown: tables, partitioned tables, materialized views.
_KINDS = ("r", "p", "m")


class PostgresError(DataError):
    """A table that cannot be shown; the message is one line meant for the user."""


def _one_line(text: str) -> str:
    return " ".join(text.split())


class _Target(NamedTuple):
    """Where the connection goes, fit to be shown: no password."""

    label: str
    secrets: tuple[str, ...]


def _target(conninfo: str) -> _Target:
    try:
        params = conninfo_to_dict(conninfo)
    except psycopg.Error:
        # Not echoed: an unreadable string may hold the password anywhere.
        raise PostgresError("the PostgreSQL connection string cannot be read") from None
    secrets = tuple(str(params[k]) for k in ("password",) if params.get(k))
    host = str(params.get("host") or params.get("hostaddr") or "localhost")
    if host.startswith("/"):
        host = "socket " + host
    port = params.get("port")
    dbname = params.get("dbname") or params.get("user") or ""
    label = f"{host}:{port}" if port else host
    return _Target(f"{label}/{dbname}" if dbname else label, secrets)


def _describe(target: _Target, exc: BaseException) -> str:
    text = _one_line(str(exc)) or type(exc).__name__
    for secret in target.secrets:
        text = text.replace(secret, "***")
    return f"postgresql {target.label}: {text}"


def _connect(conninfo: str, target: _Target) -> "psycopg.Connection[tuple[Any, ...]]":
    try:
        conn = psycopg.connect(conninfo, autocommit=True, connect_timeout=CONNECT_TIMEOUT)
    except psycopg.Error as exc:
        raise PostgresError(_describe(target, exc)) from None
    try:
        conn.execute("SET default_transaction_read_only = on")
    except psycopg.Error as exc:
        conn.close()
        raise PostgresError(_describe(target, exc)) from None
    return conn


class _Table(NamedTuple):
    schema: str
    name: str
    columns: tuple[str, ...]
    types: tuple[str, ...]
    key: tuple[str, ...]
    key_types: tuple[str, ...]
    estimate: int


_TABLES = """
SELECT n.nspname, c.relname
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind = ANY(%s) AND pg_catalog.pg_table_is_visible(c.oid)
   AND n.nspname <> ALL(ARRAY['pg_catalog', 'information_schema'])
 ORDER BY c.relname, n.nspname
"""
# Every table of the database outside the system's schemas, for the list of what is there.
_ALL_TABLES = """
SELECT n.nspname, c.relname, pg_catalog.pg_table_is_visible(c.oid)
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind = ANY(%s) AND n.nspname <> ALL(ARRAY['pg_catalog', 'information_schema'])
   AND n.nspname NOT LIKE 'pg\\_toast%%' AND n.nspname NOT LIKE 'pg\\_temp%%'
 ORDER BY pg_catalog.pg_table_is_visible(c.oid) DESC, n.nspname, c.relname
"""
_FIND = """
SELECT c.oid, n.nspname, c.relname, GREATEST(c.reltuples, 0)::bigint
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind = ANY(%s) AND n.nspname = %s AND c.relname = %s
"""
_COLUMNS = """
SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnum
  FROM pg_catalog.pg_attribute a
 WHERE a.attrelid = %s AND a.attnum > 0 AND NOT a.attisdropped
 ORDER BY a.attnum
"""
# The primary key first, else the unique index of fewest columns, all of them
# plain columns that are never NULL, and the index neither partial nor deferred.
_KEYS = """
SELECT i.indkey::int2[]
  FROM pg_catalog.pg_index i
 WHERE i.indrelid = %s AND i.indisunique AND i.indisvalid AND i.indimmediate
   AND i.indpred IS NULL AND i.indexprs IS NULL
   AND NOT EXISTS (
       SELECT 1 FROM pg_catalog.pg_attribute a
        WHERE a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) AND NOT a.attnotnull)
 ORDER BY i.indisprimary DESC, i.indnatts, i.indexrelid
 LIMIT 1
"""


def _visible_tables(conn: "psycopg.Connection[tuple[Any, ...]]") -> list[tuple[str, str]]:
    return [(str(s), str(n)) for s, n in conn.execute(_TABLES, (list(_KINDS),)).fetchall()]


def _candidates(conn: "psycopg.Connection[tuple[Any, ...]]", name: str) -> list[tuple[str, str]]:
    """The (schema, table) pairs ``name`` may mean: a table of that very name on the
    search path, else SCHEMA.NAME split at each dot."""
    found = [pair for pair in _visible_tables(conn) if pair[1] == name]
    pairs = found[:1]
    for at in range(len(name)):
        if name[at] == ".":
            pairs.append((name[:at], name[at + 1 :]))
    return pairs


def _resolve(conn: "psycopg.Connection[tuple[Any, ...]]", table: str | None) -> _Table:
    if table is None:
        tables = _visible_tables(conn)
        if not tables:
            raise PostgresError("the database has no table on the search path")
        candidates = tables[:1]
    else:
        candidates = _candidates(conn, table)
    row = None
    for schema, name in candidates:
        row = conn.execute(_FIND, (list(_KINDS), schema, name)).fetchone()
        if row is not None:
            break
    if row is None:
        listed = conn.execute(_ALL_TABLES, (list(_KINDS),)).fetchall()
        names = [str(n) if seen else f"{s}.{n}" for s, n, seen in listed]
        there = ", ".join(repr(n) for n in names) if names else "none"
        raise PostgresError(f"no table {table!r}; the tables are: {there}")
    oid, schema, name, estimate = row
    described = conn.execute(_COLUMNS, (oid,)).fetchall()
    if not described:
        raise PostgresError(f"table {name!r} has no columns")
    key_row = conn.execute(_KEYS, (oid,)).fetchone()
    if key_row is None:
        raise PostgresError(
            f"table {name!r} has no primary key nor unique index on columns never NULL,"
            " so its rows have no order to page through"
        )
    by_number = {int(num): (str(col), str(typ)) for col, typ, num in described}
    key = tuple(by_number[int(n)] for n in key_row[0])
    return _Table(
        str(schema),
        str(name),
        tuple(str(c) for c, _, _ in described),
        tuple(str(t) for _, t, _ in described),
        tuple(c for c, _ in key),
        tuple(t for _, t in key),
        int(estimate),
    )


class PostgresSource:
    """One table of a PostgreSQL database: by default the first on the search path by name."""

    def __init__(self, conninfo: str, table: str | None = None, *, start: bool = True) -> None:
        if psycopg is None:
            raise PostgresError(
                "reading PostgreSQL needs psycopg: install vantorel-table-pagination[postgres]"
            )
        self._conninfo = conninfo
        self._target = _target(conninfo)
        self._lock = threading.Lock()
        self._grown = threading.Condition(self._lock)
        self._conn_lock = threading.Lock()
        self._closed = False
        self._count: int | None = None
        self._index: list[tuple[str, ...]] = []
        self._indexed_rows = 0
        self._index_done = False
        self._error: str | None = None
        self._workers: list[threading.Thread] = []
        self._background: list[psycopg.Connection[tuple[Any, ...]]] = []
        self._conn = _connect(conninfo, self._target)
        try:
            self._table = _resolve(self._conn, table)
        except psycopg.Error as exc:
            self._conn.close()
            raise PostgresError(_describe(self._target, exc)) from None
        except BaseException:
            self._conn.close()
            raise
        t = self._table
        self._relation = sql.Identifier(t.schema, t.name)
        # Qualified: a bare name in ORDER BY would mean the output column of that name,
        # the key cast to text, and order numbers as text.
        self._key = sql.SQL(", ").join(sql.Identifier(t.schema, t.name, c) for c in t.key)
        self._cells = sql.SQL(", ").join(
            sql.SQL("{}::text").format(sql.Identifier(c)) for c in t.columns
        )
        self._anchor = sql.SQL(", ").join(
            sql.SQL("CAST({} AS {})").format(sql.Placeholder(), sql.SQL(typ)) for typ in t.key_types
        )
        self._numeric = tuple(typ in _NUMERIC_TYPES for typ in t.types)
        if start:
            self.start()

    # -- what the viewer asks on the GUI thread: answered from what is known

    @property
    def columns(self) -> tuple[str, ...]:
        return self._table.columns

    @property
    def title(self) -> str:
        t = self._table
        name = t.name if t.schema == "public" else f"{t.schema}.{t.name}"
        return f"{name} ({self._target.label})"

    @property
    def key(self) -> tuple[str, ...]:
        """The columns the rows are ordered and paged by."""
        return self._table.key

    def row_count(self) -> int:
        with self._lock:
            if self._count is not None:
                return self._count
            if self._index_done:
                return self._indexed_rows
            return max(self._table.estimate, self._indexed_rows)

    def counting_done(self) -> bool:
        with self._lock:
            return self._count is not None or self._error is not None

    def progress(self) -> float | None:
        with self._lock:
            if self._count is not None:
                return 1.0
            if self._table.estimate > 0:
                return min(1.0, self._indexed_rows / self._table.estimate)
            return None

    def error(self) -> str | None:
        with self._lock:
            return self._error

    def notice(self) -> str | None:
        return None

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._numeric[:limit]

    # -- background work

    def start(self) -> None:
        with self._lock:
            if self._workers or self._closed:
                return
            for work in (self._count_rows, self._index_keys):
                worker = threading.Thread(target=self._run, args=(work,), daemon=True)
                self._workers.append(worker)
        for worker in self._workers:
            worker.start()

    def _run(self, work: Callable[["psycopg.Connection[tuple[Any, ...]]"], None]) -> None:
        try:
            conn = _connect(self._conninfo, self._target)
        except PostgresError as exc:
            self._fail(str(exc))
            return
        with self._lock:
            if self._closed:
                conn.close()
                return
            self._background.append(conn)
        try:
            work(conn)
        except psycopg.Error as exc:
            if not self._closed:
                self._fail(_describe(self._target, exc))
        finally:
            conn.close()

    def _fail(self, message: str) -> None:
        with self._grown:
            if self._error is None:
                self._error = message
            self._index_done = True
            self._grown.notify_all()

    def _count_rows(self, conn: "psycopg.Connection[tuple[Any, ...]]") -> None:
        row = conn.execute(sql.SQL("SELECT count(*) FROM {}").format(self._relation)).fetchone()
        with self._lock:
            self._count = int(row[0]) if row is not None else 0

    def _index_keys(self, conn: "psycopg.Connection[tuple[Any, ...]]") -> None:
        keys = sql.SQL(", ").join(sql.SQL("{}::text").format(sql.Identifier(c)) for c in self.key)
        query = sql.SQL("SELECT {} FROM {} ORDER BY {}").format(keys, self._relation, self._key)
        with conn.transaction(), conn.cursor(name="vantorel_keys") as cursor:
            cursor.execute(query)
            seen = 0
            while not self._closed:
                batch = cursor.fetchmany(_FETCH_ROWS)
                if not batch:
                    break
                first = (-seen) % INDEX_STEP
                found = [tuple(batch[i]) for i in range(first, len(batch), INDEX_STEP)]
                seen += len(batch)
                with self._grown:
                    self._index.extend(found)
                    self._indexed_rows = seen
                    self._grown.notify_all()
        with self._grown:
            self._index_done = True
            self._grown.notify_all()

    # -- page reads, on the reader's thread

    def _anchor_for(self, start: int) -> tuple[Sequence[str] | None, int] | None:
        """The index entry at or before row ``start`` and the rows to skip past it;
        waits for the key pass to get there. None: the rows end before ``start``."""
        entry = start // INDEX_STEP
        with self._grown:
            while entry >= len(self._index) and not self._index_done and not self._closed:
                self._grown.wait(0.1)
            if entry < len(self._index):
                return self._index[entry], start - entry * INDEX_STEP
            if self._error is not None and not self._index:
                # No key pass to lean on: the first page still reads from the start.
                if start < INDEX_STEP:
                    return None, start
                raise PostgresError(self._error)
            return None

    def page_query(self, start: int, stop: int) -> tuple[sql.Composed, list[object]] | None:
        """The statement that reads rows ``start`` to ``stop`` and its parameters: a range
        of the key from the nearest index entry; None when there are no such rows."""
        start = max(0, start)
        stop = min(stop, self.row_count())
        if stop <= start:
            return None
        if start < INDEX_STEP:
            anchor: Sequence[str] | None = None
            skip = start
        else:
            found = self._anchor_for(start)
            if found is None:
                return None
            anchor, skip = found
        if anchor is None:
            query = sql.SQL("SELECT {} FROM {} ORDER BY {} LIMIT %s OFFSET %s").format(
                self._cells, self._relation, self._key
            )
            return query, [stop - start, skip]
        query = sql.SQL(
            "SELECT {} FROM {} WHERE ({}) >= ({}) ORDER BY {} LIMIT %s OFFSET %s"
        ).format(self._cells, self._relation, self._key, self._anchor, self._key)
        return query, [*anchor, stop - start, skip]

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        planned = self.page_query(start, stop)
        if planned is None:
            return []
        query, params = planned
        try:
            with self._conn_lock:
                fetched = self._conn.execute(query, params).fetchall()
        except psycopg.Error as exc:
            raise PostgresError(_describe(self._target, exc)) from None
        return [tuple("" if v is None else str(v) for v in row) for row in fetched]

    def close(self) -> None:
        with self._grown:
            if self._closed:
                return
            self._closed = True
            background = list(self._background)
            self._grown.notify_all()
        for conn in background:
            try:
                conn.cancel_safe(timeout=2.0)
            except psycopg.Error:
                pass
        for worker in self._workers:
            worker.join(timeout=5.0)
        self._conn.close()
