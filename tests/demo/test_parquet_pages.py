"""Rows read page by page against Arrow's plain read of the same file, across data page
versions, codecs, encodings and types; the compact-protocol reader and writer; and the
files it must decline: nested columns, checksums, corrupt footers and page headers."""

import datetime
import decimal
import os
import random
import threading

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from vantorel.demo import parquet_pages, parquet_source  # noqa: E402
from vantorel.demo.data import DataError  # noqa: E402
from vantorel.demo.parquet_pages import PageReader, ThriftError, read_struct, write_struct  # noqa: E402
from vantorel.demo.parquet_source import ParquetSource  # noqa: E402

ROWS = 2_700
GROUP_ROWS = 1_000  # the last group is shorter
# Small pages, written a few rows at a time, so that a row group holds many pages.
PAGE_BYTES = 1024
BATCH_ROWS = 50


def _nulls(values):
    return [None if n % 7 == 3 else value for n, value in enumerate(values)]


def _columns():
    n = range(ROWS)
    start = datetime.datetime(2020, 1, 1, tzinfo=datetime.UTC)
    return {
        "i8": pa.array(_nulls([k % 256 - 128 for k in n]), pa.int8()),
        "i16": pa.array(_nulls([k * 7 - 9_000 for k in n]), pa.int16()),
        "i32": pa.array(_nulls([k * 1_001 - 2**30 for k in n]), pa.int32()),
        "i64": pa.array(_nulls([k * 10**12 - 2**62 for k in n]), pa.int64()),
        "u8": pa.array(_nulls([k % 256 for k in n]), pa.uint8()),
        "u16": pa.array(_nulls([k * 13 for k in n]), pa.uint16()),
        "u32": pa.array(_nulls([2**32 - 1 - k for k in n]), pa.uint32()),
        "u64": pa.array(_nulls([2**64 - 1 - k for k in n]), pa.uint64()),
        "f32": pa.array(_nulls([k / 8 for k in n]), pa.float32()),
        "f64": pa.array(_nulls([k / 3 for k in n]), pa.float64()),
        "flag": pa.array(_nulls([k % 3 == 0 for k in n]), pa.bool_()),
        "text": pa.array(_nulls([f"näme {k % 90} ✓" * (k % 4) for k in n]), pa.string()),
        "long_text": pa.array(_nulls([f"{k}" * (k % 30) for k in n]), pa.large_string()),
        "blob": pa.array(_nulls([bytes([k % 256]) * (k % 9) for k in n]), pa.binary()),
        "fixed": pa.array(_nulls([k.to_bytes(4, "big") for k in n]), pa.binary(4)),
        "price": pa.array(_nulls([decimal.Decimal(k) / 100 for k in n]), pa.decimal128(9, 2)),
        "huge": pa.array(
            _nulls([decimal.Decimal(10**25 + k) / 1000 for k in n]), pa.decimal128(30, 3)
        ),
        "day": pa.array(
            _nulls([datetime.date(2021, 1, 1) + datetime.timedelta(days=k) for k in n]),
            pa.date32(),
        ),
        "local": pa.array(
            _nulls([datetime.datetime(2022, 3, 4) + datetime.timedelta(seconds=k) for k in n]),
            pa.timestamp("ms"),
        ),
        "utc": pa.array(
            _nulls([start + datetime.timedelta(minutes=k) for k in n]), pa.timestamp("us", "UTC")
        ),
        "tokyo": pa.array(
            _nulls([start + datetime.timedelta(hours=k) for k in n]),
            pa.timestamp("ns", "Asia/Tokyo"),
        ),
        "clock": pa.array(
            _nulls([datetime.time(k % 24, k % 60, k % 60, k) for k in n]), pa.time64("us")
        ),
        "kind": pa.array(_nulls([("α", "beta", "гамма")[k % 3] for k in n])).dictionary_encode(),
        "required": pa.array(range(ROWS), pa.int64()),
    }


def _table():
    columns = _columns()
    fields = [pa.field(name, a.type, nullable=name != "required") for name, a in columns.items()]
    return pa.table(list(columns.values()), schema=pa.schema(fields))


FILES = [
    pytest.param((version, codec, dictionary), id=f"v{version}-{codec}-{label}")
    for version in ("1.0", "2.0")
    for codec in ("snappy", "zstd", "gzip", "none")
    for dictionary, label in ((True, "dictionary"), (False, "plain"))
]


@pytest.fixture(scope="module", params=FILES)
def written(request, tmp_path_factory):
    """A file of every flat type, its Arrow read and a reader of its pages."""
    version, codec, dictionary = request.param
    path = tmp_path_factory.mktemp("pages") / "table.parquet"
    pq.write_table(
        _table(),
        path,
        row_group_size=GROUP_ROWS,
        data_page_size=PAGE_BYTES,
        write_batch_size=BATCH_ROWS,
        data_page_version=version,
        compression=codec,
        use_dictionary=dictionary,
    )
    file = pq.ParquetFile(path)
    reader = PageReader(path, file.schema_arrow)
    yield file, reader
    reader.close()


RANGES = [
    pytest.param(0, 0, 1, id="first-row"),
    pytest.param(0, 0, GROUP_ROWS, id="whole-group"),
    pytest.param(1, 480, 530, id="mid-group"),
    pytest.param(1, 1, 999, id="all-but-the-ends"),
    pytest.param(1, 999, 1000, id="last-row"),
    pytest.param(2, 333, 334, id="one-row-in-the-short-group"),
    pytest.param(2, 650, 700, id="end-of-the-short-group"),
    pytest.param(2, 49, 51, id="across-a-page-boundary"),
]


@pytest.mark.parametrize(("group", "start", "stop"), RANGES)
def test_rows_equal_arrows_read(written, group, start, stop):
    file, reader = written
    expected = file.read_row_group(group)
    wrong = {}
    for column, name in enumerate(expected.column_names):
        got = reader.read(group, column, start, stop)
        want = expected.column(column)[start:stop].combine_chunks()
        # By value: a dictionary column's dictionary is the pages' own, not the group's.
        if got is None or got.type != want.type or got.to_pylist() != want.to_pylist():
            wrong[name] = got
    assert not wrong


def test_rows_across_each_page_boundary(written):
    """Rows on both sides of every page's start: a page taken too few or too many."""
    file, reader = written
    column = file.schema_arrow.get_field_index("i64")
    assert reader.read(1, column, 500, 501) is not None
    firsts = reader._page_map(1, reader._columns[column], GROUP_ROWS).firsts
    assert len(firsts) > 2  # else the group would be read from its start after all
    want = file.read_row_group(1).column(column)
    for first in firsts[1:]:
        got = reader.read(1, column, first - 1, first + 1)
        assert got.to_pylist() == want[first - 1 : first + 1].to_pylist()


@pytest.mark.parametrize(
    ("group", "column", "start", "stop"),
    [
        pytest.param(0, 0, 0, GROUP_ROWS + 1, id="past-the-group"),
        pytest.param(0, 0, 5, 5, id="empty"),
        pytest.param(0, 0, -1, 3, id="negative"),
        pytest.param(3, 0, 0, 1, id="no-such-group"),
        pytest.param(-1, 0, 0, 1, id="negative-group"),
        pytest.param(0, len(_columns()), 0, 1, id="no-such-column"),
        pytest.param(0, -1, 0, 1, id="negative-column"),
    ],
)
def test_rows_out_of_the_file_decline(written, group, column, start, stop):
    _, reader = written
    assert reader.read(group, column, start, stop) is None


def _write(path, table, **options):
    pq.write_table(
        table,
        path,
        row_group_size=GROUP_ROWS,
        data_page_size=PAGE_BYTES,
        write_batch_size=BATCH_ROWS,
        **options,
    )
    return PageReader(path, pq.ParquetFile(path).schema_arrow)


@pytest.fixture
def nested(tmp_path):
    """Flat columns around nested ones, whose leaves come between theirs."""
    rows = range(ROWS)
    table = pa.table(
        {
            "before": pa.array(rows, pa.int64()),
            "tags": pa.array([None if k % 5 == 0 else [k, k + 1] for k in rows]),
            "point": pa.array([{"x": k, "y": {"z": f"{k}"}} for k in rows]),
            "pairs": pa.array([[(f"{k}", k)] for k in rows], pa.map_(pa.string(), pa.int64())),
            "after": pa.array([f"after {k}" for k in rows]),
        }
    )
    reader = _write(tmp_path / "nested.parquet", table)
    yield table, reader
    reader.close()


@pytest.mark.parametrize("name", ["tags", "point", "pairs"])
def test_nested_columns_decline(nested, name):
    table, reader = nested
    assert reader.read(1, table.schema.get_field_index(name), 400, 450) is None


@pytest.mark.parametrize("name", ["before", "after"])
def test_flat_columns_beside_nested_ones_read(nested, name):
    table, reader = nested
    column = table.schema.get_field_index(name)
    got = reader.read(1, column, 400, 450)
    assert got is not None
    assert got.equals(table.column(column)[1400:1450].combine_chunks())


def test_pages_with_checksums_decline(tmp_path):
    table = pa.table({"n": pa.array(range(ROWS), pa.int64())})
    reader = _write(tmp_path / "crc.parquet", table, write_page_checksum=True)
    assert reader.read(0, 0, 10, 20) is None
    reader.close()


@pytest.fixture
def plain_file(tmp_path):
    path = tmp_path / "plain.parquet"
    table = pa.table({"n": pa.array(range(ROWS), pa.int64()), "s": [f"{k}" for k in range(ROWS)]})
    _write(path, table).close()
    return path, pq.ParquetFile(path).schema_arrow


def _footer_start(path):
    size = os.path.getsize(path)
    with open(path, "rb") as file:
        file.seek(size - 8)
        return size - 8 - int.from_bytes(file.read(4), "little")


def _overwrite(path, offset, data):
    with open(path, "r+b") as file:
        file.seek(offset)
        file.write(data)


@pytest.mark.parametrize(
    ("where", "data"),
    [
        pytest.param(-8, (2**31).to_bytes(4, "little"), id="footer-longer-than-the-file"),
        pytest.param(-8, (0).to_bytes(4, "little"), id="empty-footer"),
        pytest.param(-4, b"PARE", id="encrypted-footer"),
        pytest.param(0, b"PAR0", id="no-leading-magic"),
        pytest.param("footer", b"\x19\xfc" + b"\xff" * 8, id="list-too-long"),
        pytest.param("footer", b"\x1c" * 64, id="structs-too-deep"),
        pytest.param("footer", b"\x18\xff\xff\xff\xff\x0f", id="binary-past-the-end"),
    ],
)
def test_a_corrupt_footer_fails_cleanly(plain_file, where, data):
    path, schema = plain_file
    size = os.path.getsize(path)
    offset = _footer_start(path) if where == "footer" else where % size
    _overwrite(path, offset, data)
    with pytest.raises((ThriftError, OSError)):
        PageReader(path, schema)


@pytest.mark.parametrize(
    "header",
    [
        pytest.param(b"\xff" * 12, id="garbage"),
        pytest.param(b"\x15\x00\x15\xfe\xff\xff\xff\x0f", id="page-past-its-chunk"),
        pytest.param(b"\x15\x02\x15\x10\x15\x10", id="header-cut-by-its-chunk"),
        pytest.param(b"\x15\x02", id="index-page"),
        pytest.param(b"\x15\x12", id="unknown-page-type"),
    ],
)
def test_a_corrupt_page_header_declines(plain_file, header):
    path, schema = plain_file
    offset = pq.ParquetFile(path).metadata.row_group(1).column(0).data_page_offset
    _overwrite(path, offset, header)
    reader = PageReader(path, schema)
    assert reader.read(1, 0, 500, 550) is None
    # Its own column chunk only: the others read on.
    assert reader.read(0, 0, 500, 550).to_pylist() == list(range(500, 550))
    reader.close()


def test_a_closed_reader_declines(plain_file):
    path, schema = plain_file
    reader = PageReader(path, schema)
    reader.close()
    assert reader.read(0, 0, 0, 1) is None


STRUCTS = [
    pytest.param({}, id="empty"),
    pytest.param({1: (parquet_pages.T_I32, -1), 2: (parquet_pages.T_I64, 2**63 - 1)}, id="ints"),
    pytest.param({3: (parquet_pages.T_I64, -(2**63)), 40: (parquet_pages.T_I16, 7)}, id="jump"),
    pytest.param({1: (parquet_pages.T_TRUE, True), 2: (parquet_pages.T_TRUE, False)}, id="bools"),
    pytest.param({5: (parquet_pages.T_I8, -128), 6: (parquet_pages.T_DOUBLE, 0.1)}, id="byte"),
    pytest.param({4: (parquet_pages.T_BINARY, b"\x00" * 300)}, id="binary"),
    pytest.param(
        {1: (parquet_pages.T_LIST, (parquet_pages.T_I32, list(range(-20, 20))))}, id="long-list"
    ),
    pytest.param(
        {1: (parquet_pages.T_LIST, (parquet_pages.T_TRUE, [True, False, True]))}, id="bool-list"
    ),
    pytest.param(
        {
            2: (
                parquet_pages.T_LIST,
                (parquet_pages.T_STRUCT, [{1: (parquet_pages.T_BINARY, b"x")}, {}]),
            ),
            9: (parquet_pages.T_STRUCT, {20: (parquet_pages.T_STRUCT, {})}),
        },
        id="structs",
    ),
    pytest.param(
        {
            1: (
                parquet_pages.T_MAP,
                (parquet_pages.T_BINARY, parquet_pages.T_I32, [(b"a", 1), (b"b", -2)]),
            )
        },
        id="map",
    ),
]


@pytest.mark.parametrize("fields", STRUCTS)
def test_structs_read_back_as_written(fields):
    data = write_struct(fields)
    assert read_struct(data + b"tail") == (fields, len(data))


@pytest.mark.parametrize("fields", STRUCTS)
def test_a_struct_cut_short_fails(fields):
    data = write_struct(fields)
    for end in range(len(data)):
        with pytest.raises(ThriftError):
            read_struct(data[:end])


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(b"\x16" + b"\xff" * 11 + b"\x01\x00", id="varint-too-long"),
        pytest.param(b"\x1c" * 100_000, id="structs-too-deep"),
        pytest.param(b"\x19\xf5\xff\xff\xff\x0f\x00", id="list-longer-than-the-bytes"),
        pytest.param(b"\x1b\xff\xff\xff\x0f\x55\x00", id="map-longer-than-the-bytes"),
        pytest.param(b"\x1d\x00", id="unknown-type"),
    ],
)
def test_malformed_structs_fail(data):
    with pytest.raises(ThriftError):
        read_struct(data)


def test_a_footer_reads_back_as_it_was(plain_file):
    path, _ = plain_file
    start = _footer_start(path)
    with open(path, "rb") as file:
        file.seek(start)
        footer = file.read(os.path.getsize(path) - 8 - start)
    fields, end = read_struct(footer)
    assert end == len(footer)
    assert write_struct(fields) == footer


@pytest.mark.parametrize("rows", [1, 600])
def test_more_page_bytes_than_a_read_takes_decline(plain_file, monkeypatch, rows):
    """The dictionary page counts too: one row of the text column needs it whole."""
    path, schema = plain_file
    reader = PageReader(path, schema)
    pages = reader._page_map(1, reader._columns[1], GROUP_ROWS)
    assert pages.dictionary is not None
    monkeypatch.setattr(parquet_pages, "_MAX_READ", pages.dictionary.uncompressed)
    assert reader.read(1, 1, 500, 500 + rows) is None
    reader.close()


def test_a_chunk_of_too_many_pages_declines(plain_file, monkeypatch):
    path, schema = plain_file
    monkeypatch.setattr(parquet_pages, "_MAX_PAGES", 1)
    reader = PageReader(path, schema)
    assert reader.read(1, 0, 500, 550) is None
    reader.close()


def test_maps_kept_stay_within_their_budget(plain_file, monkeypatch):
    """Maps past the budget are let go, the oldest first, and built again when needed."""
    path, schema = plain_file
    monkeypatch.setattr(parquet_pages, "_KEPT_PAGES", 8)
    reader = PageReader(path, schema)
    for _ in range(2):
        for group in range(3):
            got = reader.read(group, 0, 590, 600)
            assert got.to_pylist() == list(
                range(group * GROUP_ROWS + 590, group * GROUP_ROWS + 600)
            )
            kept = [len(found.pages) + 1 for found in reader._maps.values()]
            assert sum(kept) <= 8 or len(kept) == 1
    assert len(reader._maps) < 3  # the budget was reached: the test shows it held
    reader.close()


@pytest.mark.parametrize(
    ("values", "reads"),
    [
        # Kept in Arrow's schema alone, which a file of the pages lacks: read as int64.
        pytest.param(pa.array(range(ROWS), pa.duration("s")), False, id="duration"),
        pytest.param(pa.array(range(ROWS), pa.timestamp("ns")), True, id="nanoseconds"),
        pytest.param(
            pa.array([b"x" * (k % 5) for k in range(ROWS)], pa.large_binary()),
            True,
            id="large-binary",
        ),
        pytest.param(pa.array([k / 8 for k in range(ROWS)], pa.float16()), True, id="float16"),
        pytest.param(
            pa.array([k % 5 for k in range(ROWS)], pa.int32()).dictionary_encode(),
            True,
            id="dictionary-of-ints",
        ),
    ],
)
def test_types_arrows_schema_restores_read_the_same_or_decline(tmp_path, values, reads):
    reader = _write(tmp_path / "types.parquet", pa.table({"v": values}))
    want = pq.read_table(tmp_path / "types.parquet").column(0)[1_010:1_020].combine_chunks()
    got = reader.read(1, 0, 10, 20)
    assert (got is not None) == reads
    assert got is None or got.equals(want)
    reader.close()


def test_reads_from_several_threads_at_once(plain_file):
    """Maps are built and kept under one lock while other threads read."""
    path, schema = plain_file
    reader = PageReader(path, schema)
    want = pq.read_table(path)
    wrong = []

    def read(column):
        for start in range(0, ROWS - 30, 97):
            group, local = divmod(start, GROUP_ROWS)
            stop = min(local + 30, GROUP_ROWS if group < 2 else ROWS - 2 * GROUP_ROWS)
            got = reader.read(group, column, local, stop)
            expected = want.column(column)[start : start + stop - local].to_pylist()
            if got is None or got.to_pylist() != expected:
                wrong.append((column, start))

    threads = [threading.Thread(target=read, args=(n % 2,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    reader.close()
    assert not wrong


def _rewrite_footer(path, change):
    """The file at ``path`` with its footer as ``change`` leaves the parsed one."""
    start = _footer_start(path)
    data = path.read_bytes()
    footer, _ = read_struct(data[start:-8])
    change(footer)
    encoded = write_struct(footer)
    path.write_bytes(data[:start] + encoded + len(encoded).to_bytes(4, "little") + b"PAR1")


def _chunk_of(footer, group=1, leaf=0):
    return footer[4][1][1][group][1][1][1][leaf]


def _metadata_of(footer, group=1, leaf=0):
    return _chunk_of(footer, group, leaf)[3][1]


T = parquet_pages


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(
            lambda f: _metadata_of(f).update({3: (T.T_LIST, (T.T_BINARY, [b"s"]))}),
            id="chunk-of-another-column",
        ),
        pytest.param(
            lambda f: _metadata_of(f).update({1: (T.T_I32, 6)}), id="chunk-of-another-type"
        ),
        pytest.param(
            lambda f: _chunk_of(f).update({1: (T.T_BINARY, b"other.parquet")}),
            id="chunk-in-another-file",
        ),
        pytest.param(lambda f: _chunk_of(f).update({8: (T.T_STRUCT, {})}), id="encrypted-chunk"),
        pytest.param(lambda f: _chunk_of(f).pop(3), id="chunk-without-metadata"),
        pytest.param(
            lambda f: f[4][1][1][1].update({3: (T.T_I64, GROUP_ROWS + 1)}), id="rows-miscounted"
        ),
        pytest.param(
            lambda f: _metadata_of(f).update({5: (T.T_I64, GROUP_ROWS - 1)}),
            id="values-miscounted",
        ),
        pytest.param(
            lambda f: _metadata_of(f).update({9: (T.T_I64, 2**40)}), id="pages-past-the-file"
        ),
        pytest.param(
            lambda f: _metadata_of(f).update({7: (T.T_I64, 2**40)}), id="chunk-past-the-file"
        ),
        pytest.param(lambda f: _metadata_of(f).update({7: (T.T_I64, 100)}), id="chunk-cut-short"),
    ],
)
def test_a_footer_that_misdescribes_a_chunk_declines_it(plain_file, change):
    path, schema = plain_file
    _rewrite_footer(path, change)
    reader = PageReader(path, schema)
    assert reader.read(1, 0, 500, 550) is None
    assert reader.read(0, 0, 500, 550).to_pylist() == list(range(500, 550))
    reader.close()


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda f: f.update({8: (T.T_STRUCT, {})}), id="encrypted-file"),
        pytest.param(lambda f: f.pop(2), id="no-schema"),
        pytest.param(lambda f: f.update({4: (T.T_I32, 1)}), id="groups-not-a-list"),
        pytest.param(lambda f: f[2][1][1][0].update({5: (T.T_I32, 3)}), id="schema-cut-short"),
    ],
)
def test_a_footer_it_cannot_use_fails_cleanly(plain_file, change):
    path, schema = plain_file
    _rewrite_footer(path, change)
    with pytest.raises(ThriftError):
        PageReader(path, schema)


def test_a_path_that_is_no_regular_file_is_refused_at_once(tmp_path, plain_file):
    """Opening a FIFO for reading would wait for a writer."""
    _, schema = plain_file
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    outcome = []
    opening = threading.Thread(
        target=lambda: outcome.append(pytest.raises(ThriftError, PageReader, fifo, schema)),
        daemon=True,
    )
    opening.start()
    opening.join(5)
    if opening.is_alive():
        with open(fifo, "wb"):
            pass  # lets the open go on, so that the test ends
        pytest.fail("opening a FIFO waited for a writer")
    assert outcome


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param({1: (T.T_LIST, (T.T_TRUE, [True] * 80))}, id="long-list"),
        pytest.param({1: (T.T_LIST, (T.T_STRUCT, [{}] * 80))}, id="many-structs"),
        pytest.param({n: (T.T_I32, n) for n in range(1, 81)}, id="many-fields"),
        pytest.param(
            {n: (T.T_LIST, (T.T_I8, [n] * 8)) for n in range(1, 11)}, id="many-short-lists"
        ),
    ],
)
def test_a_struct_of_more_values_than_allowed_fails(monkeypatch, fields):
    """Else a footer of a few MiB could take gigabytes as Python's objects."""
    data = write_struct(fields)
    assert read_struct(data)[0] == fields
    monkeypatch.setattr(parquet_pages, "_MAX_VALUES", 64)
    with pytest.raises(ThriftError):
        read_struct(data)


@pytest.mark.parametrize("where", ["footer", "pages"])
def test_a_flipped_bit_anywhere_fails_cleanly_or_reads(plain_file, tmp_path, where):
    """A bit flipped in the footer or the pages: the reader refuses, declines or reads;
    it never raises anything else."""
    path, schema = plain_file
    data = path.read_bytes()
    start = _footer_start(path)
    rng = random.Random(where)
    flipped = tmp_path / "flipped.parquet"
    for _ in range(150):
        position = (
            rng.randrange(start, len(data) - 8) if where == "footer" else rng.randrange(4, start)
        )
        changed = bytearray(data)
        changed[position] ^= 1 << rng.randrange(8)
        flipped.write_bytes(changed)
        try:
            reader = PageReader(flipped, schema)
        except ThriftError:
            continue
        for column in range(2):
            reader.read(1, column, 500, 530)
        reader.close()


@pytest.fixture
def many_pages(tmp_path):
    """A column of one row group of many pages, and the offset of its fourth last page."""
    path = tmp_path / "many.parquet"
    values = pa.array(range(GROUP_ROWS), pa.int64())
    pq.write_table(
        pa.table({"n": values}),
        path,
        row_group_size=GROUP_ROWS,
        data_page_size=256,
        write_batch_size=10,
        use_dictionary=False,
    )
    schema = pq.ParquetFile(path).schema_arrow
    reader = PageReader(path, schema)
    pages = reader._page_map(0, reader._columns[0], GROUP_ROWS).pages
    reader.close()
    assert len(pages) > 20
    return path, schema, pages[-4]


def test_a_map_is_walked_only_as_far_as_rows_are_read(many_pages):
    path, schema, _ = many_pages
    reader = PageReader(path, schema)
    assert reader.read(0, 0, 10, 20).to_pylist() == list(range(10, 20))
    early = len(reader._maps[(0, 0)].pages)
    assert reader.read(0, 0, 500, 520).to_pylist() == list(range(500, 520))
    middle = len(reader._maps[(0, 0)].pages)
    assert reader.read(0, 0, 10, 20).to_pylist() == list(range(10, 20))
    assert reader.read(0, 0, 990, 1000).to_pylist() == list(range(990, 1000))
    assert early < middle < len(reader._maps[(0, 0)].pages)
    reader.close()


def test_a_corrupt_header_late_in_a_chunk_declines_from_there_on(many_pages):
    """Rows before it read as long as the walk has not reached it."""
    path, schema, late = many_pages
    _overwrite(path, late.offset, b"\x15\x12")
    reader = PageReader(path, schema)
    assert reader.read(0, 0, 10, 20).to_pylist() == list(range(10, 20))
    assert reader.read(0, 0, late.first, late.first + 1) is None
    assert reader.read(0, 0, 10, 20) is None  # the chunk is not trusted any more
    reader.close()


def test_a_chunk_whose_pages_hold_more_rows_than_its_group_declines(many_pages):
    path, schema, _ = many_pages
    _rewrite_footer(
        path,
        lambda f: (
            f[4][1][1][0].update({3: (T.T_I64, 100)}),
            f[4][1][1][0][1][1][1][0][3][1].update({5: (T.T_I64, 100)}),
        ),
    )
    reader = PageReader(path, schema)
    assert reader.read(0, 0, 10, 20) is not None
    assert reader.read(0, 0, 90, 100) is None
    reader.close()


@pytest.fixture
def flat_file(tmp_path):
    """A flat table of many pages to a row group, and each row as the source shows it."""
    path = tmp_path / "flat.parquet"
    table = pa.table({name: values for name, values in _columns().items() if name != "required"})
    pq.write_table(
        table,
        path,
        row_group_size=GROUP_ROWS,
        data_page_size=PAGE_BYTES,
        write_batch_size=BATCH_ROWS,
    )
    whole = pq.read_table(path).combine_chunks().to_batches()[0]
    return path, parquet_source._texts(whole, 0, whole.num_rows)


@pytest.fixture
def decoded_groups(monkeypatch):
    """The row groups the source decodes from their start, in order."""
    groups = []
    decode = parquet_source._Version.decode

    def counted(self, file, group):
        groups.append(group)
        return decode(self, file, group)

    monkeypatch.setattr(parquet_source._Version, "decode", counted)
    monkeypatch.setattr(parquet_source, "BATCH_ROWS", 64)
    return groups


def test_a_source_reads_pages_deep_in_a_group_without_decoding_it(flat_file, decoded_groups):
    path, expected = flat_file
    with ParquetSource(path, start=False) as source:
        assert decoded_groups == [0]  # its first rows, read when it opened
        for start in (1_500, 2_650, 700, 1_990, 130, 2_000 + 64 * 5 - 3):
            assert source.rows(start, start + 25) == expected[start : start + 25], start
        # But for the first batch of the third group, which 1,990 reaches: decoding
        # from the start is as quick there.
        assert decoded_groups == [0, 2]
        assert source.rows(0, ROWS) == expected
        assert source.error() is None


def test_a_source_decodes_a_group_whose_pages_decline(tmp_path, decoded_groups):
    path = tmp_path / "nested.parquet"
    table = pa.table({"n": pa.array(range(ROWS)), "tags": [[k] for k in range(ROWS)]})
    pq.write_table(table, path, row_group_size=GROUP_ROWS, data_page_size=PAGE_BYTES)
    with ParquetSource(path, start=False) as source:
        assert source.rows(1_500, 1_502) == [("1500", "[1500]"), ("1501", "[1501]")]
        assert decoded_groups == [0, 1]


def test_a_page_read_left_for_another_ends_between_columns(flat_file, monkeypatch):
    path, _ = flat_file
    monkeypatch.setattr(parquet_source, "BATCH_ROWS", 64)  # so that the row is past a batch
    with ParquetSource(path, start=False) as source:
        read = PageReader.read

        def left_for_another(reader, *args):
            source.abandon_read()  # as a newer page would, while this column is read
            return read(reader, *args)

        monkeypatch.setattr(PageReader, "read", left_for_another)
        with pytest.raises(DataError, match="left for another page"):
            source.rows(1_450, 1_460)  # within one batch: no other check between


def test_a_table_with_a_nested_column_leaves_its_pages_unread(tmp_path, decoded_groups):
    """Its flat columns' pages would be read for nothing at every page."""
    path = tmp_path / "nested.parquet"
    table = pa.table({"n": pa.array(range(ROWS)), "tags": [[k] for k in range(ROWS)]})
    pq.write_table(table, path, row_group_size=GROUP_ROWS, data_page_size=PAGE_BYTES)
    with ParquetSource(path, start=False) as source:
        reads = []
        read = PageReader.read
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(PageReader, "read", lambda *args: reads.append(args) or read(*args))
            for start in (1_500, 1_600, 2_200):
                assert source.rows(start, start + 1) == [(f"{start}", f"[{start}]")]
        assert not reads
