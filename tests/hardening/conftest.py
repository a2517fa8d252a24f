"""Settings for the hardening tests: how many examples the property tests try.

Profiles, chosen by ``HYPOTHESIS_PROFILE`` when it is set, else "ci" when the
environment variable ``CI`` is true, else "dev":

- "ci": a bounded run (75 examples per property test), no example database;
- "dev": 300 examples per test, failing examples kept in ``.hypothesis/``;
- "thorough": 5000 examples per test, for a long local run;
- "smoke": 10 examples per test, for the run under valgrind (scripts/sanitize.sh).

The number of examples actually tried is printed at the end of the session.
"""

import os

import _examples
from hypothesis import HealthCheck, settings

_COMMON = {
    "deadline": None,
    # Each example builds Qt frames and runs the footer twice: slow by design.
    "suppress_health_check": [HealthCheck.too_slow, HealthCheck.filter_too_much],
}
settings.register_profile("ci", max_examples=75, database=None, **_COMMON)
settings.register_profile("dev", max_examples=300, **_COMMON)
settings.register_profile("thorough", max_examples=5000, **_COMMON)
settings.register_profile("smoke", max_examples=10, database=None, **_COMMON)


def _chosen_profile() -> str:
    chosen = os.environ.get("HYPOTHESIS_PROFILE")
    if chosen:
        return chosen
    if os.environ.get("CI", "").strip().lower() in {"1", "true", "yes"}:
        return "ci"
    return "dev"


PROFILE = _chosen_profile()
settings.load_profile(PROFILE)


def pytest_terminal_summary(terminalreporter):
    if not _examples.TRIED:
        return
    terminalreporter.section("hardening: examples tried")
    for name, count in sorted(_examples.TRIED.items()):
        terminalreporter.write_line(f"{count:6d}  {name}")
    total = sum(_examples.TRIED.values())
    terminalreporter.write_line(f"{total:6d}  in all (profile {PROFILE!r})")
