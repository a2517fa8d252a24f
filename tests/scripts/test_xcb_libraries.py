"""The set-up's check for the libraries of Qt's xcb platform (windows on an X display):
scripts/qt_xcb_libs.py, which finds them missing, and the bootstrap's install step, run
against stand-ins for ldd, apt-get, apt-cache, id and sudo (nothing is installed)."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
HELPER = SCRIPTS / "qt_xcb_libs.py"
BOOTSTRAP = SCRIPTS / "bootstrap.sh"

_spec = importlib.util.spec_from_file_location("qt_xcb_libs", HELPER)
assert _spec is not None and _spec.loader is not None
qt_xcb_libs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(qt_xcb_libs)

# ldd's lines for libqxcb.so on a Debian 12 that lacks two of the plugin's libraries.
LDD_TWO_MISSING = """\
\tlinux-vdso.so.1 (0x00007ffd5a1f2000)
\tlibQt6XcbQpa.so.6 => /venv/PySide6/Qt/lib/libQt6XcbQpa.so.6 (0x00007f3c2c800000)
\tlibxcb-cursor.so.0 => /lib/x86_64-linux-gnu/libxcb-cursor.so.0 (0x00007f3c2c7f0000)
\tlibxcb-icccm.so.4 => not found
\tlibxcb-keysyms.so.1 => not found
\tlibxcb.so.1 => /lib/x86_64-linux-gnu/libxcb.so.1 (0x00007f3c2c7a7000)
\tlibxcb-icccm.so.4 => not found
\t/lib64/ld-linux-x86-64.so.2 (0x00007f3c2c9f3000)
"""
MISSING = "libxcb-icccm.so.4 libxcb-icccm4\nlibxcb-keysyms.so.1 libxcb-keysyms1\n"


@pytest.mark.parametrize(
    ("output", "expected"),
    [
        (LDD_TWO_MISSING, {"libxcb-icccm.so.4", "libxcb-keysyms.so.1"}),
        ("\tlibxcb.so.1 => /lib/x86_64-linux-gnu/libxcb.so.1 (0x1)\n", set()),
        ("\tnot a dynamic executable\n", set()),
        ("", set()),
        ("libxcb-util.so.1 => not found", {"libxcb-util.so.1"}),  # no tab, no newline
    ],
    ids=["two-missing", "all-found", "not-elf", "empty", "bare-line"],
)
def test_not_found_reads_the_missing_sonames_off_ldd_output(output, expected):
    assert qt_xcb_libs.not_found(output) == expected


@pytest.mark.parametrize(
    ("soname", "package"),
    [
        # What the plugin of PySide6 6.12 loads from the system, as ldd lists it; the
        # names were checked against Debian 12's archive.
        ("libxcb-cursor.so.0", "libxcb-cursor0"),
        ("libxcb-icccm.so.4", "libxcb-icccm4"),
        ("libxcb-keysyms.so.1", "libxcb-keysyms1"),
        ("libxcb-render-util.so.0", "libxcb-render-util0"),
        ("libxcb-util.so.1", "libxcb-util1"),
        ("libxcb-glx.so.0", "libxcb-glx0"),
        ("libxcb.so.1", "libxcb1"),
        ("libxkbcommon-x11.so.0", "libxkbcommon-x11-0"),
        ("libX11-xcb.so.1", "libx11-xcb1"),
        ("libX11.so.6", "libx11-6"),
        ("libGL.so.1", "libgl1"),
        ("libgcc_s.so.1", "libgcc-s1"),
    ],
)
def test_debian_package_is_named_after_the_soname(soname, package):
    assert qt_xcb_libs.debian_package(soname) == package


@pytest.mark.parametrize("soname", ["ld-linux-x86-64.so.2x", "libxcb.so", "notalib.so.1"])
def test_a_name_that_is_no_soname_is_refused(soname):
    with pytest.raises(ValueError, match="soname"):
        qt_xcb_libs.debian_package(soname)


def _script(path: Path, body: str) -> None:
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)


@pytest.fixture
def fake_pyside(tmp_path):
    """A PySide6 package holding only the xcb platform's files (empty), found first on the
    module path, and an ldd that logs each file it is given and answers per file."""
    qt = tmp_path / "site" / "PySide6" / "Qt"
    (qt.parent / "__init__.py").parent.mkdir(parents=True)
    (qt.parent / "__init__.py").write_text("")
    files = [
        qt / "plugins" / "platforms" / "libqxcb.so",
        qt / "lib" / "libQt6XcbQpa.so.6",
        qt / "plugins" / "xcbglintegrations" / "libqxcb-glx-integration.so",
    ]
    for path in files:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "ldd.log"
    _script(
        bin_dir / "ldd",
        f'echo "$1" >> {log}\n'
        'case "$1" in\n'
        "  *libqxcb.so) printf '\\tlibxcb-keysyms.so.1 => not found\\n' ;;\n"
        "  *libQt6XcbQpa.so.6) printf '\\tlibxcb-icccm.so.4 => not found\\n"
        "\\tlibxcb-keysyms.so.1 => not found\\n' ;;\n"
        "  *glx-integration.so) printf '\\tlibxcb-glx.so.0 => /lib/libxcb-glx.so.0 (0x1)\\n' ;;\n"
        "esac",
    )
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "site"), "PATH": f"{bin_dir}:/usr/bin:/bin"}
    return qt, files, env, log


def run_helper(env):
    return subprocess.run(
        [sys.executable, str(HELPER)], env=env, capture_output=True, text=True, timeout=60
    )


def test_the_helper_asks_ldd_about_each_xcb_file_and_names_what_any_lacks(fake_pyside):
    _qt, files, env, log = fake_pyside
    result = run_helper(env)
    assert (result.returncode, result.stdout, result.stderr) == (0, MISSING, "")
    assert log.read_text().split() == [str(path) for path in files]


def test_the_helper_fails_with_a_message_when_it_cannot_tell(fake_pyside):
    qt, files, env, _log = fake_pyside
    no_ldd = {**env, "PATH": str(qt)}  # no ldd anywhere on it
    result = run_helper(no_ldd)
    assert (result.returncode, result.stdout) == (1, "")
    assert "qt_xcb_libs:" in result.stderr and "ldd" in result.stderr

    files[0].unlink()
    result = run_helper(env)
    assert (result.returncode, result.stdout) == (1, "")
    assert f"no xcb platform plugin at {files[0]}" in result.stderr


@pytest.fixture
def machine(tmp_path):
    """Stand-ins for the system tools the install step runs, each logging its call.

    PATH holds only them and `env` and `dirname`, so no real apt can run. ldd reports
    $FAKE_LDD until apt-get has installed something; apt-get install fails when
    $FAKE_APT_FAILS is set; apt-cache knows every package but those in $FAKE_UNKNOWN.
    """
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    installed = tmp_path / "installed"
    for tool in ("env", "dirname"):
        (bin_dir / tool).symlink_to(next(Path(d, tool) for d in ("/usr/bin", "/bin")))
    _script(bin_dir / "ldd", f'[ -e {installed} ] || printf "%s\\n" "$FAKE_LDD"')
    _script(
        bin_dir / "apt-get",
        f'echo "apt-get $*" >> {calls}\n'
        'if [ "$1" = install ]; then\n'
        '  [ -z "$FAKE_APT_FAILS" ] || exit 100\n'
        f"  : > {installed}\n"
        "fi",
    )
    _script(
        bin_dir / "apt-cache",
        f'echo "apt-cache $*" >> {calls}\ncase " $FAKE_UNKNOWN " in *" $3 "*) exit 100 ;; esac',
    )
    _script(bin_dir / "id", 'echo "$FAKE_UID"')
    return bin_dir, calls


def install_step(machine, *, uid=0, sudo=False, apt=True, ldd=LDD_TWO_MISSING, **extra):
    bin_dir, calls = machine
    if sudo:
        _script(bin_dir / "sudo", f'echo "sudo $*" >> {calls}\nshift\n"$@"')
    if not apt:
        (bin_dir / "apt-get").unlink()
        (bin_dir / "apt-cache").unlink()
    env = {
        "PATH": str(bin_dir),
        "HOME": os.environ.get("HOME", "/root"),
        "PYTHON": sys.executable,
        "FAKE_UID": str(uid),
        "FAKE_LDD": ldd,
        **extra,
    }
    result = subprocess.run(
        ["/bin/bash", "-c", 'source "$1"; install_xcb_libraries', "bash", str(BOOTSTRAP)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr  # never fails the set-up
    ran = calls.read_text().splitlines() if calls.exists() else []
    return ran, result.stderr


APT = "env DEBIAN_FRONTEND=noninteractive apt-get"
UPDATE = "apt-get update -q"
SHOW = [f"apt-cache show --no-all-versions {name}" for name in ("libxcb-icccm4", "libxcb-keysyms1")]
INSTALL = "apt-get install -y -q --no-install-recommends libxcb-icccm4 libxcb-keysyms1"


@pytest.mark.parametrize(
    ("setting", "expected_calls", "said", "not_said"),
    [
        pytest.param(
            {"ldd": "\tlibxcb.so.1 => /lib/x86_64-linux-gnu/libxcb.so.1 (0x1)"},
            [],
            [],
            ["xcb"],
            id="all-present-no-apt-run",
        ),
        pytest.param(
            {},
            [UPDATE, *SHOW, INSTALL],
            ["installing the libraries of Qt's xcb platform: libxcb-icccm4 libxcb-keysyms1"],
            ["still", "sudo"],
            id="root-installs-without-sudo",
        ),
        pytest.param(
            {"uid": 1000, "sudo": True},
            ["sudo -n true", f"sudo -n {APT} update -q", UPDATE, *SHOW]
            + [f"sudo -n {APT} install -y -q --no-install-recommends libxcb-icccm4 libxcb-keysyms1"]
            + [INSTALL],
            ["installing the libraries"],
            ["still"],
            id="user-installs-with-sudo",
        ),
        pytest.param(
            {"uid": 1000},
            [],
            ["missing libxcb-icccm.so.4 libxcb-keysyms.so.1", "not root and no password-less sudo"]
            + ["install libxcb-icccm4 libxcb-keysyms1"],
            ["installing"],
            id="user-without-sudo-is-told",
        ),
        pytest.param(
            {"apt": False},
            [],
            ["missing libxcb-icccm.so.4 libxcb-keysyms.so.1", "no apt here"]
            + ["(Debian packages: libxcb-icccm4 libxcb-keysyms1)"],
            ["installing"],
            id="no-apt-is-told",
        ),
        pytest.param(
            {"FAKE_APT_FAILS": "1"},
            [UPDATE, *SHOW, INSTALL],
            ["still cannot open windows: missing libxcb-icccm.so.4 libxcb-keysyms.so.1"],
            [],
            id="failed-install-is-told",
        ),
        pytest.param(
            {"FAKE_UNKNOWN": "libxcb-keysyms1"},
            [UPDATE, *SHOW, "apt-get install -y -q --no-install-recommends libxcb-icccm4"],
            ["apt knows no package libxcb-keysyms1"],
            [],
            id="unknown-package-left-out",
        ),
    ],
)
def test_the_install_step(machine, setting, expected_calls, said, not_said):
    ran, stderr = install_step(machine, **setting)
    assert ran == expected_calls
    for text in said:
        assert text in stderr
    for text in not_said:
        assert text not in stderr
