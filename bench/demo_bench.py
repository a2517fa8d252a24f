"""The whole demo opening large tables, from process start to window: wall times
and memory, as medians of fresh processes; reports them, asserts nothing.

    .venv/bin/python bench/demo_bench.py                # 10M-row CSV and SQLite, 1M-row CSV
    .venv/bin/python bench/demo_bench.py --smoke        # tiny files, one run each

Each run is a fresh child process (this script with ``--child``), timed from just
before the parent spawns it. The child opens the source as the demo does
(``open_source``), makes the window, shows it and processes events until the
model holds the first page; then waits, processing events, until the count is
final; then changes pages near the start, the middle and the end. Memory is the
child's peak resident set (``VmHWM``) less that of an empty demo (the elements
table, same steps). The elements table and a small CSV file are also opened by
the demo as it was at ``b10ab6f``, run from an exported copy, for comparison.
Generated files are kept in ``--data`` and reused.
"""

import argparse
import contextlib
import importlib
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
BASELINE_COMMIT = "b10ab6f"
DEFAULT_DATA = Path(tempfile.gettempdir()) / "pagination_demo_bench"
ROWS_PER_PAGE = 10
PAGES_PER_PLACE = 5
# A child that has not shown its window or finished its count by then is stuck.
CHILD_TIMEOUT = 300.0
MB = 1e6
# Seconds the window's count may lag the source's final count: many times the
# viewer's polling interval.
COUNT_GRACE = 2.0


# ---------------------------------------------------------------------------
# The child: one demo process, reporting one JSON line.


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _wait_until(app: Any, shown: Callable[[], bool], what: str) -> None:
    """Runs the event loop until ``shown()``, looking every millisecond. The loop waits
    for events between looks, as the demo's does: one spinning on ``processEvents``
    would hold the interpreter's lock and slow the source's threads many times over."""
    from PySide6.QtCore import QEventLoop, Qt, QTimer

    app.processEvents()
    if shown():
        return
    deadline = time.perf_counter() + CHILD_TIMEOUT
    loop = QEventLoop()
    timer = QTimer()
    timer.setTimerType(Qt.TimerType.PreciseTimer)
    timer.setInterval(1)
    late = False

    def look() -> None:
        nonlocal late
        late = time.perf_counter() > deadline
        if late or shown():
            loop.quit()

    timer.timeout.connect(look)
    timer.start()
    loop.exec()
    timer.stop()
    if late:
        raise RuntimeError(f"timed out waiting for {what}")


def _page_shown(window: Any, page: int, rows: int) -> bool:
    from PySide6.QtCore import Qt

    model = window.model
    start = page * ROWS_PER_PAGE
    want = max(0, min(ROWS_PER_PAGE, rows - start))
    # A read slower than the model's wait shows the page's row numbers with "Reading…"
    # in its cells first: the page is shown once its last row is read.
    read = getattr(model, "rowRead", lambda row: True)
    return model.rowCount() == want and (
        want == 0
        or model.headerData(0, Qt.Orientation.Vertical, Qt.ItemDataRole.DisplayRole)
        == str(start + 1)
        and read(want - 1)
    )


def _background_done(paging: Any) -> bool:
    """Whether the source's background passes (count, index, copy) have ended: its
    ``wait``, where it has one (threads that watch for changes never end)."""
    wait = getattr(paging, "wait", None)
    if wait is not None:
        return bool(wait(0))
    return not any(worker.is_alive() for worker in getattr(paging, "_workers", []))


def child(args: argparse.Namespace) -> int:
    demo = importlib.import_module(args.module)
    where = Path(demo.__file__ or "").resolve()
    if not where.is_relative_to(Path(args.package).resolve()):
        raise RuntimeError(f"{args.module} from {where}, not from {args.package}")
    phases = {"imported": time.time()}
    path = args.file
    if args.api == "table":  # before the paging sources: the viewer took a Table
        data = importlib.import_module(f"{args.module}.data")
        load_csv, load_elements = data.load_csv, data.load_elements

        opened = time.perf_counter()
        source: Any = load_elements() if path is None else load_csv(path)
        source_kind = "Table"
    else:
        open_source = importlib.import_module(f"{args.module}.app").open_source

        opened = time.perf_counter()
        source = open_source(path, args.table) if args.table else open_source(path)
        source_kind = type(source).__name__
        if source_kind == "TableSource":
            source_kind += "(Table)"
    phases["opened"] = time.time()
    # As the demo does: the window's modules once the source is open.
    from PySide6.QtWidgets import QApplication

    viewer = importlib.import_module(f"{args.module}.viewer")

    phases["viewer imported"] = time.time()
    app = QApplication.instance() or QApplication([args.module])
    phases["application"] = time.time()
    window = viewer.TableViewer(source)
    phases["window"] = time.time()
    window.show()
    app.processEvents()
    paging = getattr(window, "source", None)
    rows_now = paging.row_count if paging is not None else lambda: window.count.value
    _wait_until(app, lambda: _page_shown(window, 0, rows_now()), "the first page")
    first_wall = phases["shown"] = time.time()
    first_rows = window.model.rowCount()

    def timed(go: Callable[[int], object], page: int, away: int | None) -> float:
        """Seconds from ``go(page)`` until the model shows that page, after going
        to ``away`` first (unless None), so that it is a change."""
        if away is not None:
            window.changePage(away)
            _wait_until(app, lambda: True, "")
        began = time.perf_counter()
        go(page)
        _wait_until(app, lambda: _page_shown(window, page, window.count.value), f"page {page}")
        return time.perf_counter() - began

    rss_peak = _status_kb("VmRSS")
    pages: dict[str, list[float]] = {}
    background_wall = far_before_index = None
    if args.background_first:
        # A far page while the source's background pass still runs, then that pass
        # to its end, before any other figure: page changes then read a built index.
        # The last page by the table's estimate; the count may move the window to the
        # true last page before that page has shown, which then ends the wait.
        far = window.lastPage()
        began = time.perf_counter()
        window.changePage(far)
        _wait_until(
            app,
            lambda: (
                window.page.value >= min(far, window.lastPage())
                and window.model.rowCount() > 0
                and _page_shown(window, window.page.value, window.count.value)
            ),
            "the last page",
        )
        pages["far jump, unindexed"] = [time.perf_counter() - began]
        far_before_index = not _background_done(paging)
        deadline = time.perf_counter() + CHILD_TIMEOUT
        while not _background_done(paging):
            app.processEvents()
            rss_peak = max(rss_peak, _status_kb("VmRSS"))
            if time.perf_counter() > deadline:
                raise RuntimeError("timed out waiting for the background pass")
            time.sleep(0.002)
        background_wall = time.time()
    counted = None
    missed = False
    if paging is not None:
        deadline = time.perf_counter() + CHILD_TIMEOUT
        while True:
            app.processEvents()
            rss_peak = max(rss_peak, _status_kb("VmRSS"))
            done = paging.counting_done()
            if done and counted is None:
                counted = time.perf_counter()
            if done and window.count.value == paging.row_count():
                break
            if counted is not None and time.perf_counter() - counted > COUNT_GRACE:
                missed = True  # the window will not hear of the final count
                break
            if time.perf_counter() > deadline:
                raise RuntimeError("timed out waiting for the count")
            time.sleep(0.002)
        error = paging.error()
    else:
        counted, error = time.perf_counter(), None
    count = window.count.value
    source_count = paging.row_count() if paging is not None else count
    # A SQLite source may still be indexing rowids after its count is final.
    indexed = _background_done(paging)

    last = window.lastPage()
    places = {
        "start": [min(last, 1 + k) for k in range(PAGES_PER_PLACE)],
        "middle": [min(last, last // 2 + k) for k in range(PAGES_PER_PLACE)],
        "end": [max(0, last - PAGES_PER_PLACE + 1 + k) for k in range(PAGES_PER_PLACE)],
    }

    for place, wanted in places.items():
        times = pages[place] = []
        for page in wanted:
            away = (0 if page else last) if page == window.page.value else None
            times.append(timed(window.changePage, page, away))
            rss_peak = max(rss_peak, _status_kb("VmRSS"))
    # The page jump's request for the last page, from seven or more pages before it:
    # a page change that the footer follows.
    pages["jump to last"] = [
        timed(window.changePage, last, max(0, last - 7 - k)) for k in range(PAGES_PER_PLACE)
    ]
    rss_peak = max(rss_peak, _status_kb("VmRSS"))
    if not indexed:  # the same pages again once the rowid index is built
        deadline = time.perf_counter() + CHILD_TIMEOUT
        while not _background_done(paging):
            if time.perf_counter() > deadline:
                raise RuntimeError("timed out waiting for the background pass")
            app.processEvents()
            rss_peak = max(rss_peak, _status_kb("VmRSS"))
            time.sleep(0.002)
        background_wall = time.time()
        for place, wanted in places.items():
            pages[f"{place}, indexed"] = [
                timed(window.changePage, page, 0 if page else last) for page in wanted
            ]

    report = {
        "package": str(where.parent),
        "source": source_kind,
        "first_wall": first_wall,
        "first_rows": first_rows,
        "count": source_count,
        "window_count": count,
        "count_missed": missed,
        "error": error,
        "indexed": indexed,
        "bytes": os.stat(path).st_size if path and os.path.isfile(path) else 0,
        "scan_s": counted - opened,
        "background_wall": background_wall,
        "opened_wall": phases["opened"],
        "far_before_index": far_before_index,
        "pages": {place: statistics.median(times) for place, times in pages.items()},
        "pages_slowest": {place: max(times) for place, times in pages.items()},
        "phases": phases,
        "hwm_kb": _status_kb("VmHWM"),
        "rss_peak_kb": rss_peak,
    }
    print(json.dumps(report), flush=True)
    if paging is not None:
        window.stopCounting()
        paging.close()
    os._exit(0)  # the report is out; Qt's teardown is no part of the figures


# ---------------------------------------------------------------------------
# The parent: files, versions, runs and the table.


@dataclass(frozen=True)
class Case:
    key: str
    title: str
    version: str  # "current" or BASELINE_COMMIT
    file: Path | str | None  # a path, or a PostgreSQL connection string
    rows: int
    group: str
    table: str | None = None
    # A far page while the background pass runs, then that pass to its end, first.
    background_first: bool = False


# The rows of the table, by what they measure; --only names some of them.
GROUPS = ("small", "csv", "sqlite", "postgres", "parquet")


def _manifest(path: Path) -> Path:
    return path.with_name(path.name + ".json")


def _cached(path: Path, rows: int) -> bool:
    try:
        made = json.loads(_manifest(path).read_text())
        return made == {"rows": rows, "bytes": path.stat().st_size}
    except (OSError, ValueError):
        return False


def _make(path: Path, rows: int, write: Callable[[Path, int], None]) -> Path:
    if _cached(path, rows):
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")
    partial.unlink(missing_ok=True)
    began = time.perf_counter()
    print(f"demo_bench: writing {path} ({rows:,} rows)", file=sys.stderr, flush=True)
    write(partial, rows)
    partial.rename(path)
    _manifest(path).write_text(json.dumps({"rows": rows, "bytes": path.stat().st_size}))
    print(
        f"demo_bench: {path.stat().st_size / MB:,.1f} MB in {time.perf_counter() - began:.1f} s",
        file=sys.stderr,
        flush=True,
    )
    return path


def csv_file(directory: Path, rows: int) -> Path:
    from data_bench import generate

    return _make(directory / f"rows-{rows}.csv", rows, lambda p, n: generate(p, n, 0))


def sqlite_file(directory: Path, rows: int) -> Path:
    from sqlite_bench import make_table

    return _make(directory / f"rows-{rows}.sqlite", rows, make_table)


def parquet_file(directory: Path, rows: int, group_rows: int) -> Path:
    """Columns of four kinds (int64 id, float64, a short string, a timestamp),
    ``group_rows`` rows to a row group; pyarrow alone, a row group at a time."""

    def write(path: Path, rows: int) -> None:
        import pyarrow as pa
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        words = pa.array(["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"])
        schema = pa.schema(
            [("id", pa.int64()), ("value", pa.float64()), ("label", pa.string())]
            + [("at", pa.timestamp("us"))]
        )
        with pq.ParquetWriter(path, schema) as writer:
            for first in range(0, rows, group_rows):
                n = min(group_rows, rows - first)
                ids = pa.array(range(first, first + n), pa.int64())
                picks = pc.cast(pc.floor(pc.multiply(pc.random(n), len(words))), pa.int32())
                at = pc.add(pc.multiply(ids, 1_000_003), 1_700_000_000_000_000)
                batch = pa.table(
                    [
                        ids,
                        pc.round(pc.multiply(pc.random(n), 1000.0), 2),
                        pc.take(words, picks),
                        pc.cast(at, pa.timestamp("us")),
                    ],
                    schema=schema,
                )
                writer.write_table(batch, row_group_size=group_rows)

    return _make(directory / f"rows-{rows}-groups-{group_rows}.parquet", rows, write)


PG_DATABASE = "bench"
PG_TABLE = "measurements"


@contextlib.contextmanager
def postgres_table(rows: int) -> Iterator[str | None]:
    """A throw-away cluster (the tests' ``pg_cluster.py``) holding a table of ``rows``
    rows keyed by a bigint primary key, vacuumed and analyzed as a table in use is;
    yields the URI a user would give (the loopback port, with the password), or None
    where no cluster can be started, having said why on one line."""
    sys.path.insert(0, str(REPO / "tests" / "demo"))
    try:
        import pg_cluster
    finally:
        sys.path.pop(0)
    reason = pg_cluster.unavailable_reason()
    if reason is None and importlib.util.find_spec("psycopg") is None:
        reason = "psycopg (the 'postgres' extra) is not installed"
    if reason is not None:
        print(f"demo_bench: the PostgreSQL rows are skipped: {reason}", file=sys.stderr)
        yield None
        return
    with pg_cluster.running_cluster() as cluster:
        began = time.perf_counter()
        print(f"demo_bench: loading {rows:,} rows into PostgreSQL", file=sys.stderr, flush=True)
        cluster.psql(f"CREATE DATABASE {PG_DATABASE}")
        for statement in (
            f"CREATE TABLE {PG_TABLE} (id bigint NOT NULL, name text, value double precision,"
            " tag integer, at timestamp)",
            f"INSERT INTO {PG_TABLE} SELECT i, 'item ' || i, i * 0.25, i % 97,"
            f" timestamp '2024-01-01' + i * interval '1 second' FROM generate_series(1, {rows}) i",
            f"ALTER TABLE {PG_TABLE} ADD PRIMARY KEY (id)",
            f"VACUUM {PG_TABLE}",
            # The row estimate of a sample, as a table in use has, kept for the whole run.
            f"ANALYZE {PG_TABLE}",
            f"ALTER TABLE {PG_TABLE} SET (autovacuum_enabled = off)",
        ):
            cluster.psql(statement, dbname=PG_DATABASE)
        print(
            f"demo_bench: loaded in {time.perf_counter() - began:.1f} s",
            file=sys.stderr,
            flush=True,
        )
        yield cluster.uri(PG_DATABASE)


@dataclass(frozen=True)
class Version:
    """Where a version's demo is imported from: a directory put ahead of the module
    path (None: the installed package) and the demo's module name there."""

    path: Path | None
    module: str


def export_versions(directory: Path) -> dict[str, Version]:
    """Each version of the demo: the installed one, and the baseline's ``src``
    directory from git, which still held the demo as a package of its own."""
    old = directory / BASELINE_COMMIT
    old.mkdir()
    archive = subprocess.run(
        ["git", "-C", str(REPO), "archive", BASELINE_COMMIT, "src/pagination_demo"],
        check=True,
        capture_output=True,
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(old)], input=archive, check=True)
    return {
        "current": Version(None, "vantorel.demo"),
        BASELINE_COMMIT: Version(old / "src", "pagination_demo"),
    }


def run_child(case: Case, versions: dict[str, Version]) -> dict[str, Any]:
    version = versions[case.version]
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    if version.path is not None:
        env["PYTHONPATH"] = os.pathsep.join(
            part for part in (str(version.path), env.get("PYTHONPATH", "")) if part
        )
    command = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--child",
        "--module",
        version.module,
        "--package",
        sys.prefix if version.path is None else str(version.path),
        "--api",
        "source" if case.version == "current" else "table",
    ]
    if case.file is not None:
        command += ["--file", str(case.file)]
    if case.table is not None:
        command += ["--table", case.table]
    if case.background_first:
        command.append("--background-first")
    started = time.time()
    done = subprocess.run(
        command, capture_output=True, text=True, env=env, timeout=CHILD_TIMEOUT * 2
    )
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise RuntimeError(
            f"{case.key}: the child failed (exit {done.returncode}):\n"
            f"{done.stdout[-3000:]}{done.stderr[-3000:]}"
        )
    report = json.loads(lines[-1])
    report["started"] = started
    report["first_s"] = report["first_wall"] - started
    if report.get("background_wall") is not None:
        report["background_s"] = report["background_wall"] - started
    return report


def check_sane(case: Case, report: dict[str, Any]) -> None:
    """What every run must show, whatever its times: the rows, all of them counted."""
    faults = []
    if report["first_rows"] != min(ROWS_PER_PAGE, case.rows):
        faults.append(f"first page of {report['first_rows']} rows")
    if report["count"] != case.rows:
        faults.append(f"count {report['count']}, not {case.rows}")
    if report["error"]:
        faults.append(f"error {report['error']!r}")
    if not all(value >= 0 for value in report["pages"].values()):
        faults.append(f"page times {report['pages']}")
    large_csv = isinstance(case.file, Path) and case.file.suffix == ".csv" and case.rows > 1000
    if case.version == "current" and large_csv and report["source"] != "CsvSource":
        faults.append(f"read by {report['source']}, not CsvSource")
    if faults:
        raise RuntimeError(f"{case.key}: " + "; ".join(faults))


def _ms(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"


def _s(seconds: float) -> str:
    return f"{seconds:.3f} s"


def _mb(kb: float) -> str:
    return f"{kb * 1024 / MB:.1f} MB"


def table(
    cases: list[Case],
    results: dict[str, list[dict[str, Any]]],
    empties: dict[str, list[dict[str, Any]]],
) -> str:
    """The rows of the cases in ``results``; each one's memory is above the empty demo
    of its own run, ``empties[key]``."""

    def median(key: str, field: str) -> float:
        return statistics.median(run[field] for run in results[key])

    def page(key: str, place: str) -> float:
        return statistics.median(run["pages"][place] for run in results[key])

    def slowest(key: str, place: str) -> str:
        """The median over the runs of each run's slowest page at ``place``."""
        times = [run.get("pages_slowest", {}).get(place) for run in results[key]]
        known = [took for took in times if took is not None]
        return f" (slowest: {_ms(statistics.median(known))})" if known else ""

    by_key = {case.key: case for case in cases}
    rows: list[tuple[str, str, bool | None]] = []

    def first_page(key: str, limit: float) -> None:
        took = median(key, "first_s")
        rows.append((f"{by_key[key].title}: first page ≤ {limit} s", _s(took), took <= limit))

    def page_changes(key: str, then: str = "", when: str = "") -> None:
        for place in ("start", "middle", "end", "jump to last"):
            if then and place == "jump to last":
                continue
            if then and not all(f"{place}{then}" in run["pages"] for run in results[key]):
                return
            took = page(key, f"{place}{then}")
            what = (
                "the page jump to the last page"
                if place == "jump to last"
                else f"page change at the {place}"
            )
            measured = _ms(took) + slowest(key, f"{place}{then}")
            rows.append((f"{by_key[key].title}: {what}{when} ≤ 30 ms", measured, took <= 0.030))

    def memory(key: str, limit: float) -> None:
        def empty(field: str) -> float:
            return statistics.median(run[field] for run in empties[key])

        above = median(key, "hwm_kb") - empty("hwm_kb")
        sampled = median(key, "rss_peak_kb") - empty("rss_peak_kb")
        measured = f"{_mb(above)} (sampled RSS: {_mb(sampled)})"
        met = above * 1024 / MB <= limit
        rows.append(
            (f"{by_key[key].title}: peak memory ≤ {limit:.0f} MB above empty", measured, met)
        )

    def scan(key: str, limit: float | None) -> None:
        rate = statistics.median(run["bytes"] / run["scan_s"] for run in results[key]) / MB
        what = f"≥ {limit:.0f} MB/s" if limit else "(no target)"
        met = None if limit is None else rate >= limit
        scanned = _s(median(key, "scan_s"))
        rows.append((f"{by_key[key].title}: count {what}", f"{rate:,.0f} MB/s ({scanned})", met))

    def as_before(key: str) -> None:
        # The empty demo of the run that measured the old one, when this run did not.
        runs = empties[f"{key}-old"] if key == "elements" else results[key]
        now = statistics.median(run["first_s"] for run in runs)
        then = median(f"{key}-old", "first_s")
        measured = f"{_s(now)} ({BASELINE_COMMIT}: {_s(then)}, {(now / then - 1) * 100:+.1f} %)"
        rows.append(
            (
                f"{by_key[key].title}: first page as fast as at {BASELINE_COMMIT} (within 5 %)",
                measured,
                now <= then * 1.05,
            )
        )

    def background(key: str) -> None:
        if all(run.get("background_s") is not None for run in results[key]):
            took = median(key, "background_s")
            rows.append((f"{by_key[key].title}: background pass ended (no target)", _s(took), None))

    def key_pass(key: str, jump_limit: float, built_limit: float) -> None:
        title = by_key[key].title
        took = page(key, "far jump, unindexed")
        late = sum(not run["far_before_index"] for run in results[key])
        runs = len(results[key])
        note = f" (shown once the index was built, in {late} of {runs} runs)" if late else ""
        rows.append(
            (
                f"{title}: the jump to the last page right after the first page shows, "
                f"before the key index is built, ≤ {jump_limit * 1000:.0f} ms",
                _ms(took) + note,
                took <= jump_limit,
            )
        )
        built = median(key, "background_s")
        after_open = statistics.median(
            run["background_wall"] - run["opened_wall"] for run in results[key]
        )
        rows.append(
            (
                f"{title}: key index built ≤ {built_limit:.0f} s after process start",
                f"{_s(built)} ({_s(after_open)} after the source opened)",
                built <= built_limit,
            )
        )

    if "csv-large" in results:
        first_page("csv-large", 0.5)
        page_changes("csv-large")
        memory("csv-large", 150)
        scan("csv-large", 50)
    if "sqlite-large" in results:
        first_page("sqlite-large", 0.3)
        page_changes("sqlite-large")
        page_changes("sqlite-large", ", indexed", " once the rowid index is built")
        memory("sqlite-large", 100)
    if "csv-medium" in results:
        first_page("csv-medium", 0.3)
        memory("csv-medium", 60)
        scan("csv-medium", None)
    if "postgres" in results:
        first_page("postgres", 0.5)
        key_pass("postgres", 0.2, 5.0)
        page_changes("postgres", "", " once the key index is built")
        memory("postgres", 100)
    if "parquet" in results:
        first_page("parquet", 0.5)
        page_changes("parquet", "", " right after the first page")
        background("parquet")
        page_changes("parquet", ", indexed", " once its background pass has ended")
        memory("parquet", 200)
    if "small" in results:
        as_before("elements")
        as_before("small")
    empty = results["elements"]
    first = statistics.median(run["first_s"] for run in empty)
    peak = statistics.median(run["hwm_kb"] for run in empty)
    rows.append(("empty demo (elements): first page", _s(first), None))
    rows.append(("empty demo (elements): peak resident set", _mb(peak), None))

    lines = ["| target | measured | met |", "|---|---:|:---:|"]
    for target, measured, met in rows:
        lines.append(
            f"| {target} | {measured} | {'–' if met is None else 'yes' if met else 'no'} |"
        )
    missed = [
        f"{by_key[key].title} ({BASELINE_COMMIT if by_key[key].version != 'current' else 'now'}): "
        f"{sum(run['count_missed'] for run in runs)} of {len(runs)} runs"
        for key, runs in results.items()
        if any(run["count_missed"] for run in runs)
    ]
    if missed:
        lines.append("")
        lines.append(
            "The window's count stayed short of the source's final count (the count "
            "ended while the window was being made, and no watcher followed it): "
            + "; ".join(missed)
            + "."
        )
    lines += ["", phase_table([case for case in cases if case.key in results], results)]
    return "\n".join(lines)


def phase_table(cases: list[Case], results: dict[str, list[dict[str, Any]]]) -> str:
    """Where the first page's time goes: each step's end after process start (medians)."""
    names = list(results[cases[0].key][0]["phases"])
    lines = [
        "Where the time to the first page goes: seconds after process start at the end "
        "of each step (medians).",
        "",
        "| run | " + " | ".join(names) + " |",
        "|---|" + "---:|" * len(names),
    ]
    for case in cases:
        runs = results[case.key]
        version = "" if case.version == "current" else f" ({case.version})"
        cells = [
            f"{statistics.median(run['phases'][name] - run['started'] for run in runs):.3f}"
            for name in names
        ]
        lines.append(f"| {case.title}{version} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def _commit() -> str:
    """The commit measured: HEAD, and whether the package's sources differ from it."""
    head = subprocess.run(
        ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    changed = subprocess.run(
        ["git", "-C", str(REPO), "status", "--porcelain", "--", "src", "native"],
        capture_output=True,
        text=True,
    ).stdout.strip()
    return (head or "unknown") + (" with uncommitted changes to src/ or native/" if changed else "")


def _stored(path: Path | None) -> dict[str, Any]:
    """The groups of an earlier run written beside ``path``, to keep those not measured."""
    try:
        groups = json.loads(path.read_text())["groups"] if path is not None else {}
    except (OSError, ValueError, KeyError):
        return {}
    return groups if isinstance(groups, dict) else {}


def parent(args: argparse.Namespace) -> int:
    data = args.data
    only = set(GROUPS if args.only is None else args.only.split(","))
    if not only <= set(GROUPS):
        raise SystemExit(f"demo_bench: --only takes some of {', '.join(GROUPS)}")
    if args.smoke:
        # Above the 1 MiB a CSV file needs to be read a page at a time, as the large ones are.
        large = medium = 30_000
        small, runs = 50, 1
        pg_rows, parquet_rows, group_rows = 5_000, 30_000, 10_000
        data = data / "smoke"
    else:
        large, medium, small, runs = args.large, args.medium, 200, args.runs
        pg_rows, parquet_rows, group_rows = args.large, args.parquet, args.row_group
    cases = [
        # The empty demo: every run's memory baseline, measured whatever --only says.
        Case("elements", "elements (no file)", "current", None, 118, "empty"),
    ]
    if "small" in only:
        small_csv = csv_file(data, small)
        cases += [
            Case("elements-old", "elements (no file)", BASELINE_COMMIT, None, 118, "small"),
            Case("small", f"{small}-row CSV", "current", small_csv, small, "small"),
            Case("small-old", f"{small}-row CSV", BASELINE_COMMIT, small_csv, small, "small"),
        ]
    if "csv" in only:
        medium_csv, large_csv = csv_file(data, medium), csv_file(data, large)
        cases += [
            Case("csv-medium", f"{medium:,}-row CSV", "current", medium_csv, medium, "csv"),
            Case("csv-large", f"{large:,}-row CSV", "current", large_csv, large, "csv"),
        ]
    if "sqlite" in only:
        large_db = sqlite_file(data, large)
        cases.append(
            Case("sqlite-large", f"{large:,}-row SQLite", "current", large_db, large, "sqlite")
        )
    if "parquet" in only:
        if importlib.util.find_spec("pyarrow") is None:
            print("demo_bench: the Parquet rows are skipped: no pyarrow", file=sys.stderr)
        else:
            row_groups = -(-parquet_rows // group_rows)
            cases.append(
                Case(
                    "parquet",
                    f"{parquet_rows:,}-row Parquet ({row_groups} row groups)",
                    "current",
                    parquet_file(data, parquet_rows, group_rows),
                    parquet_rows,
                    "parquet",
                )
            )
    with contextlib.ExitStack() as stack:
        uri = stack.enter_context(postgres_table(pg_rows)) if "postgres" in only else None
        if uri is not None:
            cases.append(
                Case(
                    "postgres",
                    f"{pg_rows:,}-row PostgreSQL",
                    "current",
                    uri,
                    pg_rows,
                    "postgres",
                    table=PG_TABLE,
                    background_first=True,
                )
            )
        results = measure(cases, runs)
    commit = _commit()
    stored = _stored(None if args.smoke or args.out is None else args.out.with_suffix(".json"))
    measured = {case.group for case in cases} - {"empty"}
    groups: dict[str, Any] = {
        name: stored[name] for name in GROUPS if name not in measured and name in stored
    }
    for name in measured:
        groups[name] = {
            "commit": commit,
            "runs": runs,
            "cases": {
                case.key: {"title": case.title, "version": case.version, "rows": case.rows}
                for case in cases
                if case.group == name
            },
            "results": {case.key: results[case.key] for case in cases if case.group == name},
            "empty": results["elements"],
        }
    merged = dict(results)
    empties = {key: results["elements"] for key in results}
    every = list(cases)
    for name, group in groups.items():
        for key, runs_of in group["results"].items():
            if key not in merged:
                merged[key], empties[key] = runs_of, group["empty"]
                made = group["cases"][key]
                every.append(Case(key, made["title"], made["version"], None, made["rows"], name))
    order = {case.key: n for n, case in enumerate(cases)}
    text = table(sorted(every, key=lambda case: order.get(case.key, len(order))), merged, empties)
    by_commit: dict[str, list[str]] = {}
    for name in GROUPS:
        if name in groups:
            by_commit.setdefault(groups[name]["commit"], []).append(name)
    by_commit.setdefault(commit, []).append("the empty demo")
    measured_on = "; ".join(f"{', '.join(names)} on commit {at}" for at, names in by_commit.items())
    heading = (
        f"Demo opening tables, medians of {runs} fresh processes each "
        f"(MB = 10^6 bytes; memory above an empty demo's, the elements table, of the same "
        f"run). Measured by `bench/demo_bench.py`{' --smoke' if args.smoke else ''}: the "
        f"rows of {measured_on}.\n\n"
    )
    print(heading + text, end="")
    if args.out is not None:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(heading + text)
        if not args.smoke:
            args.out.with_suffix(".json").write_text(json.dumps({"groups": groups}) + "\n")
    if args.raw is not None:
        args.raw.write_text(json.dumps(results, indent=1))
    return 0


def measure(cases: list[Case], runs: int) -> dict[str, list[dict[str, Any]]]:
    """Each case's reports of ``runs`` fresh children."""
    with tempfile.TemporaryDirectory(prefix="demo_bench-") as temporary:
        versions = export_versions(Path(temporary))
        for case in cases:
            if case.key in ("elements", "elements-old"):
                run_child(case, versions)  # compiles each version's modules, not counted
        results: dict[str, list[dict[str, Any]]] = {case.key: [] for case in cases}
        # Interleaved, so that a slow spell of the machine falls on every case alike.
        for n in range(runs):
            for case in cases:
                report = run_child(case, versions)
                check_sane(case, report)
                results[case.key].append(report)
                if report["count_missed"]:
                    print(
                        f"demo_bench: warning: {case.key}: the window's count stayed at "
                        f"{report['window_count']:,} of {report['count']:,} rows",
                        file=sys.stderr,
                        flush=True,
                    )
                print(
                    f"demo_bench: run {n + 1}/{runs} {case.key}: first page "
                    f"{_s(report['first_s'])}, {report['source']}, "
                    f"peak {_mb(report['hwm_kb'])}",
                    file=sys.stderr,
                    flush=True,
                )
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="tiny files, one run each")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="generated files, kept")
    parser.add_argument("--out", type=Path, help="write the table to this file too")
    parser.add_argument("--raw", type=Path, help="write every child's report to this JSON file")
    parser.add_argument("--runs", type=int, default=5, help="fresh processes per figure")
    parser.add_argument("--large", type=int, default=10_000_000, help="rows of the large files")
    parser.add_argument("--medium", type=int, default=1_000_000, help="rows of the medium CSV")
    parser.add_argument(
        "--only",
        help=f"measure only these rows, comma-separated, of {','.join(GROUPS)} (with the empty "
        "demo); the table keeps the others from the last run written to --out",
    )
    parser.add_argument("--parquet", type=int, default=100_000_000, help="rows of the Parquet file")
    parser.add_argument(
        "--row-group", type=int, default=16_000_000, help="rows of a Parquet row group"
    )
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--table", help=argparse.SUPPRESS)
    parser.add_argument("--background-first", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--package", help=argparse.SUPPRESS)
    parser.add_argument("--module", help=argparse.SUPPRESS)
    parser.add_argument("--api", choices=("source", "table"), help=argparse.SUPPRESS)
    parser.add_argument("--file", help=argparse.SUPPRESS)
    args = parser.parse_args()
    return child(args) if args.child else parent(args)


if __name__ == "__main__":
    sys.exit(main())
