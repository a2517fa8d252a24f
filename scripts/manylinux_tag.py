"""Prints the most compatible manylinux tag a built wheel can be repaired to.

Usage: python scripts/manylinux_tag.py DIST/vantorel_table_pagination-VERSION-TAGS.whl

Asks `auditwheel show --json` (of the interpreter running this) which platform tag
the wheel's compiled modules are consistent with: the oldest glibc and libstdc++
whose symbol versions they use. The wheel holds only the project's own modules, so
the tag must be reached without bundling any shared library into it, and no later
than OLDEST_GLIBC, which the modules are kept to whatever glibc and compiler build
them. Exits 1, with auditwheel's reasons, when the wheel is consistent with no
manylinux tag or only with a later one.
"""

import json
import subprocess
import sys
from pathlib import Path
from typing import Any

# The layout of `auditwheel show --json` this reads.
REPORT_VERSION = 1
# The glibc the modules ask for at most: they use nothing newer from glibc or from
# the C++ library of its time (native/collect binds the dl functions' old versions
# and allocates through the interpreter).
OLDEST_GLIBC = (2, 17)


def lowest_tag(report: dict[str, Any]) -> tuple[str | None, list[str]]:
    """The tag of an `auditwheel show --json` report, or None and why there is none."""
    if report.get("version") != REPORT_VERSION:
        return None, [f"auditwheel's report has version {report.get('version')!r}, not 1"]
    if "error" in report:
        return None, [f"auditwheel: {report['error']}"]
    if report.get("pure"):
        return None, ["the wheel holds no compiled module"]
    tag = report["overall_tag"]
    if tag.startswith("manylinux_"):
        major, minor = (int(part) for part in tag.split("_")[1:3])
        if (major, minor) <= OLDEST_GLIBC:
            return tag, []
        versions = "; ".join(
            f"{library}: {', '.join(sorted(found))}"
            for library, found in sorted(report.get("versioned_symbols", {}).items())
        )
        oldest = ".".join(map(str, OLDEST_GLIBC))
        return None, [f"it needs {tag}, a later glibc than {oldest}, by its symbols: {versions}"]
    reasons = []
    if report["external_libs"]:
        needed = ", ".join(sorted(report["external_libs"]))
        reasons.append(
            f"it links libraries outside the manylinux set, which would be bundled in: {needed}"
        )
    if not report["sym_tag"].startswith("manylinux_"):
        reasons.append("it uses symbol versions newer than any manylinux tag allows")
    for flag, reason in (
        ("ucs2", "it was built for a narrow-unicode (UCS-2) Python"),
        ("pyfpe", "it uses PyFPE_jbuf"),
        ("unsupported_isa", "it needs instruction-set extensions beyond the baseline"),
    ):
        if report.get(flag):
            reasons.append(reason)
    return None, reasons or [f"auditwheel gives it the tag {tag!r}"]


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    wheel = Path(argv[1])
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)],
        capture_output=True,
        text=True,
        check=False,
    )
    try:
        report = json.loads(shown.stdout)
    except json.JSONDecodeError:
        print(f"{wheel.name}: auditwheel show failed:\n{shown.stderr}", file=sys.stderr)
        return 1
    tag, reasons = lowest_tag(report)
    if tag is None:
        print(f"{wheel.name} is not manylinux-compatible:", file=sys.stderr)
        for reason in reasons:
            print(f"  {reason}", file=sys.stderr)
        return 1
    print(tag)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
