"""Benchmarks of the pagination footer: the C++ module beside a plain-Python
peer and a Cython 3 build of that peer, on the same toolkits, in one run.

Steps: build what is missing (the Cython build, the callgrind helper, the
copy of the compiled module for the stub packages), check that the peers
behave like the module (bench/test_peers.py), then measure every scenario on
every implementation: time per operation with pyperf, instructions per
operation with callgrind, peak memory over many renders and the size of each
compiled file. The table of ratios against the C++ module is printed and
written to bench/results.md; bench/README.md shows the same table.

``--smoke`` runs one iteration of each scenario, without callgrind, and
writes its table to bench/.build/ instead: it keeps the harness working.
Nothing here judges a time: the figures are reported, never asserted.
"""

import argparse
import concurrent.futures
import datetime
import importlib.util
import json
import os
import platform
import py_compile
import shutil
import subprocess
import sys
import time
from pathlib import Path

from scenarios import (
    BENCH,
    BUILD,
    CONFIG_TITLES,
    CONFIGS,
    IMPL_TITLES,
    IMPLS,
    IMPORT_CONFIGS,
    OP_SCENARIOS,
    SCENARIO_TITLES,
    scenario_names,
)

import build

RUN_DIR = BUILD / "run"
RESULTS = BENCH / "results.md"
README = BENCH / "README.md"
DRIVER = BENCH / "driver.py"
TABLE_START = "<!-- latest table: written by bench/harness.py -->"
TABLE_END = "<!-- end of the latest table -->"
CLIENT_REQUEST = "desc: Trigger: Client Request: "

# Instructions: ours / peer at most this (config, scenarios, peer, bound).
TARGETS = [
    ("qframe", ("refresh", "prev", "next"), "py", 0.65),
    ("qframe", ("refresh", "prev", "next"), "cy", 0.75),
    ("null", ("refresh", "prev", "next"), "py", 0.8),
    ("null", ("refresh", "prev", "next"), "cy", 0.7),
    ("null", ("render",), "py", 0.5),
]


def say(message):
    print(f"bench: {message}", flush=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="bench/run.sh", description=__doc__.split("\n\n")[0].replace("\n", " ")
    )
    parser.add_argument("--smoke", action="store_true", help="one iteration per scenario")
    parser.add_argument("--rigorous", action="store_true", help="pyperf's --rigorous")
    parser.add_argument("--processes", type=int, default=8, help="pyperf worker processes")
    parser.add_argument(
        "--import-processes", type=int, default=16, help="fresh interpreters per import figure"
    )
    parser.add_argument("--callgrind-n", type=int, default=400, help="operations per callgrind")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    parser.add_argument("--no-time", action="store_true", help="skip the pyperf timings")
    parser.add_argument("--skip-check", action="store_true", help="skip the peer check")
    parser.add_argument("--jobs", type=int, default=min(9, os.cpu_count() or 1))
    return parser.parse_args(argv)


def child_env(**extra):
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env.update(extra)
    return env


class StepFailed(Exception):
    pass


def run(command, env=None, what=None):
    done = subprocess.run(
        [str(part) for part in command],
        capture_output=True,
        text=True,
        env=env or child_env(),
        cwd=str(BENCH),
    )
    if done.returncode != 0:
        raise StepFailed(
            f"{what or command[1]} failed (exit {done.returncode}):\n"
            f"{done.stdout[-4000:]}{done.stderr[-4000:]}"
        )
    return done


def parallel(jobs, tasks, done=None):
    """Runs ``(key, function, args)`` tasks; returns {key: result}.

    ``done(key)`` is called as each task ends; the first failure is raised
    once every task has ended.
    """
    results = {}
    failure = None
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(function, *args): key for key, function, args in tasks}
        for future in concurrent.futures.as_completed(futures):
            key = futures[future]
            try:
                results[key] = future.result()
            except Exception as exc:
                failure = failure or exc
                continue
            if done is not None:
                done(key)
    if failure is not None:
        raise failure
    return results


# ---- steps --------------------------------------------------------------------------------


def tree_state():
    """The commit of the tree, and whether it has uncommitted changes, as it is now."""
    commit = subprocess.run(
        ["git", "-C", str(BENCH.parent), "rev-parse", "--short", "HEAD"],
        capture_output=True,
        text=True,
    ).stdout.strip()
    dirty = subprocess.run(
        ["git", "-C", str(BENCH.parent), "status", "--porcelain", "--untracked-files=no"],
        capture_output=True,
        text=True,
    ).stdout.strip()
    return f"commit {commit or 'unknown'}{' with uncommitted changes' if dirty else ''}"


def prepare(args):
    # Taken first: the tree may change while the figures are measured.
    measured_on = tree_state()
    origin = build.find_native_module()
    native = build.stage_native_module(origin)
    say(f"C++ module: {origin}")
    started = time.monotonic()
    cython = build.cython_module()
    say(f"Cython build: {cython.name} ({time.monotonic() - started:.1f} s)")
    pyc = peer_bytecode()
    py_compile.compile(str(build.PEER_SOURCE), cfile=str(pyc), doraise=True)
    cgloop = None
    if not args.smoke and not args.no_callgrind:
        if shutil.which("valgrind") is None:
            say("valgrind not found: no instruction counts (install valgrind for them)")
        else:
            cgloop = build.cgloop_module()
            if cgloop is None:
                say("valgrind/callgrind.h not found: no instruction counts")
    return {
        "origin": origin,
        "native": native,
        "cython": cython,
        "cgloop": cgloop,
        "measured_on": measured_on,
    }


def check_peers():
    if importlib.util.find_spec("pytest") is not None:
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
        command += ["test_peers.py", "test_cost_facts.py"]
    else:
        command = [sys.executable, "check_peers.py"]
    done = subprocess.run(command, capture_output=True, text=True, env=child_env(), cwd=str(BENCH))
    tail = done.stdout.strip().splitlines()[-1:] or done.stderr.strip().splitlines()[-1:]
    if done.returncode != 0:
        raise StepFailed(f"the peers do not behave like the module:\n{done.stdout}{done.stderr}")
    say(f"peer check: {tail[0] if tail else 'passed'}")


def probe_real():
    out = RUN_DIR / "probe.json"
    run([sys.executable, DRIVER, "probe", "--config", "real", "--impl", "cpp", "--out", out])
    report = json.loads(out.read_text())
    if not report["ready"]:
        say(f"skipping the end-to-end scenario: real toolkit layer not ready: {report['reason']}")
    return report


def _pyperf_common():
    inherit = [name for name in ("PYTHONPATH", "QT_QPA_PLATFORM") if name in child_env()]
    return ["--inherit-environ", ",".join(inherit), "--quiet"]


def pyperf_run(mode, config, impl, options):
    out = RUN_DIR / f"{mode}-{config}-{impl}.json"
    out.unlink(missing_ok=True)
    command = [sys.executable, DRIVER, mode, "--config", config, "--impl", impl, "-o", out]
    run([*command, *options], what=f"pyperf {mode} {config}/{impl}")
    import pyperf

    figures = {}
    for benchmark in pyperf.BenchmarkSuite.load(str(out)).get_benchmarks():
        name = benchmark.get_name().rsplit("/", 1)[1]
        values = benchmark.get_values()
        figures[name] = {
            "mean": benchmark.mean(),
            "stdev": benchmark.stdev() if len(values) > 1 else None,
            "values": len(values),
        }
    return figures


def timings(args, real_ready):
    common = _pyperf_common()
    if args.smoke:
        time_options = import_options = [*common, "--debug-single-value"]
    else:
        time_options = (
            [*common, "--rigorous"]
            if args.rigorous
            else [
                *common,
                "--processes",
                str(args.processes),
            ]
        )
        import_options = [*common, "--processes", str(args.import_processes)]
    tasks = []
    for config in CONFIGS:
        if config == "real" and not real_ready:
            continue
        for impl in IMPLS:
            for mode, options in (("time", time_options), ("import", import_options)):
                if mode == "import" and config not in IMPORT_CONFIGS:
                    continue
                tasks.append(((mode, config, impl), pyperf_run, (mode, config, impl, options)))
    # Timings run one at a time, except in the smoke run, whose figures mean nothing.
    finished = []

    def done(key):
        finished.append(key)
        say(f"[{len(finished)}/{len(tasks)}] timed {key[0]} {key[1]}/{key[2]}")

    results = parallel(args.jobs if args.smoke else 1, tasks, done)
    figures = {}
    for (_mode, config, impl), result in results.items():
        figures.setdefault((config, impl), {}).update(result)
    return figures


def memory_run(config, impl, renders, refreshes):
    out = RUN_DIR / f"memory-{config}-{impl}.json"
    run(
        [
            sys.executable,
            DRIVER,
            "memory",
            "--config",
            config,
            "--impl",
            impl,
            "--renders",
            renders,
            "--refreshes",
            refreshes,
            "--out",
            out,
        ],
        what=f"memory {config}/{impl}",
    )
    return json.loads(out.read_text())


def memory(args):
    renders, refreshes = (10, 10) if args.smoke else (10_000, 100_000)
    tasks = [
        ((config, impl), memory_run, (config, impl, renders, refreshes))
        for config in ("null", "qframe")
        for impl in IMPLS
    ]
    results = parallel(args.jobs, tasks)
    say("memory measured")
    return results


def callgrind_run(config, impl, n, names):
    out_dir = RUN_DIR / f"callgrind-{config}-{impl}"
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir(parents=True)
    report_file = out_dir / "report.json"
    command = [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        f"--callgrind-out-file={out_dir}/callgrind.out.%p",
        sys.executable,
        DRIVER,
        "callgrind",
        "--config",
        config,
        "--impl",
        impl,
        "--n",
        n,
        "--out",
        report_file,
    ]
    for name in names:
        command += ["--scenario", name]
    run(command, env=child_env(PYTHONHASHSEED="0"), what=f"callgrind {config}/{impl}")
    counts = {}
    for dump in out_dir.glob("callgrind.out.*"):
        label = total = None
        with dump.open() as lines:
            for line in lines:
                if line.startswith(CLIENT_REQUEST):
                    label = line.removeprefix(CLIENT_REQUEST).strip()
                elif line.startswith(("summary:", "totals:")) and total is None:
                    total = int(line.split()[1])
        if label is not None and total is not None:
            counts[label] = total
    figures = {"import": counts["import"]}
    for name in names:
        figures[name] = (counts[f"{name}:2"] - counts[f"{name}:1"]) / n
    return figures


def instructions(args, real_ready):
    tasks = []
    for config in CONFIGS:
        if config == "real" and not real_ready:
            continue
        for impl in IMPLS:
            names = scenario_names(config, impl)
            tasks.append(((config, impl), callgrind_run, (config, impl, args.callgrind_n, names)))
    started = time.monotonic()
    results = parallel(args.jobs, tasks)
    say(f"callgrind done ({time.monotonic() - started:.0f} s)")
    return results


def peer_bytecode():
    """Where the measuring processes keep the plain-Python peer's bytecode."""
    saved = sys.pycache_prefix
    sys.pycache_prefix = str(BUILD / "pycache")
    try:
        return Path(importlib.util.cache_from_source(str(build.PEER_SOURCE)))
    finally:
        sys.pycache_prefix = saved


def sizes(built):
    peer = build.PEER_SOURCE
    pyc = peer_bytecode()
    return {
        "cpp": (built["native"].stat().st_size, build.stripped_size(built["native"])),
        "cy": (built["cython"].stat().st_size, build.stripped_size(built["cython"])),
        "py": (peer.stat().st_size, pyc.stat().st_size if pyc.exists() else None),
    }


# ---- tables ---------------------------------------------------------------------------------


def _ratio(value, ours):
    if value is None or not ours:
        return "–"
    return f"{value / ours:.2f}"


def _time(seconds):
    if seconds is None:
        return "–"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def _count(value):
    return "–" if value is None else f"{value:,.0f}"


def _rows(real_ready):
    for config in CONFIGS:
        if config == "real" and not real_ready:
            continue
        imported = ("import",) if config in IMPORT_CONFIGS else ()
        for scenario in (*imported, *OP_SCENARIOS[config]):
            yield config, scenario


def _mean(times, config, impl, scenario):
    figure = times.get((config, impl), {}).get(scenario) if times else None
    return figure["mean"] if figure else None


def _ir(counts, config, impl, scenario):
    return counts.get((config, impl), {}).get(scenario) if counts else None


def ratio_table(times, counts, real_ready):
    lines = [
        "| toolkit | scenario | time: C++ | time: Python | time: Cython "
        "| instructions: C++ | instructions: Python | instructions: Cython |",
        "|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for config, scenario in _rows(real_ready):
        ours_t = _mean(times, config, "cpp", scenario)
        ours_i = _ir(counts, config, "cpp", scenario)
        cells = [CONFIG_TITLES[config], SCENARIO_TITLES[scenario]]
        cells += ["1.00" if ours_t else "–"]
        cells += [_ratio(_mean(times, config, impl, scenario), ours_t) for impl in ("py", "cy")]
        cells += ["1.00" if ours_i else "–"]
        cells += [_ratio(_ir(counts, config, impl, scenario), ours_i) for impl in ("py", "cy")]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def absolute_table(figures, real_ready, kind):
    header = "| toolkit | scenario | " + " | ".join(IMPL_TITLES[impl] for impl in IMPLS) + " |"
    lines = [header, "|---|---|" + "---:|" * len(IMPLS)]
    for config, scenario in _rows(real_ready):
        cells = [CONFIG_TITLES[config], SCENARIO_TITLES[scenario]]
        for impl in IMPLS:
            if kind == "time":
                figure = figures.get((config, impl), {}).get(scenario)
                if figure is None:
                    cells.append("–")
                elif figure["stdev"] is None:
                    cells.append(_time(figure["mean"]))
                else:
                    cells.append(f"{_time(figure['mean'])} ± {_time(figure['stdev'])}")
            else:
                cells.append(_count(_ir(figures, config, impl, scenario)))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def size_table(found):
    ours, ours_stripped = found["cpp"]
    cython, cython_stripped = found["cy"]
    source, pyc = found["py"]
    lines = [
        "| file | bytes | stripped | against the C++ module |",
        "|---|---:|---:|---:|",
        f"| C++ module (`table_pagination{build.EXT_SUFFIX}`) | {ours:,} "
        f"| {_count(ours_stripped)} | 1.00 |",
        f"| Cython 3 (`table_pagination_cy{build.EXT_SUFFIX}`) | {cython:,} "
        f"| {_count(cython_stripped)} | {_ratio(cython, ours)} |",
        f"| plain Python (`table_pagination_py.py`, its .pyc) | {source:,} | {_count(pyc)} (.pyc) "
        "| – |",
    ]
    return "\n".join(lines)


def memory_table(found):
    lines = [
        "| toolkit | implementation | renders | peak traced | retained | RSS growth "
        "| refreshes | peak traced | retained | RSS growth |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for config in ("null", "qframe"):
        for impl in IMPLS:
            report = found[(config, impl)]
            cells = [CONFIG_TITLES[config], IMPL_TITLES[impl]]
            for name in ("render", "refresh"):
                part = report[name]
                growth = part["rss_growth_kib"]
                cells += [
                    f"{part['count']:,}",
                    f"{part['traced_peak_bytes'] / 1024:,.1f} KiB",
                    f"{part['traced_retained_bytes']:,} B",
                    "–" if growth is None else f"{growth:,} KiB",
                ]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def target_table(times, counts, found_sizes, found_memory):
    lines = ["| target | measured | met |", "|---|---|---|"]
    if counts:
        for config, names, peer, bound in TARGETS:
            for scenario in names:
                ours = _ir(counts, config, "cpp", scenario)
                theirs = _ir(counts, config, peer, scenario)
                share = ours / theirs
                lines.append(
                    f"| {CONFIG_TITLES[config]}, {SCENARIO_TITLES[scenario]}: at most {bound} of "
                    f"{IMPL_TITLES[peer]} (instructions) | {share:.2f} "
                    f"| {'yes' if share <= bound else 'no'} |"
                )
    for config in ("null", "qframe", "real"):
        ours = _mean(times, config, "cpp", "import")
        cython = _mean(times, config, "cy", "import")
        if ours and cython:
            lines.append(
                f"| {CONFIG_TITLES[config]}, import no slower than Cython's | "
                f"{_time(ours)} against {_time(cython)} | {'yes' if ours <= cython else 'no'} |"
            )
    ours, cython = found_sizes["cpp"][0], found_sizes["cy"][0]
    lines.append(
        f"| compiled file at most a third of Cython's | {ours / cython:.2f} "
        f"| {'yes' if ours * 3 <= cython else 'no'} |"
    )
    for config in ("null", "qframe"):
        report = found_memory[(config, "cpp")]
        for name in ("render", "refresh"):
            part = report[name]
            per_op = part["traced_retained_bytes"] / part["count"]
            plural = "refreshes" if name == "refresh" else "renders"
            lines.append(
                f"| {CONFIG_TITLES[config]}: memory flat over {part['count']:,} {plural} "
                f"| {per_op:.2f} B retained per {name} | {'yes' if per_op < 1 else 'no'} |"
            )
    return "\n".join(lines)


def environment(args, built):
    import Cython
    import pyperf

    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    pyside = subprocess.run(
        [sys.executable, "-c", "import PySide6; print(PySide6.__version__)"],
        capture_output=True,
        text=True,
        env=child_env(),
    ).stdout.strip()
    valgrind = ""
    if built["cgloop"] is not None:
        valgrind = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout
    return (
        f"Measured on {built['measured_on']}, "
        f"{datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; CPython "
        f"{platform.python_version()}, PySide6 {pyside or '?'}, Cython {Cython.__version__}, "
        f"pyperf {pyperf.__version__}{', ' + valgrind.strip() if valgrind else ''}; {cpu}, "
        f"{os.cpu_count()} CPUs. Command: `bash bench/run.sh"
        f"{' ' + ' '.join(sys.argv[1:]) if sys.argv[1:] else ''}`."
    )


def report(args, built, times, counts, found_memory, found_sizes, real_ready, real_reason):
    ratios = ratio_table(times, counts, real_ready)
    parts = [
        "# Benchmark results",
        "",
        environment(args, built),
        "",
        "## Latest table",
        "",
        "Ratios against the C++ module (ours = 1.00; above 1.00 the peer costs more). Time is "
        "pyperf's mean per operation; instructions are callgrind's count per operation "
        f"(the difference between {args.callgrind_n:,} and {2 * args.callgrind_n:,} operations, "
        "so that start-up cancels; for the import, the count of the one import).",
        "",
        ratios,
    ]
    if not real_ready:
        parts += ["", f"End to end on the real toolkit: skipped ({real_reason})."]
    if counts:
        parts += [
            "",
            "## Instructions per operation (callgrind)",
            "",
            absolute_table(counts, real_ready, "instructions"),
        ]
    if times:
        parts += [
            "",
            "## Time per operation (pyperf, mean ± standard deviation)",
            "",
            absolute_table(times, real_ready, "time"),
        ]
    parts += [
        "",
        "## Compiled files",
        "",
        size_table(found_sizes),
        "",
        "## Memory",
        "",
        "Each render constructs a footer, renders it and drops it; each refresh runs the "
        "effect of one rendered footer. Peak traced and retained: Python's allocator "
        "(tracemalloc) over the loop, retained after a collection; RSS growth: the resident "
        "size after the same loop run without tracing, less before.",
        "",
        memory_table(found_memory),
        "",
        "## Targets",
        "",
        target_table(times, counts, found_sizes, found_memory),
        "",
        "## Setting",
        "",
        "- null toolkit: `QFrame`, `QHBoxLayout`, `Signal` and the `vantorel` modules are the "
        "plain-Python stand-ins of bench/nulltk.py (stub packages first on `sys.path`), so the "
        "bases of all three classes are plain Python; components keep and render nothing, a "
        "`State` is a plain `value`, a setter assigns it.",
        "- real QFrame, null components: the real PySide6 `QFrame` base with the same null "
        "components (and the null `QHBoxLayout`).",
        "- real QFrame and toolkit core, null components: the real `QFrame` base, the real "
        "`vantorel.hooks` (`State`, `useState`, `useEffect`), `Component` and the footer's "
        "serializer, with a Qt application (offscreen) so that a set takes the real GUI-thread "
        "path; the widget components and `QHBoxLayout` are the null ones. Its `State.set` rows "
        "measure the state class alone: `vantorel.hooks.State` in the C++ column, the copy of "
        "it as written today in plain Python (bench/peer_python/hooks_py.py) in the Python "
        "column, nothing in the Cython column; each set changes the value, one step of "
        "`map(state.set, cycle((1, 0)))` an operation.",
        "- real toolkit: everything real, offscreen; the owner moves its page in its callback, "
        "and a press counts once the range label shows the next range.",
        "- Standard output goes to the null device during the next-press scenarios. Handlers "
        "and the effect are called from C (callgrind) or from a Python loop (pyperf), one call "
        "per operation; the loop's own cost is in every figure.",
        "",
    ]
    text = "\n".join(parts)
    return ratios, text


def update_readme(ratios):
    if not README.exists():
        return
    text = README.read_text()
    if TABLE_START not in text or TABLE_END not in text:
        return
    head, rest = text.split(TABLE_START, 1)
    _, tail = rest.split(TABLE_END, 1)
    README.write_text(f"{head}{TABLE_START}\n{ratios}\n{TABLE_END}{tail}")


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    RUN_DIR.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    try:
        built = prepare(args)
        if not args.skip_check:
            check_peers()
        probe = probe_real()
        real_ready = probe["ready"]
        times = {} if args.no_time else timings(args, real_ready)
        found_memory = memory(args)
        counts = instructions(args, real_ready) if built["cgloop"] else {}
        found_sizes = sizes(built)
    except (StepFailed, build.BuildError) as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    ratios, text = report(
        args, built, times, counts, found_memory, found_sizes, real_ready, probe.get("reason")
    )
    print()
    print(text)
    if args.smoke:
        target = RUN_DIR / "results-smoke.md"
    else:
        target = RESULTS
        update_readme(ratios)
    target.write_text(text)
    say(f"written to {target.relative_to(BENCH.parent)} ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
