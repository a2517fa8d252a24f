"""Checks a built sdist of the project: what it holds and what its metadata says.

Usage: python scripts/check_sdist.py DIST/vantorel_table_pagination-VERSION.tar.gz

The sdist must hold, under one folder NAME-VERSION/, what a build and the suite need:
every file of native/, src/, tests/ and bench/peer_python/ (the suite's reference footer)
in this tree, CMakeLists.txt, pyproject.toml, the licence and the README; and no build
output (build trees, virtual environments, compiled modules, bytecode, caches, dist/,
egg-info). Its PKG-INFO must agree with pyproject.toml as the wheel's metadata must
(scripts/check_wheel.py).
Prints the sdist's file list; exits 1 naming every problem found.
"""

import re
import sys
import tarfile
import tomllib
from email.parser import Parser
from pathlib import Path

from check_wheel import check_metadata, report

REPO = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("native", "src", "tests", "bench/peer_python")
MUST_HOLD = ("CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "PKG-INFO")
# Build output and caches, matched against each path inside the top folder.
BUILD_OUTPUT = re.compile(
    r"(build|dist|wheelhouse|\.venv[^/]*|bench/\.build)(/.*)?"
    r"|(.*/)?(__pycache__|\.mypy_cache|\.pytest_cache|\.ruff_cache|\.hypothesis"
    r"|[^/]+\.egg-info)(/.*)?"
    r"|.*\.(so|pyc|o)"
)


def source_files() -> set[str]:
    """The files of this tree's source folders, less build output, as paths in the top folder."""
    found = set()
    for folder in SOURCE_DIRS:
        for path in (REPO / folder).rglob("*"):
            name = path.relative_to(REPO).as_posix()
            if path.is_file() and not BUILD_OUTPUT.fullmatch(name):
                found.add(name)
    return found


def check_files(names: list[str]) -> list[str]:
    problems = []
    held = set(names)
    for name in sorted(source_files() - held):
        problems.append(f"missing from the sdist: {name}")
    for name in MUST_HOLD:
        if name not in held:
            problems.append(f"missing from the sdist: {name}")
    for name in names:
        if BUILD_OUTPUT.fullmatch(name):
            problems.append(f"build output does not belong in the sdist: {name}")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = Path(argv[1])
    with open(REPO / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    top = f"{project['name'].replace('-', '_')}-{project['version']}"
    with tarfile.open(path) as sdist:
        members = [m for m in sdist.getmembers() if not m.isdir()]
        outside = [m.name for m in members if not m.name.startswith(top + "/")]
        if outside:
            print(f"{path.name}: files outside the folder {top}/: {outside}", file=sys.stderr)
            return 1
        sizes = {m.name.removeprefix(top + "/"): m.size for m in members}
        names = list(sizes)

        def text(name: str) -> str | None:
            member = sdist.extractfile(f"{top}/{name}") if name in sizes else None
            return member.read().decode("utf-8") if member else None

        metadata = Parser().parsestr(text("PKG-INFO") or "")
        licence = text("LICENSE")
    problems = check_files(names) + check_metadata(metadata, licence)

    folders: dict[str, int] = {}
    for name in names:
        if "/" in name:
            folder = name.split("/", 1)[0]
            folders[folder] = folders.get(folder, 0) + 1
    print(f"{path.name}: {len(names)} files under {top}/")
    for folder, count in sorted(folders.items()):
        print(f"  {count:>9}  {folder}/")
    for name in sorted(n for n in names if "/" not in n):
        print(f"  {sizes[name]:>9}  {name}")
    return report(path, problems)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
