"""A table of a PostgreSQL database, read a page at a time.

Opened from a libpq connection string (``postgresql://`` or ``postgres://`` URI, or
``key=value`` pairs). Every session is read-only (``default_transaction_read_only``),
waits at most ``LOCK_TIMEOUT_MS`` for a lock another session holds, and a page read
runs at most ``STATEMENT_TIMEOUT_MS``. The footer starts from the catalog's row
estimate; an exact count runs in the background, beside a pass over the rows'
order that keeps every ``INDEX_STEP``-th place in it, so that any page is one
range read from the nearest kept place, skipping fewer than ``INDEX_STEP`` rows.

The order, by what the relation has:

1. its primary key, else a unique index on plain columns never NULL: pages are
   ``WHERE key >= anchor ORDER BY key`` on the index;
2. none, in an ordinary table or materialized view: the physical order of the
   rows (``ctid``), read as ranges of it; an UPDATE moves a row to another place,
   so the order changes as the table is written, and ``notice()`` says so;
3. none, in a view, a partitioned or a foreign table: the order of every column's
   text, read with ``OFFSET`` (each page sorts the whole relation).

Other sessions may write the table while it is shown. Each page is one statement,
so one snapshot: it never holds a row twice nor skips one within itself. The count
and the kept places are those of their last pass. A thread asks the server every
``POLL_SECONDS`` for the table's write counters and the current snapshot: the
counters moving (told by the writer within about a second of its commit) start a
new pass at once; the snapshot alone moving (some write in the database, maybe not
this table's, or counters not told yet) starts one at most every
``RECHECK_SECONDS`` (or ten passes' time), so that no change is missed for long and
a busy database costs a pass now and then. A pass that finds other rows, or
follows moved counters, is a change: ``notice()`` gets a new line, and the viewer
reads its page again. A connection lost is made again on the next read.
No message ever holds the password.
"""

import threading
import time
from collections.abc import Callable, Sequence
from typing import Any, Literal, NamedTuple

from vantorel.demo.data import DataError
from vantorel.demo.source import is_connection_string

try:
    import psycopg
    from psycopg import errors, sql
    from psycopg.conninfo import conninfo_to_dict
except ImportError:  # the 'postgres' extra is not installed
    psycopg = None  # type: ignore[assignment]

__all__ = [
    "INDEX_STEP",
    "INSTALL_HINT",
    "PageQuery",
    "PostgresError",
    "PostgresSource",
    "is_connection_string",
]

INSTALL_HINT = 'reading PostgreSQL needs psycopg: pip install "vantorel-table-pagination[postgres]"'
# Rows between two kept places of the order: a page read skips fewer rows than this.
INDEX_STEP = 1024
# Rows the key pass fetches from the server at a time.
_FETCH_ROWS = 8192
# Seconds a connection attempt may take.
CONNECT_TIMEOUT = 10
# Milliseconds any statement waits for a lock held by another session.
LOCK_TIMEOUT_MS = 5000
# Milliseconds a page read may run: a range of the order, or a sort of a view.
STATEMENT_TIMEOUT_MS = 30_000
# Seconds between two looks for changes by other sessions.
POLL_SECONDS = 2.0
# Seconds between two passes started by the snapshot alone moving.
RECHECK_SECONDS = 30.0
# Types shown aligned right, as numbers.
_NUMERIC_TYPES = frozenset(
    {"smallint", "integer", "bigint", "real", "double precision", "numeric", "oid"}
)
# Kinds of relation taken as the default: tables, partitioned tables, materialized views.
_KINDS = ("r", "p", "m")
# Kinds that may be named: those, views and foreign tables.
_NAMED_KINDS = (*_KINDS, "v", "f")
# Kinds whose rows have a physical place (ctid) unique in the relation.
_HEAP_KINDS = ("r", "m")

type _Connection = "psycopg.Connection[tuple[Any, ...]]"
type _OrderKind = Literal["key", "ctid", "columns"]

_ORDER_NOTES: dict[str, str] = {
    "ctid": "no key: rows in physical order, which changes as the table is written",
    "columns": "no key: rows in the order of their columns' text, each page sorted anew",
}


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


def _fault_text(exc: BaseException) -> str:
    if isinstance(exc, errors.LockNotAvailable):
        return f"the table is locked by another session (waited {LOCK_TIMEOUT_MS / 1000:g} s)"
    if isinstance(exc, errors.QueryCanceled) and "statement timeout" in str(exc):
        return f"the read took over {STATEMENT_TIMEOUT_MS / 1000:g} s and was stopped"
    return _one_line(str(exc)) or type(exc).__name__


def _describe(target: _Target, exc: BaseException, prefix: str = "") -> str:
    text = prefix + _fault_text(exc)
    for secret in target.secrets:
        text = text.replace(secret, "***")
    return f"postgresql {target.label}: {text}"


def _connect(conninfo: str, target: _Target, statement_timeout_ms: int = 0) -> _Connection:
    try:
        conn = psycopg.connect(conninfo, autocommit=True, connect_timeout=CONNECT_TIMEOUT)
    except psycopg.Error as exc:
        raise PostgresError(_describe(target, exc)) from None
    try:
        conn.execute(
            "SET default_transaction_read_only = on;"
            f" SET lock_timeout = {int(LOCK_TIMEOUT_MS)};"
            f" SET statement_timeout = {int(statement_timeout_ms)}"
        )
    except psycopg.Error as exc:
        conn.close()
        raise PostgresError(_describe(target, exc)) from None
    return conn


def _cancel(conn: _Connection) -> None:
    """Cancels the statement ``conn`` runs, if any."""
    try:
        conn.cancel_safe(timeout=2.0)
    except psycopg.Error:
        pass  # the server out of reach: the statement ends with the connection


def _usable(conn: "_Connection | None") -> bool:
    return conn is not None and not conn.closed and not conn.broken


class _Table(NamedTuple):
    oid: int
    kind: str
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
SELECT c.oid, c.relkind::text, n.nspname, c.relname, GREATEST(c.reltuples, 0)::bigint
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
# What moves when the table is written: the snapshot (any write in the database), the
# write counters of the table and its partitions, and their files (TRUNCATE).
_FINGERPRINT = """
SELECT pg_catalog.pg_current_snapshot()::text,
       (SELECT sum(pg_catalog.pg_stat_get_tuples_inserted(t.relid)
                 + pg_catalog.pg_stat_get_tuples_updated(t.relid)
                 + pg_catalog.pg_stat_get_tuples_deleted(t.relid))::text
               || ':' || string_agg(pg_catalog.pg_relation_filenode(t.relid)::text, ',')
          FROM (SELECT %(oid)s::oid AS relid UNION
                SELECT relid FROM pg_catalog.pg_partition_tree(%(oid)s::oid::regclass)) t)
"""


def _visible_tables(conn: _Connection, kinds: Sequence[str]) -> list[tuple[str, str]]:
    return [(str(s), str(n)) for s, n in conn.execute(_TABLES, (list(kinds),)).fetchall()]


def _candidates(conn: _Connection, name: str) -> list[tuple[str, str]]:
    """The (schema, table) pairs ``name`` may mean: a table of that very name on the
    search path, else SCHEMA.NAME split at each dot."""
    found = [pair for pair in _visible_tables(conn, _NAMED_KINDS) if pair[1] == name]
    pairs = found[:1]
    for at in range(len(name)):
        if name[at] == ".":
            pairs.append((name[:at], name[at + 1 :]))
    return pairs


def _resolve(conn: _Connection, table: str | None) -> _Table:
    if table is None:
        tables = _visible_tables(conn, _KINDS)
        if not tables:
            raise PostgresError("the database has no table on the search path")
        candidates = tables[:1]
    elif "\0" in table:
        candidates = []  # no name holds one, and the server takes no text with one
    else:
        candidates = _candidates(conn, table)
    row = None
    for schema, name in candidates:
        row = conn.execute(_FIND, (list(_NAMED_KINDS), schema, name)).fetchone()
        if row is not None:
            break
    if row is None:
        listed = conn.execute(_ALL_TABLES, (list(_NAMED_KINDS),)).fetchall()
        names = [str(n) if seen else f"{s}.{n}" for s, n, seen in listed]
        there = ", ".join(repr(n) for n in names) if names else "none"
        raise PostgresError(f"no table {table!r}; the tables are: {there}")
    oid, kind, schema, name, estimate = row
    described = conn.execute(_COLUMNS, (oid,)).fetchall()
    if not described:
        raise PostgresError(f"table {name!r} has no columns")
    by_number = {int(num): (str(col), str(typ)) for col, typ, num in described}
    key_row = conn.execute(_KEYS, (oid,)).fetchone()
    key = [] if key_row is None else [by_number[int(n)] for n in key_row[0]]
    return _Table(
        int(oid),
        str(kind),
        str(schema),
        str(name),
        tuple(str(c) for c, _, _ in described),
        tuple(str(t) for _, t, _ in described),
        tuple(c for c, _ in key),
        tuple(t for _, t in key),
        int(estimate),
    )


class PageQuery(NamedTuple):
    """The statement of a page, and the rows it skips past its kept place."""

    query: "sql.Composed"
    skip: int


class _Pass(NamedTuple):
    """What a pass over the order found: the rows, and every INDEX_STEP-th place."""

    rows: int
    places: list[tuple[str, ...]]


class PostgresSource:
    """One table of a PostgreSQL database: by default the first on the search path by name."""

    # Other sessions' writes are found by a thread of its own (see the module's text).
    finds_changes_itself = True

    def __init__(self, conninfo: str, table: str | None = None, *, start: bool = True) -> None:
        if psycopg is None:
            raise PostgresError(INSTALL_HINT)
        self._conninfo = conninfo
        self._target = _target(conninfo)
        self._lock = threading.Lock()
        self._grown = threading.Condition(self._lock)
        self._conn_lock = threading.Lock()
        self._closed = False
        self._stop = threading.Event()
        self._count: int | None = None
        self._index: list[tuple[str, ...]] = []
        self._indexed_rows = 0
        self._index_done = False
        self._error: str | None = None
        # Changes by other sessions found so far.
        self._changes = 0
        # Told by abandon_read: a read that began before the last one ends early.
        self._abandoned = 0
        self._workers: list[threading.Thread] = []
        self._first_pass: list[threading.Thread] = []
        self._background: list[_Connection] = []
        self._conn: _Connection | None = _connect(conninfo, self._target, STATEMENT_TIMEOUT_MS)
        try:
            self._table = _resolve(self._conn, table)
        except psycopg.Error as exc:
            self._conn.close()
            raise PostgresError(_describe(self._target, exc)) from None
        except BaseException:
            self._conn.close()
            raise
        t = self._table
        self._order: _OrderKind = "key" if t.key else "ctid" if t.kind in _HEAP_KINDS else "columns"
        self._relation = sql.Identifier(t.schema, t.name)
        self._cells = sql.SQL(", ").join(
            sql.SQL("{}::text").format(sql.Identifier(c)) for c in t.columns
        )
        self._by: sql.Composable
        self._places: sql.Composable
        if self._order == "key":
            # Qualified: a bare name in ORDER BY would mean the output column of that
            # name, the key cast to text, and order numbers as text.
            self._by = sql.SQL(", ").join(sql.Identifier(t.schema, t.name, c) for c in t.key)
            self._places = sql.SQL(", ").join(
                sql.SQL("{}::text").format(sql.Identifier(c)) for c in t.key
            )
            self._place_types = t.key_types
        elif self._order == "ctid":
            self._by = sql.SQL("{}.ctid").format(self._relation)
            self._places = sql.SQL("ctid::text")
            self._place_types = ("tid",)
        else:
            # Rows alike in every column are alike on screen: their order among them
            # does not matter.
            self._by = sql.SQL(", ").join(
                sql.SQL('({}::text) COLLATE "C"').format(sql.Identifier(t.schema, t.name, c))
                for c in t.columns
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
        """The columns the rows are ordered and paged by; none when they have no key."""
        return self._table.key

    @property
    def order(self) -> _OrderKind:
        """How the rows are ordered: by their ``key``, their ``ctid``, or all ``columns``."""
        return self._order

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
        """How the rows are ordered when they have no key, and once another session
        has changed the table, a line new for each change found."""
        note = _ORDER_NOTES.get(self._order)
        with self._lock:
            changes, count = self._changes, self._count
        if not changes:
            return note
        again = "" if changes == 1 else f" (change {changes})"
        changed = f"the table changed{again}; now {count:,} rows"
        return changed if note is None else f"{note}; {changed}"

    def numeric_columns(self, limit: int | None = None) -> tuple[bool, ...]:
        return self._numeric[:limit]

    # -- background work

    def start(self) -> None:
        with self._lock:
            if self._workers or self._closed:
                return
            works: list[Callable[[_Connection], None]] = [self._count_rows]
            if self._order != "columns":
                works.append(self._index_places)
            else:
                self._index_done = True
            self._first_pass = [
                threading.Thread(target=self._run, args=(work,), daemon=True) for work in works
            ]
            self._workers = [*self._first_pass, threading.Thread(target=self._watch, daemon=True)]
        for worker in self._workers:
            worker.start()

    def wait(self, timeout: float | None = None) -> bool:
        """Waits for the first count and pass; whether both are done."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._grown:
            while not (self._index_done and (self._count is not None or self._error)):
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._grown.wait(0.1 if left is None else min(0.1, left))
        return True

    def _open_background(self) -> _Connection | None:
        conn = _connect(self._conninfo, self._target)
        with self._lock:
            if self._closed:
                conn.close()
                return None
            self._background = [held for held in self._background if not held.closed]
            self._background.append(conn)
        return conn

    def _run(self, work: Callable[[_Connection], None]) -> None:
        try:
            conn = self._open_background()
        except PostgresError as exc:
            self._fail(str(exc))
            return
        if conn is None:
            return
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

    def _count_rows(self, conn: _Connection) -> None:
        row = conn.execute(sql.SQL("SELECT count(*) FROM {}").format(self._relation)).fetchone()
        with self._grown:
            self._count = int(row[0]) if row is not None else 0
            self._grown.notify_all()

    def _index_places(self, conn: _Connection) -> None:
        def publish(rows: int, found: list[tuple[str, ...]]) -> None:
            with self._grown:
                self._index.extend(found)
                self._indexed_rows = rows
                self._grown.notify_all()

        self._pass(conn, publish)
        with self._grown:
            self._index_done = True
            self._grown.notify_all()

    def _pass(
        self, conn: _Connection, publish: Callable[[int, list[tuple[str, ...]]], None]
    ) -> _Pass:
        """Reads the whole order in one snapshot, keeping every INDEX_STEP-th place;
        ``publish`` is told of each batch, as it comes."""
        if self._order == "columns":
            row = conn.execute(sql.SQL("SELECT count(*) FROM {}").format(self._relation))
            return _Pass(int(row.fetchone()[0]), [])  # type: ignore[index]
        query = sql.SQL("SELECT {} FROM {} ORDER BY {}").format(
            self._places, self._relation, self._by
        )
        kept: list[tuple[str, ...]] = []
        seen = 0
        with conn.transaction(), conn.cursor(name="vantorel_places") as cursor:
            cursor.execute(query)
            while not self._closed:
                batch = cursor.fetchmany(_FETCH_ROWS)
                if not batch:
                    break
                first = (-seen) % INDEX_STEP
                found = [tuple(batch[i]) for i in range(first, len(batch), INDEX_STEP)]
                seen += len(batch)
                kept.extend(found)
                publish(seen, found)
        return _Pass(seen, kept)

    def _watch(self) -> None:
        """Looks for writes by other sessions until closed, and passes over the order
        again when it finds some (or after a fault of the first pass). Its own faults
        are silent: a page read tells of a server out of reach."""
        conn = self._reconnect_watch(None)
        try:
            seen = None if conn is None else self._fingerprint(conn)
            last_pass, took = time.monotonic(), 0.0
            while not self._stop.wait(POLL_SECONDS):
                if conn is None or not _usable(conn):
                    conn = self._reconnect_watch(conn)
                    if conn is None:
                        continue
                if any(worker.is_alive() for worker in self._first_pass):
                    continue  # what it finds would be mixed with what the first pass finds
                with self._lock:
                    failed = self._error is not None
                now = self._fingerprint(conn)
                if now is None:
                    continue
                if seen is None:  # the server was out of reach at the start
                    seen = now
                    if not failed:
                        continue
                written = now[1] != seen[1]
                due = time.monotonic() - last_pass >= max(RECHECK_SECONDS, 10 * took)
                if not (failed or written or (now[0] != seen[0] and due)):
                    continue
                began = time.monotonic()
                try:
                    found = self._pass(conn, lambda _rows, _found: None)
                except psycopg.Error:
                    continue
                if self._closed:
                    return
                seen, last_pass, took = now, time.monotonic(), time.monotonic() - began
                self._take(found, changed=written or failed)
        finally:
            if conn is not None:
                conn.close()

    def _reconnect_watch(self, conn: _Connection | None) -> _Connection | None:
        if conn is not None:
            conn.close()
        try:
            return self._open_background()
        except PostgresError:
            return None

    def _fingerprint(self, conn: _Connection) -> tuple[str, str | None] | None:
        """The snapshot, and the table's write counters and files; None on a fault."""
        try:
            row = conn.execute(_FINGERPRINT, {"oid": self._table.oid}).fetchone()
        except psycopg.Error:
            return None
        assert row is not None
        return str(row[0]), None if row[1] is None else str(row[1])

    def _take(self, found: _Pass, *, changed: bool) -> None:
        """Puts a later pass in place of what was known: a change when the table was
        seen written (its values may differ) or its rows are other than they were."""
        with self._grown:
            other = found.rows != self._count or found.places != self._index
            if not (changed or other):
                return
            self._count, self._index, self._indexed_rows = found.rows, found.places, found.rows
            self._index_done, self._error = True, None
            self._changes += 1
            self._grown.notify_all()

    # -- page reads, on the reader's thread

    def _anchor_for(self, start: int) -> tuple[Sequence[str] | None, int] | None:
        """The kept place at or before row ``start`` and the rows to skip past it;
        waits for the pass to get there. None: the rows end before ``start``."""
        entry = start // INDEX_STEP
        with self._grown:
            while entry >= len(self._index) and not self._index_done and not self._closed:
                self._grown.wait(0.1)
            if entry < len(self._index):
                return self._index[entry], start - entry * INDEX_STEP
            if self._error is not None and not self._index:
                # No pass to lean on: the first page still reads from the start.
                if start < INDEX_STEP:
                    return None, start
                raise PostgresError(self._error)
            return None

    def _bound_after(self, last: int) -> Sequence[str] | None:
        """The kept place past row ``last``, known yet, if any."""
        entry = last // INDEX_STEP + 1
        with self._lock:
            return self._index[entry] if entry < len(self._index) else None

    def _place(self, values: Sequence[str]) -> "sql.Composed":
        return sql.SQL(", ").join(
            sql.SQL("CAST({} AS {})").format(sql.Literal(value), sql.SQL(typ))
            for value, typ in zip(values, self._place_types, strict=True)
        )

    def page_query(self, start: int, stop: int) -> "PageQuery | None":
        """The statement that reads rows ``start`` to ``stop``: a range of the order from
        the nearest kept place; None when there are no such rows."""
        start = max(0, start)
        stop = min(stop, self.row_count())
        if stop <= start:
            return None
        if self._order == "columns":
            return self._query(sql.SQL(""), stop - start, start)
        if start < INDEX_STEP:
            anchor: Sequence[str] | None = None
            skip = start
        else:
            found = self._anchor_for(start)
            if found is None:
                return None
            anchor, skip = found
        where: list[sql.Composable] = []
        if anchor is not None:
            where.append(sql.SQL("({}) >= ({})").format(self._by, self._place(anchor)))
        if self._order == "ctid":
            # Physical ranges are scanned whole, then sorted: bounded on both sides.
            bound = self._bound_after(stop - 1)
            if bound is not None:
                where.append(sql.SQL("({}) < ({})").format(self._by, self._place(bound)))
        condition = sql.SQL(" WHERE ") + sql.SQL(" AND ").join(where) if where else sql.SQL("")
        return self._query(condition, stop - start, skip)

    def _query(self, condition: "sql.Composable", rows: int, skip: int) -> "PageQuery":
        # Values as literals, never parameters: a name holding "%" would read as one.
        query = sql.SQL("SELECT {} FROM {}{} ORDER BY {} LIMIT {} OFFSET {}").format(
            self._cells, self._relation, condition, self._by, sql.Literal(rows), sql.Literal(skip)
        )
        return PageQuery(query, skip)

    def rows(self, start: int, stop: int) -> list[tuple[str, ...]]:
        planned = self.page_query(start, stop)
        if planned is None:
            return []
        with self._conn_lock:
            if self._closed:
                raise PostgresError(f"postgresql {self._target.label}: the source is closed")
            fetched = self._fetch(planned.query, self._abandoned)
        return [tuple("" if v is None else str(v) for v in row) for row in fetched]

    def _fetch(self, query: "sql.Composed", abandoned: int) -> list[tuple[Any, ...]]:
        """Runs a page read, on a connection made again if the last was lost; a
        connection lost during the read (the server restarted) is made again once,
        and so is a read cancelled by a cancel meant for the read before it."""
        for last_try in (False, True):
            if not _usable(self._conn):
                self._reconnect()
            assert self._conn is not None
            try:
                return self._conn.execute(query).fetchall()
            except psycopg.Error as exc:
                stray = (
                    isinstance(exc, errors.QueryCanceled)
                    and "statement timeout" not in str(exc)
                    and self._abandoned == abandoned
                    and not self._closed
                )
                if last_try or (_usable(self._conn) and not stray):
                    raise PostgresError(_describe(self._target, exc)) from None
        raise AssertionError("unreachable")

    def abandon_read(self) -> None:
        """Ends the page read running on another thread soon, with ``PostgresError``:
        its page is no longer wanted (it may wait on a lock). The cancel goes to the
        server from a thread of its own, so that the window does not wait for it."""
        with self._lock:
            if self._closed:
                return
            self._abandoned += 1
            conn = self._conn
        if conn is not None:
            threading.Thread(target=_cancel, args=(conn,), daemon=True).start()

    def _reconnect(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        try:
            self._conn = _connect(self._conninfo, self._target, STATEMENT_TIMEOUT_MS)
        except PostgresError as exc:
            lost = f"postgresql {self._target.label}: "
            raise PostgresError(
                f"{lost}the connection was lost and cannot be made again: "
                + str(exc).removeprefix(lost)
            ) from None

    def close(self) -> None:
        with self._grown:
            if self._closed:
                return
            self._closed = True
            self._stop.set()
            background = list(self._background)
            self._grown.notify_all()
        # A page read waiting on a lock ends now rather than at its timeout.
        for conn in [*background, *([self._conn] if self._conn is not None else [])]:
            _cancel(conn)
        for worker in self._workers:
            worker.join(timeout=5.0)
        with self._conn_lock:
            if self._conn is not None:
                self._conn.close()
