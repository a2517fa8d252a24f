"""The longest stall of the demo window's event loop while it pages a slow store;
reports it, asserts nothing.

    .venv/bin/python bench/stall_bench.py                    # 10,000,000-row view; 3 runs
    .venv/bin/python bench/stall_bench.py --baseline 91a5f01 # the demo as it was then, too
    .venv/bin/python bench/stall_bench.py --small --json     # small data, one run, JSON

Three cases, each in a fresh process (this script with ``--child``):

- ``view``: a view over an N-row SQLite table, ``SELECT * FROM t WHERE ...``:
  its far pages are read with ``OFFSET``, a scan of the rows before them.
- ``locked``: a small database that another process holds with
  ``BEGIN EXCLUSIVE`` while the window pages; each read waits for the busy
  timeout and fails.
- ``slow-csv``: a CSV file of more than 1 MiB, every read of it made
  ``--csv-delay`` seconds slower (the source's reads wrapped with a sleep) once
  it is counted.

The child shows the window, waits for the count, then runs a 10 ms ``QTimer``
on the GUI thread and changes pages, each once the one before has shown its
rows (or its fault). The stall is the longest gap between two ticks, less
10 ms. ``--baseline REV`` also runs the cases on the demo of that revision:
its ``src/vantorel/demo`` exported over a copy of the installed package.
"""

import argparse
import json
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
TICK_MS = 10
CASES = ("view", "locked", "slow-csv")
# A child that has not paged through by then is stuck.
CHILD_TIMEOUT = 600.0
# The view's condition: every row passes, and only a scan tells.
DEFAULT_WHERE = "tag >= 0"
# The same with a cost per row: 100,000 rows read as slowly as 10,000,000 of the above.
SLOW_WHERE = "length(printf('%.500c', name)) > 0"
# A page shown, its fault included, once the page is no longer being read.
SETTLE_SECONDS = 0.05


# ---------------------------------------------------------------------------
# The data.


def make_view_db(path: Path, rows: int, where: str) -> None:
    conn = sqlite3.connect(path)
    try:
        conn.execute("CREATE TABLE t(id INTEGER, name TEXT, value REAL, tag, note)")
        conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO t SELECT i, 'item ' || i, i * 0.25, i % 97, printf('note %08d', i)"
            " FROM n",
            (rows,),
        )
        # A far page of the view skips the rows before it, each tested.
        conn.execute(f"CREATE VIEW v AS SELECT * FROM t WHERE {where}")
        conn.commit()
    finally:
        conn.close()


def make_csv(path: Path, rows: int) -> None:
    with path.open("w", encoding="utf-8", newline="") as file:
        file.write("Row,Label,Value\n")
        file.writelines(f"{n},item {n},{n * 0.25}\n" for n in range(1, rows + 1))


# ---------------------------------------------------------------------------
# The child: one window, paged, reporting one JSON line.


def _hold_exclusive(path: Path) -> subprocess.Popen[str]:
    """Another process holding the database with BEGIN EXCLUSIVE until killed."""
    code = (
        "import sqlite3, sys, time\n"
        "conn = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "conn.execute('BEGIN EXCLUSIVE')\n"
        "print('locked', flush=True)\n"
        "time.sleep(3600)\n"
    )
    holder = subprocess.Popen(
        [sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE, text=True
    )
    assert holder.stdout is not None
    if holder.stdout.readline().strip() != "locked":
        raise RuntimeError("the holder could not lock the database")
    return holder


def child(
    case: str, path: Path, busy_timeout: float, csv_delay: float, where: str
) -> dict[str, Any]:
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QApplication

    app = QApplication.instance() or QApplication(["stall_bench"])
    from vantorel.demo import csv_source, sqlite_source
    from vantorel.demo.viewer import TableViewer

    source: Any
    if case == "slow-csv":
        source = csv_source.CsvSource(path, start=False)
    else:
        sqlite_source.BUSY_TIMEOUT = busy_timeout
        source = sqlite_source.SqliteSource(path, "v" if case == "view" else None, start=False)
    window = TableViewer(source)
    window.show()
    deadline = time.monotonic() + CHILD_TIMEOUT
    while not (source.counting_done() and window.count.value == source.row_count()):
        app.processEvents()
        time.sleep(0.005)
        if time.monotonic() > deadline:
            raise RuntimeError("the count did not end")
    holder = None
    if case == "locked":
        holder = _hold_exclusive(path)
        pages = [1, 2, 3]
    else:
        last = window.lastPage()
        pages = [last, last - 1, last - 2]
    if case == "slow-csv":
        real_pread = csv_source._pread

        def slow_pread(fd: int, size: int, offset: int) -> bytes:
            time.sleep(csv_delay)
            return real_pread(fd, size, offset)

        csv_source._pread = slow_pread

    ticks: list[float] = []
    shown: list[str] = []
    tick = QTimer()
    tick.setInterval(TICK_MS)
    tick.timeout.connect(lambda: ticks.append(time.perf_counter()))
    steps = iter(pages)
    settled_at: list[float] = []
    asked_at: list[float] = []
    page_seconds: list[float] = []  # from each page change to its page shown
    began = time.perf_counter()

    def reading() -> bool:
        # The demo before its pages were read off the GUI thread has no such state.
        state = getattr(window.model, "reading", None)
        return state is not None and state.value is not None

    def drive() -> None:
        now = time.perf_counter()
        if reading():
            settled_at.clear()
        elif not settled_at:
            settled_at.append(now)
            if asked_at:
                page_seconds.append(now - asked_at.pop())
        elif now - settled_at[0] >= SETTLE_SECONDS:
            model = window.model
            shown.append(model.cellText(0, 0) if model.rowCount() else "")
            page = next(steps, None)
            if page is None:
                app.quit()
                return
            settled_at.clear()
            asked_at.append(time.perf_counter())
            window.changePage(page)
        QTimer.singleShot(TICK_MS, drive)

    tick.start()
    QTimer.singleShot(TICK_MS, drive)
    app.exec()
    tick.stop()
    took = time.perf_counter() - began
    if holder is not None:
        holder.kill()
        holder.wait()
    fault = window.fault_label.text()
    window.close()
    source.close()
    gaps = [later - earlier for earlier, later in zip(ticks, ticks[1:], strict=False)]
    return {
        "case": case,
        "stall_ms": max(0.0, max(gaps, default=0.0) * 1000 - TICK_MS),
        "seconds": took,
        "page_seconds": page_seconds,
        "first_cells": shown[1:],  # of each page asked for
        "fault": fault,
        "rows": source.row_count(),
    }


# ---------------------------------------------------------------------------
# The parent.


def _baseline_package(revision: str, directory: Path) -> Path:
    """An import path holding the installed package with the demo of ``revision``."""
    import vantorel

    installed = Path(vantorel.__file__).resolve().parent
    root = directory / f"baseline-{revision}"
    if root.exists():
        shutil.rmtree(root)
    shutil.copytree(installed, root / "vantorel", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.rmtree(root / "vantorel" / "demo")
    archive = subprocess.run(
        ["git", "-C", str(REPO), "archive", revision, "src/vantorel/demo"],
        check=True,
        capture_output=True,
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(root)], input=archive, check=True)
    shutil.move(root / "src" / "vantorel" / "demo", root / "vantorel" / "demo")
    return root


def run_child(
    case: str, path: Path, args: argparse.Namespace, import_path: Path | None
) -> dict[str, Any]:
    import os

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    if import_path is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(import_path), env.get("PYTHONPATH", "")])
    done = subprocess.run(
        [
            sys.executable,
            str(Path(__file__).resolve()),
            "--child",
            case,
            str(path),
            "--busy-timeout",
            str(args.busy_timeout),
            "--csv-delay",
            str(args.csv_delay),
            "--view-where",
            args.view_where,
        ],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        env=env,
        cwd=tempfile.gettempdir(),
    )
    if done.returncode != 0:
        raise RuntimeError(f"{case}: the child failed:\n{done.stderr}")
    report: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    return report


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=2, metavar=("CASE", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows of the view's table")
    parser.add_argument("--csv-rows", type=int, default=100_000, help="rows of the CSV file")
    parser.add_argument("--busy-timeout", type=float, default=2.0, help="SQLite busy timeout, s")
    parser.add_argument("--csv-delay", type=float, default=0.3, help="seconds added per read")
    parser.add_argument(
        "--view-where", default=DEFAULT_WHERE, help="the condition of the view's rows"
    )
    parser.add_argument("--runs", type=int, default=3, help="runs of each case (the median)")
    parser.add_argument("--cases", nargs="+", choices=CASES, default=list(CASES))
    parser.add_argument("--baseline", metavar="REV", help="also measure the demo at REV")
    parser.add_argument("--data", type=Path, help="where the files are made (kept)")
    parser.add_argument("--small", action="store_true", help="small data and one run")
    parser.add_argument("--json", action="store_true", help="print the reports as JSON")
    args = parser.parse_args()
    if args.child:
        case, path = args.child
        report = child(case, Path(path), args.busy_timeout, args.csv_delay, args.view_where)
        print(json.dumps(report))
        return
    if args.small:
        # As slow a far page of the view as 10,000,000 rows give, from fewer rows.
        args.rows, args.csv_rows, args.runs = 100_000, 40_000, 1
        args.view_where, args.busy_timeout = SLOW_WHERE, 1.0
    with tempfile.TemporaryDirectory() as scratch:
        data = args.data or Path(scratch)
        data.mkdir(parents=True, exist_ok=True)
        paths = {
            "view": data / f"view-{args.rows}-{zlib.crc32(args.view_where.encode()):08x}.db",
            "locked": data / "locked.db",
            "slow-csv": data / f"slow-{args.csv_rows}.csv",
        }
        if "view" in args.cases and not paths["view"].exists():
            make_view_db(paths["view"], args.rows, args.view_where)
        if "locked" in args.cases:
            paths["locked"].unlink(missing_ok=True)
            make_view_db(paths["locked"], 1_000, DEFAULT_WHERE)
        if "slow-csv" in args.cases and not paths["slow-csv"].exists():
            make_csv(paths["slow-csv"], args.csv_rows)
        versions: dict[str, Path | None] = {"now": None}
        if args.baseline:
            versions[args.baseline] = _baseline_package(args.baseline, Path(scratch))
        reports = []
        for version, import_path in versions.items():
            for case in args.cases:
                runs = [run_child(case, paths[case], args, import_path) for _ in range(args.runs)]
                stalls = [run["stall_ms"] for run in runs]
                reports.append(
                    {
                        "version": version,
                        "case": case,
                        "stall_ms": statistics.median(stalls),
                        "stalls_ms": stalls,
                        "runs": runs,
                    }
                )
                if not args.json:
                    shown = ", ".join(f"{stall:.0f}" for stall in stalls)
                    print(
                        f"{version:>8} {case:>9}: longest stall {statistics.median(stalls):7.1f} ms"
                        f" (median of {len(stalls)}: {shown} ms)",
                        flush=True,
                    )
        if args.json:
            print(json.dumps(reports))


if __name__ == "__main__":
    main()
