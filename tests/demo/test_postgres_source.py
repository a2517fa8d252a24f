"""The PostgreSQL source against a real server: the session's own cluster (pg_cluster)."""

import socket
import time

import pytest

psycopg = pytest.importorskip("psycopg", reason="psycopg (the 'postgres' extra) is not installed")
from pg_cluster import PASSWORD  # noqa: E402
from psycopg import sql  # noqa: E402

from vantorel.demo.app import open_source  # noqa: E402
from vantorel.demo.postgres_source import INDEX_STEP, PostgresError, PostgresSource  # noqa: E402

DATABASE = "paging"
ROWS = 3 * INDEX_STEP + 517
# Table names that are anything but plain identifiers: each is created and read back.
ODD_NAMES = [
    'quote"inside',
    "semi; DROP TABLE numbers; --",
    "Mixed Case",
    "dot.ted",
    "ünïcødé",
    "x') OR 1=1 --",
    '"; DROP TABLE x; --',
    "back\\slash",
    "per%cent_under",
    "L" * 63,  # as long as a name may be
]
WIDE_COLUMNS = 60


def _numbers():
    """Keys with gaps and below zero; labels with NULLs and text beyond ASCII."""
    rows = []
    key = -5000
    for n in range(ROWS):
        key += 1 + (n * 7) % 5
        label = None if n % 13 == 0 else f"row {n} – ünï “{n % 97}”"
        rows.append((key, label, None if n % 11 == 0 else n * 1.5))
    return rows


@pytest.fixture(scope="module")
def db(pg_cluster):
    pg_cluster.psql(f"DROP DATABASE IF EXISTS {DATABASE}")
    pg_cluster.psql(f"CREATE DATABASE {DATABASE}")

    def run(statement):
        pg_cluster.psql(statement, dbname=DATABASE)

    run("CREATE TABLE numbers (id bigint PRIMARY KEY, label text, amount double precision)")
    _copy(pg_cluster, "numbers", _numbers())
    run('CREATE TABLE words (word text COLLATE "C" PRIMARY KEY, n integer)')
    words = [(f"w{n:05d}-{'äöü'[n % 3]}{'€' * (n % 4)}", n) for n in range(ROWS)]
    _copy(pg_cluster, "words", words)
    # No primary key: a unique index on two columns that are never NULL.
    run("CREATE TABLE pairs (a integer NOT NULL, b text NOT NULL, c text)")
    run("CREATE UNIQUE INDEX pairs_ab ON pairs (a, b)")
    _copy(pg_cluster, "pairs", [(n // 3 - 700, f"b{n % 3}", f"c{n}") for n in range(ROWS)])
    # No key: rows alike, NULLs, and gaps in the physical order (deleted, moved by UPDATE).
    run("CREATE TABLE nokey (x integer, t text)")
    _copy(
        pg_cluster, "nokey", [(None if n % 17 == 0 else n % 900, f"t{n % 5}") for n in range(ROWS)]
    )
    run("DELETE FROM nokey WHERE x % 7 = 0; UPDATE nokey SET t = t || 'ü' WHERE x % 5 = 0")
    run("CREATE VIEW dupes AS SELECT id % 400 AS m, label FROM numbers")
    run("CREATE TABLE parts (n integer, t text) PARTITION BY RANGE (n)")
    run("CREATE TABLE parts_low PARTITION OF parts FOR VALUES FROM (MINVALUE) TO (1000)")
    run("CREATE TABLE parts_high PARTITION OF parts FOR VALUES FROM (1000) TO (MAXVALUE)")
    _copy(pg_cluster, "parts", [((n * 37) % 2500, f"p{n % 3}") for n in range(ROWS)])
    # Many columns, long text beyond ASCII, NULLs.
    names = ", ".join(f"c{n:02d} text" for n in range(WIDE_COLUMNS))
    run(f"CREATE TABLE wide (id integer PRIMARY KEY, {names})")
    _copy(pg_cluster, "wide", [_wide_row(n) for n in range(ROWS // 2)])
    run("CREATE SCHEMA other")
    run("CREATE TABLE other.numbers (id integer PRIMARY KEY, what text)")
    _copy(pg_cluster, "other.numbers", [(1, "in other")])
    for name in ODD_NAMES:
        quoted = '"' + name.replace('"', '""') + '"'
        run(f"CREATE TABLE {quoted} (id integer PRIMARY KEY, name text)")
        _copy(pg_cluster, quoted, [(1, name), (2, "second")])
    run("ANALYZE")
    return pg_cluster


def _database_state(cluster):
    """Every relation of the database and the rows of the tables the tests read."""
    with psycopg.connect(cluster.uri(DATABASE)) as conn:
        relations = conn.execute(
            "SELECT relname, relkind FROM pg_class WHERE relnamespace <> 'pg_catalog'::regnamespace"
            " AND relnamespace <> 'information_schema'::regnamespace ORDER BY 1, 2"
        ).fetchall()
        counts = [
            conn.execute(f"SELECT count(*) FROM {name}").fetchone()[0]
            for name in ("numbers", "words", "pairs", "other.numbers")
        ]
    return relations, counts


def _wide_row(n):
    cells = [None if (n + c) % 9 == 0 else f"{c}·{n}" for c in range(WIDE_COLUMNS)]
    cells[n % WIDE_COLUMNS] = "ж€" * (n % 3000)
    return (n * 2 - 900, *cells)


def _copy(cluster, table, rows):
    cluster.copy_rows(table, rows, dbname=DATABASE)


def _expected(cluster, table, key=(), order=None):
    """Every row of ``table`` as text, in the order of ``key`` or of the SQL ``order``."""
    with psycopg.connect(cluster.uri(DATABASE)) as conn:
        cols = [
            r[0]
            for r in conn.execute(
                "SELECT attname FROM pg_attribute WHERE attrelid = %s::regclass"
                " AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                (table,),
            )
        ]
        cells = sql.SQL(", ").join(sql.SQL("{}::text").format(sql.Identifier(c)) for c in cols)
        if order is None:
            order = sql.SQL(", ").join(sql.SQL("t.") + sql.Identifier(c) for c in key)
        elif order == "columns":
            order = sql.SQL(", ").join(
                sql.SQL('(t.{}::text) COLLATE "C"').format(sql.Identifier(c)) for c in cols
            )
        else:
            order = sql.SQL(order)
        query = sql.SQL("SELECT {} FROM {} AS t ORDER BY {}").format(cells, sql.SQL(table), order)
        return [tuple("" if v is None else v for v in row) for row in conn.execute(query)]


@pytest.fixture
def opened(db):
    sources = []

    def open_(table=None, conninfo=None):
        source = PostgresSource(conninfo or db.uri(DATABASE), table)
        sources.append(source)
        return source

    yield open_
    for source in sources:
        source.close()


def _wait_counted(source, seconds=30.0):
    import time

    deadline = time.monotonic() + seconds
    while not source.counting_done() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert source.counting_done()


@pytest.mark.parametrize(
    ("table", "key"),
    [("numbers", ("id",)), ("words", ("word",)), ("pairs", ("a", "b")), ("wide", ("id",))],
)
@pytest.mark.parametrize("page", [100, INDEX_STEP, 333])
def test_every_page_is_the_table_in_key_order(opened, db, table, key, page):
    expected = _expected(db, table, key)
    source = opened(table)
    assert source.key == key
    _wait_counted(source)
    assert source.error() is None
    assert source.row_count() == len(expected)
    got = []
    for start in range(0, ROWS, page):
        rows = source.rows(start, start + page)
        assert rows == expected[start : start + page], start
        got.extend(rows)
    assert got == expected


@pytest.mark.parametrize("keyed", [True, False], ids=["key", "physical-order"])
@pytest.mark.parametrize(
    "rows", [0, 1, INDEX_STEP - 1, INDEX_STEP, INDEX_STEP + 1, 2 * INDEX_STEP, 2 * INDEX_STEP + 1]
)
def test_the_pass_counts_every_row_whatever_is_past_the_last_kept_place(
    opened, db, monkeypatch, rows, keyed
):
    import threading

    # Loaded in one statement into a new table: its physical order is the keys' order.
    name = f"steps_{rows}_{'key' if keyed else 'nokey'}"
    db.psql(
        f"DROP TABLE IF EXISTS {name};"
        f" CREATE TABLE {name} (id integer {'PRIMARY KEY' if keyed else ''});"
        f" INSERT INTO {name} SELECT n * 5 FROM generate_series(1, {rows}) AS n",
        dbname=DATABASE,
    )
    # count(*) held back: the rows shown are those the pass counted.
    never = threading.Event()
    monkeypatch.setattr(PostgresSource, "_count_rows", lambda self, conn: never.wait(10.0))
    source = opened(name)
    deadline = time.monotonic() + 30.0
    while source.row_count() != rows and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    assert source.row_count() == rows and not source.counting_done()
    never.set()
    for start in range(0, rows, INDEX_STEP // 2):
        page = [(str(5 * (n + 1)),) for n in range(start, min(rows, start + 50))]
        assert source.rows(start, start + 50) == page, start


def test_a_page_far_down_is_read_before_the_count_ends(opened, db):
    # Pages are asked for at once, in reverse: each waits only for the key pass.
    expected = _expected(db, "numbers", ("id",))
    source = opened("numbers")
    for start in range(ROWS - 50, -1, -INDEX_STEP - 1):
        assert source.rows(start, start + 50) == expected[start : start + 50]


def test_the_estimate_shows_before_the_count(db):
    source = PostgresSource(db.uri(DATABASE), "numbers", start=False)
    try:
        assert source.row_count() == ROWS  # ANALYZE has run: the catalog's estimate
        assert not source.counting_done()
        source.start()
        _wait_counted(source)
        assert source.row_count() == ROWS
        assert source.progress() == 1.0
    finally:
        source.close()


def test_the_numeric_columns_follow_their_types(opened):
    source = opened("numbers")
    assert source.columns == ("id", "label", "amount")
    assert source.numeric_columns() == (True, False, True)
    assert source.numeric_columns(1) == (True,)


def test_the_default_table_is_the_first_on_the_search_path_by_name(opened):
    source = opened()
    first = '"; DROP TABLE x; --'  # the first in C order, views aside
    assert source.columns == ("id", "name")
    assert source.rows(0, 1) == [("1", first)]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_a_table_of_any_name_is_read_by_that_name_and_changes_nothing(opened, db, name):
    before = _database_state(db)
    source = opened(name)
    _wait_counted(source)
    assert source.rows(0, 10) == [("1", name), ("2", "second")]
    assert _database_state(db) == before


def test_a_schema_qualified_name_reads_that_schema(opened):
    assert opened("other.numbers").rows(0, 5) == [("1", "in other")]
    assert opened("public.numbers").rows(0, 1)[0][0] == "-4999"


@pytest.mark.parametrize(
    "name",
    [
        "missing",
        "numbers; DROP TABLE words",
        "numbers'; DROP TABLE words; --",
        "pg_catalog.numbers",
        '"numbers"',
        "NUMBERS",
        "",
        ".numbers",
        "public.",
        "public.numbers.id",
        "numb%",
        "_umbers",
        "nul\0byte",
        "L" * 64,  # the server would cut it to the 63-character name that is there
        "ж" * 5000,
    ],
    ids=lambda name: repr(name)[:40],
)
def test_an_unknown_table_is_refused_listing_the_tables(db, name):
    before = _database_state(db)
    with pytest.raises(PostgresError) as caught:
        PostgresSource(db.uri(DATABASE), name)
    assert _database_state(db) == before
    message = str(caught.value)
    assert "\n" not in message
    assert f"no table {name!r}" in message
    assert "'numbers'" in message and "'other.numbers'" in message
    assert "pg_class" not in message and "information_schema" not in message


@pytest.mark.parametrize(
    ("table", "order", "note"),
    [
        ("nokey", "ctid", "no key: rows in physical order, which changes as the table is written"),
        ("dupes", "columns", "no key: rows in the order of their columns' text"),
        ("parts", "columns", "no key: rows in the order of their columns' text"),
    ],
)
@pytest.mark.parametrize("page", [100, INDEX_STEP + 1])
def test_rows_without_a_key_are_paged_in_an_order_said_on_screen(
    opened, db, table, order, note, page
):
    expected = _expected(db, table, order="ctid" if order == "ctid" else "columns")
    source = opened(table)
    assert source.order == order and source.key == ()
    assert source.notice().startswith(note)
    _wait_counted(source)
    assert source.error() is None
    assert source.row_count() == len(expected) > 2 * INDEX_STEP
    for start in range(0, len(expected), page):
        assert source.rows(start, start + page) == expected[start : start + page], start
    assert source.rows(len(expected), len(expected) + page) == []


@pytest.mark.parametrize("start", [0, INDEX_STEP + 5, 2 * INDEX_STEP + 900])
def test_a_page_in_physical_order_reads_one_bounded_range_of_places(opened, db, start):
    source = opened("nokey")
    assert source.wait(30)
    planned = source.page_query(start, start + 50)
    nodes = _plan(db, planned.query, analyze=True)
    kinds = [node["Node Type"] for node in nodes]
    assert "Seq Scan" not in kinds and "Tid Range Scan" in kinds, kinds
    scanned = sum(node["Actual Rows"] for node in nodes if node["Node Type"] == "Tid Range Scan")
    assert scanned <= 50 + 2 * INDEX_STEP


def test_the_session_is_read_only(opened):
    source = opened("numbers")
    with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
        source._conn.execute("CREATE TABLE made (x int)")


@pytest.mark.parametrize(
    "form",
    ["uri", "postgres", "keyvalue"],
)
def test_open_source_takes_each_form_of_connection_string(db, form):
    conninfo = {
        "uri": db.uri(DATABASE),
        "postgres": db.uri(DATABASE).replace("postgresql://", "postgres://"),
        "keyvalue": db.conninfo(DATABASE),
    }[form]
    source = open_source(conninfo, "words")
    try:
        assert isinstance(source, PostgresSource)
        assert source.title.startswith("words (") and PASSWORD not in source.title
        source.start()
        assert source.rows(0, 1)[0][1] == "0"
    finally:
        source.close()


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(
    ("fault", "said"),
    [
        ("refused", "Connection refused"),
        ("password", "password authentication failed"),
        ("table", "no table 'missing'; the tables are: "),
        ("unreadable", "the PostgreSQL connection string cannot be read"),
    ],
)
def test_a_fault_at_start_is_one_line_and_exit_2(db, run_demo, fault, said):
    secret = "sesame-" + fault
    args = {
        "refused": [f"postgresql://vantorel:{secret}@127.0.0.1:{_closed_port()}/x"],
        "password": [f"postgresql://vantorel:{secret}@127.0.0.1:{db.port}/{DATABASE}"],
        "table": [db.uri(DATABASE), "--table", "missing"],
        "unreadable": [f"host=127.0.0.1 password={secret} dbname 'x"],
    }[fault]
    done = run_demo(*args, "--screenshot", "out.png", timeout=60)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("vantorel.demo: error: ")
    assert said in lines[0]
    assert secret not in done.stderr and db.uri(DATABASE).split("@")[0] not in done.stderr


# Row 0 is read at once and waits on the table; a page further on waits for the key pass.
@pytest.mark.parametrize("start", [0, 2 * INDEX_STEP])
def test_closing_cuts_short_the_work_waiting_on_a_lock(db, start):
    import threading
    import time

    with psycopg.connect(db.uri(DATABASE)) as holder:
        holder.execute("BEGIN")
        holder.execute("LOCK TABLE words IN ACCESS EXCLUSIVE MODE")
        source = PostgresSource(db.uri(DATABASE), "words")
        pages = []
        reader = threading.Thread(
            target=lambda: pages.append(_page_or_fault(source, start)), daemon=True
        )
        reader.start()
        time.sleep(0.5)  # the count, the key pass and the page all wait for the lock
        assert not source.counting_done()
        began = time.monotonic()
        source.close()
        reader.join(5.0)
        assert time.monotonic() - began < 4.0
        assert not reader.is_alive()
        assert len(pages) == 1 and (isinstance(pages[0], PostgresError) or pages == [[]])
        assert "password" not in str(pages[0])
        holder.execute("ROLLBACK")


def _page_or_fault(source, start):
    try:
        return source.rows(start, start + 10)
    except PostgresError as exc:
        return exc


@pytest.fixture(scope="module")
def large(db):
    db.psql(
        "CREATE TABLE large (id integer PRIMARY KEY, t text);"
        " INSERT INTO large SELECT n * 3, 'r' || n FROM generate_series(1, 300000) AS n;"
        " ANALYZE large",
        dbname=DATABASE,
    )
    return "large"


def _plan_nodes(plan):
    yield plan
    for child in plan.get("Plans", ()):
        yield from _plan_nodes(child)


def _plan(db, query, *, analyze=False):
    """Every node of the server's plan of ``query`` (run, with ``analyze``)."""
    import json

    options = "ANALYZE, FORMAT JSON" if analyze else "FORMAT JSON"
    with psycopg.connect(db.uri(DATABASE)) as conn:
        (plan,) = conn.execute(sql.SQL(f"EXPLAIN ({options}) ") + query).fetchone()
    plan = plan if isinstance(plan, list) else json.loads(plan)
    return list(_plan_nodes(plan[0]["Plan"]))


@pytest.mark.parametrize("start", [0, 5 * INDEX_STEP + 3, 299_950])
def test_a_page_is_one_range_read_of_the_key_index(opened, db, large, start):
    source = opened(large)
    # The pass, not only the count: a page ahead of it is read from the nearer end.
    assert source.wait(60.0)
    planned = source.page_query(start, start + 50)
    nodes = _plan(db, planned.query)
    kinds = [node["Node Type"] for node in nodes]
    assert "Seq Scan" not in kinds and "Sort" not in kinds, kinds
    assert any(node.get("Index Name") == "large_pkey" for node in nodes), kinds
    assert planned.skip < INDEX_STEP  # the rows skipped past the anchor
    assert source.rows(start, start + 2) == [
        (str(3 * (start + 1)), f"r{start + 1}"),
        (str(3 * (start + 2)), f"r{start + 2}"),
    ]


@pytest.fixture
def held_pass(monkeypatch):
    """Opens a source whose key pass stops after its first ``places`` kept places until
    the test ends, and whose count, with ``counted`` False, never comes."""
    import threading

    from vantorel.demo import postgres_source

    release, held = threading.Event(), threading.Event()
    sources = []
    hop_pass, count_rows = PostgresSource._hop_pass, PostgresSource._count_rows

    def held_hops(self, conn, publish):
        def publish_then_hold(rows, found):
            publish(rows, found)
            held.set()
            release.wait(30.0)

        return hop_pass(self, conn, publish_then_hold)

    def open_(uri, table, places, counted):
        monkeypatch.setattr(postgres_source, "_FETCH_PLACES", places)
        monkeypatch.setattr(PostgresSource, "_hop_pass", held_hops)
        if not counted:
            monkeypatch.setattr(postgres_source, "COUNT_WAIT_SECONDS", 0.2)
            monkeypatch.setattr(
                PostgresSource,
                "_count_rows",
                lambda self, conn: release.wait(30.0) or count_rows(self, conn),
            )
        source = PostgresSource(uri, table)
        sources.append(source)
        assert held.wait(30.0)
        if counted:
            _wait_counted(source)
        return source

    yield open_
    release.set()
    for source in sources:
        source.close()


@pytest.mark.parametrize(
    ("table", "places", "counted", "start", "from_end"),
    [
        ("large", 64, True, 100_000, False),
        ("large", 64, True, 299_950, True),
        ("large", 64, False, 299_000, False),  # the end nearer, but its row unknown
        ("large", 1, True, 140_000, False),
        ("large", 1, True, 160_000, True),
        ("pairs", 1, True, 1_500, False),
        ("pairs", 1, True, ROWS - 30, True),
        ("words", 2, True, 2_500, True),
    ],
)
def test_a_page_ahead_of_the_pass_is_read_at_once_and_right(
    held_pass, db, large, table, places, counted, start, from_end
):
    source = held_pass(db.uri(DATABASE), table, places, counted)
    expected = _expected(db, table, source.key)
    began = time.monotonic()
    planned = source.page_query(start, start + 50)
    assert time.monotonic() - began < 5.0  # not waiting for the pass, held for 30 s
    assert not source.wait(0) and source.counting_done() == counted
    assert source.rows(start, start + 50) == expected[start : start + 50]
    nodes = _plan(db, planned.query, analyze=True)
    kinds = [node["Node Type"] for node in nodes]
    assert "Seq Scan" not in kinds and "Sort" not in kinds, kinds
    scans = [node for node in nodes if node["Node Type"].startswith("Index")]
    backward = [node for node in scans if node.get("Scan Direction") == "Backward"]
    assert bool(backward) == from_end, kinds
    # The rows counted from the nearer end to the page's first key, then the page.
    assert sum(node["Actual Rows"] for node in scans) <= planned.skip + 1 + 50, scans
    nearest = len(expected) - 1 - start if from_end else start - (places - 1) * INDEX_STEP
    assert planned.skip == nearest


# Writes by another session while the table is shown, on a table of even keys 0 to 5,998.
CHANGES = {
    "inserted": "INSERT INTO {t} SELECT n * 2 + 1, 'new ' || n FROM generate_series(0, 2999) n"
    " WHERE n % 3 = 0",
    "deleted": "DELETE FROM {t} WHERE id % 10 = 4 OR id < 1500",
    "updated": "UPDATE {t} SET v = v || ' ✓' WHERE id % 100 = 0",
    "truncated": "TRUNCATE {t}",
}


@pytest.fixture
def live(db, monkeypatch, request):
    """A table of 3,000 rows of its own, watched for changes every 0.1 s; with
    ``keyed`` False, it has no key (its rows in physical order)."""
    from vantorel.demo import postgres_source

    monkeypatch.setattr(postgres_source, "POLL_SECONDS", 0.1)
    names = []

    def make(keyed=True):
        name = f"live_{len(names)}_{request.node.name.split('[')[-1].strip(']')}"[:60]
        names.append(name)
        key = "PRIMARY KEY" if keyed else ""
        db.psql(
            f'DROP TABLE IF EXISTS "{name}"; CREATE TABLE "{name}" (id integer {key}, v text);'
            f""" INSERT INTO "{name}" SELECT n * 2, 'v' || n FROM generate_series(0, 2999) n""",
            dbname=DATABASE,
        )
        return f'"{name}"'

    return make


def _wait_for_notice(source, expected, seconds=20.0):
    import time

    deadline = time.monotonic() + seconds
    while source.notice() != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    assert source.notice() == expected


@pytest.mark.parametrize("keyed", [True, False], ids=["key", "physical-order"])
@pytest.mark.parametrize("change", list(CHANGES))
def test_writes_by_another_session_are_found_and_every_page_follows(
    opened, db, live, change, keyed
):
    table = live(keyed)
    order = {"key": ("id",)} if keyed else {"order": "ctid"}
    source = opened(table.strip('"'))
    assert source.wait(30)
    note = (
        "" if keyed else "no key: rows in physical order, which changes as the table is written; "
    )
    assert source.notice() == (note.removesuffix("; ") or None)
    assert source.row_count() == 3000
    db.psql(CHANGES[change].format(t=table), dbname=DATABASE)
    expected = _expected(db, table, **order)
    _wait_for_notice(source, f"{note}the table changed; now {len(expected):,} rows")
    assert source.row_count() == len(expected) and source.counting_done()
    for start in range(0, len(expected), 250):
        # One statement, one snapshot: a page holds no row twice and skips none.
        assert source.rows(start, start + 250) == expected[start : start + 250], start
    assert source.rows(len(expected), len(expected) + 10) == []
    db.psql(f"INSERT INTO {table} VALUES (-1, 'first')", dbname=DATABASE)
    _wait_for_notice(source, f"{note}the table changed (change 2); now {len(expected) + 1:,} rows")


def test_a_read_of_another_table_is_no_change(opened, db, live, monkeypatch):
    import time

    from vantorel.demo import postgres_source

    monkeypatch.setattr(postgres_source, "RECHECK_SECONDS", 0.3)
    table, other = live(), live()
    source = opened(table.strip('"'))
    assert source.wait(30)
    db.psql(f"DELETE FROM {other} WHERE id < 100", dbname=DATABASE)
    time.sleep(2.0)  # passes over the table again, finding the same rows
    assert source.notice() is None and source.row_count() == 3000


def test_the_viewer_shows_the_rows_another_session_wrote(db, live, viewer, qtbot):
    from PySide6.QtCore import Qt

    table = live()
    source = PostgresSource(db.uri(DATABASE), table.strip('"'), start=False)
    try:
        window = viewer(source)
        qtbot.waitUntil(lambda: window.count.value == 3000, timeout=20_000)
        assert window.model.index(0, 1).data() == "v0"
        db.psql(f"UPDATE {table} SET v = 'changed' WHERE id = 0", dbname=DATABASE)
        qtbot.waitUntil(lambda: window.model.index(0, 1).data() == "changed", timeout=20_000)
        assert window.status.value == "the table changed; now 3,000 rows"
        assert window.model.headerData(0, Qt.Orientation.Vertical) == "1"
        window.close()
    finally:
        source.close()
