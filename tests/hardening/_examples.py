"""How many examples each property test has tried in this session (printed at the end)."""

from collections import Counter

TRIED: Counter[str] = Counter()


def tried(name: str) -> None:
    TRIED[name] += 1
