"""Checks a built wheel of the project: what it holds and what its metadata says.

Usage: python scripts/check_wheel.py DIST/vantorel_table_pagination-VERSION-TAGS.whl [PLATFORM]

The wheel must hold every file of the packages in src/ (the toolkit layer with
py.typed and the compiled modules' stubs, the demo with its data set), exactly the
three compiled modules (the footer, vantorel._state and vantorel._collect), the licence, and nothing
else: no tests, benchmarks, examples, sources or caches, and no top-level package but
vantorel. Its metadata must agree with pyproject.toml, the one place where the name,
version, licence, Python range and classifiers are written. Its tags, in its name and
in its WHEEL file alike, must be CPython 3.13's on a manylinux platform (PLATFORM,
when given, among them), so that an index serves it to any Linux with that glibc.
Prints the wheel's file list; exits 1 naming every problem found.
"""

import base64
import csv
import hashlib
import io
import re
import sys
import tomllib
import zipfile
from email.message import Message
from email.parser import Parser
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PACKAGES = ("vantorel",)
EXTENSION_DIR = "vantorel/material/table_pagination"
EXTENSIONS = (
    re.compile(re.escape(EXTENSION_DIR) + r"/table_pagination\.cpython-313-[^/]+\.so"),
    re.compile(r"vantorel/_state\.cpython-313-[^/]+\.so"),
    re.compile(r"vantorel/_collect\.cpython-313-[^/]+\.so"),
)
MUST_HOLD = (
    f"{EXTENSION_DIR}/table_pagination.pyi",
    "vantorel/_state.pyi",
    "vantorel/_collect.pyi",
    "vantorel/py.typed",
    "vantorel/demo/elements.csv",
)
LICENCE_LINE = "Copyright (c) 2026 the vantorel-table-pagination developers"
PYTHON_TAGS = {("cp313", "cp313")}
# PEP 600's manylinux_GLIBCMAJOR_GLIBCMINOR_ARCH; the older names only as its aliases.
MANYLINUX = re.compile(r"manylinux_\d+_\d+_\w+")
MANYLINUX_ALIAS = re.compile(r"manylinux(1|2010|2014)_\w+")


def source_files() -> set[str]:
    """The files of the packages in src/, as paths inside the wheel."""
    found = set()
    for package in PACKAGES:
        for path in (REPO / "src" / package).rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".so":
                found.add(path.relative_to(REPO / "src").as_posix())
    return found


def check_files(names: list[str], dist_info: str) -> list[str]:
    problems = []
    package_files = {n for n in names if not n.startswith(dist_info + "/")}
    extensions = sorted(n for n in package_files if n.endswith(".so"))
    if len(extensions) != len(EXTENSIONS) or not all(
        any(pattern.fullmatch(name) for name in extensions) for pattern in EXTENSIONS
    ):
        wanted = [pattern.pattern for pattern in EXTENSIONS]
        problems.append(f"expected the compiled modules {wanted}, found {extensions}")
    expected = source_files()
    for name in sorted(expected - package_files):
        problems.append(f"missing from the wheel: {name}")
    for name in sorted(package_files - expected - set(extensions)):
        problems.append(f"not a file of the packages in src/: {name}")
    for name in MUST_HOLD:
        if name not in package_files:
            problems.append(f"missing from the wheel: {name}")
    tops = {name.split("/", 1)[0] for name in package_files}
    for top in sorted(tops - set(PACKAGES)):
        if top.endswith(".libs"):
            problems.append(f"shared libraries bundled into the wheel: {top}/")
        else:
            problems.append(f"a top-level package or module besides vantorel: {top}")
    for name in names:
        top = name.split("/", 1)[0]
        if top in ("tests", "bench", "examples", "scripts", "native", "docs", "src") or (
            "__pycache__" in name or name.endswith(".pyc")
        ):
            problems.append(f"does not belong in the wheel: {name}")
    return problems


def check_tags(path: Path, wheel_info: Message, platform: str | None) -> list[str]:
    """The tags of the wheel's name against its WHEEL file's, and against manylinux."""
    fields = path.stem.split("-")
    if len(fields) not in (5, 6):
        return [f"not a wheel's name: {path.name}"]
    interpreters, abis, platforms = (field.split(".") for field in fields[-3:])
    named = {(i, a, p) for i in interpreters for a in abis for p in platforms}
    declared = {tuple(tag.split("-")) for tag in wheel_info.get_all("Tag") or []}
    problems = []
    if named != declared:
        problems.append(f"the name's tags {sorted(named)} are not WHEEL's {sorted(declared)}")
    if wheel_info["Root-Is-Purelib"] != "false":
        problems.append("WHEEL: Root-Is-Purelib should be false for compiled modules")
    python_tags = {(i, a) for i, a, _ in named}
    if python_tags != PYTHON_TAGS:
        problems.append(
            f"expected the Python tags {sorted(PYTHON_TAGS)}, found {sorted(python_tags)}"
        )
    others = [p for p in platforms if not (MANYLINUX.fullmatch(p) or MANYLINUX_ALIAS.fullmatch(p))]
    if others or not any(MANYLINUX.fullmatch(p) for p in platforms):
        problems.append(f"the platform tags {platforms} are not manylinux_* ones")
    if platform is not None and platform not in platforms:
        problems.append(f"the platform tags {platforms} do not include {platform}")
    return problems


def check_record(wheel: zipfile.ZipFile, names: list[str], dist_info: str) -> list[str]:
    record_name = f"{dist_info}/RECORD"
    rows = list(csv.reader(io.StringIO(wheel.read(record_name).decode("utf-8"))))
    recorded = {row[0]: row[1] for row in rows if row}
    problems = []
    for name in names:
        if name not in recorded:
            problems.append(f"not listed in RECORD: {name}")
        elif name != record_name:
            digest = base64.urlsafe_b64encode(hashlib.sha256(wheel.read(name)).digest())
            if recorded[name] != "sha256=" + digest.rstrip(b"=").decode("ascii"):
                problems.append(f"RECORD has a wrong hash for {name}")
    for name in sorted(set(recorded) - set(names)):
        problems.append(f"listed in RECORD but not in the wheel: {name}")
    return problems


def _clauses(specifier: str) -> set[str]:
    return {clause.strip() for clause in specifier.split(",")}


def check_metadata(metadata: Message, licence_text: str | None) -> list[str]:
    with open(REPO / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    problems = []

    def expect(field: str, wanted: object, got: object) -> None:
        if got != wanted:
            problems.append(f"metadata {field}: expected {wanted!r}, found {got!r}")

    expect("Name", project["name"], metadata["Name"])
    expect("Version", project["version"], metadata["Version"])
    expect("Summary", project["description"], metadata["Summary"])
    expect("License-Expression", "MIT", metadata["License-Expression"])
    expect("License-File", ["LICENSE"], metadata.get_all("License-File"))
    expect(
        "Requires-Python (as a set of clauses)",
        _clauses(project["requires-python"]),
        _clauses(metadata["Requires-Python"] or ""),
    )
    expect("Classifier", project["classifiers"], metadata.get_all("Classifier"))
    expect("Author", project["authors"][0]["name"], metadata["Author"])
    requires = [r for r in metadata.get_all("Requires-Dist") or [] if "extra ==" not in r]
    expect("Requires-Dist", project["dependencies"], requires)
    for field in ("Project-URL", "Home-page", "Download-URL", "License"):
        if metadata[field] is not None:
            problems.append(f"metadata {field} should be left out, found {metadata[field]!r}")
    if metadata["Description-Content-Type"] != "text/markdown" or not metadata.get_payload():
        problems.append("metadata: the README is not the long description")
    if licence_text is None or LICENCE_LINE not in licence_text or "MIT" not in licence_text:
        problems.append("the packaged licence file is not the project's MIT licence")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    path = Path(argv[1])
    platform = argv[2] if len(argv) == 3 else None
    with zipfile.ZipFile(path) as wheel:
        names = [info.filename for info in wheel.infolist() if not info.is_dir()]
        dist_infos = {
            top for top in (n.split("/", 1)[0] for n in names) if top.endswith(".dist-info")
        }
        if len(dist_infos) != 1:
            print(f"{path.name}: expected one .dist-info folder, found {dist_infos}")
            return 1
        dist_info = dist_infos.pop()
        metadata = Parser().parsestr(wheel.read(f"{dist_info}/METADATA").decode("utf-8"))
        licence_name = f"{dist_info}/licenses/LICENSE"
        licence = wheel.read(licence_name).decode("utf-8") if licence_name in names else None
        wheel_info = Parser().parsestr(wheel.read(f"{dist_info}/WHEEL").decode("utf-8"))
        problems = check_files(names, dist_info)
        problems += check_tags(path, wheel_info, platform)
        problems += check_record(wheel, names, dist_info)
        problems += check_metadata(metadata, licence)
        sizes = {info.filename: info.file_size for info in wheel.infolist()}

    print(f"{path.name}: {len(names)} files")
    for name in sorted(names):
        print(f"  {sizes[name]:>9}  {name}")
    return report(path, problems)


def report(path: Path, problems: list[str]) -> int:
    """Tells the problems found in the package at ``path``; its exit status."""
    if problems:
        for problem in problems:
            print(f"{path.name}: {problem}", file=sys.stderr)
        return 1
    print(f"{path.name}: files and metadata as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
