"""What the toolkit's part in cycle collection costs and what it bounds, before and
after, side by side in one run.

Versions: ``current`` (the package as installed) and ``before`` (the same package
with ``vantorel/gui.py`` as it was at ``BASELINE_COMMIT``, the collector that
switched automatic collection off), and the interpreter's own collection
(``VANTOREL_GC=interpreter``) as the yardstick.

Figures:

* instructions per operation (callgrind, each scenario in its own process):
  one event-loop iteration (a posted event, then processEvents waiting), one
  widget built (``IconButton().renderUi()``), and one collection of 1,000
  cycles;
* peak memory growth of the programs of ``tests/hardening/test_collector_bounds.py``
  with 1,000,000 cycles each (fresh processes);
* crashes in five runs of each paint scenario of that test.

``--smoke`` runs each scenario once, small, without valgrind, and asserts nothing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "tests" / "hardening"))

import _subprocess_util  # noqa: E402
import test_collector_bounds as programs  # noqa: E402

from build import cgloop_module  # noqa: E402

BASELINE_COMMIT = "bbe5e20"
RUN_DIR = BENCH / ".build" / "collector"

_CALLGRIND_SCENARIO = """
import gc, os, sys
sys.path.insert(0, {cgloop_dir!r})
import cgloop
from PySide6.QtCore import QCoreApplication, QEvent, QEventLoop, QObject
from PySide6.QtWidgets import QApplication
from vantorel.material.icon_button import IconButton

app = QApplication([])
IconButton().renderUi()  # the toolkit takes over here, unless told not to
target = QObject()
N = {n}


def iteration():
    QCoreApplication.postEvent(target, QEvent(QEvent.Type.User))
    app.processEvents(QEventLoop.ProcessEventsFlag.WaitForMoreEvents)


def widget():
    IconButton().renderUi()


def collection():
    for _ in range(1000):
        cycle = []
        cycle.append(cycle)
    gc.collect(0)


op = {{"iteration": iteration, "widget": widget, "collection": collection}}[{scenario!r}]
cgloop.loop(op, 50)
cgloop.loop(op, N, "measured")
"""


def overlay(version: str, work: Path) -> dict[str, str]:
    """The environment that runs ``version``."""
    if version == "interpreter":
        return {"VANTOREL_GC": "interpreter"}
    if version == "current":
        return {}
    found = subprocess.run(
        [sys.executable, "-c", "import vantorel, os; print(os.path.dirname(vantorel.__file__))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    root = work / "before"
    if not root.exists():
        shutil.copytree(found, root / "vantorel", ignore=shutil.ignore_patterns("__pycache__"))
        old = subprocess.run(
            ["git", "-C", str(REPO), "show", f"{BASELINE_COMMIT}:src/vantorel/gui.py"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        # The tests' programs ask for the thresholds the toolkit collects by; the
        # state rules of today ask a host, which the old module answers for.
        old += textwrap.dedent(
            """

            def collection_thresholds():
                return gc.get_threshold()


            class _BeforeHost(hooks.Host):
                def native_objects(self):
                    return shiboken6.Object, shiboken6.isValid

                def native_state(self, obj):
                    if not isinstance(obj, shiboken6.Object):
                        return None
                    return bool(shiboken6.isValid(obj))

                def on_gui_thread(self):
                    return on_gui_thread()

                def post(self, state, new):
                    return post_change(state, state._apply, new)

                def owner_registered(self, owner):
                    ensure_collector()


            hooks.install_host(_BeforeHost())
            """
        )
        (root / "vantorel" / "gui.py").write_text(old)
        # The widgets take part in collection through the old module too.
        (root / "vantorel" / "collector.py").write_text(
            "from vantorel.gui import ensure_collector  # noqa: F401\n"
        )
    return {"PYTHONPATH": str(root)}


def run_python(code: str, env_extra: dict[str, str], prefix: list[str] | None = None):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONHASHSEED="0")
    env.pop("VANTOREL_GC", None)
    env.update(env_extra)
    command = [*(prefix or []), sys.executable, "-X", "faulthandler", "-c", code]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=900)


def instructions(version: str, scenario: str, n: int, work: Path, cgloop_dir: Path) -> float:
    out = work / f"cg-{version}-{scenario}.out"
    code = _CALLGRIND_SCENARIO.format(cgloop_dir=str(cgloop_dir), n=n, scenario=scenario)
    done = run_python(
        code,
        overlay(version, work),
        ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}"],
    )
    if done.returncode != 0:
        raise SystemExit(f"callgrind {version}/{scenario} failed:\n{done.stderr[-2000:]}")
    for dump in work.glob(out.name + "*"):
        text = dump.read_text()
        if "desc: Trigger: Client Request: measured" in text:
            for line in text.splitlines():
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1]) / n
    raise SystemExit(f"no callgrind count for {version}/{scenario}")


def report_of(done: subprocess.CompletedProcess[str]) -> dict | None:
    for line in done.stdout.splitlines():
        if line.startswith(_subprocess_util._MARKER):
            return json.loads(line[len(_subprocess_util._MARKER) :])
    return None


def memory_growth(version: str, program: str, cycles: int, work: Path) -> float:
    code = (
        _subprocess_util._PRELUDE
        + textwrap.dedent(programs._GARBAGE).replace("300_000", str(cycles))
        + textwrap.dedent(programs._PROGRAMS[program])
        + "\nreport(growth=peak_mb() - start)"
    )
    done = run_python(code, overlay(version, work))
    result = report_of(done)
    if done.returncode != 0 or result is None:
        raise SystemExit(f"{program} on {version} failed:\n{done.stderr[-2000:]}")
    return float(result["growth"])


def crashes(version: str, mode: str, runs: int, work: Path) -> int:
    code = _subprocess_util._PRELUDE + f"MODE = {mode!r}\n" + textwrap.dedent(programs._PAINTS)
    return sum(run_python(code, overlay(version, work)).returncode != 0 for _ in range(runs))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="once each, small, no valgrind")
    parser.add_argument("--out", type=Path, default=BENCH / "collector_results.md")
    args = parser.parse_args()
    smoke = args.smoke
    work = RUN_DIR / ("smoke" if smoke else "full")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    started = time.monotonic()
    versions = ["before", "current", "interpreter"]
    commit = subprocess.run(
        ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    lines = [
        "# The collector: cost and bounds",
        "",
        f"Measured on commit {commit or 'unknown'} by `bench/collector_bench.py`"
        f"{' --smoke (nothing here is a figure)' if smoke else ''}; `before` is "
        f"`vantorel/gui.py` at {BASELINE_COMMIT}.",
        "",
    ]
    cgloop = None if smoke else cgloop_module()
    if cgloop is not None and shutil.which("valgrind"):
        lines += [
            "## Instructions per operation (callgrind)",
            "",
            "| operation | " + " | ".join(versions) + " |",
            "|---|" + "---:|" * len(versions),
        ]
        for scenario in ("iteration", "widget", "collection"):
            counts = [instructions(v, scenario, 400, work, cgloop.parent) for v in versions]
            lines.append(f"| {scenario} | " + " | ".join(f"{c:,.0f}" for c in counts) + " |")
        lines.append("")
    cycles = 3_000 if smoke else 1_000_000
    lines += [
        f"## Peak memory growth, MB ({cycles:,} cycles of 1,000 bytes)",
        "",
        "| program | " + " | ".join(versions) + " |",
        "|---|" + "---:|" * len(versions),
    ]
    for program in programs._PROGRAMS:
        growth = [memory_growth(v, program, cycles, work) for v in versions]
        lines.append(f"| {program} | " + " | ".join(f"{g:,.1f}" for g in growth) + " |")
    runs = 1 if smoke else 5
    lines += [
        "",
        f"## Crashes in {runs} runs of 20 rounds",
        "",
        "| paint scenario | before | current |",
        "|---|---:|---:|",
    ]
    for mode in ("process-events", "grab", "in-the-event-loop", "nested-loop"):
        counts = [crashes(v, mode, runs, work) for v in ("before", "current")]
        lines.append(f"| {mode} | " + " | ".join(f"{c} of {runs}" for c in counts) + " |")
    lines += ["", f"({time.monotonic() - started:.0f} s)", ""]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(lines))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
