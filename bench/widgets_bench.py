"""The footer on real widgets against the same footer written by hand in plain PySide6.

    python bench/widgets_bench.py [--impl hand --impl cpp ...] [--scenario S ...] [--n N]

Each scenario runs in its own process under callgrind, offscreen, and is
counted per operation: the difference between N and 2N operations, so that
start-up cancels. Implementations: ``hand`` (bench/peer_qt), ``cpp`` (the
compiled module), ``cpp-a11y`` (the compiled module with an accessibility
client active).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from build import cgloop_module  # noqa: E402

SCENARIOS = ("construct_render", "construct_paint", "next_press", "count_change")
IMPLS = ("hand", "cpp", "cpp-a11y")
CLIENT_REQUEST = "desc: Trigger: Client Request: "

# One process: set the footer up, then run the scenario N and 2N times under cgloop.
_CHILD = r"""
import sys
sys.path.insert(0, {cgloop_dir!r})
sys.path.insert(0, {peer_dir!r})
import cgloop
from PySide6.QtGui import QAccessible
from PySide6.QtWidgets import QApplication, QLabel

IMPL, SCENARIO, N = {impl!r}, {scenario!r}, {n}
app = QApplication([])
if IMPL == "cpp-a11y":
    QAccessible.setActive(True)


def ignore(value=None):
    pass


if IMPL == "hand":
    from table_pagination_qt import HandWrittenPagination

    def make():
        return HandWrittenPagination(57, 0, 10, (5, 10, 25), ignore, ignore)

    def made():
        footer = HandWrittenPagination(100_000_000, 0, 10, (5, 10, 25), None, ignore)
        footer.on_page_change = footer.set_page
        return footer, footer.next_button, footer.range_label, footer.set_count
else:
    import os
    from vantorel.hooks import State
    from vantorel.material.table_pagination.table_pagination import TablePagination
    from PySide6.QtWidgets import QToolButton

    sys.stdout = open(os.devnull, "w")  # the footer's trace line

    def make():
        footer = TablePagination(
            count=State(57), page=State(0), rowsPerPage=State(10),
            rowsPerPageOptions=[5, 10, 25], onPageChange=ignore, onRowsPerPageChange=ignore,
        )
        TablePagination.renderUi(footer, None, None)
        return footer

    def made():
        page, count = State(0), State(100_000_000)
        footer = TablePagination(
            count=count, page=page, rowsPerPage=State(10),
            rowsPerPageOptions=[5, 10, 25], onPageChange=page.set, onRowsPerPageChange=ignore,
        )
        TablePagination.renderUi(footer, None, None)
        buttons = footer.findChildren(QToolButton)
        label = [l for l in footer.findChildren(QLabel) if " of " in l.text()][0]
        return footer, buttons[1], label, count.set


if SCENARIO in ("construct_render", "construct_paint"):
    paint = SCENARIO == "construct_paint"

    def op():
        footer = make()
        if paint:
            footer.grab()
else:
    footer, next_button, label, set_count = made()
    shown = [label.text()]
    counts = iter(range(99_999_999, 0, -1))

    def op():
        if SCENARIO == "next_press":
            next_button.click()
        else:
            set_count(next(counts))
        text = label.text()
        if text == shown[0]:
            raise RuntimeError("the label did not change")
        shown[0] = text

cgloop.loop(op, 20)
cgloop.loop(op, N, "one")
cgloop.loop(op, 2 * N, "two")
"""


def measure(impl, scenario, n, work):
    out = work / f"{impl}-{scenario}"
    out.mkdir(parents=True)
    code = _CHILD.format(
        cgloop_dir=str(cgloop_module().parent),
        peer_dir=str(BENCH / "peer_qt"),
        impl=impl,
        scenario=scenario,
        n=n,
    )
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONHASHSEED="0")
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--collect-atstart=no",
            f"--callgrind-out-file={out}/cg.%p",
            sys.executable,
            "-c",
            code,
        ],
        check=True,
        env=env,
        capture_output=True,
    )
    counts = {}
    for dump in out.glob("cg.*"):
        label = total = None
        for line in dump.read_text().splitlines():
            if line.startswith(CLIENT_REQUEST):
                label = line.removeprefix(CLIENT_REQUEST).strip()
            elif line.startswith(("summary:", "totals:")) and total is None:
                total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    return (counts["two"] - counts["one"]) / n


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--impl", action="append", choices=IMPLS)
    parser.add_argument("--scenario", action="append", choices=SCENARIOS)
    parser.add_argument("--n", type=int, default=100)
    parser.add_argument("--keep", help="keep the callgrind dumps in this directory")
    args = parser.parse_args(argv)
    impls = args.impl or list(IMPLS)
    wanted = args.scenario or list(SCENARIOS)
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="widgets-bench-"))
    from concurrent.futures import ThreadPoolExecutor

    jobs = {(i, s): None for i in impls for s in wanted}
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        futures = {key: pool.submit(measure, *key, args.n, work) for key in jobs}
        figures = {key: future.result() for key, future in futures.items()}
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({f"{i}/{s}": round(v) for (i, s), v in figures.items()}, indent=1))
    for scenario in wanted:
        hand = figures.get(("hand", scenario))
        row = [f"{scenario:18}"] + [f"{impl}={figures[(impl, scenario)]:>11,.0f}" for impl in impls]
        if hand:
            row += [
                f"{impl}/hand={figures[(impl, scenario)] / hand:.2f}"
                for impl in impls
                if impl != "hand"
            ]
        print("  ".join(row))


if __name__ == "__main__":
    main()
