#!/usr/bin/env bash
# Runs the benchmark harness: the peer check, then every scenario on the three
# implementations, and writes bench/results.md. Arguments go to bench/harness.py
# (--smoke: one iteration per scenario, no callgrind, then bench/demo_bench.py
# --smoke; --help lists the others).
#
# Interpreter: BENCH_PYTHON when set (used as it is, for example a venv of your
# own with PYTHONPATH pointing at a dev build); otherwise the project's .venv,
# set up by scripts/bootstrap.sh; otherwise PYTHON (a CPython 3.13 that can
# import the built package). The "bench" extra's entries (pyperf, Cython) are
# installed into it when missing.
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BENCH/.." && pwd)

if [ -n "${BENCH_PYTHON:-}" ]; then
    PY=$BENCH_PYTHON
elif [ -f "$REPO/scripts/bootstrap.sh" ]; then
    bash "$REPO/scripts/bootstrap.sh"
    PY=$REPO/.venv/bin/python
elif [ -n "${PYTHON:-}" ]; then
    PY=$PYTHON
else
    echo "bench/run.sh: no interpreter: set BENCH_PYTHON or PYTHON, or keep scripts/bootstrap.sh" >&2
    exit 1
fi

# The "bench" extra of pyproject.toml, as scripts/check.sh installs its "check" extra:
# pip leaves alone what already meets the pins, which costs half a second.
mapfile -t tools < <("$PY" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["bench"]))
' "$REPO/pyproject.toml")
"$PY" -m pip install -q --disable-pip-version-check "${tools[@]}"

export QT_QPA_PLATFORM=offscreen
smoke=0
for arg in "$@"; do
    [ "$arg" = --smoke ] && smoke=1
done
if [ "$smoke" = 0 ]; then
    exec "$PY" "$BENCH/harness.py" "$@"
fi
"$PY" "$BENCH/harness.py" "$@"
# The whole demo on tiny generated files: keeps bench/demo_bench.py working.
"$PY" "$BENCH/demo_bench.py" --smoke --out "$BENCH/.build/run/demo-smoke.md"
# The collector's programs, small and once each: keeps bench/collector_bench.py working.
"$PY" "$BENCH/collector_bench.py" --smoke --out "$BENCH/.build/run/collector-smoke.md"
# The page proxy over two small sources, once each: keeps bench/proxy_bench.py working.
"$PY" "$BENCH/proxy_bench.py" --smoke --out "$BENCH/.build/run/proxy-smoke.md"
