"""The libraries that Qt's xcb platform plugin, the one that opens windows on an X
display, cannot find here, with the Debian package that holds each one.

Prints one line per missing library, "SONAME PACKAGE", sorted; nothing when the plugin
finds everything. Looked at: the plugin, the Qt library it is built on and the OpenGL
integrations it loads, as `ldd` resolves them (so a library that a missing one needs is
named too). PySide6 is found without importing it, so that this runs even when Qt itself
cannot start. Exit code 0 when it could tell, 1 (with a message) when it could not.
Run it with the environment's python: scripts/bootstrap.sh does.
"""

import importlib.util
import re
import subprocess
import sys
from collections.abc import Iterable
from pathlib import Path

# "\tlibxcb-icccm.so.4 => not found", as ldd writes a library it cannot find.
_NOT_FOUND = re.compile(r"^\s*(\S+)\s+=>\s+not found\s*$")
_SONAME = re.compile(r"^(lib\S+?)\.so\.(\d+(?:\.\d+)*)$")


def xcb_files(qt: Path) -> list[Path]:
    """The files of the xcb platform under PySide6's Qt directory ``qt``; the plugin first."""
    plugin = qt / "plugins" / "platforms" / "libqxcb.so"
    if not plugin.is_file():
        raise FileNotFoundError(f"no xcb platform plugin at {plugin}")
    qpa = qt / "lib" / "libQt6XcbQpa.so.6"
    files = [plugin, qpa] if qpa.is_file() else [plugin]
    return files + sorted((qt / "plugins" / "xcbglintegrations").glob("*.so"))


def not_found(ldd_output: str) -> set[str]:
    """The sonames that ldd output reports as not found."""
    return {found[1] for line in ldd_output.splitlines() if (found := _NOT_FOUND.match(line))}


def debian_package(soname: str) -> str:
    """The Debian package of a shared library, named after its soname as Debian's policy
    says: libxcb-icccm.so.4 is in libxcb-icccm4, libxkbcommon-x11.so.0 in
    libxkbcommon-x11-0 (a hyphen when the name ends in a digit)."""
    parsed = _SONAME.match(soname)
    if parsed is None:
        raise ValueError(f"not a shared library's soname: {soname!r}")
    name, version = parsed[1].lower().replace("_", "-"), parsed[2]
    return f"{name}-{version}" if name[-1].isdigit() else f"{name}{version}"


def missing(files: Iterable[Path]) -> dict[str, str]:
    """Each soname that ldd finds missing for any of ``files``, with its Debian package."""
    sonames: set[str] = set()
    for path in files:
        result = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=False)
        sonames |= not_found(result.stdout)
    return {soname: debian_package(soname) for soname in sorted(sonames)}


def main() -> int:
    spec = importlib.util.find_spec("PySide6")
    if spec is None or not spec.submodule_search_locations:
        print("qt_xcb_libs: PySide6 is not installed", file=sys.stderr)
        return 1
    qt = Path(next(iter(spec.submodule_search_locations))) / "Qt"
    try:
        for soname, package in missing(xcb_files(qt)).items():
            print(soname, package)
    except FileNotFoundError as error:  # the plugin, or ldd itself
        print(f"qt_xcb_libs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
