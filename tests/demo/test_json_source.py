"""JSON tables: arrays of objects read whole and JSON Lines paged from an index."""

import json
import os
import random
import threading
import time
import tracemalloc
from contextlib import contextmanager
from unittest import mock

import pytest
from PySide6.QtCore import Qt

from vantorel.demo import app, csv_source, json_source
from vantorel.demo.data import DataError
from vantorel.demo.json_source import JsonLinesSource
from vantorel.demo.source import TableSource

WAIT_SECONDS = 30.0


def wait_done(source, timeout=WAIT_SECONDS):
    deadline = time.monotonic() + timeout
    while not source.counting_done():
        assert time.monotonic() < deadline, "the count did not end in time"
        time.sleep(0.002)


@contextmanager
def opened(path, **options):
    source = JsonLinesSource(path, **options)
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


def _shown(path):
    """The columns and rows ``python -m vantorel.demo path`` shows, and their numeric flags."""
    source = app.open_source(str(path))
    try:
        wait_done_or_whole(source)
        rows = source.rows(0, source.row_count())
        return source.columns, rows, source.numeric_columns()
    finally:
        source.close()


def wait_done_or_whole(source):
    if not isinstance(source, TableSource):
        source.start()
        wait_done(source)


CARS = (
    '[{"make": "Ford", "year": 1999, "price": 12.50, "used": true},\n'
    ' {"make": "VW", "model": "Golf", "year": 2001, "price": null, "used": false}]\n'
)


@pytest.mark.parametrize(
    ("name", "content", "columns", "rows"),
    [
        pytest.param(
            "cars.json",
            CARS,
            ("make", "year", "price", "used", "model"),
            [("Ford", "1999", "12.50", "true", ""), ("VW", "2001", "", "false", "Golf")],
            id="array-keys-in-first-seen-order",
        ),
        pytest.param(
            "cars.txt",
            CARS,
            ("make", "year", "price", "used", "model"),
            None,
            id="array-by-content",
        ),
        pytest.param(
            "cars",
            '\ufeff  \n{"a": 1}\r\n\r\n  \n{"b": "x", "a": -2.5e3}\r\n{}\n{"a": 3}',
            ("a", "b"),
            [("1", ""), ("-2.5e3", "x"), ("", ""), ("3", "")],
            id="lines-by-content-bom-crlf-blank-lines-no-last-line-end",
        ),
        pytest.param(
            "cars.jsonl",
            '{"n": [1, {"k": "v é"}], "o": {"a": null, "b": [true, 1.0]}, "s": "t\\"q"}\n',
            ("n", "o", "s"),
            [('[1,{"k":"v é"}]', '{"a":null,"b":[true,1.0]}', 't"q')],
            id="nested-values-as-compact-json",
        ),
        pytest.param(
            "big.json",
            '[{"id": ' + "9" * 5000 + ', "f": 1E+400}]',
            ("id", "f"),
            [("9" * 5000, "1E+400")],
            id="numbers-as-written-whatever-their-size",
        ),
        pytest.param(
            "lines.json",
            '{"a": 1}\n{"a": 2}\n',
            ("a",),
            [("1",), ("2",)],
            id="lines-named-json",
        ),
        pytest.param(
            "keys.json",
            '[{"": 1, " b ": 2, "a": "NaN"}]',
            ("Column 1", "b", "a"),
            [("1", "2", "NaN")],
            id="key-names-as-csv-header-names",
        ),
        pytest.param(
            "bom.json",
            '\ufeff [ {"a": 1} ,\r\n{"a": 2} ] \n',
            ("a",),
            [("1",), ("2",)],
            id="array-bom-and-spaces",
        ),
        pytest.param(
            "dup.jsonl",
            '{"a": 1, "a": 2}\n',
            ("a",),
            [("2",)],
            id="duplicate-key-the-last-one",
        ),
    ],
)
def test_a_json_file_opens_as_a_table(tmp_path, name, content, columns, rows):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    shown_columns, shown_rows, _ = _shown(path)
    assert shown_columns == columns
    if rows is not None:
        assert shown_rows == rows


@pytest.mark.parametrize(
    ("name", "content", "numeric"),
    [
        pytest.param(
            "n.json",
            '[{"i": 1, "s": "x", "f": 2.5, "b": true, "m": 1}, {"i": null, "f": "NA", "m": "x"}]',
            (True, False, True, False, False),
            id="array",
        ),
        pytest.param(
            "n.jsonl",
            '{"i": 1, "o": {}, "f": -0.5}\n{"f": 1e3, "i": "7"}\n',
            (True, False, True),
            id="lines",
        ),
    ],
)
def test_numbers_make_numeric_columns_as_in_csv(tmp_path, name, content, numeric):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    assert _shown(path)[2] == numeric


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        pytest.param(
            "e.json", "", "the file is empty; it needs a JSON array of objects", id="empty"
        ),
        pytest.param(
            "e.jsonl", "\n  \n", "the file is empty; it needs one JSON object per line", id="blank"
        ),
        pytest.param(
            "a.json",
            '[{"a": 1},\n {"a": 2,,}]',
            "not valid JSON at line 2, column 10: Expecting property name enclosed in double "
            "quotes",
            id="array-syntax",
        ),
        pytest.param(
            "a.json", '[{"a": 1}', "not valid JSON at line 1, column 10: Expecting ','", id="cut"
        ),
        pytest.param(
            "a.json", "[]", "the JSON array is empty; it has no rows to show", id="empty-array"
        ),
        pytest.param(
            "a.json",
            '[{"a": 1},\n{"a": 2},\n]',
            "not valid JSON at line 2, column 9: Illegal trailing comma before end of array",
            id="trailing-comma",
        ),
        pytest.param(
            "a.json",
            '[{"a": 1} {"a": 2}]',
            "not valid JSON at line 1, column 11: Expecting ',' delimiter",
            id="no-comma",
        ),
        pytest.param(
            "a.json", "[", "not valid JSON at line 1, column 2: Expecting value", id="open"
        ),
        pytest.param("a.json", "x", "not valid JSON at line 1, column 1: Expecting value", id="x"),
        pytest.param(
            "a.json",
            '[{"a": 1}, [1, 2]]',
            "element 2 of the JSON array is an array, not an object",
            id="array-element",
        ),
        pytest.param(
            "a.json", '"text"', "the JSON is a string, not an array of objects", id="a-string"
        ),
        pytest.param(
            "a.json", "[{}, {}]", "the objects have no keys to show as columns", id="no-keys"
        ),
        pytest.param("a.json", "[" * 100_000, "the JSON is nested too deeply to read", id="deep"),
        pytest.param(
            "l.jsonl",
            '{"a": 1}\n\n{"a": 2,}\n',
            "line 3, column 8: not valid JSON: Illegal trailing comma before end of object",
            id="lines-syntax-names-the-line",
        ),
        pytest.param(
            "l.jsonl",
            '{"a": 1}\n[1]\n',
            "line 2: the JSON is an array, not an object; JSON Lines holds one object per line",
            id="lines-not-an-object",
        ),
        pytest.param(
            "one.json",
            '{\n  "cars": []\n}\n',
            "line 1, column 2: not valid JSON: Expecting property name enclosed in double "
            "quotes; the line ends before its JSON value does",
            id="one-object-over-lines",
        ),
        pytest.param(
            "l.jsonl",
            b'{"a": 1}\n{"a": "\xe9"}\n',
            "line 2: not a text file in UTF-8 (byte 0xe9 at offset 16)",
            id="lines-not-utf8",
        ),
        pytest.param(
            "a.json",
            b'[{"a": "\xe9"}]',
            "not a text file in UTF-8 (byte 0xe9 at offset 8); save it as UTF-8 JSON",
            id="array-not-utf8",
        ),
    ],
)
def test_a_broken_json_file_is_one_line_naming_where_and_exit_code_2(
    run_demo, tmp_path, name, content, message
):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    done = run_demo(path, timeout=30)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"vantorel.demo: error: {path}: ")
    assert message in done.stderr


@pytest.mark.parametrize("name", ["a.json", "l.jsonl"])
def test_json_in_utf16_is_refused_saying_to_save_it_as_utf8(tmp_path, name):
    path = tmp_path / name
    path.write_bytes('[{"a": 1}]'.encode("utf-16"))
    with pytest.raises(DataError, match="JSON in UTF-16; save it as UTF-8"):
        app.open_source(str(path))


def test_a_csv_file_starting_with_a_bracket_stays_csv_when_not_named_json(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n1,2\n")
    assert _shown(path)[:2] == (("a", "b"), [("1", "2")])


# A generous JSON Lines file: keys that come and go, a key first seen far in, blank
# and CR LF lines, text beyond ASCII, nested values.


def _big_lines(path, rows, seed=7):
    rng = random.Random(seed)
    lines = []
    for n in range(rows):
        row = {"n": n, "label": f"row {n} é" * rng.randint(1, 3)}
        if n % 3:
            row["even"] = n % 2 == 0
        if n % 7 == 0:
            row["nested"] = {"k": [n, None]}
        if n >= rows - 5:
            row["late"] = "only at the end"
        lines.append(json.dumps(row, ensure_ascii=rng.random() < 0.5))
        if rng.random() < 0.01:
            lines.append("")
    text = "".join(line + ("\r\n" if rng.random() < 0.1 else "\n") for line in lines)
    path.write_text(text, encoding="utf-8", newline="")
    return path


def _reference(path):
    """Columns and rows by a plain read of every line."""
    columns: list[str] = []
    objects = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.strip():
            row = json.loads(line)
            objects.append(row)
            columns += [key for key in row if key not in columns]
    rows = [tuple(json_source.cell_text(row.get(key)) for key in columns) for row in objects]
    return tuple(columns), rows


@pytest.fixture(scope="module")
def big_lines(tmp_path_factory):
    path = _big_lines(tmp_path_factory.mktemp("json") / "big.jsonl", 60_000)
    assert path.stat().st_size > 3 << 20
    return path, _reference(path)


def test_large_json_lines_pages_match_a_plain_read(big_lines):
    path, (columns, rows) = big_lines
    with (
        small_reads(sample_rows=100, head_bytes=1 << 12),
        opened(path, chunk_bytes=1 << 14, start=False) as source,
    ):
        assert 0 < source.row_count() <= 100 and not source.counting_done()
        source.start()
        wait_done(source)
        assert source.error() is None
        assert source.columns == columns
        assert source.row_count() == len(rows)
        for start in (0, 63, 64, 99, 100, 12_345, 30_000, len(rows) - 10):
            assert source.rows(start, start + 50) == rows[start : start + 50], start
        assert source.rows(len(rows) - 3, len(rows) + 10) == rows[-3:]


def test_the_demo_opens_large_json_lines_a_page_at_a_time(big_lines):
    path, (columns, rows) = big_lines
    source = app.open_source(str(path))
    try:
        assert isinstance(source, JsonLinesSource) and not source.counting_done()
        assert source.rows(0, 10) == [row[: len(source.columns)] for row in rows[:10]]
        source.start()
        wait_done(source)
        assert source.rows(40_000, 40_025) == rows[40_000:40_025]
    finally:
        source.close()


@pytest.mark.parametrize(
    ("fixture", "source_type"),
    [("big_lines", JsonLinesSource), ("big_array", json_source.JsonArraySource)],
)
def test_counting_a_large_json_file_holds_little_memory(request, fixture, source_type):
    path, _ = request.getfixturevalue(fixture)
    tracemalloc.start()
    try:
        source = source_type(path)
        try:
            wait_done(source)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            source.close()
    finally:
        tracemalloc.stop()
    # The first rows kept, a read or two and the index: a small part of the file.
    assert peak < 1536 << 10 < path.stat().st_size // 2, peak


def test_a_fault_late_in_large_json_lines_keeps_the_rows_before_it(tmp_path):
    path = tmp_path / "late.jsonl"
    lines = [json.dumps({"n": n}) for n in range(5000)]
    lines[4321] = '{"n": 4321'
    path.write_text("\n".join(lines) + "\n")
    with small_reads(sample_rows=10, head_bytes=64), opened(path) as source:
        wait_done(source)
        assert source.error() == (
            f"{path}: line 4,322, column 11: not valid JSON: Expecting ',' delimiter; the "
            "line ends before its JSON value does, and JSON Lines holds one object per line"
        )
        assert source.row_count() == 4321
        assert source.rows(4300, 4400)[-1] == ("4320",)


def test_a_fault_anywhere_in_small_json_lines_refuses_it(tmp_path):
    path = tmp_path / "small.jsonl"
    lines = [json.dumps({"n": n}) for n in range(3000)]  # past the rows read at opening
    lines[2500] = "nope"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(DataError, match=r"line 2,501, column 1: not valid JSON"):
        app.open_source(str(path))


def test_a_line_over_the_limit_is_a_fault_naming_it(tmp_path, monkeypatch):
    monkeypatch.setattr(json_source, "MAX_ROW_BYTES", 100)
    path = tmp_path / "long.jsonl"
    path.write_text('{"a": 1}\n{"a": "' + "x" * 200 + '"}\n{"a": 3}\n')
    with opened(path) as source:
        wait_done(source)
        assert source.error() == f"{path}: line 2 is longer than the limit of 100 bytes"
        assert source.rows(0, 5) == [("1",)]


def test_keys_past_the_column_limit_are_a_fault(tmp_path, monkeypatch):
    monkeypatch.setattr(json_source, "MAX_COLUMNS", 3)
    path = tmp_path / "wide.jsonl"
    path.write_text('{"a": 1, "b": 2}\n{"c": 3}\n{"d": 4}\n')
    with opened(path) as source:
        wait_done(source)
        assert source.error() == f"{path}: line 3 brings the keys past the limit of 3 columns"
        assert source.columns == ("a", "b", "c")
        assert source.rows(0, 5) == [("1", "2", ""), ("", "", "3")]


@pytest.mark.parametrize(
    ("name", "source_type", "old", "new"),
    [
        pytest.param(
            "change.jsonl",
            JsonLinesSource,
            "".join(json.dumps({"n": n}) + "\n" for n in range(20_000)),
            '{"m": "new"}\n' * 30,
            id="lines",
        ),
        pytest.param(
            "change.json",
            json_source.JsonArraySource,
            json.dumps([{"n": n} for n in range(20_000)]),
            json.dumps([{"m": "new"}] * 30),
            id="array",
        ),
    ],
)
def test_a_json_file_changed_under_the_count_is_read_again(tmp_path, name, source_type, old, new):
    path = tmp_path / name
    path.write_text(old)
    release = threading.Event()
    real_pread = os.pread

    def held_pread(fd, size, offset):
        if threading.current_thread() is not threading.main_thread():
            assert release.wait(WAIT_SECONDS)
        return real_pread(fd, size, offset)

    with (
        small_reads(sample_rows=10, head_bytes=64),
        mock.patch.object(csv_source, "_pread", held_pread),
    ):
        source = source_type(path)
        try:
            # The count waits on its first read while the file is saved anew.
            assert source.rows(0, 2) == [("0",), ("1",)]
            path.write_text(new)
            release.set()
            assert source.rows(0, 2) == [("new",), ("new",)]
            assert f"{name} changed on disk" in source.notice()
            wait_done(source)
            assert (source.columns, source.row_count()) == (("m",), 30)
        finally:
            release.set()
            source.close()


@pytest.mark.parametrize(
    "text",
    ["", "  ", " {} x", "\n[1,]", '  {"a"', "[[[[[", '{"a": 1}}', "\t\r\n", "nul", '"\\x"', "1 2"],
)
def test_a_json_fault_is_placed_as_json_loads_places_it(text):
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as found:
        json_source._loads(text)
    assert (found.value.msg, found.value.pos) == (expected.value.msg, expected.value.pos)


@pytest.mark.parametrize(
    ("name", "content", "said"),
    [
        pytest.param("cars.json", CARS, "screenshot of cars.json (2 rows)", id="array"),
        pytest.param(
            "cars.jsonl",
            '{"a": 1}\n{"a": 2}\n{"b": 3}\n',
            "screenshot of cars.jsonl (3 rows)",
            id="lines",
        ),
    ],
)
def test_the_demo_shows_a_json_file(run_demo, tmp_path, name, content, said):
    (tmp_path / name).write_text(content, encoding="utf-8")
    done = run_demo(name, "--screenshot", "shot.png")
    assert (done.returncode, done.stderr) == (0, "")
    assert said in done.stdout


# A generous JSON array: elements of other shapes and sizes, white space of every
# kind between them, text beyond ASCII split across reads.


def _big_array(path, rows, seed=11):
    rng = random.Random(seed)
    parts = []
    for n in range(rows):
        row = {"n": n, "name": "é€😀"[n % 3] * rng.randint(0, 40), "x": rng.random() * 1e6}
        if n % 5 == 0:
            row["list"] = [n, {"deep": [True, None]}]
        if n == rows - 2:
            row["last"] = "late key"
        parts.append(json.dumps(row, ensure_ascii=rng.random() < 0.3))
    spaces = [",", ", ", ",\n", "\n,\r\n  ", ",\t"]
    text = "[" + "".join(part + rng.choice(spaces) for part in parts[:-1]) + parts[-1] + "\n]\n"
    path.write_text(text, encoding="utf-8", newline="")
    return path


def _array_reference(path):
    objects = json.loads(path.read_text(encoding="utf-8"))
    columns: list[str] = []
    for row in objects:
        columns += [key for key in row if key not in columns]
    rows = [tuple(json_source.cell_text(row.get(key)) for key in columns) for row in objects]
    return tuple(columns), rows


@pytest.fixture(scope="module")
def big_array(tmp_path_factory):
    path = _big_array(tmp_path_factory.mktemp("json") / "big.json", 40_000)
    assert path.stat().st_size > 3 << 20
    return path, _array_reference(path)


@pytest.mark.parametrize("chunk_bytes", [1 << 16, 1000, 97])
def test_a_large_json_array_pages_match_a_plain_read(big_array, chunk_bytes):
    path, (columns, rows) = big_array
    with small_reads(sample_rows=50, head_bytes=1 << 12):
        source = json_source.JsonArraySource(path, chunk_bytes=chunk_bytes)
    try:
        wait_done(source, timeout=120)
        assert source.error() is None
        assert (source.columns, source.row_count()) == (columns, len(rows))
        for start in (0, 49, 50, 64, 1000, 20_001, len(rows) - 7):
            assert source.rows(start, start + 40) == rows[start : start + 40], start
    finally:
        source.close()


def test_the_demo_opens_a_large_json_array_a_page_at_a_time(big_array):
    path, (_, rows) = big_array
    source = app.open_source(str(path))
    try:
        assert isinstance(source, json_source.JsonArraySource) and not source.counting_done()
        width = len(source.columns)
        assert source.rows(0, 10) == [row[:width] for row in rows[:10]]
        source.start()
        wait_done(source)
        assert source.rows(len(rows) - 25, len(rows)) == rows[-25:]
    finally:
        source.close()


def _late_array(fault):
    """A large array whose element 3,001 onwards is ``fault``."""
    return "[" + ",\n".join(json.dumps({"n": n}) for n in range(3000)) + ",\n" + fault


@pytest.mark.parametrize(
    ("tail", "rows", "message"),
    [
        pytest.param('"text"]', 3000, "element 3,001 of the JSON array is a string", id="string"),
        pytest.param(
            '{"n": 1,}]', 3000, "not valid JSON at line 3,001, column 8: Illegal", id="json"
        ),
        pytest.param(
            '{"n": 1}', 3001, "not valid JSON at line 3,001, column 9: Expecting ','", id="cut"
        ),
        pytest.param('{"n": 1}] x', 3001, "line 3,001, column 11: Extra data", id="extra"),
        pytest.param('{"n": "\xe9"}]', 3000, "not a text file in UTF-8 (byte 0xe9", id="not-utf8"),
    ],
)
def test_a_fault_late_in_a_large_json_array_keeps_the_rows_before_it(tmp_path, tail, rows, message):
    path = tmp_path / "late.json"
    text = _late_array(tail)
    path.write_bytes(text.encode("utf-8") if "\xe9" not in tail else text.encode("latin-1"))
    with small_reads(sample_rows=10, head_bytes=64):
        source = json_source.JsonArraySource(path, chunk_bytes=1000)
    try:
        wait_done(source)
        assert message in source.error()
        assert source.error().startswith(f"{path}: ")
        assert source.row_count() == rows
        assert source.rows(2990, 3000)[-1] == ("2999",)
    finally:
        source.close()


def test_an_invalid_json_array_is_placed_as_json_loads_places_it(tmp_path):
    text = '[{"a": 1},\n  {"a": "é€😀", "b": [1, 2,, 3]}]'
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    path = tmp_path / "bad.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(DataError) as found:
        app.open_source(str(path))
    line, column = expected.value.lineno, expected.value.colno
    assert f"at line {line}, column {column}: {expected.value.msg}" in str(found.value)


def test_an_element_over_the_limit_is_a_fault_naming_it(tmp_path, monkeypatch):
    monkeypatch.setattr(json_source, "MAX_ROW_BYTES", 100)
    path = tmp_path / "long.json"
    path.write_text('[{"a": 1}, {"a": "' + "x" * 500 + '"}, {"a": 3}]')
    source = json_source.JsonArraySource(path, chunk_bytes=16)
    try:
        wait_done(source)
        assert source.error() == (
            f"{path}: element 2 of the JSON array is longer than the limit of 100 bytes"
        )
        assert source.rows(0, 5) == [("1",)]
    finally:
        source.close()


@pytest.mark.parametrize(
    ("name", "content"),
    [
        pytest.param("deep.json", '[{"a": ' + "[" * 3000 + "]" * 3000 + "}]", id="array"),
        pytest.param("deep.jsonl", '{"a": ' + "[" * 3000 + "]" * 3000 + "}\n", id="lines"),
    ],
)
def test_a_value_nested_deeper_than_python_recurses_is_shown_as_text(tmp_path, name, content):
    """The JSON scanner reads deeper than Python's recursion limit: the cell's text is
    made without recursing."""
    path = tmp_path / name
    path.write_text(content)
    assert _shown(path)[:2] == (("a",), [("[" * 3000 + "]" * 3000,)])


def test_the_viewer_shows_a_json_table_with_its_numbers_right_aligned(viewer, tmp_path):
    path = tmp_path / "cars.json"
    path.write_text(CARS, encoding="utf-8")
    source = app.open_source(str(path))
    try:
        window = viewer(source)
        model = window.model
        headers = [
            model.headerData(column, Qt.Orientation.Horizontal, Qt.ItemDataRole.DisplayRole)
            for column in range(model.columnCount())
        ]
        assert headers == ["make", "year", "price", "used", "model"]
        right = [
            bool(
                model.data(model.index(0, column), Qt.ItemDataRole.TextAlignmentRole)
                & Qt.AlignmentFlag.AlignRight.value
            )
            for column in range(model.columnCount())
        ]
        assert right == [False, True, True, False, False]
        assert model.data(model.index(1, 2), Qt.ItemDataRole.DisplayRole) == ""  # null
    finally:
        window.close()
        source.close()
