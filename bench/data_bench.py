"""How fast the paging CSV source opens, counts and pages a large generated file.

Usage: python bench/data_bench.py [--rows N] [--per-page N] [--quote-every K] [--keep DIR]

Writes an N-row CSV of five columns (id, name, amount, city, date) into a temporary
directory, then prints:
  first page     opening the file and reading its first page (median of 5 openings);
  count          the background count from opening to counting_done(), in MB/s;
  page changes   reading a page at the start, the middle and the end of the counted
                 file (median of 5 pages near each place).
With ``--quote-every K`` every K-th row has a quoted city holding a comma (and every
(2K)-th a line break too), which takes the count off its quote-free path. Nothing is
asserted: the figures are reported only.
"""

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

from vantorel.demo.csv_source import INDEX_STEP, CsvSource

CITIES = ("Lisbon", "Oslo", "Quito", "Hanoi", "Dakar", "Perth", "Lima", "Riga")


def generate(path: Path, rows: int, quote_every: int) -> None:
    with path.open("w", encoding="utf-8", newline="") as file:
        file.write("id,name,amount,city,date\n")
        batch = []
        for n in range(rows):
            city = CITIES[n % len(CITIES)]
            if quote_every and n % quote_every == 0:
                city = f'"{city},\nPort"' if n % (2 * quote_every) == 0 else f'"{city}, Old Town"'
            batch.append(
                f"{n},item {n},{n * 0.37:.2f},{city},2024-{n % 12 + 1:02d}-{n % 28 + 1:02d}\n"
            )
            if len(batch) == 100_000:
                file.write("".join(batch))
                batch.clear()
        file.write("".join(batch))


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.2f} ms"


def first_page(path: Path, per_page: int) -> float:
    times = []
    for _ in range(5):
        began = time.perf_counter()
        source = CsvSource(path)
        source.rows(0, per_page)
        times.append(time.perf_counter() - began)
        source.close()
    return statistics.median(times)


def page_times(source: CsvSource, around: int, per_page: int) -> float:
    count = source.row_count()
    times = []
    for k in range(5):
        start = min(max(0, around + k * 7 * per_page), max(0, count - per_page))
        began = time.perf_counter()
        source.rows(start, start + per_page)
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows in the file")
    parser.add_argument("--per-page", type=int, default=100, help="rows in a page")
    parser.add_argument(
        "--quote-every", type=int, default=0, help="quote the city of every K-th row (0: none)"
    )
    parser.add_argument("--keep", type=Path, help="write the file into this directory and keep it")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        directory = args.keep or Path(temporary)
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / f"bench-{args.rows}.csv"
        began = time.perf_counter()
        if not path.exists():
            generate(path, args.rows, args.quote_every)
        size = path.stat().st_size
        print(
            f"file           {args.rows:,} rows, {size / 1e6:,.1f} MB "
            f"(made in {time.perf_counter() - began:.1f} s)"
        )
        print(
            f"first page     {milliseconds(first_page(path, args.per_page))} "
            f"({args.per_page} rows, median of 5 openings)"
        )
        began = time.perf_counter()
        with CsvSource(path) as source:
            while not source.counting_done():
                time.sleep(0.001)
            took = time.perf_counter() - began
            count = source.row_count()
            index = len(source._progress.index)
            print(
                f"count          {size / 1e6 / took:,.0f} MB/s ({took:.2f} s, {count:,} rows, "
                f"index of {index:,} offsets every {INDEX_STEP} rows, {index * 8 / 1024:,.0f} KiB)"
            )
            if source.error():
                print(f"error          {source.error()}")
            for name, around in (
                ("start", args.per_page),
                ("middle", count // 2),
                ("end", count - 6 * 7 * args.per_page),
            ):
                took = page_times(source, around, args.per_page)
                print(f"page at {name:<7}{milliseconds(took)} (median of 5)")
        if args.keep is None:
            os.remove(path)


if __name__ == "__main__":
    main()
