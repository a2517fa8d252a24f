"""The demo's SQLite source: which table it reads, its pages, its refusals."""

import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from PySide6.QtCore import Qt

from vantorel.demo import sqlite_source
from vantorel.demo.sqlite_source import SqliteError, SqliteSource, cell_text, is_sqlite_file

# Generous: only a source that never finishes its background work runs into it.
WAIT = 60.0


def make_db(path, *statements, rows=None):
    """An SQLite file made by ``statements``; ``rows`` maps a table name to rows to insert."""
    conn = sqlite3.connect(path)
    try:
        for statement in statements:
            conn.execute(statement)
        for table, values in (rows or {}).items():
            values = list(values)
            marks = ", ".join("?" * len(values[0]))
            quoted = '"' + table.replace('"', '""') + '"'
            conn.executemany(f"INSERT INTO {quoted} VALUES ({marks})", values)
        conn.commit()
    finally:
        conn.close()
    return path


def reference(path, sql):
    conn = sqlite3.connect(path)
    try:
        return [tuple(cell_text(value) for value in row) for row in conn.execute(sql)]
    finally:
        conn.close()


@pytest.fixture
def opened():
    """Open a source and close it at the end of the test, its background work done."""
    sources = []

    def open_source(path, table=None):
        source = SqliteSource(path, table)
        sources.append(source)
        assert source.wait(WAIT)
        return source

    yield open_source
    for source in sources:
        source.close()


@pytest.fixture
def numbered(tmp_path):
    """A table "t" of ``count`` rows (n, "row n", n / 2) with gaps in its rowids."""

    def make(count, name="numbered.db"):
        path = make_db(
            tmp_path / name,
            "CREATE TABLE t(n INTEGER, label TEXT, half REAL)",
            rows={"t": [(n, f"row {n}", n / 2) for n in range(count)]},
        )
        # Gaps: rowids are not row positions, so the index must map one to the other.
        conn = sqlite3.connect(path)
        conn.execute("DELETE FROM t WHERE n % 5 = 3")
        conn.commit()
        conn.close()
        return path

    return make


@pytest.mark.parametrize("step", [7, 1024], ids=["small-index-step", "default-index-step"])
@pytest.mark.parametrize(
    ("start", "stop"),
    [
        (0, 10),
        (5, 23),
        (6, 8),
        (7, 14),
        (1000, 1100),
        (2380, 2400),
        (2395, 2500),
        (-5, 3),
        (3000, 3010),
        (10, 10),
        (12, 4),
    ],
)
def test_pages_are_the_rows_in_rowid_order(numbered, opened, monkeypatch, step, start, stop):
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", step)
    path = numbered(3000)
    source = opened(path)
    expected = reference(path, "SELECT * FROM t ORDER BY rowid")
    assert source.row_count() == len(expected) == 2400
    assert source.counting_done() and source.error() is None
    assert source.rows(start, stop) == expected[max(0, start) : max(0, stop)]


def _rowids(tmp_path, layout):
    """A table "t" of 500 rows whose rowids are laid out as ``layout`` says."""
    rowids = {
        "dense-from-1": range(1, 501),
        "dense-from-1000": range(1000, 1500),
        "one-gap": [*range(1, 250), *range(251, 502)],
        "negative-and-sparse": [n * 7 - 2000 for n in range(500)],
    }[layout]
    return make_db(
        tmp_path / f"{layout}.db",
        "CREATE TABLE t(k INTEGER PRIMARY KEY, label TEXT)",
        rows={"t": [(k, f"row {k}") for k in rowids]},
    )


@pytest.mark.parametrize(
    "layout", ["dense-from-1", "dense-from-1000", "one-gap", "negative-and-sparse"]
)
@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "counted-only"])
def test_every_page_is_right_however_the_rowids_run(tmp_path, monkeypatch, layout, indexed):
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", 16)
    if not indexed:  # pages read from the count alone: from the start or from the end
        monkeypatch.setattr(SqliteSource, "_build_index", lambda self, conn, round_: None)
    path = _rowids(tmp_path, layout)
    expected = reference(path, "SELECT * FROM t ORDER BY k")
    with SqliteSource(path) as source:
        assert source.wait(WAIT) and source.row_count() == 500
        pages = [source.rows(start, start + 10) for start in range(0, 505, 7)]
    assert pages == [expected[start : start + 10] for start in range(0, 505, 7)]


def test_pages_before_the_index_is_built_are_the_same_rows(numbered, monkeypatch):
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", 7)
    path = numbered(400)
    expected = reference(path, "SELECT * FROM t ORDER BY rowid")
    # No background work: what is known is the sample read when opened.
    monkeypatch.setattr(SqliteSource, "_start_worker", lambda self, *work: None)
    with SqliteSource(path) as source:
        assert not source.counting_done()
        assert source.row_count() == sqlite_source.SAMPLE_ROWS
        assert source.rows(190, 260) == expected[190:200]


@pytest.mark.parametrize(
    "name",
    ['say "hi"', "it's", "with  spaces ", "Ünïcødé 表", 'x"; DROP TABLE t; --', "[bracket]"],
)
def test_a_table_with_an_unusual_name_is_read_by_that_name(tmp_path, opened, name):
    quoted = '"' + name.replace('"', '""') + '"'
    path = make_db(
        tmp_path / "names.db",
        "CREATE TABLE a_first(x)",
        f'CREATE TABLE {quoted}("col ""q""", second)',
        rows={name: [(n, f"v{n}") for n in range(30)]},
    )
    source = opened(path, name)
    assert source.columns == ('col "q"', "second")
    assert source.row_count() == 30
    assert source.rows(0, 30) == reference(path, f"SELECT * FROM {quoted} ORDER BY rowid")
    assert name in source.title


def test_the_default_table_is_the_first_user_table_by_name(tmp_path, opened):
    path = make_db(
        tmp_path / "several.db",
        "CREATE TABLE zebra(x)",
        "CREATE TABLE mid(id INTEGER PRIMARY KEY AUTOINCREMENT, x)",
        "CREATE TABLE beta(x)",
        "CREATE VIEW aardvark AS SELECT * FROM zebra",
        "CREATE INDEX alpha_index ON zebra(x)",
        rows={"zebra": [(1,)], "mid": [(None, 2)], "beta": [(3,), (4,)]},
    )
    conn = sqlite3.connect(path)
    conn.execute("ANALYZE")
    conn.close()
    # sqlite_sequence and sqlite_stat1 come first by name but are SQLite's own.
    assert opened(path).table == "beta"


def test_an_unknown_table_is_refused_listing_the_tables_and_views(tmp_path):
    path = make_db(
        tmp_path / "list.db", "CREATE TABLE t(x)", "CREATE TABLE u(y)", "CREATE VIEW v AS SELECT 1"
    )
    message = f"{path}: no table or view named 'nope' (there are: 't', 'u', 'v')"
    with pytest.raises(SqliteError, match=f"^{re.escape(message)}$"):
        SqliteSource(path, "nope")


@pytest.mark.parametrize(
    ("asked", "found"),
    [("measurements", "Measurements"), ("MEASUREMENTS", "Measurements"), ("ärger", None)],
    ids=["lower", "upper", "non-ascii-case-is-another-name"],
)
def test_a_table_named_in_another_case_is_found_as_sqlite_finds_it(tmp_path, asked, found):
    path = make_db(
        tmp_path / "case.db",
        'CREATE TABLE "Measurements"(x)',
        'CREATE TABLE "Ärger"(y)',
        rows={"Measurements": [(1,)]},
    )
    if found is None:
        with pytest.raises(SqliteError, match="no table or view named 'ärger'"):
            SqliteSource(path, asked)
        return
    with SqliteSource(path, asked) as source:
        assert source.table == found and source.rows(0, 5) == [("1",)]


def test_a_malicious_table_name_changes_nothing(tmp_path):
    path = make_db(tmp_path / "victim.db", "CREATE TABLE t(x)", rows={"t": [(1,), (2,)]})
    before = path.read_bytes()
    with pytest.raises(SqliteError, match=r"no table or view named .*\(there are: 't'\)$"):
        SqliteSource(path, 'x"; DROP TABLE t; --')
    assert path.read_bytes() == before
    assert reference(path, "SELECT x FROM t") == [("1",), ("2",)]


def test_a_view_is_paged(tmp_path, opened):
    path = make_db(
        tmp_path / "view.db",
        "CREATE TABLE t(n, label)",
        "CREATE VIEW odd AS SELECT label, n * 10 AS tens FROM t WHERE n % 2 = 1 ORDER BY n",
        rows={"t": [(n, f"r{n}") for n in range(100)]},
    )
    source = opened(path, "odd")
    expected = reference(path, "SELECT * FROM odd")
    assert source.columns == ("label", "tens")
    assert source.row_count() == 50
    assert source.rows(0, 50) == expected
    assert source.rows(45, 60) == expected[45:]
    assert source.numeric_columns() == (False, True)


def test_a_without_rowid_table_is_paged_in_primary_key_order(tmp_path, opened):
    path = make_db(
        tmp_path / "norowid.db",
        "CREATE TABLE k(b TEXT, a INTEGER, v, PRIMARY KEY (a, b)) WITHOUT ROWID",
        rows={"k": [(f"b{n % 3}", 100 - n // 3, n) for n in range(60)]},
    )
    source = opened(path)
    expected = reference(path, "SELECT * FROM k ORDER BY a, b")
    assert source.row_count() == 60
    assert [source.rows(start, start + 7) for start in range(0, 60, 7)] == [
        expected[start : start + 7] for start in range(0, 60, 7)
    ]


def test_a_column_named_rowid_does_not_hide_the_row_order(tmp_path, opened, monkeypatch):
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", 4)
    path = make_db(
        tmp_path / "rowidcol.db",
        "CREATE TABLE t(rowid TEXT, oid INTEGER)",
        rows={"t": [(f"z{n}", -n) for n in range(20)]},
    )
    source = opened(path)
    assert source.rows(9, 14) == reference(path, "SELECT * FROM t ORDER BY _rowid_")[9:14]


def test_an_empty_table_has_no_rows(tmp_path, opened):
    path = make_db(tmp_path / "empty.db", "CREATE TABLE t(a INTEGER, b TEXT)")
    source = opened(path)
    assert source.columns == ("a", "b")
    assert (source.row_count(), source.counting_done(), source.error()) == (0, True, None)
    assert source.rows(0, 10) == []
    assert source.numeric_columns() == (False, False)


def test_values_are_shown_as_text(tmp_path, opened):
    path = make_db(
        tmp_path / "values.db",
        "CREATE TABLE t(v)",
        rows={"t": [(None,), (b"\x00\xab",), (b"x" * 5000,), (1.5,), (-7,), ("text",), (b"",)]},
    )
    assert opened(path).rows(0, 10) == [
        ("",),
        ("0x00ab",),
        ("<5,000 bytes>",),
        ("1.5",),
        ("-7",),
        ("text",),
        ("0x",),
    ]


@pytest.mark.parametrize(
    ("values", "numeric"),
    [
        pytest.param([1, 2.5, None], True, id="ints-floats-null"),
        pytest.param(["1", " 2.5e3 ", "-4", ".5"], True, id="numeric-text"),
        pytest.param([1, "NA", "n/a", "NaN", "null", "-", ""], True, id="missing-marks"),
        pytest.param([1, 2, "three"], False, id="a-word"),
        pytest.param([1, b"\x01"], False, id="a-blob"),
        pytest.param([None, "NA", ""], False, id="nothing-but-missing"),
        pytest.param(["[98]"], False, id="bracketed"),
    ],
)
def test_numeric_columns_are_decided_from_the_values(tmp_path, opened, values, numeric):
    path = make_db(
        tmp_path / "numeric.db", "CREATE TABLE t(v, w)", rows={"t": [(v, "x") for v in values]}
    )
    assert opened(path).numeric_columns() == (numeric, False)


def test_numeric_columns_look_only_at_the_sample(tmp_path, opened, monkeypatch):
    monkeypatch.setattr(sqlite_source, "SAMPLE_ROWS", 3)
    path = make_db(
        tmp_path / "late.db", "CREATE TABLE t(v)", rows={"t": [(1,), (2,), (3,), ("word",)]}
    )
    assert opened(path).numeric_columns() == (True,)


def _corrupt(path):
    make_db(path, "CREATE TABLE t(a, b)", rows={"t": [(n, "x" * 50) for n in range(2000)]})
    data = bytearray(path.read_bytes())
    data[100:4096] = b"\xff" * (4096 - 100)
    path.write_bytes(bytes(data))


def _no_tables(path):
    make_db(path, "PRAGMA user_version = 7", "CREATE VIEW v AS SELECT 1 AS one")


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(
            lambda p: p.write_text("a,b\n1,2\n"), "not an SQLite database", id="a-csv-file"
        ),
        pytest.param(lambda p: p.write_bytes(b""), "not an SQLite database", id="an-empty-file"),
        pytest.param(
            lambda p: p.write_bytes(b"SQLite format 3\0" + b"\0" * 84),
            "not an SQLite database",
            id="a-bare-header",
        ),
        pytest.param(lambda p: None, "no such file", id="missing"),
        pytest.param(lambda p: p.mkdir(), "not a regular file", id="a-directory"),
        pytest.param(_no_tables, "the database holds no tables", id="no-tables"),
        pytest.param(_corrupt, "the database is corrupt", id="corrupt"),
    ],
)
def test_a_file_that_cannot_be_shown_is_refused_in_one_line(tmp_path, make, message):
    path = tmp_path / "data.db"
    make(path)
    with pytest.raises(SqliteError, match=f"^{re.escape(f'{path}: {message}')}$"):
        SqliteSource(path)


def test_corruption_past_the_first_rows_is_reported_by_the_count(tmp_path):
    path = make_db(
        tmp_path / "late.db",
        "CREATE TABLE t(a, b)",
        rows={"t": [(n, "x" * 50) for n in range(20000)]},
    )
    data = bytearray(path.read_bytes())
    pages = len(data) // 4096
    data[4096 * (pages - 40) : 4096 * (pages - 30)] = b"\xab" * (4096 * 10)
    path.write_bytes(bytes(data))
    with SqliteSource(path) as source:
        assert source.rows(0, 2) == [("0", "x" * 50), ("1", "x" * 50)]
        assert source.wait(WAIT)
        assert source.error() == f"{path}: the database is corrupt"
        assert source.counting_done()
        # What is known stops short of the damage; no page past it is read.
        known = source.row_count()
        assert 0 < known < 20000
        assert source.rows(known - 1, known + 100) == [(str(known - 1), "x" * 50)]


def test_a_locked_database_is_refused(tmp_path, monkeypatch):
    monkeypatch.setattr(sqlite_source, "BUSY_TIMEOUT", 0.0)
    path = make_db(tmp_path / "locked.db", "CREATE TABLE t(x)", rows={"t": [(1,)]})
    holder = sqlite3.connect(path, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        message = f"{path}: the database is locked by another program"
        with pytest.raises(SqliteError, match=f"^{re.escape(message)}$"):
            SqliteSource(path)
    finally:
        holder.close()


def test_the_file_is_opened_read_only(tmp_path, opened):
    path = make_db(tmp_path / "ro.db", "CREATE TABLE t(x)", rows={"t": [(1,)]})
    path.chmod(0o444)
    before = (path.read_bytes(), sorted(os.listdir(tmp_path)))
    source = opened(path)
    with pytest.raises(sqlite3.OperationalError, match="readonly"):
        source._conn.execute("DELETE FROM t")
    assert (path.read_bytes(), sorted(os.listdir(tmp_path))) == before


@pytest.mark.parametrize("name", ["what?.db", "50% #1.db", "space and ü.sqlite", "no-extension"])
def test_a_file_name_with_uri_characters_is_opened(tmp_path, opened, name):
    path = make_db(tmp_path / name, "CREATE TABLE t(x)", rows={"t": [(1,)]})
    assert opened(path).rows(0, 5) == [("1",)]
    assert sorted(os.listdir(tmp_path)) == [name]


@pytest.mark.parametrize(
    ("make", "recognised"),
    [
        pytest.param(lambda p: make_db(p, "CREATE TABLE t(x)"), True, id="a-database"),
        pytest.param(lambda p: p.write_bytes(b"SQLite format 3\0"), True, id="the-header-only"),
        pytest.param(lambda p: p.write_bytes(b"SQLite format 3"), False, id="a-short-header"),
        pytest.param(lambda p: p.write_text("a,b\n1,2\n"), False, id="a-csv-file"),
        pytest.param(lambda p: p.mkdir(), False, id="a-directory"),
        pytest.param(lambda p: os.mkfifo(p), False, id="a-fifo-without-writer"),
        pytest.param(lambda p: None, False, id="missing"),
    ],
)
@pytest.mark.parametrize("name", ["data.db", "data.csv", "data"])
def test_an_sqlite_file_is_recognised_by_its_header(tmp_path, make, recognised, name):
    path = tmp_path / name
    make(path)
    assert is_sqlite_file(path) is recognised


def test_the_rowid_index_holds_one_rowid_per_step(numbered, opened, monkeypatch):
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", 100)
    path = numbered(3000)
    source = opened(path)
    rowids = [int(row[0]) for row in reference(path, "SELECT rowid FROM t ORDER BY rowid")]
    assert source._index.typecode == "q"
    assert source._index.tolist() == rowids[::100]


def test_a_closed_source_refuses_to_read_and_closes_again(numbered):
    path = numbered(50)
    source = SqliteSource(path)
    source.close()
    source.close()
    with pytest.raises(SqliteError, match=f"^{re.escape(f'{path}: the database is closed')}$"):
        source.rows(0, 5)


@pytest.mark.parametrize("close_first", [False, True], ids=["started", "closed-before-start"])
def test_a_source_opened_unstarted_counts_once_started(numbered, close_first):
    source = SqliteSource(numbered(5000), start=False)
    try:
        assert len(source.rows(0, 3)) == 3
        assert not source.counting_done() and source._workers == []
        if close_first:
            source.close()
        source.start()
        source.start()  # once is enough
        if close_first:
            assert source._workers == []
        else:
            assert len(source._workers) == 2 and source.wait(WAIT)
            assert source.row_count() == 4000  # a fifth of the rows deleted
    finally:
        source.close()


def test_closing_ends_the_background_work_even_of_an_endless_count(tmp_path):
    path = make_db(
        tmp_path / "large.db",
        "CREATE TABLE t(n, label)",
        # Counting this view never ends: only close() stops it.
        "CREATE VIEW endless AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
        " SELECT i FROM n",
        rows={"t": [(n, f"label {n}") for n in range(300_000)]},
    )
    script = textwrap.dedent(
        f"""
        import threading
        from vantorel.demo.sqlite_source import SqliteSource
        for _ in range(20):
            source = SqliteSource({str(path)!r})
            assert source.rows(0, 3) == [("0", "label 0"), ("1", "label 1"), ("2", "label 2")]
            source.close()
        source = SqliteSource({str(path)!r}, "endless")
        assert source.rows(5, 7) == [("6",), ("7",)]
        assert not source.wait(0.01)
        source.close()
        assert source.error() is None
        assert threading.active_count() == 1, threading.enumerate()
        print("closed")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "closed\n"


def test_the_source_is_a_paging_source_to_mypy(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent(
            """
            from vantorel.demo.source import PagingSource
            from vantorel.demo.sqlite_source import SqliteSource

            def open_source(path: str) -> PagingSource:
                return SqliteSource(path)
            """
        ),
        encoding="utf-8",
    )
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env["MYPYPATH"] = str(Path(__file__).resolve().parents[2] / "src")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / ".cache")]
        + ["--no-pretty", "use.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


# Changes made by another connection while the source is open.

JOURNAL_MODES = ["wal", "delete"]
# Every 5th rowid missing makes the pages come from the rowid index; none missing,
# from the rowid of the first row.
LAYOUTS = {"dense-rowids": range(1, 2001), "gaps": [k for k in range(1, 2501) if k % 5 != 3]}
_RECREATED = (
    "DROP TABLE t",
    "CREATE TABLE t(k INTEGER PRIMARY KEY, label TEXT)",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900)"
    " INSERT INTO t SELECT i * 3, 'again ' || i FROM n",
)
CHANGES = {
    "delete-first-rows": ("DELETE FROM t WHERE k <= 100",),
    "delete-middle-rows": ("DELETE FROM t WHERE k BETWEEN 900 AND 1049",),
    "insert-negative-rowid": ("INSERT INTO t VALUES (-5, 'new -5')",),
    "insert-rows-at-the-end": (
        "INSERT INTO t SELECT k + 10000, 'new ' || k FROM t WHERE k <= 300",
    ),
    "update-values": ("UPDATE t SET label = 'updated ' || k WHERE k % 7 = 0",),
    "update-rowids": ("UPDATE t SET k = k + 100000 WHERE k <= 50",),
    "emptied": ("DELETE FROM t",),
    "dropped-and-recreated": _RECREATED,
}
# Page starts across the table as it is before and after any of the changes.
STARTS = [*range(0, 2100, 41), 95, 99, 100, 101, 1990, 1995, 1999, 2000]


@pytest.fixture
def changing(tmp_path, monkeypatch):
    """A table "t" (k INTEGER PRIMARY KEY, label) of 2,000 rows in the journal mode
    and rowid layout given, with a small index step; ``change(path, statements)``
    commits statements on another connection."""
    monkeypatch.setattr(sqlite_source, "INDEX_STEP", 16)

    def make(mode, layout):
        path = make_db(
            tmp_path / f"{mode}-{layout}.db",
            f"PRAGMA journal_mode = {mode}",
            "CREATE TABLE t(k INTEGER PRIMARY KEY, label TEXT)",
            rows={"t": [(k, f"row {k}") for k in LAYOUTS[layout]]},
        )
        assert reference(path, "PRAGMA journal_mode") == [(mode,)]
        return path

    return make


def change(path, statements, timeout=5.0):
    conn = sqlite3.connect(path, timeout=timeout, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        for statement in statements:
            conn.execute(statement)
        conn.execute("COMMIT")
    finally:
        conn.close()


def page_now(path, start, stop=None):
    """The page as a fresh read of the table gives it now."""
    stop = start + 10 if stop is None else stop
    return reference(path, f"SELECT * FROM t ORDER BY rowid LIMIT {stop - start} OFFSET {start}")


def count_now(path):
    return int(reference(path, "SELECT count(*) FROM t")[0][0])


@pytest.mark.parametrize("what", list(CHANGES))
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_a_table_changed_by_another_connection_is_paged_as_it_is_now(changing, mode, layout, what):
    path = changing(mode, layout)
    with SqliteSource(path) as source:
        assert source.wait(WAIT) and source.row_count() == 2000
        assert source.rows(1995, 2005) == page_now(path, 1995) and source.notice() is None
        change(path, CHANGES[what])
        # Read at once: what was found of the table before is of no use now.
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start) for start in STARTS
        ]
        assert source.notice() is not None
        assert source.wait(WAIT)
        count = count_now(path)
        assert (source.row_count(), source.counting_done(), source.error()) == (count, True, None)
        assert source.notice() == f"the table changed; now {count:,} rows"
        # Read from what the recount and the new index found.
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start, min(start + 10, count)) for start in STARTS
        ]


@pytest.fixture
def held_recount(monkeypatch):
    """The background work of every round after the first waits until the event is set."""
    released = threading.Event()

    def hold(work):
        def held(self, conn, round_):
            if round_ > 0:
                assert released.wait(WAIT)
            work(self, conn, round_)

        return held

    monkeypatch.setattr(SqliteSource, "_count_rows", hold(SqliteSource._count_rows))
    monkeypatch.setattr(SqliteSource, "_build_index", hold(SqliteSource._build_index))
    yield released
    released.set()


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_while_a_changed_table_is_recounted_the_count_stands_and_no_stale_index_is_used(
    changing, held_recount, mode, layout
):
    path = changing(mode, layout)
    with SqliteSource(path) as source:
        assert source.wait(WAIT) and len(source._index) == 125
        change(path, CHANGES["delete-first-rows"])
        assert source.rows(1000, 1010) == page_now(path, 1000)
        assert (source.row_count(), source.counting_done(), source.progress()) == (
            2000,
            False,
            None,
        )
        assert source.notice() == "the table changed; recounting"
        assert len(source._index) == 0
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start) for start in STARTS
        ]
        held_recount.set()
        assert source.wait(WAIT)
        count = count_now(path)
        assert (
            source.row_count() == count
            and source.notice() == f"the table changed; now {count:,} rows"
        )
        assert source.rows(1000, 1010) == page_now(path, 1000)


@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_a_commit_between_the_version_check_and_the_read_is_seen_by_the_next_read(
    changing, monkeypatch, mode
):
    path = changing(mode, "dense-rowids")
    committed = []
    follow = SqliteSource._follow_commits

    def follow_then_commit(self):
        changed = follow(self)
        if not committed:
            try:
                change(path, CHANGES["delete-first-rows"], timeout=0.0)
                committed.append("during the read")
            except sqlite3.OperationalError as exc:  # the read holds the database
                assert "locked" in str(exc)
                committed.append("held off")
        return changed

    with SqliteSource(path) as source:
        assert source.wait(WAIT)
        before = page_now(path, 0)
        monkeypatch.setattr(SqliteSource, "_follow_commits", follow_then_commit)
        # The page is the table as it was when the read began, whatever came after.
        assert source.rows(0, 10) == before
        assert committed == ["during the read" if mode == "wal" else "held off"]
        if mode != "wal":
            change(path, CHANGES["delete-first-rows"])
        assert source.rows(0, 10) == page_now(path, 0) != before
        assert source.wait(WAIT) and source.row_count() == count_now(path) == 1900


@pytest.mark.parametrize("stage", ["count", "index"])
@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_what_the_background_work_found_before_a_commit_is_not_used_after_it(
    changing, monkeypatch, mode, stage
):
    path = changing(mode, "gaps")
    committed = []

    def commit_first(publish):
        def publish_after_a_commit(self, round_, *found):
            if round_ == 0 and not committed:
                change(path, CHANGES["delete-first-rows"])
                committed.append(stage)
            return publish(self, round_, *found)

        return publish_after_a_commit

    name = "_publish_count" if stage == "count" else "_add_to_index"
    monkeypatch.setattr(SqliteSource, name, commit_first(getattr(SqliteSource, name)))
    with SqliteSource(path) as source:
        assert source.wait(WAIT) and committed == [stage]
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start) for start in STARTS
        ]
        assert source.wait(WAIT) and source.row_count() == count_now(path) == 1920
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start, min(start + 10, 1920)) for start in STARTS
        ]


def test_a_commit_before_the_background_work_starts_is_counted_again(changing):
    path = changing("wal", "dense-rowids")
    with SqliteSource(path, start=False) as source:
        change(path, CHANGES["insert-negative-rowid"])
        source.start()
        assert source.wait(WAIT)
        assert source.rows(0, 10) == page_now(path, 0)
        assert source.wait(WAIT) and source.row_count() == 2001
        assert [source.rows(start, start + 10) for start in STARTS] == [
            page_now(path, start) for start in STARTS
        ]


@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_many_changes_leave_no_thread_or_connection_behind(changing, mode):
    path = changing(mode, "gaps")
    threads = threading.active_count()

    def change_and_read(times):
        for _ in range(times):
            change(path, ["INSERT INTO t SELECT min(k) - 1, 'new' FROM t"])
            assert source.rows(0, 3) == page_now(path, 0, 3)
        assert source.wait(WAIT) and source.row_count() == count_now(path)
        assert threading.active_count() == threads
        return len(os.listdir("/proc/self/fd"))

    with SqliteSource(path) as source:
        # SQLite keeps a few descriptors of closed connections for the next to open,
        # more when more were open at once; a connection left by each round adds 50.
        settled = change_and_read(10)
        assert change_and_read(50) < settled + 10
    assert threading.active_count() == threads


@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_a_dropped_table_is_told_and_read_again_once_it_is_back(changing, mode):
    path = changing(mode, "gaps")
    with SqliteSource(path) as source:
        assert source.wait(WAIT)
        change(path, ["DROP TABLE t"])
        gone = f"{path}: 't' is no longer in the database"
        for _ in range(2):
            with pytest.raises(SqliteError, match=f"^{re.escape(gone)}$"):
                source.rows(0, 10)
        assert (source.error(), source.counting_done()) == (gone, True)
        assert source.notice() == "the table changed"
        change(path, _RECREATED[1:])
        assert source.rows(5, 15) == page_now(path, 5)
        assert source.wait(WAIT) and source.row_count() == 900 and source.error() is None
        assert source.rows(890, 900) == page_now(path, 890)


def test_a_table_made_again_with_other_columns_is_refused(changing):
    path = changing("wal", "dense-rowids")
    with SqliteSource(path) as source:
        assert source.wait(WAIT)
        change(path, ["DROP TABLE t", "CREATE TABLE t(k INTEGER PRIMARY KEY, label TEXT, extra)"])
        message = f"{path}: 't' has other columns now; open the file again to see them"
        with pytest.raises(SqliteError, match=f"^{re.escape(message)}$"):
            source.rows(0, 10)
        assert source.error() == message


@pytest.mark.parametrize("mode", JOURNAL_MODES)
def test_a_view_over_a_changed_table_is_counted_again(tmp_path, opened, mode):
    path = make_db(
        tmp_path / "view.db",
        f"PRAGMA journal_mode = {mode}",
        "CREATE TABLE t(n)",
        "CREATE VIEW even AS SELECT n FROM t WHERE n % 2 = 0",
        rows={"t": [(n,) for n in range(100)]},
    )
    source = opened(path, "even")
    assert source.row_count() == 50
    change(path, ["DELETE FROM t WHERE n < 40"])
    assert source.rows(0, 5) == reference(path, "SELECT * FROM even LIMIT 5")
    assert source.wait(WAIT) and source.row_count() == 30


# Text that is not valid UTF-8.

_BAD_TEXT = "CAST(X'61FF62C3' AS TEXT)"  # "a", a stray byte, "b", a cut-off sequence


@pytest.mark.parametrize("row", [5, 1500], ids=["in-the-sample", "further-in"])
def test_text_that_is_not_utf8_is_shown_with_replacement_characters(tmp_path, opened, row):
    path = make_db(
        tmp_path / "bad.db",
        "CREATE TABLE t(n INTEGER, label TEXT)",
        rows={"t": [(n, f"row {n}") for n in range(2000)]},
    )
    conn = sqlite3.connect(path)
    conn.execute(f"UPDATE t SET label = {_BAD_TEXT} WHERE n = ?", (row,))
    conn.commit()
    conn.close()
    source = opened(path)
    assert source.row_count() == 2000
    page = source.rows(row - 1, row + 2)
    assert page == [(str(row - 1), f"row {row - 1}"), (str(row), "a\ufffdb\ufffd"),
                    (str(row + 1), f"row {row + 1}")]  # fmt: skip
    # The bytes as stored, for whoever needs them.
    assert source.stored_rows(row, row + 1) == [(row, b"a\xffb\xc3")]
    assert source.stored_rows(0, 2) == [(0, b"row 0"), (1, b"row 1")]


def test_the_viewer_tells_the_bytes_stored_for_text_that_is_not_utf8(tmp_path, opened, viewer):
    path = make_db(
        tmp_path / "bad.db",
        "CREATE TABLE t(n INTEGER, label TEXT)",
        f"INSERT INTO t VALUES (1, {_BAD_TEXT}), (2, 'ok')",
    )
    window = viewer(opened(path))
    model = window.model
    tooltip = Qt.ItemDataRole.ToolTipRole
    assert model.data(model.index(0, 1)) == "a\ufffdb\ufffd"
    assert model.data(model.index(0, 1), tooltip) == (
        "Stored as 4 bytes, not valid UTF-8: 61 ff 62 c3"
    )
    assert model.data(model.index(1, 1), tooltip) is None
