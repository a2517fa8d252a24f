"""Times of the demo's SQLite source on a generated table; reports them, asserts nothing.

    .venv/bin/python bench/sqlite_bench.py --rows 10000000

Makes an N-row table of five columns in a temporary file, then prints the time
to open it and show its first page, how long the count and the rowid index take,
and the time of a page change at the start, middle and end of the table (each
the median of 5 reads), once the index is built.
"""

import argparse
import sqlite3
import statistics
import tempfile
import time
from collections.abc import Callable
from functools import partial
from pathlib import Path

from vantorel.demo.sqlite_source import SqliteSource

PAGE = 50
REPEATS = 5


def make_table(path: Path, rows: int) -> None:
    conn = sqlite3.connect(path)
    try:
        conn.execute("CREATE TABLE measurements(id INTEGER, name TEXT, value REAL, tag, note)")
        conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO measurements"
            " SELECT i, 'item ' || i, i * 0.25, i % 97, printf('note %08d', i) FROM n",
            (rows,),
        )
        conn.commit()
    finally:
        conn.close()


def median_ms(read: Callable[[], object]) -> float:
    times = []
    for _ in range(REPEATS):
        began = time.perf_counter()
        read()
        times.append(time.perf_counter() - began)
    return statistics.median(times) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description="Times of the demo's SQLite source.")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows in the table")
    args = parser.parse_args()
    rows = max(1, args.rows)
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "bench.db"
        began = time.perf_counter()
        make_table(path, rows)
        print(f"table of {rows:,} rows made in {time.perf_counter() - began:.2f} s")

        began = time.perf_counter()
        source = SqliteSource(path)
        first = source.rows(0, PAGE)
        opened_ms = (time.perf_counter() - began) * 1000
        print(f"open and first page ({len(first)} rows): {opened_ms:.2f} ms")
        try:
            source.wait()
            print(f"count and rowid index done after {time.perf_counter() - began:.2f} s")
            if source.error():
                print(f"error: {source.error()}")
            total = source.row_count()
            for where, start in (("start", PAGE), ("middle", total // 2), ("end", total - PAGE)):
                start = max(0, start)
                ms = median_ms(partial(source.rows, start, start + PAGE))
                print(f"page change at the {where} (row {start:,}): {ms:.3f} ms")
        finally:
            source.close()


if __name__ == "__main__":
    main()
