"""The paging CSV source: its first page, its background count and index, its pages
against a full parse, and the faults it meets late in a file."""

import codecs
import csv
import errno
import io
import os
import random
import re
import sys
import tempfile
import threading
import time
import zlib
from contextlib import contextmanager
from pathlib import Path
from unittest import mock

import pytest
from _subprocess_util import run_scenario
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from vantorel.demo import csv_source, data
from vantorel.demo.csv_source import INDEX_STEP, SPACES, CsvSource
from vantorel.demo.data import DataError, load_csv

# The longest wait for a count; every file here is counted in well under a second.
WAIT_SECONDS = 30.0


def wait_done(source: CsvSource, timeout: float = WAIT_SECONDS) -> None:
    deadline = time.monotonic() + timeout
    while not source.counting_done():
        assert time.monotonic() < deadline, "the count did not end in time"
        time.sleep(0.002)


_SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@contextmanager
def opened(path, **options):
    source = CsvSource(path, **options)
    try:
        yield source
    finally:
        source.close()


@contextmanager
def small_reads(sample_rows=3, head_bytes=16):
    """Few rows and bytes read at opening, so that the count does the work."""
    with (
        mock.patch.object(csv_source, "SAMPLE_ROWS", sample_rows),
        mock.patch.object(csv_source, "HEAD_BYTES", head_bytes),
    ):
        yield


@contextmanager
def held_count():
    """Reads by the counting thread wait until the event yielded is set."""
    release = threading.Event()
    real_pread = os.pread

    def held_pread(fd, size, offset):
        if threading.current_thread() is not threading.main_thread():
            assert release.wait(WAIT_SECONDS)
        return real_pread(fd, size, offset)

    with mock.patch.object(csv_source, "_pread", held_pread):
        try:
            yield release
        finally:
            release.set()


def padded(rows, width):
    return [tuple(row) + ("",) * (width - len(row)) for row in rows]


def numbered(path: Path, rows: int, *, newline: str = "\n") -> Path:
    lines = ["Row,Label,Value", *(f"{n},item {n},{n * 0.5}" for n in range(1, rows + 1))]
    path.write_bytes((newline.join(lines) + newline).encode())
    return path


def rows_before_fault(text: str, delimiter: str, cut: bool) -> tuple[list[str], list[list[str]]]:
    """The header and rows a full csv.reader parse of ``text`` gives before its first
    fault, by data.py's rules; ``cut``: the text stops at a fault, so a last row with
    no line end is not whole."""
    handle = io.StringIO(text, newline="")
    reader = csv.reader(handle, delimiter=delimiter, strict=True)
    header, rows = None, []
    previous = csv.field_size_limit(data.MAX_FIELD_CHARS)
    try:
        while True:
            try:
                record = next(reader)
            except (StopIteration, csv.Error):
                break
            if cut and handle.tell() == len(text) and not text.endswith(("\n", "\r")):
                break
            if not any(cell.strip() for cell in record):
                continue
            if header is None:
                header = record
            else:
                rows.append(record)
    finally:
        csv.field_size_limit(previous)
    assert header is not None
    return header, rows


# Generated files: quoted delimiters, quotes, line breaks, CR LF and lone CR line ends,
# byte-order marks, blank and ragged rows, quotes inside unquoted fields.

CELL_CHARS = [
    *("a", "7", ".", "-", " ", ",", ";", "\t", '"', "\n", "\r"),
    *("é", "\u3000", "\xa0", "\x85", "\u2028", "\x1c", "\x0b", "\U0001f600"),
]
ENCODINGS = ["utf-8", "utf-8-sig", "utf-16-le", "utf-16-be"]


@st.composite
def csv_texts(draw, encodings=ENCODINGS):
    delimiter = draw(st.sampled_from([",", ";", "\t"]))
    width = draw(st.integers(1, 4))
    cell = st.text(st.sampled_from(CELL_CHARS), max_size=5)
    header = draw(st.lists(st.text("abc", min_size=1, max_size=3), min_size=width, max_size=width))
    body = draw(st.lists(st.lists(cell, max_size=width + 2), min_size=1, max_size=40))
    body = body * draw(st.integers(1, 6))  # past a few index steps
    endings = st.sampled_from(["\n", "\r\n", "\r"])
    out = []
    for row in [header, *body]:
        fields = []
        for value in row:
            needs = value.startswith('"') or any(c in value for c in (delimiter, "\r", "\n"))
            if needs or (value and draw(st.booleans())):
                value = '"' + value.replace('"', '""') + '"'
            fields.append(value)
        out.append(delimiter.join(fields) + draw(endings))
        if draw(st.integers(0, 9)) == 0:
            out.append(draw(st.sampled_from(["\n", "\r\n", " \n", delimiter + "\n", '""\n'])))
    text = "".join(out)
    if draw(st.booleans()):
        text = text.rstrip("\r\n")  # no line end after the last line
    encoding = draw(st.sampled_from(encodings))
    raw = text.encode(encoding)
    if encoding == "utf-16-le":
        raw = codecs.BOM_UTF16_LE + raw
    elif encoding == "utf-16-be":
        raw = codecs.BOM_UTF16_BE + raw
    return raw


CHUNKS = st.sampled_from([1, 2, 3, 5, 16, 100, 4096, 1 << 20])


def write_temp(directory: str, raw: bytes, name: str = "table.csv") -> Path:
    path = Path(directory) / name
    path.write_bytes(raw)
    return path


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    raw=csv_texts(),
    chunk=CHUNKS,
    sample_rows=st.sampled_from([1, 3, 1000]),
    head_bytes=st.sampled_from([1, 16, 1 << 20]),
    data_draw=st.data(),
)
def test_pages_through_the_index_equal_a_full_parse(raw, chunk, sample_rows, head_bytes, data_draw):
    with tempfile.TemporaryDirectory() as directory, small_reads(sample_rows, head_bytes):
        path = write_temp(directory, raw)
        try:
            table = load_csv(path)
        except DataError as exc:
            expected = str(exc)
            try:
                with opened(path, chunk_bytes=chunk) as source:
                    wait_done(source)
                    assert source.error() == expected
            except DataError as mine:
                assert str(mine) == expected
            return
        with opened(path, chunk_bytes=chunk) as source:
            wait_done(source)
            assert source.error() is None
            assert source.row_count() == len(table.rows)
            assert source.columns == table.headers
            assert source.title == table.title
            assert source.rows(0, source.row_count()) == list(table.rows)
            count = len(table.rows)
            for _ in range(5):
                start = data_draw.draw(st.integers(0, count))
                stop = data_draw.draw(st.integers(start, count + 3))
                assert source.rows(start, stop) == list(table.rows[start:stop])


def inject(raw: bytes, fault: str, where: float, delimiter: str) -> tuple[bytes, int]:
    """``raw`` with a fault put at a fraction ``where`` of it, and the fault's offset."""
    at = int(len(raw) * where)
    if fault == "byte":
        return raw[:at] + b"\xff" + raw[at + 1 :], at
    if fault == "nul":
        return raw[:at] + b"\0" + raw[at:], at
    # A record with text after a closing quote: invalid unless it lands in a quoted field.
    at = raw.rfind(b"\n", 0, at) + 1
    return raw[:at] + b'"a"b' + delimiter.encode() + b"c\n" + raw[at:], at


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# A bad byte in the first line, past a tab and before a semicolon and another tab:
# the delimiter was decided from the line cut at the byte, a semicolon, and an
# earlier CSV fault told in place of the encoding one.
@example(raw=b'"a"\ta\r;7\t\n\n\n\n', fault="byte", where=0.6, chunk=16)
@given(
    raw=csv_texts(encodings=["utf-8", "utf-8-sig"]),
    fault=st.sampled_from(["byte", "nul", "quote"]),
    where=st.floats(0.0, 0.999),
    chunk=CHUNKS,
)
def test_a_fault_keeps_the_rows_before_it_and_is_told_in_one_line(raw, fault, where, chunk):
    with tempfile.TemporaryDirectory() as directory, small_reads():
        try:
            load_csv(write_temp(directory, raw))
        except DataError:
            assume(False)  # only faults put into files that were sound
        faulty, at = inject(raw, fault, where, ",")
        path = write_temp(directory, faulty)
        try:
            load_csv(path)
        except DataError as exc:
            expected = str(exc)
        else:
            assume(False)  # the quote landed inside a quoted field
        bom = 3 if faulty.startswith(codecs.BOM_UTF8) else 0
        try:
            text = faulty[bom:].decode("utf-8")
        except UnicodeDecodeError as exc:
            # The sequence the fault breaks starts it. After a byte-order mark, data.py
            # counts the offset from the end of the mark (and names the byte that many
            # bytes into the file); this source counts from the start of the file.
            at = bom + exc.start
            assert expected.startswith(f"{path}: not a text file in UTF-8 (byte 0x")
            expected = (
                f"{path}: not a text file in UTF-8 (byte 0x{faulty[at]:02x} at offset {at}); "
                "save it as UTF-8 CSV"
            )
            text = faulty[bom:at].decode("utf-8")
        if "\0" in text:
            text = text[: text.index("\0")]
        delimiter = data._delimiter(faulty[bom:].decode("utf-8", "replace"), str(path))
        sound_bom = 3 if raw.startswith(codecs.BOM_UTF8) else 0
        # A fault in the first line may change the delimiter, and with it make an
        # earlier CSV fault, which this source tells first and data.py does not.
        assume(delimiter == data._delimiter(raw[sound_bom:].decode("utf-8"), str(path)))
        try:
            source = CsvSource(path, chunk_bytes=chunk)
        except DataError as mine:
            assert str(mine) == expected
            return
        with source:
            wait_done(source)
            assert source.error() == expected
            assert "\n" not in expected
            header, rows = rows_before_fault(text, delimiter, cut=fault != "quote")
            width = max(len(header), *(len(row) for row in rows))
            assert len(source.columns) == width
            assert source.row_count() == len(rows)
            assert source.rows(0, len(rows)) == padded(rows, width)


def test_the_spaces_are_those_str_strip_removes():
    assert SPACES == "".join(c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace())


def test_the_first_page_is_there_before_the_count_starts(tmp_path):
    path = numbered(tmp_path / "table.csv", 5000)
    table = load_csv(path)
    with held_count() as release:
        with opened(path) as source:
            assert source.columns == ("Row", "Label", "Value")
            assert source.rows(0, 25) == list(table.rows[:25])
            assert source.row_count() == csv_source.SAMPLE_ROWS
            assert not source.counting_done()
            assert source.numeric_columns() == (True, False, True)
            release.set()
            wait_done(source)
            assert source.row_count() == 5000
            assert source.rows(4990, 6000) == list(table.rows[4990:])


def test_the_count_grows_ends_and_the_index_is_sparse(tmp_path):
    path = numbered(tmp_path / "table.csv", 20_000, newline="\r\n")
    table = load_csv(path)
    with opened(path, chunk_bytes=4096) as source:
        seen = [source.row_count()]
        while not source.counting_done():
            seen.append(source.row_count())
        wait_done(source)
        assert seen == sorted(seen)
        assert source.row_count() == 20_000
        index = source._reading.progress.index
        assert index.typecode == "q"
        assert len(index) == 20_000 // INDEX_STEP + 1
        assert index[0] == len(b"Row,Label,Value\r\n")
        for row in (0, 63, 64, 65, 9_999, 19_936, 19_999):
            assert source.rows(row, row + 1) == [table.rows[row]]


def test_rows_are_clamped_to_what_is_known(tmp_path):
    path = numbered(tmp_path / "table.csv", 100)
    with opened(path) as source:
        wait_done(source)
        assert source.rows(-5, 2) == [("1", "item 1", "0.5"), ("2", "item 2", "1.0")]
        assert source.rows(99, 500) == [("100", "item 100", "50.0")]
        assert source.rows(100, 200) == []
        assert source.rows(7, 7) == []
        assert source.rows(9, 3) == []


def test_ragged_rows_are_filled_and_widen_the_columns_as_the_count_finds_them(tmp_path):
    lines = ["a,b", *(f"{n},x" for n in range(3000)), "1,2,3,4", "5"]
    lines += [f"{n},y" for n in range(100)]
    path = tmp_path / "ragged.csv"
    path.write_text("\n".join(lines) + "\n")
    table = load_csv(path)
    with (
        small_reads(sample_rows=10, head_bytes=64),
        held_count() as release,
        opened(path) as source,
    ):
        assert source.columns == ("a", "b")
        assert source.rows(0, 1) == [("0", "x")]
        release.set()
        wait_done(source)
        assert source.columns == table.headers == ("a", "b", "Column 3", "Column 4")
        assert source.rows(2999, 3002) == list(table.rows[2999:3002])
        assert source.rows(0, 1) == [("0", "x", "", "")]
        assert source.numeric_columns() == (True, False, False, False)


def test_numeric_columns_follow_data_py_on_the_first_rows(tmp_path):
    lines = ["n,mass,word,gap", "1,1.008,H,", "2,NA,He,", "3,[98],Li,", "4,-,x,", "5,n/a,y,"]
    lines += [f"{n},oops,z," for n in range(6, 3000)]  # past the sample: not looked at
    path = tmp_path / "numbers.csv"
    path.write_text("\n".join(lines) + "\n")
    with small_reads(sample_rows=5, head_bytes=1 << 16), opened(path) as source:
        assert source.numeric_columns() == (True, True, False, False)
        assert source.numeric_columns(3) == (True, True, False)  # only the columns shown


def test_a_utf16_file_is_read_as_data_py_reads_it(tmp_path):
    text = 'név;"a;b"\r\n' + "".join(f'{n};"sor\r\n{n}"\r\n' for n in range(500))
    path = tmp_path / "utf16.csv"
    path.write_bytes(text.encode("utf-16"))
    table = load_csv(path)
    with small_reads(), opened(path, chunk_bytes=333) as source:
        wait_done(source)
        assert source.error() is None
        assert source.columns == table.headers == ("név", "a;b")
        assert source.rows(0, 500) == list(table.rows)


def test_a_fault_late_in_a_large_file_keeps_the_early_rows(tmp_path):
    path = numbered(tmp_path / "table.csv", 50_000)
    raw = bytearray(path.read_bytes())
    at = raw.index(b"\n49000,") + 3
    raw[at] = 0xFF
    path.write_bytes(bytes(raw))
    with pytest.raises(DataError) as expected:
        load_csv(path)
    with opened(path) as source:
        wait_done(source)
        assert source.error() == str(expected.value)
        assert source.error() == (
            f"{path}: not a text file in UTF-8 (byte 0xff at offset {at}); save it as UTF-8 CSV"
        )
        assert source.row_count() == 48_999
        assert source.rows(48_990, 49_100)[-1] == ("48999", "item 48999", "24499.5")


def test_invalid_csv_late_in_a_file_is_told_with_its_line(tmp_path):
    path = numbered(tmp_path / "table.csv", 10_000)
    with path.open("a") as file:
        file.write('1,"two"2,3\n4,5,6\n')
    with pytest.raises(DataError) as expected:
        load_csv(path)
    with opened(path) as source:
        wait_done(source)
        assert source.error() == str(expected.value)
        assert "in the row starting at line 10002:" in source.error()
        assert source.row_count() == 10_000


def test_a_field_over_the_limit_late_in_a_file(tmp_path, monkeypatch):
    monkeypatch.setattr(data, "MAX_FIELD_CHARS", 100)
    path = numbered(tmp_path / "table.csv", 3000)
    with path.open("a") as file:
        file.write(f'3001,"{"x" * 101}",1\n')
    with pytest.raises(DataError) as expected:
        load_csv(path)
    with opened(path) as source:
        wait_done(source)
        assert source.error() == str(expected.value)
        assert "is longer than the limit of 100 characters" in source.error()
        assert source.row_count() == 3000


# A file changed after it was counted, or while it is: each page shown must be that
# of a fresh read of the file as it is then, or none (refused, and read again).


def assert_fresh(source, path, pages):
    """Each page ``source`` gives is rows of a fresh parse of ``path`` at its place."""
    fresh = load_csv(path)
    for start, stop in pages:
        page = source.rows(start, stop)
        assert page == list(fresh.rows[start : start + len(page)]), (start, stop)
    return fresh


def assert_read_again(source, path, changes=1):
    """``source`` read the file again and counted it to the end: it is a fresh parse."""
    wait_done(source)
    fresh = load_csv(path)
    assert source.error() is None
    assert source.row_count() == len(fresh.rows)
    assert source.columns == fresh.headers
    assert source.rows(0, len(fresh.rows)) == list(fresh.rows)
    again = "" if changes == 1 else rf" \(change {changes}\)"
    assert re.fullmatch(
        rf"{re.escape(path.name)} changed on disk at \d\d:\d\d:\d\d{again}: read it again",
        source.notice(),
    )


def _rewrite(path, edit, *, keep_time=False):
    """Writes ``edit(old bytes)`` over the file in place; ``keep_time``: its time of
    last write is put back, so that only the bytes tell the change."""
    before = path.stat()
    raw = edit(path.read_bytes())
    with path.open("r+b") as file:
        file.write(raw)
        file.truncate()
    if keep_time:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    return raw


def _line(n):
    return f"{n},item {n},{n * 0.5}\n".encode()


def _swap_boundary(raw):
    # Row 128 loses a byte and row 129 gains one: the index entry after row 128 then
    # points one byte into row 129.
    return raw.replace(b"\n128,item 128,", b"\n128,item 18,").replace(
        b"\n129,item 129,", b"\n129,item 1299,"
    )


CHANGES = {
    "delete-a-row": lambda raw: raw.replace(_line(700), b""),
    "insert-a-row": lambda raw: raw.replace(_line(700), _line(700) + b"700,inserted,0\n"),
    "update-at-the-same-size": _swap_boundary,
    "rewrite-at-the-same-size": lambda raw: raw.replace(_line(1), b"") + _line(1),
    "append": lambda raw: raw + b"".join(_line(n) for n in range(3001, 3500)),
    "truncate": lambda raw: raw[: len(raw) // 2],
}


@pytest.mark.parametrize("keep_time", [False, True], ids=["time-changed", "time-kept"])
@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_file_changed_after_its_count_is_read_again_and_shows_no_mixture(
    tmp_path, change, keep_time
):
    path = numbered(tmp_path / "table.csv", 3000)
    with small_reads(sample_rows=100, head_bytes=1 << 16), opened(path) as source:
        wait_done(source)
        _rewrite(path, change, keep_time=keep_time)
        # A page of the first rows, kept since opening, and pages parsed from the file.
        assert_fresh(source, path, [(0, 10), (128, 140), (1490, 1500), (2990, 3000)])
        assert_read_again(source, path)


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_file_changed_under_the_count_is_counted_again_from_the_start(tmp_path, change):
    path = numbered(tmp_path / "table.csv", 3000)
    real_pread = os.pread
    reads = []

    def changing_pread(fd, length, offset):
        if threading.current_thread() is not threading.main_thread():
            reads.append(offset)
            if len(reads) == 3:
                _rewrite(path, change)
        return real_pread(fd, length, offset)

    with (
        small_reads(),
        mock.patch.object(csv_source, "_pread", changing_pread),
        opened(path, chunk_bytes=4096) as source,
    ):
        assert_read_again(source, path)
        assert len(reads) > 3


def test_a_file_gone_is_told_and_read_again_once_it_is_back(tmp_path):
    path = numbered(tmp_path / "table.csv", 3000)
    kept = path.read_bytes()
    with small_reads(sample_rows=100, head_bytes=1 << 16), opened(path) as source:
        wait_done(source)
        path.unlink()
        assert source.rows(1500, 1510) == []
        assert source.error() == f"{path}: no such file"
        assert source.row_count() == 0
        assert source.counting_done()
        assert source.columns == ("Row", "Label", "Value")
        assert source.notice().endswith(": cannot read it")
        assert source.rows(0, 10) == []  # nothing changed since: not read again
        path.write_bytes(b"Row,Label\n")
        assert source.rows(0, 10) == []
        assert source.error() == f"{path}: there are no data rows under the header row"
        path.write_bytes(kept)
        assert_fresh(source, path, [(0, 10), (1500, 1510)])
        assert_read_again(source, path, changes=3)


def test_a_page_read_checks_the_bytes_it_comes_from(tmp_path):
    path = numbered(tmp_path / "table.csv", 3000)
    with small_reads(sample_rows=100, head_bytes=1 << 16), opened(path) as source:
        wait_done(source)
        checks = []
        crc32 = zlib.crc32

        def counted_crc32(data, value=0):
            checks.append(len(data))
            return crc32(data, value)

        with mock.patch.object(csv_source.zlib, "crc32", counted_crc32):
            source.rows(2000, 2010)
        header = len(b"Row,Label,Value\n")
        # The header and the one block of INDEX_STEP rows the page lies in.
        assert checks == [header, len(b"".join(_line(n) for n in range(1985, 2049)))]


def test_a_file_that_can_no_longer_be_read(tmp_path):
    path = numbered(tmp_path / "table.csv", 20_000)
    real_pread = os.pread
    calls = []

    def failing_pread(fd, length, offset):
        if threading.current_thread() is not threading.main_thread():
            calls.append(offset)
            if len(calls) > 3:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real_pread(fd, length, offset)

    with mock.patch.object(csv_source, "_pread", failing_pread):
        with opened(path, chunk_bytes=4096) as source:
            wait_done(source)
            assert source.error() == f"{path}: cannot read the file (Input/output error)"
            assert 0 < source.row_count() < 20_000
            assert source.rows(0, 2) == [("1", "item 1", "0.5"), ("2", "item 2", "1.0")]


def test_close_stops_the_thread(tmp_path):
    path = numbered(tmp_path / "table.csv", 200_000)
    source = CsvSource(path, chunk_bytes=64)
    thread = source._reading.thread
    assert thread is not None and thread.daemon and thread.is_alive()
    source.close()
    assert not thread.is_alive()
    assert not source.counting_done()
    count = source.row_count()
    time.sleep(0.05)
    assert source.row_count() == count
    with pytest.raises(DataError, match="^" + re.escape(f"{path}: the file is closed") + "$"):
        source.rows(0, 3)
    source.close()  # a second time does nothing


@pytest.mark.parametrize("close_first", [False, True], ids=["started", "closed-before-start"])
def test_a_count_opened_unstarted_waits_for_start(tmp_path, close_first):
    path = numbered(tmp_path / "table.csv", 5_000)
    source = CsvSource(path, start=False)
    try:
        assert source.rows(0, 2) == [("1", "item 1", "0.5"), ("2", "item 2", "1.0")]
        time.sleep(0.05)
        assert (source.row_count(), source.counting_done()) == (1000, False)  # the first rows
        if close_first:
            source.close()
        source.start()
        source.start()  # once is enough
        if close_first:
            assert source._reading.thread is not None and source._reading.thread.ident is None
        else:
            wait_done(source)
            assert source.row_count() == 5_000 and source.rows(4_999, 5_000)[0][0] == "5000"
    finally:
        source.close()


def test_a_small_file_is_whole_at_once(tmp_path):
    path = numbered(tmp_path / "table.csv", 10)
    with opened(path) as source:
        assert source._reading.thread is None
        assert source.counting_done()
        assert source.row_count() == 10


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"", "the file is empty; it needs a header row and data rows"),
        (b"\n \n,\n", "the file is empty; it needs a header row and data rows"),
        (b"a,b\n\n", "there are no data rows under the header row"),
        (b'a,"b\n1,2\n', "not valid CSV in the row starting at line 1: unexpected end of data"),
        (
            b"a,b\n1,\xc3(\n",
            "not a text file in UTF-8 (byte 0xc3 at offset 6); save it as UTF-8 CSV",
        ),
        (b"a,b\n1,\0\n", "not a text file (it holds NUL characters)"),
    ],
)
def test_what_load_csv_refuses_at_the_start_is_refused_at_opening(tmp_path, content, message):
    path = tmp_path / "bad.csv"
    path.write_bytes(content)
    with pytest.raises(DataError) as expected:
        load_csv(path)
    assert str(expected.value) == f"{path}: {message}"
    with pytest.raises(DataError) as mine:
        CsvSource(path)
    assert str(mine.value) == str(expected.value)


def test_what_is_not_a_regular_file_is_refused_as_load_csv_refuses_it(tmp_path):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    for path in (tmp_path / "missing.csv", tmp_path, fifo):
        with pytest.raises(DataError) as expected:
            load_csv(path)
        with pytest.raises(DataError) as mine:
            CsvSource(path)
        assert str(mine.value) == str(expected.value)


def test_the_field_size_limit_of_the_process_is_put_back(tmp_path):
    path = numbered(tmp_path / "table.csv", 3000)
    before = csv.field_size_limit()
    with small_reads(), opened(path, chunk_bytes=1000) as source:
        wait_done(source)
        source.rows(1500, 1600)
    assert csv.field_size_limit() == before


def test_random_pages_of_a_larger_file_match_a_full_parse(tmp_path):
    rng = random.Random(13)
    lines = ["id,text,amount"]
    for n in range(30_000):
        kind = rng.randrange(6)
        if kind == 0:
            lines.append(f'{n},"line one\nline two, with ""quotes""",{n}')
        elif kind == 1:
            lines.append(f"{n},5'11\" tall,{n}")  # a quote inside an unquoted field
        elif kind == 2:
            lines.append("")
        else:
            lines.append(f"{n},plain {n},{n / 4}")
    path = tmp_path / "mixed.csv"
    path.write_bytes(codecs.BOM_UTF8 + "\r\n".join(lines).encode())
    table = load_csv(path)
    with opened(path, chunk_bytes=50_000) as source:
        wait_done(source)
        assert source.row_count() == len(table.rows)
        for _ in range(200):
            start = rng.randrange(len(table.rows))
            stop = start + rng.randrange(1, 120)
            assert source.rows(start, stop) == list(table.rows[start:stop])


def test_a_field_far_longer_than_a_read_spans_many_of_them(tmp_path):
    long = "x\n" * 600_000 + '""'  # 1.2 MB, with line breaks and a quote
    lines = [
        "a,b",
        *(f"{n},y" for n in range(500)),
        f'500,"{long}"',
        *(f"{n},z" for n in range(501, 900)),
    ]
    path = tmp_path / "long.csv"
    path.write_text("\n".join(lines) + "\n")
    table = load_csv(path)
    with small_reads(), opened(path, chunk_bytes=4096) as source:
        wait_done(source)
        assert source.error() is None
        assert source.row_count() == len(table.rows) == 900
        assert source.rows(499, 502) == list(table.rows[499:502])
        assert source.rows(500, 501)[0][1] == long.replace('""', '"')


def test_a_field_at_the_limit_is_read_and_one_past_it_is_a_fault(tmp_path, monkeypatch):
    monkeypatch.setattr(data, "MAX_FIELD_CHARS", 100)
    lines = ["a,b", *(f"{n},y" for n in range(200)), f"200,{'x' * 100}", "201,z"]
    path = tmp_path / "limit.csv"
    path.write_text("\n".join(lines) + "\n")
    with small_reads(), opened(path, chunk_bytes=64) as source:
        wait_done(source)
        assert source.error() is None
        assert source.rows(200, 202) == [("200", "x" * 100), ("201", "z")]
    path.write_text("\n".join([*lines[:-2], f"200,{' ' * 101}", "201,z"]) + "\n")
    with pytest.raises(DataError) as expected:
        load_csv(path)
    with small_reads(), opened(path, chunk_bytes=64) as source:
        wait_done(source)
        assert source.error() == str(expected.value)  # even in a row that is blank
        assert source.row_count() == 200


def test_pages_read_while_the_count_goes_on_are_right(tmp_path):
    path = numbered(tmp_path / "table.csv", 100_000)
    table = load_csv(path)
    with opened(path, chunk_bytes=2048) as source:
        checked = 0
        while not source.counting_done():
            known = source.row_count()
            page = source.rows(known - 30, known + 30)
            # The count may go on between the two calls: at least the rows known then.
            assert 30 <= len(page) <= 60
            assert page == list(table.rows[known - 30 : known - 30 + len(page)])
            checked += 1
        assert checked > 1
        wait_done(source)
        assert source.rows(99_990, 100_000) == list(table.rows[99_990:])


def test_lines_ended_by_carriage_returns_alone(tmp_path):
    path = numbered(tmp_path / "mac.csv", 5000, newline="\r")
    table = load_csv(path)
    with small_reads(), opened(path, chunk_bytes=1000) as source:
        wait_done(source)
        assert source.row_count() == 5000
        assert source.rows(4000, 4100) == list(table.rows[4000:4100])


# Inputs that once took seconds to minutes: each is opened and counted in a fresh
# interpreter, against a limit the old reading missed several times over.

_OPEN_AND_COUNT = """
import resource
import time
from vantorel.demo.csv_source import CsvSource

began = time.perf_counter()
with CsvSource({path!r}) as source:
    first = source.rows(0, 10)
    opened = time.perf_counter() - began
    while not source.counting_done():
        time.sleep(0.002)
    report(
        opened=opened,
        counted=time.perf_counter() - began,
        first=first,
        rows=source.row_count(),
        error=source.error(),
        peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
    )
"""


def _numbered_lines(first, stop):
    return "".join(f"{n},item {n}\n" for n in range(first, stop)).encode()


def _blank_lines_first(path):
    # Blank lines before the header and between it and the first data row: the head
    # was parsed again from the start each time its read doubled.
    path.write_bytes(
        b"\n" * 1_500_000 + b"Row,Label\n" + b"\n" * 1_500_000 + _numbered_lines(1, 3001)
    )
    return 3000


def _a_long_cell_of_many_lines(path):
    # 15 million characters in one quoted cell, 5 million line breaks among them.
    cell = b'"' + b"ab\n" * 5_000_000 + b'"'
    path.write_bytes(
        b"Row,Label\n"
        + _numbered_lines(1, 2000)
        + b"2000,"
        + cell
        + b"\n"
        + _numbered_lines(2001, 3001)
    )
    return 3000


def _rows_that_widen(path):
    # Each row a field wider than the one before: two expressions were compiled for
    # every width, and all kept.
    rows = (",".join(map(str, range(1, width + 1))) for width in range(1, 800))
    path.write_bytes(("Row\n" + "\n".join(rows) + "\n").encode())
    return 799


@pytest.mark.parametrize(
    ("write", "limit"),
    [
        (_blank_lines_first, "opened"),
        (_a_long_cell_of_many_lines, "counted"),
        (_rows_that_widen, "counted"),
    ],
    ids=["blank-lines-first", "a-long-cell-of-many-lines", "rows-that-widen"],
)
def test_a_slow_input_opens_and_counts_within_a_second(tmp_path, write, limit):
    path = tmp_path / "slow.csv"
    rows = write(path)
    done = run_scenario(_OPEN_AND_COUNT.format(path=str(path)), timeout=120)
    assert (done["rows"], done["error"], done["first"][0][0]) == (rows, None, "1")
    assert done[limit] < 1.0, done
    # The address sanitizer's runtime keeps its own shadow and freed memory resident.
    assert _SANITIZED or done["peak"] < 300 << 20, done


def test_a_header_of_many_fields_read_a_piece_at_a_time_is_parsed_about_once(tmp_path, monkeypatch):
    # Past a field's limit of bytes, a record not whole yet was parsed again at each
    # read, and each parse read on from the record's start in doubling tries: a
    # header of five million names took seconds. The limit is made small here, so
    # that a header of 400,000 names is past it.
    monkeypatch.setattr(data, "MAX_FIELD_CHARS", 1 << 16)
    path = tmp_path / "wide.csv"
    header = ",".join(f"c{n}" for n in range(400_000))
    path.write_text(header + "\n" + ",".join("7" * 400_000) + "\n", encoding="utf-8")
    parsed = []
    reader = csv.reader

    def counting(handle, *args, **kwargs):
        parsed.append(len(handle.getvalue()))
        return reader(handle, *args, **kwargs)

    monkeypatch.setattr(csv_source.csv, "reader", counting)
    with opened(path, chunk_bytes=1 << 16) as source:
        assert len(source.columns) == 400_000 and source.rows(0, 1)[0][-1] == "7"
    assert sum(parsed) < 2 * path.stat().st_size, parsed
