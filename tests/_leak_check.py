"""Running an operation many times and checking that nothing it leaves behind grows.

Three measures, each taken after a warm-up and a full collection:

- traced memory (``tracemalloc``) over the measured runs;
- live objects that the cycle collector tracks, counted by type and in all;
- the reference counts of objects that every run uses (a missing release of a
  borrowed or new reference shows there even when no memory is lost).
"""

import gc
import sys
import tracemalloc
from collections import Counter
from collections.abc import Callable
from typing import Any

# Growth allowed over a whole measured batch: caches of the interpreter and of
# Qt settle during the warm-up, so what remains is noise. One leaked small
# object per run (a str, a tuple, a bound method: 32 bytes and more) over the
# default 2000 runs is well above it.
SLACK_BYTES = 40 * 1024


def collect() -> None:
    while gc.collect():
        pass


def _objects_by_type() -> Counter:
    return Counter(type(obj).__qualname__ for obj in gc.get_objects())


class Growth:
    def __init__(
        self, memory: int, objects: dict[str, int], tracked: int, refcounts: list[tuple]
    ) -> None:
        self.memory = memory
        self.objects = objects
        self.tracked = tracked
        self.refcounts = refcounts

    def __repr__(self) -> str:
        return (
            f"Growth(memory={self.memory}, objects={self.objects}, "
            f"tracked={self.tracked}, refcounts={self.refcounts})"
        )


def measure(
    operation: Callable[[], Any], *, runs: int = 2000, warmup: int = 200, keep: tuple = ()
) -> Growth:
    """Run ``operation`` ``warmup`` times, then ``runs`` times under measurement.

    Tracing starts before the warm-up: objects made before tracing and replaced
    later (rotating caches) would otherwise count as growth.
    """
    tracemalloc.start()
    try:
        for _ in range(warmup):
            operation()
        collect()
        counts_before = [sys.getrefcount(obj) for obj in keep]
        objects_before = _objects_by_type()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(runs):
            operation()
        collect()
        memory = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    objects_after = _objects_by_type()
    # A type that gained a quarter of an object per run or more leaks.
    grown = {
        name: objects_after[name] - objects_before.get(name, 0)
        for name in objects_after
        if objects_after[name] - objects_before.get(name, 0) >= max(runs // 4, 1)
    }
    tracked = objects_after.total() - objects_before.total()
    counts_after = [sys.getrefcount(obj) for obj in keep]
    refcounts = [
        (repr(obj)[:60], before, after)
        for obj, before, after in zip(keep, counts_before, counts_after, strict=True)
        if before != after
    ]
    return Growth(memory, grown, tracked, refcounts)


def assert_flat(
    operation: Callable[[], Any], *, slack: int = SLACK_BYTES, **options: Any
) -> Growth:
    growth = measure(operation, **options)
    assert growth.memory < slack, growth
    assert growth.objects == {}, growth
    assert growth.refcounts == [], growth
    return growth
