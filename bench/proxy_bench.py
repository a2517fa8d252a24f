"""The page proxy's page change over a small and a large source.

    python bench/proxy_bench.py [--rows R ...] [--n N] [--smoke] [--out FILE]

A page change is ``page.set(k)`` on the owner's state, with a ``PageProxyModel``
of 10 rows a page over a source of R rows (a table model that makes its cells
when asked, its texts and row headers of one width at every size, so that a
large source draws no longer numbers), the pages taken in turn from all over
the source. Two setups: the
proxy alone, and the proxy shown in a ``QTableView`` (offscreen), where the
change includes the events that follow it (the view's layout and paint). Each
setup and size runs in its own process: under callgrind, the instructions of N
page changes are taken from those of 2N (start-up cancels); without it, the
median wall time of single page changes after a warm-up.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from harness import tree_state  # noqa: E402
from widgets_bench import dumped_counts, under_callgrind  # noqa: E402
from widgets_child import looper  # noqa: E402

import build  # noqa: E402

RESULTS = BENCH / "proxy_results.md"
ROWS = (1_000, 1_000_000)
SETUPS = ("proxy", "view")
ROWS_PER_PAGE = 10
# Distinct pages a run goes through, spread over the source: a page change always
# moves, and each size visits the same number of pages.
PAGES = 97
WARMUP = 50
TIMED = 400


def child(setup: str, rows: int, n: int, out: Path, callgrind: bool) -> None:
    from PySide6.QtCore import QAbstractTableModel, QModelIndex, QPersistentModelIndex, Qt
    from PySide6.QtWidgets import QApplication, QTableView

    from vantorel.hooks import State
    from vantorel.material.page_proxy import PageProxyModel

    display = Qt.ItemDataRole.DisplayRole
    root = QModelIndex()

    class Source(QAbstractTableModel):
        def rowCount(self, parent: QModelIndex | QPersistentModelIndex = root) -> int:
            return 0 if parent.isValid() else rows

        def columnCount(self, parent: QModelIndex | QPersistentModelIndex = root) -> int:
            return 0 if parent.isValid() else 3

        def data(self, index: QModelIndex | QPersistentModelIndex, role: int = 0) -> object:
            return f"{index.row():08}:{index.column()}" if role == display else None

        def headerData(self, section: int, orientation: Qt.Orientation, role: int = 0) -> object:
            if orientation == Qt.Orientation.Vertical and role == display:
                return f"{section + 1:08}"
            return super().headerData(section, orientation, role)

    app = QApplication(["proxy_bench"])
    page, per_page = State(0), State(ROWS_PER_PAGE)
    source = Source()
    proxy = PageProxyModel(source, page=page, rowsPerPage=per_page, onPageChange=page.set)
    view = None
    if setup == "view":
        view = QTableView()
        view.setModel(proxy)
        view.resize(480, 400)
        view.show()
        app.processEvents()
    step = (rows // ROWS_PER_PAGE) // PAGES
    turn = [0]

    def change() -> None:
        turn[0] = (turn[0] + 1) % PAGES
        page.set(turn[0] * step)
        if view is not None:
            app.processEvents()

    report: dict[str, object] = {}
    if callgrind:
        loop = looper(True)
        loop(change, WARMUP)
        loop(change, n, "one")
        loop(change, 2 * n, "two")
    else:
        for _ in range(WARMUP):
            change()
        times = []
        for _ in range(TIMED):
            started = time.perf_counter()
            change()
            times.append(time.perf_counter() - started)
        report["median_ms"] = statistics.median(times) * 1e3
    out.write_text(json.dumps(report))


def run(setup: str, rows: int, n: int, work: Path, callgrind: bool) -> dict[str, float]:
    out = work / f"{setup}-{rows}-{'cg' if callgrind else 'wall'}"
    out.mkdir(parents=True, exist_ok=True)
    report_file = out / "report.json"
    command = [sys.executable, __file__, "--child", setup, str(rows), str(n), str(report_file)]
    if callgrind:
        command = under_callgrind(command, out)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONHASHSEED="0")
    done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=str(BENCH))
    if done.returncode != 0:
        raise RuntimeError(f"{setup} over {rows} rows failed:\n{done.stdout}{done.stderr}")
    report = json.loads(report_file.read_text())
    if callgrind:
        counts = dumped_counts(out)
        report["instructions"] = (counts["two"] - counts["one"]) / n
    return report


def table(results: dict[tuple[str, int], dict[str, float]], rows: tuple[int, ...]) -> str:
    lines = [
        "| setup | source rows | instructions per page change | vs the smallest | median wall |",
        "|---|---:|---:|---:|---:|",
    ]
    for setup in SETUPS:
        smallest = results[setup, rows[0]].get("instructions")
        for size in rows:
            result = results[setup, size]
            counted = result.get("instructions")
            ratio = f"{counted / smallest:.3f}" if counted and smallest else "-"
            wall = f"{result['median_ms']:.3f} ms" if "median_ms" in result else "-"
            shown = f"{counted:,.0f}" if counted else "-"
            lines.append(f"| {setup} | {size:,} | {shown} | {ratio} | {wall} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, action="append", help="source sizes (repeatable)")
    parser.add_argument("--n", type=int, default=200, help="page changes counted per process")
    parser.add_argument("--smoke", action="store_true", help="small sizes, no callgrind")
    parser.add_argument(
        "--out", type=Path, help="where the table goes (a full run: " + RESULTS.name + ")"
    )
    parser.add_argument("--child", nargs=4, metavar=("SETUP", "ROWS", "N", "OUT"))
    parser.add_argument("--callgrind", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        setup, rows, n, out = args.child
        child(setup, int(rows), int(n), Path(out), args.callgrind)
        return 0
    rows = tuple(args.rows or ((1_000, 10_000) if args.smoke else ROWS))
    callgrind = not args.smoke
    if callgrind and build.cgloop_module() is None:
        raise SystemExit("valgrind/callgrind.h not found: no instruction counts")
    results: dict[tuple[str, int], dict[str, float]] = {}
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)
        for setup in SETUPS:
            for size in rows:
                result = run(setup, size, args.n, work, callgrind=False)
                if callgrind:
                    result.update(run(setup, size, args.n, work, callgrind=True))
                results[setup, size] = result
    text = table(results, rows)
    print(text, end="")
    out = args.out or (None if args.smoke else RESULTS)
    if out is not None:
        out.write_text(
            "# The page proxy: a page change over a small and a large source\n\n"
            f"Measured on {tree_state()} by `bench/proxy_bench.py"
            f"{' --smoke` (nothing here is a figure)' if args.smoke else '`'}.\n\n{text}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
