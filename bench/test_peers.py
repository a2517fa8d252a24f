"""The peer check of check_peers.py as pytest tests, one per configuration and case.

Run by the benchmark harness (bench/run.sh), not by the main suite:

    python -m pytest bench/test_peers.py

Each configuration's cases run in one fresh interpreter, whose report the
tests here read.
"""

import functools

import check_peers
import pytest


@functools.cache
def _report(config):
    return check_peers.run_in_subprocess(config)


@pytest.mark.parametrize("config", check_peers.CHECK_CONFIGS)
def test_every_implementation_is_checked(config):
    impls = _report(config)["impls"]
    assert impls == {impl: "ok" for impl in ("cpp", "py", "cy")}


@pytest.mark.parametrize(
    ("config", "case"),
    [
        pytest.param(config, name, id=f"{config}: {name}")
        for config in check_peers.CHECK_CONFIGS
        for name in check_peers.case_names(config)
    ],
)
def test_peer_behaves_like_the_module(config, case):
    result = _report(config)["cases"][case]
    if result["skipped"]:
        pytest.skip(result["skipped"])
    assert not result["failures"], "\n".join(result["failures"])
