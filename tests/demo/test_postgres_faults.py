"""Faults of a PostgreSQL table after it was opened, against a cluster of this module's
own (the server is stopped and restarted), and the demo without psycopg."""

import subprocess
import sys
import time

import pytest

psycopg = pytest.importorskip("psycopg", reason="psycopg (the 'postgres' extra) is not installed")
from vantorel.demo import postgres_source  # noqa: E402
from vantorel.demo import viewer as viewer_module  # noqa: E402
from vantorel.demo.postgres_source import INSTALL_HINT, PostgresError, PostgresSource  # noqa: E402

DATABASE = "faults"
READER, READER_PASSWORD = "reader", "r3ader-pw"
ROWS = 3000


@pytest.fixture(scope="module")
def cluster():
    """A cluster of the module's own, with a user who may only read table ``t``."""
    pytest.importorskip("psycopg")
    from pg_cluster import running_cluster, unavailable_reason

    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(reason)
    with running_cluster() as made:
        made.psql(f"CREATE DATABASE {DATABASE}")
        made.psql(
            f"CREATE ROLE {READER} LOGIN PASSWORD '{READER_PASSWORD}';"
            f" CREATE TABLE t (id integer PRIMARY KEY, v text);"
            f" INSERT INTO t SELECT n, 'v' || n FROM generate_series(1, {ROWS}) AS n;"
            f" CREATE VIEW slow AS SELECT n, pg_sleep(0.02)::text AS s"
            f" FROM generate_series(1, 40) AS n;"
            f" GRANT SELECT ON t, slow TO {READER}",
            dbname=DATABASE,
        )
        yield made


def _reader_uri(cluster, password=READER_PASSWORD):
    return f"postgresql://{READER}:{password}@127.0.0.1:{cluster.port}/{DATABASE}"


def _first_cells(window):
    model = window.model
    return [model.index(row, 1).data() for row in range(model.rowCount())]


class _Fault:
    """Brings a fault about, and puts things back as they were."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.holder = None

    def stopped(self):
        self.cluster.pg_ctl("-m", "fast", "stop")

    def restarted(self):
        self.cluster.pg_ctl("-m", "fast", "restart")

    def revoked(self):
        self.cluster.psql(f"REVOKE SELECT ON t FROM {READER}", dbname=DATABASE)

    def locked(self):
        self.holder = psycopg.connect(self.cluster.uri(DATABASE))
        self.holder.execute("BEGIN")
        self.holder.execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE")

    def undo(self, name):
        if name == "stopped":
            self.cluster.pg_ctl("start")
        elif name == "revoked":
            self.cluster.psql(f"GRANT SELECT ON t TO {READER}", dbname=DATABASE)
        elif name == "locked":
            self.holder.close()


# The fault, and what the line under the table says (None: the rows read again).
AFTER_START = [
    ("stopped", "the connection was lost and cannot be made again: "),
    ("restarted", None),
    ("revoked", "permission denied for table t"),
    ("locked", "the table is locked by another session (waited 1 s)"),
]


@pytest.mark.parametrize(("fault", "said"), AFTER_START, ids=[f for f, _ in AFTER_START])
def test_a_fault_after_start_is_one_line_under_the_table_and_passes_with_the_fault(
    cluster, viewer, qtbot, monkeypatch, fault, said
):
    monkeypatch.setattr(postgres_source, "LOCK_TIMEOUT_MS", 1000)
    source = PostgresSource(_reader_uri(cluster), "t", start=False)
    window = viewer(source)
    try:
        source.start()
        assert source.wait(30) and source.error() is None
        qtbot.waitUntil(lambda: window.count.value == ROWS, timeout=10_000)
        window.changePage(1)
        qtbot.waitUntil(lambda: _first_cells(window)[:1] == ["v11"], timeout=10_000)
        monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.05)
        faults = _Fault(cluster)
        getattr(faults, fault)()
        try:
            began = time.monotonic()
            window.changePage(2)
            assert time.monotonic() - began < 0.5  # the window never waits for the server
            qtbot.waitUntil(lambda: window.model.reading.value is None, timeout=15_000)
            if said is None:  # made again at once
                assert _first_cells(window) == [f"v{n}" for n in range(21, 31)]
                assert not window.fault_label.isVisible()
            else:
                line = window.fault_label.text()
                assert "\n" not in line and said in line, line
                assert line.startswith(f"postgresql 127.0.0.1:{cluster.port}/{DATABASE}: ")
                assert READER_PASSWORD not in line and "Traceback" not in line
                assert _first_cells(window) == []  # no rows of another page in its place
        finally:
            faults.undo(fault)
        window.changePage(3)
        qtbot.waitUntil(lambda: _first_cells(window)[:1] == ["v31"], timeout=15_000)
        assert not window.fault_label.isVisible()
    finally:
        window.close()
        source.close()


def test_a_page_left_while_its_read_waits_for_a_lock_does_not_hold_up_the_next(
    cluster, viewer, qtbot, monkeypatch
):
    monkeypatch.setattr(postgres_source, "LOCK_TIMEOUT_MS", 2000)
    source = PostgresSource(_reader_uri(cluster), "t")
    window = viewer(source)
    faults = _Fault(cluster)
    try:
        assert source.wait(30)
        qtbot.waitUntil(lambda: window.count.value == ROWS, timeout=10_000)
        monkeypatch.setattr(viewer_module, "READ_WAIT_SECONDS", 0.01)
        faults.locked()
        began = time.monotonic()
        window.changePage(1)  # its read waits for the lock
        qtbot.wait(200)
        window.changePage(2)  # that read, left behind, is cancelled: page 2's wait only counts
        qtbot.waitUntil(lambda: window.model.reading.value is None, timeout=15_000)
        took = time.monotonic() - began
        assert "locked by another session" in window.fault_label.text()
        assert took < 2.0 + 1.2, f"{took:.2f} s"
    finally:
        faults.undo("locked")
        window.close()
        source.close()


def test_a_read_longer_than_the_statement_timeout_is_stopped_with_one_line(cluster, monkeypatch):
    monkeypatch.setattr(postgres_source, "STATEMENT_TIMEOUT_MS", 300)
    source = PostgresSource(_reader_uri(cluster), "slow")
    try:
        assert source.wait(30) and source.row_count() == 40  # the count has no limit
        began = time.monotonic()
        with pytest.raises(PostgresError) as caught:
            source.rows(0, 10)  # a view: every page sorts all of it, 0.8 s of sleeping
        assert time.monotonic() - began < 3.0
        assert str(caught.value).endswith(": the read took over 0.3 s and was stopped")
    finally:
        source.close()


def test_a_count_failed_on_a_lock_is_made_again_once_the_table_can_be_read(cluster, monkeypatch):
    monkeypatch.setattr(postgres_source, "POLL_SECONDS", 0.2)
    monkeypatch.setattr(postgres_source, "LOCK_TIMEOUT_MS", 500)
    with psycopg.connect(cluster.uri(DATABASE)) as holder:
        holder.execute("BEGIN")
        holder.execute("LOCK TABLE t IN ACCESS EXCLUSIVE MODE")
        source = PostgresSource(_reader_uri(cluster), "t")
        try:
            assert source.wait(10)
            assert "locked by another session" in source.error()
            holder.execute("ROLLBACK")
            deadline = time.monotonic() + 15
            while source.error() is not None and time.monotonic() < deadline:
                time.sleep(0.05)
            assert source.error() is None and source.row_count() == ROWS
            assert source.notice() == f"the table changed; now {ROWS:,} rows"
            assert source.rows(ROWS - 1, ROWS + 5) == [(str(ROWS), f"v{ROWS}")]
        finally:
            source.close()


@pytest.mark.parametrize("password", ["wrong-pw", ""], ids=["wrong", "none"])
def test_a_wrong_password_at_start_is_one_line_and_exit_2(cluster, run_demo, password):
    done = run_demo(_reader_uri(cluster, password), "--screenshot", "out.png", timeout=60)
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith("vantorel.demo: error: postgresql 127.0.0.1:")
    assert f'password authentication failed for user "{READER}"' in line or (
        not password and "no password supplied" in line
    ), line
    if password:
        assert password not in line


# The demo, its psycopg import refused as if the extra were not installed.
_WITHOUT_PSYCOPG = """
import runpy, sys
sys.modules["psycopg"] = None
sys.argv = ["vantorel.demo", "postgresql://someone:pw@127.0.0.1:1/db", "--screenshot", "x.png"]
runpy.run_module("vantorel.demo", run_name="__main__", alter_sys=True)
"""


def test_without_psycopg_the_demo_says_how_to_install_it_in_one_line(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", _WITHOUT_PSYCOPG],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
        env={"QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin"},
    )
    assert done.returncode == 2
    assert done.stderr == f"vantorel.demo: error: {INSTALL_HINT}\n"
    assert INSTALL_HINT.endswith('pip install "vantorel-table-pagination[postgres]"')
    assert not (tmp_path / "x.png").exists()
