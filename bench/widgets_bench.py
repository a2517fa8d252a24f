"""The footer on real widgets against the same footer written by hand in plain PySide6.

    python bench/widgets_bench.py [--impl hand --impl cpp ...] [--scenario S ...] [--n N]
                                  [--keep DIR] [--footers F] [--rounds R]

Each scenario runs in its own process (bench/widgets_child.py), offscreen.
The four operations (construct_render, construct_paint, next_press,
count_change) run under callgrind and are counted per operation: the
difference between N and 2N operations, so that start-up cancels. ``import``
counts the one import in a fresh interpreter, beside ``import
PySide6.QtWidgets`` alone. ``thousand`` keeps F footers alive and reports the
median over R rounds of the time and the resident size per footer, the
implementations taking turns. Implementations: ``hand`` (bench/peer_qt),
``cpp`` (the compiled module), ``py`` and ``cy`` (its plain-Python peer and
that peer's Cython build), each also with ``-a11y`` (an accessibility client
active); by default hand, cpp and cpp-a11y on the four operations.

bench/run.sh measures the same rows with these functions and writes them to
bench/results.md.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from widgets_child import A11Y, IMPLS, OP_SCENARIOS, SCENARIOS  # noqa: E402

import build  # noqa: E402

CHILD = BENCH / "widgets_child.py"
ALL_IMPLS = (*IMPLS, *(impl + A11Y for impl in IMPLS))
DEFAULT_IMPLS = ("hand", "cpp", "cpp-a11y")
# What the import is set against: the binding's widgets module alone.
IMPORT_BASE = "qt"
CLIENT_REQUEST = "desc: Trigger: Client Request: "
FOOTERS = 1000
SMOKE_FOOTERS = 10

# What a full run of the harness measures with callgrind: every implementation
# on the four operations, with an accessibility client the hand-written footer
# and the module on all four and the peers on the two cheap ones, and the imports.
FULL_RUNS = (
    *((impl, scenario) for impl in IMPLS for scenario in OP_SCENARIOS),
    *((impl + A11Y, scenario) for impl in ("hand", "cpp") for scenario in OP_SCENARIOS),
    *((impl + A11Y, scenario) for impl in ("py", "cy") for scenario in OP_SCENARIOS[2:]),
    *((impl, "import") for impl in (IMPORT_BASE, *IMPLS)),
)


class ChildFailed(Exception):
    pass


def under_callgrind(command, out):
    """``command`` run under callgrind, counting from cgloop's labelled dumps only
    (``--callgrind`` tells the child so), its dumps written afresh into ``out``."""
    for dump in out.glob("cg.*"):
        dump.unlink()
    return [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        f"--callgrind-out-file={out}/cg.%p",
        *command,
        "--callgrind",
    ]


def child(impl, scenario, n, out, callgrind=False):
    """Runs one widgets_child.py process; its report, with callgrind's counts by label."""
    out.mkdir(parents=True, exist_ok=True)
    report_file = out / "report.json"
    report_file.unlink(missing_ok=True)
    command = [sys.executable, str(CHILD), impl, scenario, str(n), str(report_file)]
    if callgrind:
        command = under_callgrind(command, out)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYTHONHASHSEED="0")
    done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=str(BENCH))
    if done.returncode != 0:
        raise ChildFailed(
            f"real widgets, {impl} {scenario} failed (exit {done.returncode}):\n"
            f"{done.stdout[-4000:]}{done.stderr[-4000:]}"
        )
    report = json.loads(report_file.read_text())
    if callgrind:
        report["counts"] = dumped_counts(out)
    return report


def dumped_counts(out, pattern="cg.*"):
    """Callgrind's total of each dump in ``out``, by its client request's label."""
    counts = {}
    for dump in out.glob(pattern):
        label = total = None
        with dump.open() as lines:
            for line in lines:
                if line.startswith(CLIENT_REQUEST):
                    label = line.removeprefix(CLIENT_REQUEST).strip()
                elif line.startswith(("summary:", "totals:")) and total is None:
                    total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    return counts


def instructions(impl, scenario, n, work):
    """Instructions per operation, or of the one import."""
    out = work / f"{impl}-{scenario}"
    if scenario == "import":
        child(impl, scenario, 1, out)  # writes the bytecode that the measured import reads
        return child(impl, scenario, 1, out, callgrind=True)["counts"]["import"]
    counts = child(impl, scenario, n, out, callgrind=True)["counts"]
    return (counts["two"] - counts["one"]) / n


def prepare(impls, callgrind):
    """Builds what the runs load: the Cython peer, and the callgrind helper."""
    if any(impl.removesuffix(A11Y) == "cy" for impl in impls):
        build.cython_module()
    if callgrind and build.cgloop_module() is None:
        raise ChildFailed("valgrind/callgrind.h not found: no instruction counts")


def callgrind_tasks(runs, n, work):
    """``(key, function, args)`` for a pool of threads: one process each."""
    return [((impl, scenario), instructions, (impl, scenario, n, work)) for impl, scenario in runs]


def footers(impl, n, work):
    """One process keeping ``n`` footers alive: seconds and KiB of resident size per footer."""
    return per_footer(child(impl, "thousand", n, work / f"{impl}-thousand"))


def per_footer(report):
    n = report["n"]
    return {
        "seconds": report["seconds"] / n,
        "rss_kib": (report["rss_after_kib"] - report["rss_before_kib"]) / n,
    }


def footer_rounds(impls, rounds, n, work, done=None):
    """``rounds`` processes per implementation, one at a time, taking turns (each
    round starts one further along), so that a slow spell of the machine falls on
    all of them; ``{impl: [per-footer figures of each round]}``."""
    found = {impl: [] for impl in impls}
    for round_ in range(rounds):
        shift = round_ % len(impls)
        for impl in (*impls[shift:], *impls[:shift]):
            found[impl].append(footers(impl, n, work))
        if done is not None:
            done(round_)
    return found


def medians(found):
    """``{impl: {"seconds", "rss_kib", "seconds_low", "seconds_high", "rounds"}}``."""
    figures = {}
    for impl, runs in found.items():
        seconds = [run["seconds"] for run in runs]
        figures[impl] = {
            "seconds": statistics.median(seconds),
            "seconds_low": min(seconds),
            "seconds_high": max(seconds),
            "rss_kib": statistics.median(run["rss_kib"] for run in runs),
            "rounds": len(runs),
        }
    return figures


def smoke_tasks(runs, work):
    """Every run once, without callgrind: one operation, one import, ten footers."""
    tasks = []
    for impl, scenario in runs:
        n = SMOKE_FOOTERS if scenario == "thousand" else 1
        tasks.append(((impl, scenario), child, (impl, scenario, n, work / f"{impl}-{scenario}")))
    return tasks


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--impl", action="append", choices=ALL_IMPLS)
    parser.add_argument("--scenario", action="append", choices=SCENARIOS)
    parser.add_argument("--n", type=int, default=100, help="operations per callgrind count")
    parser.add_argument("--keep", help="keep the callgrind dumps in this directory")
    parser.add_argument(
        "--footers", type=int, default=FOOTERS, help="footers kept alive (thousand)"
    )
    parser.add_argument("--rounds", type=int, default=5, help="processes per impl (thousand)")
    args = parser.parse_args(argv)
    impls = args.impl or list(DEFAULT_IMPLS)
    wanted = args.scenario or list(OP_SCENARIOS)
    plain = [impl for impl in impls if not impl.endswith(A11Y)]
    runs = [(impl, scenario) for impl in impls for scenario in wanted if scenario in OP_SCENARIOS]
    if "import" in wanted:
        runs += [(impl, "import") for impl in (IMPORT_BASE, *plain)]
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="widgets-bench-"))
    try:
        prepare(impls, callgrind=bool(runs))
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            futures = {
                key: pool.submit(function, *task_args)
                for key, function, task_args in callgrind_tasks(runs, args.n, work)
            }
            figures = {key: future.result() for key, future in futures.items()}
        kept = {}
        if "thousand" in wanted and plain:
            kept = medians(footer_rounds(plain, args.rounds, args.footers, work))
    except ChildFailed as exc:
        sys.exit(str(exc))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    report = {f"{i}/{s}": round(v) for (i, s), v in figures.items()}
    report.update(
        {
            f"{impl}/thousand": {
                "us_per_footer": round(found["seconds"] * 1e6, 1),
                "kib_per_footer": round(found["rss_kib"], 1),
            }
            for impl, found in kept.items()
        }
    )
    print(json.dumps(report, indent=1))
    for scenario in wanted:
        if scenario == "thousand":
            for name, key, unit in (("time", "seconds", 1e6), ("rss", "rss_kib", 1)):
                row = [f"{'thousand ' + name:18}"]
                row += [f"{impl}={found[key] * unit:>11,.1f}" for impl, found in kept.items()]
                if "hand" in kept:
                    hand = kept["hand"][key]
                    row += [f"{i}/hand={f[key] / hand:.2f}" for i, f in kept.items() if i != "hand"]
                print("  ".join(row))
            continue
        shown, against = (
            ((IMPORT_BASE, *plain), IMPORT_BASE) if scenario == "import" else (impls, "hand")
        )
        base = figures.get((against, scenario))
        row = [f"{scenario:18}"] + [f"{impl}={figures[(impl, scenario)]:>11,.0f}" for impl in shown]
        if base:
            row += [
                f"{impl}/{against}={figures[(impl, scenario)] / base:.2f}"
                for impl in shown
                if impl != against
            ]
        print("  ".join(row))


if __name__ == "__main__":
    main()
