"""Times of reading a page from the middle of a Parquet row group by its pages; reports
them, asserts nothing.

    .venv/bin/python bench/parquet_pages_bench.py FILE.parquet [--rows 50]

For each row group: the time to map the pages of every column (their headers, walked
once), then the time to read ``--rows`` rows from the middle of the group, every
column, once mapped (the median of 5 reads). Then the same page read through the
demo's ``ParquetSource`` without its copy, from a fresh open: maps built on the way.
"""

import argparse
import statistics
import time

import pyarrow.parquet as pq

from vantorel.demo.parquet_pages import PageReader
from vantorel.demo.parquet_source import ParquetSource

REPEATS = 5


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--rows", type=int, default=50)
    args = parser.parse_args()
    file = pq.ParquetFile(args.path)
    metadata = file.metadata
    columns = range(metadata.num_columns)
    began = time.perf_counter()
    reader = PageReader(args.path, file.schema_arrow)
    print(f"footer parsed: {1000 * (time.perf_counter() - began):.1f} ms")
    middles = []
    for group in range(metadata.num_row_groups):
        began = time.perf_counter()
        rows = metadata.row_group(group).num_rows
        pages = [reader._page_map(group, reader._columns[column], rows) for column in columns]
        mapped = time.perf_counter() - began
        middle = metadata.row_group(group).num_rows // 2
        middles.append(middle)
        times = []
        for _ in range(REPEATS):
            began = time.perf_counter()
            found = [reader.read(group, column, middle, middle + args.rows) for column in columns]
            times.append(time.perf_counter() - began)
        counts = "/".join("-" if p is None else str(len(p.pages)) for p in pages)
        read = "declined" if None in found else f"{1000 * statistics.median(times):.1f} ms"
        print(f"group {group}: {counts} pages mapped in {1000 * mapped:.1f} ms; read {read}")
    reader.close()
    with ParquetSource(args.path, start=False) as source:
        for group, middle in enumerate(middles):
            first = sum(metadata.row_group(g).num_rows for g in range(group)) + middle
            began = time.perf_counter()
            source.rows(first, first + args.rows)
            cold = time.perf_counter() - began
            began = time.perf_counter()
            source.rows(first + 20_000, first + 20_000 + args.rows)
            warm = time.perf_counter() - began
            print(
                f"source, group {group}: first page {1000 * cold:.1f} ms,"
                f" another in the group {1000 * warm:.1f} ms"
            )


if __name__ == "__main__":
    main()
