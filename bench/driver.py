"""One benchmark process: one toolkit configuration, one implementation.

    driver.py time      --config C --impl I [pyperf options]   time per operation
    driver.py import    --config C --impl I [pyperf options]   import, one per process
    driver.py memory    --config C --impl I --renders N --refreshes M --out FILE
    driver.py callgrind --config C --impl I --n N --out FILE   (under valgrind)
    driver.py probe     --config real --impl cpp --out FILE    can the real toolkit run?

The harness (harness.py) starts these; each sets up its configuration
before anything of Qt or the toolkit is imported.
"""

import argparse
import gc
import importlib
import json
import sys
from pathlib import Path

import scenarios

PYPERF_MODES = ("time", "import")


def _own_arguments(parser):
    parser.add_argument("--config", choices=scenarios.CONFIGS, required=True)
    parser.add_argument("--impl", choices=scenarios.IMPLS, required=True)
    parser.add_argument("--scenario", action="append", help="run only these scenarios")


def run_pyperf(mode, argv):
    import pyperf

    def add_cmdline_args(cmd, args):
        cmd.extend(["--config", args.config, "--impl", args.impl])
        for name in args.scenario or ():
            cmd.extend(["--scenario", name])

    script = str(Path(__file__).resolve())
    kwargs = {"add_cmdline_args": add_cmdline_args, "program_args": (script, mode)}
    if mode == "import":
        # Only the first import in a process loads the module: one value each.
        kwargs.update(values=1, warmups=0, loops=1)
    runner = pyperf.Runner(**kwargs)
    _own_arguments(runner.argparser)
    args = runner.parse_args(argv)
    scenarios.enter_config(args.config)
    scenarios.preimport()
    prefix = f"{args.config}/{args.impl}/"
    if mode == "import":
        name = scenarios.IMPL_MODULES[args.impl]

        def import_once(loops):
            start = scenarios.perf_counter()
            importlib.import_module(name)
            return scenarios.perf_counter() - start

        runner.bench_time_func(prefix + "import", import_once)
        return
    module = scenarios.load(args.impl)
    wanted = args.scenario or scenarios.scenario_names(args.config, args.impl)
    for scenario in wanted:
        timer = _lazy_timer(module, args.config, args.impl, scenario)
        runner.bench_time_func(prefix + scenario, timer)


def _lazy_timer(module, config, impl, scenario):
    """Sets the scenario up on first use, in the worker that runs it."""
    prepared = []

    def timer(loops):
        if not prepared:
            prepared.append(scenarios.operation(module, config, scenario, impl))
        op, quiet = prepared[0]
        return scenarios.time_loops(op, loops, quiet)

    return timer


def _vm_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def run_memory(args):
    import tracemalloc

    scenarios.enter_config(args.config)
    scenarios.preimport()
    module = scenarios.load(args.impl)
    render, _ = scenarios.operation(module, args.config, "render")
    refresh, _ = scenarios.operation(module, args.config, "refresh")
    for _ in range(min(100, args.renders)):
        render()
        refresh()
    report = {}
    for name, op, count in (("render", render, args.renders), ("refresh", refresh, args.refreshes)):
        gc.collect()
        rss_before = _vm_kib("VmRSS")
        for _ in range(count):
            op()
        gc.collect()
        rss_after = _vm_kib("VmRSS")
        # The same again with Python's allocations traced.
        tracemalloc.start()
        gc.collect()
        base, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        for _ in range(count):
            op()
        gc.collect()
        current, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        report[name] = {
            "count": count,
            "rss_growth_kib": None if rss_before is None else rss_after - rss_before,
            "traced_peak_bytes": peak - base,
            "traced_retained_bytes": current - base,
        }
    Path(args.out).write_text(json.dumps(report))


def run_probe(args):
    """Whether the end-to-end scenario can run here; the reason when it cannot."""
    try:
        scenarios.enter_config(args.config)
        scenarios.preimport()
        scenarios.end_to_end(scenarios.load(args.impl))
        report = {"ready": True}
    except Exception as exc:
        report = {"ready": False, "reason": str(exc) or repr(exc)}
    Path(args.out).write_text(json.dumps(report))


def run_callgrind(args):
    cgloop_dir = scenarios.BUILD / "cgloop"
    sys.path.insert(0, str(cgloop_dir))
    import cgloop

    scenarios.enter_config(args.config)
    scenarios.preimport()
    gc.collect()
    holder = []
    cgloop.loop(lambda: holder.append(scenarios.load(args.impl)), 1, "import")
    module = holder[0]
    report = {"n": args.n, "scenarios": []}
    for scenario in args.scenario or scenarios.scenario_names(args.config, args.impl):
        op, quiet = scenarios.operation(module, args.config, scenario, args.impl)
        with scenarios.Devnull() if quiet else _nothing():
            cgloop.loop(op, args.warmup)
            gc.collect()
            cgloop.loop(op, args.n, f"{scenario}:1")
            gc.collect()
            cgloop.loop(op, 2 * args.n, f"{scenario}:2")
        report["scenarios"].append(scenario)
    Path(args.out).write_text(json.dumps(report))


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    mode, argv = sys.argv[1], sys.argv[2:]
    if mode in PYPERF_MODES:
        # pyperf starts its workers with this script and the same mode.
        run_pyperf(mode, argv)
        return
    parser = argparse.ArgumentParser(prog=f"driver.py {mode}")
    _own_arguments(parser)
    parser.add_argument("--out", required=True)
    if mode == "memory":
        parser.add_argument("--renders", type=int, default=10_000)
        parser.add_argument("--refreshes", type=int, default=100_000)
        run_memory(parser.parse_args(argv))
    elif mode == "probe":
        run_probe(parser.parse_args(argv))
    elif mode == "callgrind":
        parser.add_argument("--n", type=int, default=400)
        parser.add_argument("--warmup", type=int, default=100)
        run_callgrind(parser.parse_args(argv))
    else:
        sys.exit(f"unknown mode {mode!r}\n{__doc__}")


if __name__ == "__main__":
    main()
