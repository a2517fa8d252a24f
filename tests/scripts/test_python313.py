"""scripts/python313.sh: which interpreter it picks, and how it fails."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "python313.sh"
REAL = Path(sys.executable).resolve()  # the suite runs on a 3.13


@pytest.fixture
def machine(tmp_path):
    """An empty home and a PATH with only the basic tools and a refusing pyenv shim."""
    home = tmp_path / "home"
    home.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shim = bin_dir / "python3.13"
    shim.write_text("#!/bin/sh\necho 'pyenv: python3.13: command not found' >&2\nexit 127\n")
    shim.chmod(0o755)
    env = {"HOME": str(home), "PATH": f"{bin_dir}:/usr/bin:/bin", "PYENV_ROOT": str(home / "none")}
    return home, env


def run(env, **extra):
    return subprocess.run(
        ["bash", str(SCRIPT)], env={**env, **extra}, capture_output=True, text=True, timeout=60
    )


def fake_pyenv_version(home, version, target):
    bin_dir = home / ".pyenv" / "versions" / version / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "python3.13").symlink_to(target)
    return bin_dir / "python3.13"


@pytest.mark.skipif(
    os.path.exists("/usr/bin/python3.13") or os.path.exists("/usr/local/bin/python3.13"),
    reason="a system python3.13 would be found",
)
def test_refusing_shim_is_skipped_and_pyenv_versions_are_searched(machine):
    home, env = machine
    result = run(env)
    assert result.returncode != 0
    assert "no working CPython 3.13 found" in result.stderr
    assert "PYTHON=/path/to/python3.13" in result.stderr

    found = fake_pyenv_version(home, "3.13.1", REAL)
    result = run(env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(found)


def test_python_variable_wins_then_a_working_python313_on_path(machine, tmp_path):
    home, env = machine
    fake_pyenv_version(home, "3.13.1", REAL)
    assert run(env, PYTHON=str(REAL)).stdout.strip() == str(REAL)
    on_path = Path(env["PATH"].split(":")[0]) / "python3.13"
    on_path.unlink()
    on_path.symlink_to(REAL)
    assert run(env).stdout.strip() == str(on_path)

    other = tmp_path / "python3.12"
    other.write_text("#!/bin/sh\necho 3.12\n")
    other.chmod(0o755)
    result = run(env, PYTHON=str(other))
    assert result.returncode != 0
    assert f"PYTHON={other} is not a working CPython 3.13" in result.stderr
