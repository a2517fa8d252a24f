"""The demo's CSV loader at its limits: how much of a file it reads, how long a field may be."""

import codecs
import csv
import os
import re

import pytest

from vantorel.demo import data
from vantorel.demo.data import DataError, load_csv, parse_csv


@pytest.fixture
def small_file_limit(monkeypatch):
    """A file limit of 64 bytes, so a test need not write hundreds of MiB."""
    monkeypatch.setattr(data, "MAX_FILE_BYTES", 64)
    return 64


def _csv_of_size(path, size):
    """A CSV file of exactly ``size`` bytes: a header row and one data row."""
    path.write_bytes(b"A\n" + b"x" * (size - 3) + b"\n")
    return path


@pytest.mark.parametrize(
    ("size", "refused"),
    [
        pytest.param(64, False, id="at-the-limit"),
        pytest.param(65, True, id="one-byte-over"),
        pytest.param(1 << 20, True, id="far-over"),
    ],
)
def test_a_file_over_the_size_limit_is_refused_naming_the_limit(
    tmp_path, small_file_limit, size, refused
):
    path = _csv_of_size(tmp_path / "sized.csv", size)
    if refused:
        message = f"{path}: the file is larger than the limit of 64 bytes"
        with pytest.raises(DataError, match=f"^{re.escape(message)}$"):
            load_csv(path)
    else:
        assert load_csv(path).rows == (("x" * (size - 3),),)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs Linux /proc")
def test_the_size_limit_holds_for_a_file_longer_than_its_reported_size(small_file_limit):
    # A /proc file is a regular file whose stat size (0) says nothing of its
    # length, as with a file that grows while it is read: only the read can tell.
    assert os.stat("/proc/self/maps").st_size == 0
    with pytest.raises(DataError, match="larger than the limit of 64 bytes"):
        load_csv("/proc/self/maps")


# The csv module's own limit, which refused such fields as "not valid CSV".
_CSV_DEFAULT_FIELD_LIMIT = 131072


@pytest.fixture
def small_field_limit(monkeypatch):
    """A field limit of 1,000 characters, so a test need not build 16 MiB fields."""
    monkeypatch.setattr(data, "MAX_FIELD_CHARS", 1000)
    return 1000


@pytest.fixture
def process_field_limit():
    """The csv module's process-wide field limit, set to a value of the test's own
    and put back afterwards whatever the code under test did."""
    previous = csv.field_size_limit(4321)
    yield 4321
    csv.field_size_limit(previous)


def _with_field(length, *, quoted=False):
    """CSV text whose field in the data row at line 3 is ``length`` characters long."""
    field = "y" * length
    return "Id,Note\n1,short\n2," + (f'"{field}"' if quoted else field) + "\n"


@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "quoted"])
def test_a_field_longer_than_the_csv_modules_default_limit_is_read(tmp_path, quoted):
    path = tmp_path / "long.csv"
    path.write_text(_with_field(200_000, quoted=quoted), encoding="utf-8")
    assert 200_000 > _CSV_DEFAULT_FIELD_LIMIT
    assert load_csv(path).rows == (("1", "short"), ("2", "y" * 200_000))


@pytest.mark.parametrize(
    ("length", "quoted", "refused"),
    [
        pytest.param(1000, False, False, id="at-the-limit"),
        pytest.param(1000, True, False, id="quoted-at-the-limit"),
        pytest.param(1001, False, True, id="one-over"),
        pytest.param(1001, True, True, id="quoted-one-over"),
        pytest.param(50_000, False, True, id="far-over"),
    ],
)
def test_a_field_over_the_field_limit_is_refused_naming_the_limit(
    small_field_limit, length, quoted, refused
):
    text = _with_field(length, quoted=quoted)
    if refused:
        message = (
            "long.csv: a field in the row starting at line 3 is longer than the limit "
            "of 1,000 characters"
        )
        with pytest.raises(DataError, match=f"^{re.escape(message)}$"):
            parse_csv(text, "long.csv")
    else:
        assert parse_csv(text, "long.csv").rows[1] == ("2", "y" * length)


@pytest.mark.parametrize(
    ("text", "refused"),
    [
        pytest.param(_with_field(5000), False, id="read-past-the-process-limit"),
        pytest.param(_with_field(20_000), True, id="field-too-long"),
        pytest.param('A,B\n1,"2"3\n', True, id="invalid-csv"),
    ],
)
def test_parsing_leaves_the_process_wide_field_limit_as_it_was(
    monkeypatch, process_field_limit, text, refused
):
    monkeypatch.setattr(data, "MAX_FIELD_CHARS", 10_000)
    if refused:
        with pytest.raises(DataError):
            parse_csv(text, "t.csv")
    else:
        parse_csv(text, "t.csv")  # the demo's own limit, not the lower one of the process
    assert csv.field_size_limit() == process_field_limit


@pytest.mark.parametrize(
    ("cells", "numeric"),
    [
        (["1", "-2.5", "+3", "1e3", ".5", " 7 "], True),
        (["[98]", "55.845"], True),  # a mass number in brackets
        (["1", "", "3"], True),  # empty cells are left out
        (["1", "NA", "N/A", "NaN", "null", "-", "2"], True),  # missing-value marks
        (["1", "na", "n/a", "nan", "NULL", "2"], True),  # in any case
        (["NA", "-", ""], False),  # nothing but marks: no number seen
        (["", ""], False),
        (["1", "n.a.", "2"], False),  # not a common mark
        (["1", "two"], False),
        (["1", "inf"], False),
        (["1", "1_000"], False),  # a Python literal, not a number as written in a table
        (["1", "1,5"], False),
        (["1", "[x]"], False),
        (["1", "--"], False),
    ],
)
def test_a_column_is_numeric_when_its_cells_are_numbers_or_missing_marks(cells, numeric):
    table = data.Table("t", ("Value", "Label"), tuple((cell, "x") for cell in cells))
    assert table.numeric_columns() == (numeric, False)


@pytest.mark.parametrize(
    ("bom", "body"),
    [
        (b"", b"ab,c\n1,\xff\n"),
        (codecs.BOM_UTF8, b"ab,c\n1,\xff\n"),
        (codecs.BOM_UTF8, b"ab,c\n1,caf\xc3\n"),  # a sequence cut short
    ],
    ids=["no-mark", "after-a-byte-order-mark", "cut-sequence-after-a-mark"],
)
def test_invalid_utf8_names_its_byte_and_its_offset_in_the_file(tmp_path, bom, body):
    path = tmp_path / "bad.csv"
    path.write_bytes(bom + body)
    at = len(bom) + body.index(b"\xff" if b"\xff" in body else b"\xc3")
    with pytest.raises(DataError) as refused:
        load_csv(path)
    byte = (bom + body)[at]
    assert str(refused.value) == (
        f"{path}: not a text file in UTF-8 (byte 0x{byte:02x} at offset {at}); save it as UTF-8 CSV"
    )
