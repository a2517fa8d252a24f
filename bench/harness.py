"""Benchmarks of the pagination footer: the C++ module beside a plain-Python
peer and a Cython 3 build of that peer, on the same toolkits, in one run.

Steps: build what is missing (the Cython build, the callgrind helper, the
copy of the compiled module for the stub packages), check that the peers
behave like the module (bench/test_peers.py), then measure every scenario on
every implementation: time per operation with pyperf, instructions per
operation with callgrind, peak memory over many renders and the size of each
compiled file; and, on real widgets, the three beside the footer written by
hand in plain PySide6 (bench/widgets_bench.py). The table of ratios against
the C++ module is printed and written to bench/results.md; bench/README.md
shows the same table and the real-widget targets.

``--smoke`` runs one iteration of each scenario, without callgrind, and
writes its table to bench/.build/ instead: it keeps the harness working, and
fails when a real-widget scenario does not do what it measures.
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

import widgets_bench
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
from widgets_bench import A11Y, IMPORT_BASE
from widgets_child import IMPLS as WIDGET_IMPLS
from widgets_child import OP_SCENARIOS as WIDGET_OPS
from widgets_child import WARMUP as WIDGET_WARMUP

import build

RUN_DIR = BUILD / "run"
RESULTS = BENCH / "results.md"
README = BENCH / "README.md"
DRIVER = BENCH / "driver.py"
TABLE_START = "<!-- latest table: written by bench/harness.py -->"
TABLE_END = "<!-- end of the latest table -->"
WIDGETS_START = "<!-- real-widget targets: written by bench/harness.py -->"
WIDGETS_END = "<!-- end of the real-widget targets -->"

# Instructions: ours / peer at most this (config, scenarios, peer, bound).
TARGETS = [
    ("qframe", ("refresh", "prev", "next"), "py", 0.65),
    ("qframe", ("refresh", "prev", "next"), "cy", 0.75),
    ("null", ("refresh", "prev", "next"), "py", 0.8),
    ("null", ("refresh", "prev", "next"), "cy", 0.7),
    ("null", ("render",), "py", 0.5),
]
# Real widgets, instructions: ours / the hand-written footer at most this.
WIDGET_TARGETS = (
    ("next_press", "", 1.00),
    ("count_change", "", 0.90),
    ("construct_render", "", 1.30),
    ("construct_paint", "", 1.20),
    ("next_press", A11Y, 1.30),
)
# 1,000 footers kept alive: ours / the hand-written footer at most this, per footer.
FOOTER_TARGETS = (("rss_kib", "resident size", 1.10), ("seconds", "time", 1.30))
# The import in a fresh interpreter: at most this of ``import PySide6.QtWidgets``.
IMPORT_TARGET = 1.15
WIDGET_TITLES = {
    "construct_render": "construct + render",
    "construct_paint": "construct + paint (`grab()`)",
    "next_press": "next press until the range label changed",
    "count_change": "count change until the range label changed",
}
WIDGET_IMPL_TITLES = {"hand": "hand-written PySide6", **IMPL_TITLES}
IMPORT_TITLES = {
    IMPORT_BASE: "`import PySide6.QtWidgets` alone",
    "hand": "the hand-written footer (bench/peer_qt)",
    "cpp": "the C++ module, with the real toolkit",
    "py": "the plain-Python peer, with the real toolkit",
    "cy": "the Cython build, with the real toolkit",
}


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
    parser.add_argument(
        "--widgets-n", type=int, default=100, help="operations per real-widget callgrind count"
    )
    parser.add_argument(
        "--widgets-rounds", type=int, default=5, help="processes per implementation, 1,000 footers"
    )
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
    counts = widgets_bench.dumped_counts(out_dir, "callgrind.out.*")
    figures = {"import": counts["import"]}
    for name in names:
        figures[name] = (counts[f"{name}:2"] - counts[f"{name}:1"]) / n
    return figures


def instructions(args, real_ready):
    """The harness's counts by (config, impl), and the real-widget counts by (impl, scenario)."""
    tasks = []
    for config in CONFIGS:
        if config == "real" and not real_ready:
            continue
        for impl in IMPLS:
            names = scenario_names(config, impl)
            tasks.append(((config, impl), callgrind_run, (config, impl, args.callgrind_n, names)))
    widget_tasks = [
        (("widgets", key), function, task_args)
        for key, function, task_args in widgets_bench.callgrind_tasks(
            widgets_bench.FULL_RUNS, args.widgets_n, RUN_DIR / "widgets"
        )
    ]
    # The longest processes first, so that the pool does not end on one of them.
    slow = [task for task in widget_tasks if task[0][1][1].startswith("construct")]
    rest = [task for task in widget_tasks if task not in slow]
    started = time.monotonic()
    results = parallel(args.jobs, [*slow, *tasks, *rest])
    say(f"callgrind done ({time.monotonic() - started:.0f} s)")
    widget_counts = {key[1]: results.pop(key) for key in list(results) if key[0] == "widgets"}
    return results, widget_counts


def footer_figures(args):
    """1,000 footers kept alive, each implementation in turn, one process at a time."""
    started = time.monotonic()

    def done(round_):
        say(f"[{round_ + 1}/{args.widgets_rounds}] 1,000 footers kept alive")

    found = widgets_bench.footer_rounds(
        WIDGET_IMPLS, args.widgets_rounds, widgets_bench.FOOTERS, RUN_DIR / "widgets", done
    )
    say(f"1,000 footers done ({time.monotonic() - started:.0f} s)")
    return widgets_bench.medians(found)


def widget_smoke(args):
    """Every real-widget process once, without callgrind; the footers' figures of ten each."""
    runs = [*widgets_bench.FULL_RUNS, *((impl, "thousand") for impl in WIDGET_IMPLS)]
    started = time.monotonic()
    reports = parallel(args.jobs, widgets_bench.smoke_tasks(runs, RUN_DIR / "widgets"))
    say(f"real widgets: {len(reports)} processes passed ({time.monotonic() - started:.1f} s)")
    return widgets_bench.medians(
        {
            impl: [widgets_bench.per_footer(report)]
            for (impl, scenario), report in reports.items()
            if scenario == "thousand"
        }
    )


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


def _share(ours, theirs):
    return ours / theirs if ours is not None and theirs else None


def _shown_share(share):
    return "–" if share is None else f"{share:.2f}"


def _met(share, bound):
    return "–" if share is None else ("yes" if share <= bound else "no")


def _kib(value):
    return "–" if value is None else f"{value:,.1f} KiB"


def widget_target_table(counts, found_footers):
    lines = [
        "| scenario | ours (C++ module) | yardstick | ours / yardstick | target | met |",
        "|---|---:|---:|---:|---:|---|",
    ]

    def row(title, ours, theirs, shown, bound):
        share = _share(ours, theirs)
        lines.append(
            f"| {title} | {shown(ours)} | {shown(theirs)} | {_shown_share(share)} "
            f"| ≤ {bound:.2f} | {_met(share, bound)} |"
        )

    for scenario, suffix, bound in WIDGET_TARGETS:
        title = WIDGET_TITLES[scenario] + (", accessibility client active" if suffix else "")
        ours, hand = (counts.get((impl + suffix, scenario)) for impl in ("cpp", "hand"))
        row(f"{title} (instructions)", ours, hand, _count, bound)
    for key, what, bound in FOOTER_TARGETS:
        ours, hand = (found_footers.get(impl, {}).get(key) for impl in ("cpp", "hand"))
        shown = _time if key == "seconds" else _kib
        row(f"1,000 footers kept alive: {what} per footer", ours, hand, shown, bound)
    ours, base = (counts.get((impl, "import")) for impl in ("cpp", IMPORT_BASE))
    row(
        "import in a fresh interpreter (instructions; yardstick: `import PySide6.QtWidgets` alone)",
        ours,
        base,
        _count,
        IMPORT_TARGET,
    )
    return "\n".join(lines)


def widget_count_table(counts):
    others = [impl for impl in WIDGET_IMPLS if impl != "hand"]
    lines = [
        "| scenario | "
        + " | ".join(WIDGET_IMPL_TITLES[impl] for impl in WIDGET_IMPLS)
        + " | "
        + " | ".join(f"{IMPL_TITLES[impl]} / hand-written" for impl in others)
        + " |",
        "|---|" + "---:|" * (len(WIDGET_IMPLS) + len(others)),
    ]
    for suffix in ("", A11Y):
        for scenario in WIDGET_OPS:
            found = [counts.get((impl + suffix, scenario)) for impl in WIDGET_IMPLS]
            if not any(found):
                continue
            title = WIDGET_TITLES[scenario] + (", accessibility client active" if suffix else "")
            cells = [title, *(_count(value) for value in found)]
            cells += [_shown_share(_share(value, found[0])) for value in found[1:]]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def footer_table(found_footers):
    lines = [
        "| implementation | time per footer (median) | fastest – slowest process "
        "| resident size per footer (median) | time / hand-written | size / hand-written |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    hand = found_footers.get("hand", {})
    for impl in WIDGET_IMPLS:
        found = found_footers.get(impl)
        if found is None:
            continue
        lines.append(
            f"| {WIDGET_IMPL_TITLES[impl]} | {_time(found['seconds'])} "
            f"| {_time(found['seconds_low'])} – {_time(found['seconds_high'])} "
            f"| {_kib(found['rss_kib'])} "
            f"| {_shown_share(_share(found['seconds'], hand.get('seconds')))} "
            f"| {_shown_share(_share(found['rss_kib'], hand.get('rss_kib')))} |"
        )
    return "\n".join(lines)


def import_table(counts):
    base, hand = (counts.get((impl, "import")) for impl in (IMPORT_BASE, "hand"))
    lines = [
        "| imported in a fresh interpreter | instructions | against `import PySide6.QtWidgets` "
        "| against the hand-written footer |",
        "|---|---:|---:|---:|",
    ]
    for impl in (IMPORT_BASE, *WIDGET_IMPLS):
        value = counts.get((impl, "import"))
        lines.append(
            f"| {IMPORT_TITLES[impl]} | {_count(value)} | {_shown_share(_share(value, base))} "
            f"| {_shown_share(_share(value, hand))} |"
        )
    return "\n".join(lines)


def widget_section(args, widget_counts, found_footers):
    rounds = 1 if args.smoke else args.widgets_rounds
    footers = widgets_bench.SMOKE_FOOTERS if args.smoke else widgets_bench.FOOTERS
    n = args.widgets_n
    parts = [
        "## Real widgets against the footer written by hand",
        "",
        "The footer on the real toolkit, offscreen, beside the same footer written by hand in "
        "plain PySide6 ([peer_qt/table_pagination_qt.py](peer_qt/table_pagination_qt.py): the "
        "same widgets, plain attributes, one method that updates the label and the buttons, no "
        "announcements). Every figure comes from a process of its own "
        "([widgets_child.py](widgets_child.py)), which first checks that its scenario does what "
        "it says. Instructions per operation are the difference between "
        f"{n:,} and {2 * n:,} operations under callgrind, after a warm-up of "
        f"{WIDGET_WARMUP}.",
        "",
        "- construct + render: a footer of 57 rows constructed and rendered (`TablePagination` "
        "and `renderUi`; the hand-written one builds its widgets in its constructor), then "
        "dropped; construct + paint: the same and `grab()` of it;",
        "- next press: a click on the next button of a footer of 100,000,000 rows whose owner "
        "moves its page in the callback, until the range label shows the next range; count "
        "change: the owner's count set to one less, until the label shows it;",
        "- accessibility client active: `QAccessible.setActive(True)` before the first footer;",
        f"- 1,000 footers kept alive: {footers:,} footers constructed, rendered and kept in one "
        f"process (after {WIDGET_WARMUP} made and dropped): the loop's wall time and "
        "`VmRSS` after a collection less before, per footer; the median of "
        f"{rounds} process{'es' if rounds > 1 else ''} per implementation, run one at a time, "
        "the implementations taking turns. Wall times are this machine's at the time of the "
        "run, which other work may have shared: compare them side by side only;",
        "- import: callgrind's count of the one import in a fresh interpreter (its bytecode "
        "written by a run before).",
        "",
        "### Targets",
        "",
        widget_target_table(widget_counts, found_footers),
        "",
        "### Instructions per operation (callgrind)",
        "",
        widget_count_table(widget_counts) if widget_counts else "Not measured in this run.",
        "",
        "### 1,000 footers kept alive",
        "",
        footer_table(found_footers),
        "",
        "### Import in a fresh interpreter (callgrind)",
        "",
        import_table(widget_counts) if widget_counts else "Not measured in this run.",
    ]
    return "\n".join(parts)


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


def report(args, built, measured, real_ready, real_reason):
    times, counts = measured["times"], measured["counts"]
    widget_counts, found_footers = measured["widget_counts"], measured["footers"]
    found_memory, found_sizes = measured["memory"], measured["sizes"]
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
        widget_section(args, widget_counts, found_footers),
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
    return ratios, widget_target_table(widget_counts, found_footers), text


def update_readme(ratios, widget_targets):
    if not README.exists():
        return
    text = README.read_text()
    for start, end, table in (
        (TABLE_START, TABLE_END, ratios),
        (WIDGETS_START, WIDGETS_END, widget_targets),
    ):
        if start not in text or end not in text:
            continue
        head, rest = text.split(start, 1)
        _, tail = rest.split(end, 1)
        text = f"{head}{start}\n{table}\n{end}{tail}"
    README.write_text(text)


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
        measured = {"times": {} if args.no_time else timings(args, real_ready)}
        # Wall times of their own, one process at a time, while nothing else of the run is.
        measured["footers"] = widget_smoke(args) if args.smoke else footer_figures(args)
        measured["memory"] = memory(args)
        found = instructions(args, real_ready) if built["cgloop"] else ({}, {})
        measured["counts"], measured["widget_counts"] = found
        measured["sizes"] = sizes(built)
    except (StepFailed, build.BuildError, widgets_bench.ChildFailed) as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    ratios, widget_targets, text = report(args, built, measured, real_ready, probe.get("reason"))
    print()
    print(text)
    if args.smoke:
        target = RUN_DIR / "results-smoke.md"
    else:
        target = RESULTS
        update_readme(ratios, widget_targets)
    target.write_text(text)
    say(f"written to {target.relative_to(BENCH.parent)} ({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
