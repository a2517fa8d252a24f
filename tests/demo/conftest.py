import os
import resource
import subprocess
import sys

import pytest


@pytest.fixture
def run_demo(tmp_path):
    """Run ``python -m vantorel.demo ARGS`` in a new interpreter, in ``tmp_path``.

    The child gets the parent's import path, and no display unless ``env`` gives one.
    ``max_memory`` caps the child's address space in bytes, so a demo that reads
    without end fails with MemoryError instead of filling the machine's memory.
    """

    def run(*args, env=None, timeout=60, max_memory=None):
        entries = [entry for entry in sys.path if entry and os.path.isdir(entry)]
        child_env = {
            key: value
            for key, value in os.environ.items()
            if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PYTHONSTARTUP")
        }
        child_env["PYTHONPATH"] = os.pathsep.join(entries)
        child_env.update(env or {})
        cap = None
        # A preloaded AddressSanitizer reserves terabytes of address space for its
        # shadow memory and could not start under the cap; the time limit still holds.
        if max_memory is not None and "asan" not in child_env.get("LD_PRELOAD", ""):

            def cap():
                resource.setrlimit(resource.RLIMIT_AS, (max_memory, max_memory))

        return subprocess.run(
            [sys.executable, "-m", "vantorel.demo", *map(str, args)],
            cwd=tmp_path,
            env=child_env,
            capture_output=True,
            text=True,
            timeout=timeout,
            preexec_fn=cap,
        )

    return run


@pytest.fixture
def numbered_csv(tmp_path):
    """A CSV file of ``rows`` rows: "Row" 1, 2, ... and a "Label" column."""

    def write(rows, name="numbered.csv"):
        path = tmp_path / name
        lines = ["Row,Label", *(f"{n},item {n}" for n in range(1, rows + 1))]
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return path

    return write


@pytest.fixture
def viewer(qtbot):
    """A shown viewer of the table or paging source given."""
    from vantorel.demo.viewer import TableViewer

    def show(source, **options):
        window = TableViewer(source, **options)
        qtbot.addWidget(window)
        window.show()
        qtbot.waitExposed(window)
        return window

    return show


@pytest.fixture(autouse=True)
def pages_read_in_time(monkeypatch):
    """A quick page read shows at once: the tests that expect it are not left to how
    soon a busy machine runs the reader thread. A test of a page still being read
    sets a short wait again."""
    from vantorel.demo import viewer

    monkeypatch.setattr(viewer, "READ_WAIT_SECONDS", 5.0)


@pytest.fixture(scope="session")
def pg_cluster():
    """A PostgreSQL cluster of the session's own (see ``pg_cluster.py``), stopped at the
    end; the test is skipped when no server is installed or psycopg is missing."""
    pytest.importorskip("psycopg", reason="psycopg (the 'postgres' extra) is not installed")
    from pg_cluster import running_cluster, unavailable_reason

    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(reason)
    with running_cluster() as cluster:
        yield cluster
