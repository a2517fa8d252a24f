"""Builds what the harness measures besides the package: the Cython 3 build of
the plain-Python peer, the callgrind loop helper, and the copy of the compiled
module that the stub packages load. Everything goes to bench/.build/ and is
rebuilt only when an input changed.

The C files are compiled the way the module's Release build compiles its
sources: ``-O3 -DNDEBUG``, position independent, hidden visibility, no debug
information.
"""

import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from scenarios import BENCH, BUILD, CYTHON_DIR, NATIVE_DIR, PEER_DIR

PEER_SOURCE = PEER_DIR / "table_pagination_py.py"
CGLOOP_SOURCE = BENCH / "cgloop.c"
CGLOOP_DIR = BUILD / "cgloop"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
RELEASE_FLAGS = ["-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-shared"]


class BuildError(Exception):
    pass


def _compiler():
    cc = os.environ.get("CC") or sysconfig.get_config_var("CC") or "cc"
    return shlex.split(cc)


def _run(command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise BuildError(
            f"{shlex.join(str(part) for part in command)} failed:\n{done.stdout}{done.stderr}"
        )
    return done


def _digest(*parts):
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part if isinstance(part, bytes) else str(part).encode())
        digest.update(b"\0")
    return digest.hexdigest()


def _up_to_date(target, stamp, digest):
    return target.exists() and stamp.exists() and stamp.read_text() == digest


def cython_module():
    """The Cython build of the peer, built now when missing or out of date."""
    import Cython

    CYTHON_DIR.mkdir(parents=True, exist_ok=True)
    target = CYTHON_DIR / f"table_pagination_cy{EXT_SUFFIX}"
    stamp = CYTHON_DIR / "stamp"
    compiler = _compiler()
    source = PEER_SOURCE.read_bytes()
    digest = _digest(source, Cython.__version__, sys.version, compiler, RELEASE_FLAGS)
    if _up_to_date(target, stamp, digest):
        return target
    stamp.unlink(missing_ok=True)
    # The very same file, under the module name of the build.
    copy = CYTHON_DIR / "table_pagination_cy.py"
    copy.write_bytes(source)
    c_file = CYTHON_DIR / "table_pagination_cy.c"
    _run([sys.executable, "-m", "cython", "-3", str(copy), "-o", str(c_file)])
    include = sysconfig.get_paths()["include"]
    partial = target.with_name(target.name + ".tmp")
    _run([*compiler, *RELEASE_FLAGS, f"-I{include}", str(c_file), "-o", str(partial)])
    partial.replace(target)
    stamp.write_text(digest)
    return target


def cgloop_module():
    """The callgrind loop helper, or None when valgrind's headers are not there."""
    include = sysconfig.get_paths()["include"]
    header_dirs = [Path("/usr/include"), Path("/usr/local/include")]
    if not any((d / "valgrind" / "callgrind.h").exists() for d in header_dirs):
        return None
    CGLOOP_DIR.mkdir(parents=True, exist_ok=True)
    target = CGLOOP_DIR / f"cgloop{EXT_SUFFIX}"
    stamp = CGLOOP_DIR / "stamp"
    compiler = _compiler()
    digest = _digest(CGLOOP_SOURCE.read_bytes(), sys.version, compiler, RELEASE_FLAGS)
    if _up_to_date(target, stamp, digest):
        return target
    partial = target.with_name(target.name + ".tmp")
    _run([*compiler, *RELEASE_FLAGS, f"-I{include}", str(CGLOOP_SOURCE), "-o", str(partial)])
    partial.replace(target)
    stamp.write_text(digest)
    return target


def find_native_module():
    """Where this interpreter finds the package's compiled module (no stubs involved)."""
    probe = (
        "import importlib.util, json\n"
        "spec = importlib.util.find_spec('vantorel.material.table_pagination.table_pagination')\n"
        "print(json.dumps(spec.origin if spec else None))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, cwd=str(BENCH.parent)
    )
    origin = json.loads(done.stdout) if done.returncode == 0 and done.stdout.strip() else None
    if not origin or not origin.endswith(".so"):
        raise BuildError(
            "the compiled module vantorel.material.table_pagination.table_pagination is not "
            f"importable with {sys.executable} (found: {origin!r}; {done.stderr.strip()}); "
            "install the project (scripts/bootstrap.sh) or point PYTHONPATH at a dev build"
        )
    return Path(origin)


def stage_native_module(origin):
    """Copy the compiled module where the stub packages load it from."""
    NATIVE_DIR.mkdir(parents=True, exist_ok=True)
    target = NATIVE_DIR / origin.name
    for old in NATIVE_DIR.glob("table_pagination.*"):
        if old != target:
            old.unlink()
    if not target.exists() or target.read_bytes() != origin.read_bytes():
        partial = target.with_name(target.name + ".tmp")
        shutil.copyfile(origin, partial)
        partial.replace(target)
    return target


def stripped_size(path):
    """Size of ``path`` with its symbol table removed, or None without ``strip``."""
    strip = shutil.which("strip")
    if strip is None:
        return None
    out = BUILD / "stripped" / path.name
    out.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(
        [strip, "--strip-unneeded", "-o", str(out), str(path)], capture_output=True
    )
    if done.returncode != 0:
        return None
    return out.stat().st_size
