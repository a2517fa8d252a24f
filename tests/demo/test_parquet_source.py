"""The Parquet source against a plain read of the same file: every page, across row
groups, with nulls, dates, nested values and numbers as the table shows them."""

import datetime
import decimal
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from vantorel.demo.app import open_source  # noqa: E402
from vantorel.demo.data import DataError  # noqa: E402
from vantorel.demo.parquet_source import ParquetSource  # noqa: E402
from vantorel.demo.source import is_parquet_file  # noqa: E402

ROWS = 2_345


def _table(rows: int):
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.UTC)
    return pa.table(
        {
            "id": pa.array(range(-5, rows - 5), pa.int64()),
            "name": pa.array([None if n % 7 == 0 else f"näme {n} ✓" for n in range(rows)]),
            "when": pa.array([start + datetime.timedelta(minutes=n) for n in range(rows)]),
            "day": pa.array(
                [datetime.date(2021, 1, 1) + datetime.timedelta(days=n) for n in range(rows)]
            ),
            "tags": pa.array([None if n % 5 == 0 else [n, n + 1] for n in range(rows)]),
            "point": pa.array([{"x": n, "y": f"{n}"} for n in range(rows)]),
            "price": pa.array(
                [decimal.Decimal(f"{n}.25") for n in range(rows)], pa.decimal128(12, 2)
            ),
            "ratio": pa.array([n / 3 for n in range(rows)]),
            "flag": pa.array([n % 2 == 0 for n in range(rows)]),
            "blob": pa.array([bytes([n % 256]) * (n % 40) for n in range(rows)]),
        }
    )


@pytest.fixture(scope="module")
def parquet_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("parquet") / "table.parquet"
    pq.write_table(_table(ROWS), path, row_group_size=500)
    return path


def _expected(path):
    """The rows of a plain read, each cell as the source should show it."""
    table = pq.read_table(path)
    columns = [table.column(name).to_pylist() for name in table.column_names]
    return list(zip(*columns, strict=True))


def test_every_page_equals_a_plain_read(parquet_file):
    from vantorel.demo.parquet_source import _text

    source = ParquetSource(parquet_file)
    try:
        expected = [tuple(map(_text, row)) for row in _expected(parquet_file)]
        assert source.row_count() == ROWS and source.counting_done()
        pages = [source.rows(start, start + 25) for start in range(0, ROWS, 25)]
        assert [row for page in pages for row in page] == expected
        # Pages across a row group's end, and past the table's.
        assert source.rows(490, 510) == expected[490:510]
        assert source.rows(ROWS - 3, ROWS + 10) == expected[-3:]
        assert source.rows(-4, 2) == expected[:2]
    finally:
        source.close()


def test_cells_are_shown_as_the_other_sources_show_them(parquet_file):
    source = ParquetSource(parquet_file)
    try:
        assert source.columns == (
            "id",
            "name",
            "when",
            "day",
            "tags",
            "point",
            "price",
            "ratio",
            "flag",
            "blob",
        )
        assert source.numeric_columns() == (
            True,
            False,
            False,
            False,
            False,
            False,
            True,
            True,
            False,
            False,
        )
        (first,) = source.rows(0, 1)
        assert first == (
            "-5",
            "",
            "2020-01-01T00:00:00+00:00",
            "2021-01-01",
            "",
            '{"x":0,"y":"0"}',
            "0.25",
            "0.0",
            "true",
            "0x",  # an empty blob, as the SQLite source shows one
        )
        (later,) = source.rows(39, 40)
        assert later[4] == "[39,40]" and later[9] == "<39 bytes>"  # longer than 32 bytes
        assert source.rows(3, 4)[0][9] == "0x030303"
    finally:
        source.close()


def test_a_parquet_file_is_told_by_its_magic_whatever_its_name(parquet_file, tmp_path):
    renamed = tmp_path / "data.csv"
    renamed.write_bytes(parquet_file.read_bytes())
    assert is_parquet_file(renamed)
    source = open_source(str(renamed))
    try:
        assert isinstance(source, ParquetSource) and source.row_count() == ROWS
    finally:
        source.close()
    cut = tmp_path / "cut.parquet"
    cut.write_bytes(parquet_file.read_bytes()[:-100])
    assert not is_parquet_file(cut)


def test_a_broken_parquet_file_is_one_line(parquet_file, tmp_path):
    broken = tmp_path / "broken.parquet"
    data = parquet_file.read_bytes()
    broken.write_bytes(data[:4] + b"\0" * (len(data) - 12) + data[-8:])
    with pytest.raises(DataError, match=r"broken\.parquet: not a Parquet file that can be read"):
        ParquetSource(broken)


def test_without_pyarrow_the_demo_names_the_install_command(parquet_file):
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; sys.modules['pyarrow'] = None; sys.modules['pyarrow.parquet'] = None\n"
            "from vantorel.demo.app import main; sys.exit(main([sys.argv[1]]))",
            str(parquet_file),
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env={"QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin"},
    )
    assert done.returncode == 2
    assert done.stderr == (
        f"vantorel.demo: error: {parquet_file}: a Parquet file, and reading one needs pyarrow: "
        'pip install "vantorel-table-pagination[parquet]"\n'
    )
