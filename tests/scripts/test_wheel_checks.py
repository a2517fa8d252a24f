"""The wheel check's judges: scripts/manylinux_tag.py, which reads auditwheel's report for
the tag to repair to, and scripts/check_wheel.py's rules on a wheel's tags and on what it
installs at the top level. The whole check runs in scripts/check.sh."""

import importlib.util
from email.parser import Parser
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"


def _load(name):
    spec = importlib.util.spec_from_file_location(name, SCRIPTS / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check_wheel = _load("check_wheel")
manylinux_tag = _load("manylinux_tag")

DIST_INFO = "vantorel_table_pagination-0.1.0.dist-info"
STEM = "vantorel_table_pagination-0.1.0"
COMPILED = [
    "vantorel/material/table_pagination/table_pagination.cpython-313-x86_64-linux-gnu.so",
    "vantorel/_state.cpython-313-x86_64-linux-gnu.so",
    "vantorel/_collect.cpython-313-x86_64-linux-gnu.so",
]

# The report of `auditwheel show --json` on this project's wheel built on Debian 12.
CONSISTENT = {
    "version": 1,
    "wheel": f"{STEM}-cp313-cp313-linux_x86_64.whl",
    "pure": False,
    "overall_tag": "manylinux_2_17_x86_64",
    "sym_tag": "manylinux_2_17_x86_64",
    "pyfpe": False,
    "ucs2": False,
    "unsupported_isa": False,
    "versioned_symbols": {
        "libc.so.6": ["GLIBC_2.14", "GLIBC_2.2.5", "GLIBC_2.3", "GLIBC_2.3.3"],
        "libstdc++.so.6": ["GLIBCXX_3.4", "GLIBCXX_3.4.18"],
    },
    "external_libs": {},
    "policy_upgrades": {},
}


@pytest.mark.parametrize(
    ("changes", "tag", "reason"),
    [
        ({}, "manylinux_2_17_x86_64", None),
        ({"overall_tag": "manylinux_2_5_x86_64"}, "manylinux_2_5_x86_64", None),
        (
            {
                "overall_tag": "manylinux_2_34_x86_64",
                "versioned_symbols": {"libc.so.6": ["GLIBC_2.2.5", "GLIBC_2.34"]},
            },
            None,
            "it needs manylinux_2_34_x86_64, a later glibc than 2.17, by its symbols: "
            "libc.so.6: GLIBC_2.2.5, GLIBC_2.34",
        ),
        (
            {"overall_tag": "linux_x86_64", "external_libs": {"libqt.so.6": "/opt/libqt.so.6"}},
            None,
            "outside the manylinux set, which would be bundled in: libqt.so.6",
        ),
        (
            {"overall_tag": "linux_x86_64", "sym_tag": "linux_x86_64"},
            None,
            "symbol versions newer than any manylinux tag allows",
        ),
        ({"overall_tag": "linux_x86_64", "ucs2": True}, None, "narrow-unicode"),
        ({"overall_tag": "linux_x86_64", "unsupported_isa": True}, None, "instruction-set"),
        ({"overall_tag": "musllinux_1_2_x86_64"}, None, "'musllinux_1_2_x86_64'"),
        ({"pure": True}, None, "no compiled module"),
        ({"error": "Invalid binary wheel: no ELF executable"}, None, "no ELF executable"),
        ({"version": 2}, None, "version 2, not 1"),
    ],
)
def test_the_tag_to_repair_to_is_the_reports_manylinux_one_or_none_with_its_reasons(
    changes, tag, reason
):
    found, reasons = manylinux_tag.lowest_tag({**CONSISTENT, **changes})
    assert found == tag
    if reason is None:
        assert reasons == []
    else:
        assert any(reason in r for r in reasons), reasons


def _wheel_info(*tags, purelib="false"):
    lines = ["Wheel-Version: 1.0", f"Root-Is-Purelib: {purelib}"]
    return Parser().parsestr("\n".join(lines + [f"Tag: {tag}" for tag in tags]) + "\n")


@pytest.mark.parametrize(
    ("name_tags", "wheel_tags", "platform", "problem"),
    [
        ("cp313-cp313-manylinux_2_34_x86_64", ["cp313-cp313-manylinux_2_34_x86_64"], None, None),
        (
            "cp313-cp313-manylinux_2_17_x86_64.manylinux2014_x86_64",
            ["cp313-cp313-manylinux_2_17_x86_64", "cp313-cp313-manylinux2014_x86_64"],
            "manylinux_2_17_x86_64",
            None,
        ),
        ("cp313-cp313-linux_x86_64", ["cp313-cp313-linux_x86_64"], None, "not manylinux_*"),
        (
            "cp313-cp313-manylinux2014_x86_64",
            ["cp313-cp313-manylinux2014_x86_64"],
            None,
            "not manylinux_*",
        ),
        (
            "cp313-cp313-manylinux_2_34_x86_64.linux_x86_64",
            ["cp313-cp313-manylinux_2_34_x86_64", "cp313-cp313-linux_x86_64"],
            None,
            "not manylinux_*",
        ),
        # Renamed by hand, or repaired with --no-update-tags: the installer reads WHEEL.
        (
            "cp313-cp313-manylinux_2_34_x86_64",
            ["cp313-cp313-linux_x86_64"],
            None,
            "are not WHEEL's",
        ),
        (
            "cp312-cp312-manylinux_2_34_x86_64",
            ["cp312-cp312-manylinux_2_34_x86_64"],
            None,
            "Python tags",
        ),
        (
            "cp313-cp313-manylinux_2_34_x86_64",
            ["cp313-cp313-manylinux_2_34_x86_64"],
            "manylinux_2_17_x86_64",
            "do not include manylinux_2_17_x86_64",
        ),
    ],
)
def test_a_wheels_tags_must_be_cpython_313_on_manylinux_in_its_name_and_in_wheel(
    name_tags, wheel_tags, platform, problem
):
    path = Path(f"dist/{STEM}-{name_tags}.whl")
    problems = check_wheel.check_tags(path, _wheel_info(*wheel_tags), platform)
    if problem is None:
        assert problems == []
    else:
        assert any(problem in p for p in problems), problems


def test_a_pure_wheel_layout_is_refused_for_compiled_modules():
    path = Path(f"dist/{STEM}-cp313-cp313-manylinux_2_34_x86_64.whl")
    info = _wheel_info("cp313-cp313-manylinux_2_34_x86_64", purelib="true")
    assert any("Root-Is-Purelib" in p for p in check_wheel.check_tags(path, info, None))


def _wheel_names(*extra):
    return sorted(check_wheel.source_files()) + COMPILED + [f"{DIST_INFO}/RECORD", *extra]


def test_the_packages_files_make_a_wheel_with_vantorel_alone_at_the_top():
    assert check_wheel.check_files(_wheel_names(), DIST_INFO) == []


@pytest.mark.parametrize(
    ("extra", "problem"),
    [
        ("pagination_demo/__init__.py", "besides vantorel: pagination_demo"),
        ("pagination_demo.py", "besides vantorel: pagination_demo.py"),
        (
            "vantorel_table_pagination.libs/libstdc++-1a2b3c.so.6",
            "shared libraries bundled into the wheel: vantorel_table_pagination.libs/",
        ),
    ],
)
def test_anything_else_at_the_top_of_the_wheel_is_named(extra, problem):
    problems = check_wheel.check_files(_wheel_names(extra), DIST_INFO)
    assert any(problem in p for p in problems), problems
