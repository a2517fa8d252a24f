"""The Parquet source against a plain read of the same file: every page, across row
groups and the copy's batches, before, during and after the copy; cells as the table
shows them; faults in the data, a file changed on disk, and the copy given back."""

import datetime
import decimal
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from vantorel.demo import parquet_source  # noqa: E402
from vantorel.demo.app import open_source  # noqa: E402
from vantorel.demo.data import DataError  # noqa: E402
from vantorel.demo.parquet_source import ParquetSource, _text  # noqa: E402
from vantorel.demo.source import parquet_kind  # noqa: E402

ROWS = 2_345
GROUP_ROWS = 500
# Small batches, so that a row group holds several and a page may straddle two.
SMALL_BATCH = 64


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
            "local": pa.array(
                [
                    None if n % 11 == 0 else datetime.datetime(2022, 3, 4, 5, 6, n % 60)
                    for n in range(rows)
                ],
                pa.timestamp("us"),
            ),
            "kind": pa.array(
                [("α", "beta", None, "гамма")[n % 4] for n in range(rows)]
            ).dictionary_encode(),
            "wide": pa.array(["w" * (n % 300) + f"|{n}" for n in range(rows)]),
        }
    )


@pytest.fixture(scope="module")
def parquet_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("parquet") / "table.parquet"
    pq.write_table(_table(ROWS), path, row_group_size=GROUP_ROWS)
    return path


@pytest.fixture
def small_batches(monkeypatch):
    monkeypatch.setattr(parquet_source, "BATCH_ROWS", SMALL_BATCH)


def _expected(path):
    """The rows of a plain read, each cell as the source should show it."""
    table = pq.read_table(path)
    columns = [table.column(name).to_pylist() for name in table.column_names]
    return [tuple(map(_text, row)) for row in zip(*columns, strict=True)]


def _pages(source, starts, size=25):
    return {start: source.rows(start, start + size) for start in starts}


def _copy_fds():
    """The descriptors of this process open on files with no name left: the copies."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.endswith("(deleted)"):
            found.append(target)
    return found


@pytest.mark.parametrize("mode", ["decoded", "while-copying", "copied"])
@pytest.mark.parametrize(
    "batch", [SMALL_BATCH, parquet_source.BATCH_ROWS], ids=["small", "default"]
)
def test_every_page_equals_a_plain_read(parquet_file, monkeypatch, mode, batch):
    monkeypatch.setattr(parquet_source, "BATCH_ROWS", batch)
    expected = _expected(parquet_file)
    source = ParquetSource(parquet_file, start=mode != "decoded")
    try:
        if mode == "copied":
            assert source.wait(30) and source.copied() == 1.0
        assert source.row_count() == ROWS and source.counting_done()
        starts = list(range(0, ROWS, 25))
        # Forward, then anywhere: backwards, across groups and batches, past the end.
        jumps = random.Random(7).sample(starts, 40) + [490, 63, 1990, ROWS - 3, -4]
        for start in starts + jumps:
            assert source.rows(start, start + 25) == expected[max(0, start) : start + 25], start
        assert source.rows(0, ROWS) == expected
        assert source.error() is None and source.notice() is None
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
            "local",
            "kind",
            "wide",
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
            False,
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
            "",
            "α",
            "|0",
        )
        (later,) = source.rows(39, 40)
        assert later[4] == "[39,40]" and later[9] == "<39 bytes>"  # longer than 32 bytes
        assert source.rows(3, 4)[0][9] == "0x030303"
        assert source.rows(1, 2)[0][10:12] == ("2022-03-04T05:06:01", "beta")
    finally:
        source.close()


@pytest.mark.parametrize(
    ("column", "shown"),
    [
        (
            pa.array([1, 1_500, None], pa.timestamp("ns")),
            ["1970-01-01T00:00:00.000000001", "1970-01-01T00:00:00.000001500", ""],
        ),
        (
            pa.array([1], pa.timestamp("ns", tz="+05:30")),
            ["1970-01-01T05:30:00.000000001+0530"],
        ),
        (pa.array([1], pa.time64("ns")), ["00:00:00.000000001"]),
        (
            pa.array([0, 10**13], pa.timestamp("s")),
            ["1970-01-01T00:00:00.000", "<value out of range: 10000000000000000>"],
        ),
        (pa.array([2**31 - 1], pa.date32()), ["<value out of range: 2147483647>"]),
        (
            pa.array([1_000_000], pa.timestamp("us", tz="Mars/Phobos")),
            ["1970-01-01T00:00:01.000000Z"],
        ),
        (
            pa.array(
                [{"t": 1, "l": [2]}],
                pa.struct([("t", pa.timestamp("ns")), ("l", pa.list_(pa.time64("ns")))]),
            ),
            ['{"t":"1970-01-01 00:00:00.000000001","l":["00:00:00.000000002"]}'],
        ),
    ],
    ids=[
        "nanoseconds",
        "nanoseconds-zoned",
        "time-nanoseconds",
        "past-year-9999",
        "date-far",
        "zone-unknown",
        "nested-nanoseconds",
    ],
)
def test_times_python_cannot_hold_are_shown_rather_than_failing(tmp_path, column, shown):
    path = tmp_path / "times.parquet"
    pq.write_table(pa.table({"t": column}), path, coerce_timestamps=None)
    with ParquetSource(path) as source:
        assert source.wait(30) and source.error() is None
        assert source.rows(0, len(shown)) == [(text,) for text in shown]


def test_a_nanosecond_column_shows_every_page_alike(tmp_path, small_batches):
    path = tmp_path / "nanoseconds.parquet"
    # A page of whole microseconds, which Python's types hold, then one that is not.
    times = [1_000] * SMALL_BATCH + [1]
    pq.write_table(pa.table({"t": pa.array(times, pa.timestamp("ns"))}), path)
    with ParquetSource(path) as source:
        assert source.rows(0, 1) == [("1970-01-01T00:00:00.000001000",)]
        assert source.rows(SMALL_BATCH, SMALL_BATCH + 1) == [("1970-01-01T00:00:00.000000001",)]


def test_nested_times_no_text_can_be_made_of_are_one_line(tmp_path, run_demo):
    path = tmp_path / "nested.parquet"
    kind = pa.struct([("t", pa.timestamp("us", tz="Mars/Phobos"))])
    pq.write_table(pa.table({"s": pa.array([{"t": 1}], kind)}), path, coerce_timestamps=None)
    done = run_demo(path, env={"QT_QPA_PLATFORM": "offscreen"})
    assert done.returncode == 2
    assert done.stderr.startswith(f"vantorel.demo: error: {path}: row 1 cannot be shown (")
    assert done.stderr.count("\n") == 1


def test_a_parquet_file_is_told_by_its_magic_whatever_its_name(parquet_file, tmp_path):
    renamed = tmp_path / "data.csv"
    renamed.write_bytes(parquet_file.read_bytes())
    assert parquet_kind(renamed) == "plain"
    source = open_source(str(renamed))
    try:
        assert isinstance(source, ParquetSource) and source.row_count() == ROWS
    finally:
        source.close()
    cut = tmp_path / "cut.parquet"
    cut.write_bytes(parquet_file.read_bytes()[:-100])
    assert parquet_kind(cut) == "cut"


def test_a_broken_parquet_file_is_one_line(parquet_file, tmp_path):
    broken = tmp_path / "broken.parquet"
    data = parquet_file.read_bytes()
    broken.write_bytes(data[:4] + b"\0" * (len(data) - 12) + data[-8:])
    with pytest.raises(DataError, match=r"broken\.parquet: not a Parquet file that can be read"):
        ParquetSource(broken)


@pytest.mark.parametrize(
    "footer",
    [
        pytest.param(lambda data: (len(data) - 8).to_bytes(4, "little"), id="whole-file"),
        pytest.param(lambda data: (2**32 - 1).to_bytes(4, "little"), id="past-the-file"),
    ],
)
def test_a_footer_of_absurd_length_is_one_line(parquet_file, tmp_path, footer):
    broken = tmp_path / "footer.parquet"
    data = parquet_file.read_bytes()
    broken.write_bytes(data[:-8] + footer(data) + data[-4:])
    with pytest.raises(DataError) as refused:
        ParquetSource(broken)
    assert str(refused.value).startswith(f"{broken}: not a Parquet file that can be read (")
    assert "\n" not in str(refused.value)


def test_an_encrypted_parquet_file_is_told_as_one(tmp_path):
    # Encrypted footers start and end with their own magic; the rest is never read.
    path = tmp_path / "sealed.parquet"
    path.write_bytes(b"PARE" + bytes(range(256)) + b"PARE")
    with pytest.raises(DataError) as refused:
        open_source(str(path))
    assert str(refused.value) == (
        f"{path}: an encrypted Parquet file, which the demo cannot decrypt"
    )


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


def _corrupt(source_path, path, group):
    """``source_path`` copied to ``path`` with the first page header of ``group``'s
    first column overwritten: that group cannot be decoded from its start."""
    column = pq.ParquetFile(source_path).metadata.row_group(group).column(0)
    at = column.dictionary_page_offset if column.has_dictionary_page else column.data_page_offset
    data = bytearray(source_path.read_bytes())
    data[at : at + 24] = b"\xff" * 24
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("started", [False, True], ids=["decoded", "copied"])
def test_a_fault_in_a_later_row_group_stops_the_rows_at_it(
    parquet_file, tmp_path, small_batches, started
):
    expected = _expected(parquet_file)
    faulty = _corrupt(parquet_file, tmp_path / "faulty.parquet", 2)
    source = ParquetSource(faulty, start=started)
    try:
        if started:
            assert source.wait(30) and source.copied() < 1.0
        assert source.rows(0, 25) == expected[:25]
        # A page across the fault comes short, and the source tells why in one line.
        assert source.rows(990, 1015) == expected[990:1000]
        error = source.error()
        assert error is not None and "\n" not in error
        assert error.startswith(f"{faulty}: row 1,001 cannot be read (")
        with pytest.raises(DataError) as raised:
            source.rows(1000, 1025)
        assert str(raised.value) == error
        # The groups after it, and the rows before it, are read still.
        assert source.rows(1500, 1525) == expected[1500:1525]
        assert source.rows(975, 1000) == expected[975:1000]
    finally:
        source.close()


def test_a_file_whose_first_rows_cannot_be_decoded_is_refused_at_once(
    parquet_file, tmp_path, run_demo
):
    faulty = _corrupt(parquet_file, tmp_path / "faulty.parquet", 0)
    with pytest.raises(DataError, match=r"faulty\.parquet: row 1 cannot be read \("):
        ParquetSource(faulty)
    done = run_demo(faulty, env={"QT_QPA_PLATFORM": "offscreen"})
    assert done.returncode == 2
    assert done.stderr.startswith(f"vantorel.demo: error: {faulty}: row 1 cannot be read (")
    assert done.stderr.count("\n") == 1


def test_a_parquet_file_cut_short_is_told_as_one(parquet_file, tmp_path, run_demo):
    cut = tmp_path / "cut.parquet"
    cut.write_bytes(parquet_file.read_bytes()[:-100])
    done = run_demo(cut, env={"QT_QPA_PLATFORM": "offscreen"})
    assert (done.returncode, done.stderr) == (
        2,
        f"vantorel.demo: error: {cut}: a Parquet file cut short (its footer is missing)\n",
    )


def _write(path, table, **options):
    """``table`` written at ``path`` through a temporary name, as a program saving it would."""
    written = path.with_name(path.name + ".new")
    pq.write_table(table, written, **options)
    os.replace(written, path)


def test_a_file_changed_on_disk_is_read_again_and_said_so(tmp_path, small_batches):
    path = tmp_path / "changing.parquet"
    _write(path, _table(300), row_group_size=100)
    source = ParquetSource(path)
    try:
        assert source.wait(30) and source.rows(0, 3) == _expected(path)[:3]
        _write(path, _table(1200).slice(50), row_group_size=70)
        expected = _expected(path)
        assert source.rows(0, 25) == expected[:25]
        assert source.row_count() == 1150
        notice = source.notice()
        assert notice is not None and notice.startswith("changing.parquet changed on disk at ")
        assert notice.endswith(": read it again")
        assert source.wait(30) and source.copied() == 1.0  # a copy of the new file
        assert source.rows(0, 1150) == expected

        path.write_bytes(b"PAR1 not yet written")
        with pytest.raises(DataError, match="changing.parquet"):
            source.rows(0, 25)
        assert source.notice().endswith("(change 2): cannot read it")
        assert source.row_count() == 0
        _write(path, _table(40))
        assert source.rows(0, 40) == _expected(path)
        assert source.notice().endswith("(change 3): read it again")
    finally:
        source.close()


def test_a_file_gone_from_its_path_is_one_change_and_read_again_once_back(tmp_path):
    path = tmp_path / "moved.parquet"
    away = tmp_path / "away.parquet"
    _write(path, _table(300), row_group_size=100)
    with ParquetSource(path) as source:
        assert source.wait(30) and source.rows(0, 3) == _expected(path)[:3]
        path.rename(away)
        notices = []
        for _ in range(3):
            with pytest.raises(DataError):
                source.rows(0, 3)
            notices.append(source.notice())
        # The viewer reads its page again at each new notice: one per change found.
        assert len(set(notices)) == 1 and notices[0].endswith(": cannot read it")
        away.rename(path)
        assert source.rows(0, 3) == _expected(path)[:3]
        assert source.notice().endswith("(change 2): read it again")


_FIFO_CHILD = textwrap.dedent(
    """
    import os, sys
    from vantorel.demo.data import DataError
    from vantorel.demo.parquet_source import ParquetSource

    path = sys.argv[1]
    with ParquetSource(path) as source:
        source.rows(0, 3)
        os.unlink(path)
        os.mkfifo(path)
        try:
            source.rows(0, 3)
        except DataError as exc:
            print(exc)
    """
)


def test_a_file_replaced_by_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    path = tmp_path / "piped.parquet"
    _write(path, _table(300), row_group_size=100)
    done = subprocess.run(
        [sys.executable, "-c", _FIFO_CHILD, str(path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{path}: not a regular file\n", "")


def test_a_file_rewritten_in_place_with_the_same_size_and_time_is_told_by_its_footer(tmp_path):
    path = tmp_path / "same.parquet"
    plain = {"compression": "none", "use_dictionary": False}
    pq.write_table(pa.table({"n": pa.array(range(1000), pa.int64())}), path, **plain)
    status = os.stat(path)
    source = ParquetSource(path)
    try:
        assert source.rows(0, 1) == [("0",)]
        pq.write_table(pa.table({"n": pa.array(range(7, 1007), pa.int64())}), path, **plain)
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
        assert os.stat(path).st_size == status.st_size
        assert source.rows(0, 1) == [("7",)]
        assert "changed on disk" in source.notice()
    finally:
        source.close()


@pytest.mark.parametrize("fault", ["write fails", "disk nearly full"])
def test_a_copy_that_cannot_be_written_leaves_every_page_to_the_file(
    parquet_file, small_batches, monkeypatch, fault
):
    if fault == "write fails":
        write, calls = parquet_source._Copier._write, []

        def failing(self, group, index, batch):
            calls.append(index)
            if len(calls) > 5:
                raise OSError(28, "No space left on device")
            write(self, group, index, batch)

        monkeypatch.setattr(parquet_source._Copier, "_write", failing)
        told = "the copy could not be written (No space left on device)"
    else:
        monkeypatch.setattr(parquet_source, "DISK_RESERVE_BYTES", 1 << 62)
        told = "no room on disk for a copy (less than "
    expected = _expected(parquet_file)
    source = ParquetSource(parquet_file)
    try:
        assert source.wait(30)
        notice = source.notice()
        assert notice is not None and notice.startswith(f"table.parquet: {told}")
        assert notice.endswith("; pages are decoded from the file, slower")
        for start in [*range(0, ROWS, 25), 1990, 40, 1000]:
            assert source.rows(start, start + 25) == expected[start : start + 25]
    finally:
        source.close()


def test_close_stops_the_copy_and_gives_its_room_back(parquet_file, small_batches):
    before = _copy_fds()
    source = ParquetSource(parquet_file)
    source.rows(2000, 2025)  # made while the copy runs: it goes there first
    assert len(_copy_fds()) > len(before)
    source.close()
    assert _copy_fds() == before
    assert not [thread for thread in threading.enumerate() if thread.name.startswith("copy of")]
    with pytest.raises(DataError, match="the file is closed"):
        source.rows(0, 1)
    source.close()  # twice does no harm


_CHILD = textwrap.dedent(
    """
    import sys, time
    import pyarrow as pa, pyarrow.parquet as pq
    from vantorel.demo import parquet_source
    parquet_source.BATCH_ROWS = 256
    path = sys.argv[1] + "/big.parquet"
    pq.write_table(pa.table({"n": range(2_000_000), "s": [f"row {n}" for n in range(2_000_000)]}),
                   path, row_group_size=500_000)
    source = parquet_source.ParquetSource(path)
    while source.copied() == 0:
        time.sleep(0.01)
    assert source.copied() < 1
    print("copying", flush=True)
    if sys.argv[2] == "close":
        source.close()
        print("closed", flush=True)
    else:
        time.sleep(60)
    """
)


@pytest.mark.parametrize("end", ["close", "kill"])
def test_a_copy_ended_midway_leaves_nothing_on_disk(tmp_path, end):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary)}
    with subprocess.Popen(
        [sys.executable, "-c", _CHILD, str(tmp_path), end],
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    ) as child:
        try:
            assert child.stdout.readline() == "copying\n"
            if end == "kill":
                child.send_signal(signal.SIGKILL)
            else:
                assert child.stdout.readline() == "closed\n"
            child.wait(timeout=60)
        finally:
            child.kill()
    assert list(temporary.iterdir()) == []
    assert child.returncode == (-signal.SIGKILL if end == "kill" else 0)


def test_the_viewer_starts_the_copy_once_it_is_shown(parquet_file, viewer, qtbot):
    expected = _expected(parquet_file)
    source = ParquetSource(parquet_file, start=False)
    try:
        window = viewer(source)
        qtbot.waitUntil(lambda: source.copied() == 1.0, timeout=20_000)
        shown = [window.model.index(0, column).data() for column in range(len(source.columns))]
        assert tuple(shown) == expected[0]
        window.close()
    finally:
        source.close()


def test_a_copy_failing_in_a_way_not_foreseen_leaves_pages_to_the_file(parquet_file):
    # In a child with a time limit: a pass that died unseen once left page reads
    # waiting for it for ever.
    script = textwrap.dedent(
        """
        import os
        import sys
        import pyarrow as pa
        from vantorel.demo.parquet_source import ParquetSource

        def broken(*args, **kwargs):
            raise TypeError("a writer not foreseen")

        pa.ipc.new_stream = broken
        source = ParquetSource(sys.argv[1])
        assert source.wait(30)
        print(len(source.rows(1990, 2015)), source.rows(2000, 2001)[0][0])
        print(source.notice())
        source.close()
        left = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                left += os.readlink(f"/proc/self/fd/{fd}").endswith("(deleted)")
            except OSError:
                pass  # the listing's own descriptor, closed already
        print("copies left open:", left)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(parquet_file)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        "25 1995\n"
        "table.parquet: no temporary file for a copy (a writer not foreseen); "
        "pages are decoded from the file, slower\n"
        "copies left open: 0\n"
    )


def test_a_page_read_left_for_another_ends_at_its_next_batch(parquet_file, small_batches):
    expected = _expected(parquet_file)
    source = ParquetSource(parquet_file, start=False)
    decode = parquet_source._Version.decode
    reached, go = threading.Event(), threading.Event()

    def held(self, file, group):
        for number, batch in enumerate(decode(self, file, group)):
            if number == 1:
                reached.set()
                go.wait(10)
            yield batch

    found = []

    def read():
        try:
            found.append(source.rows(1600, 1625))  # a group not read yet
        except DataError as exc:
            found.append(str(exc))

    try:
        parquet_source._Version.decode = held
        reader = threading.Thread(target=read)
        reader.start()
        assert reached.wait(10)
        source.abandon_read()
        go.set()
        reader.join(10)
        assert found == [f"{parquet_file}: the read was left for another page"]
        assert source.rows(1600, 1625) == expected[1600:1625]  # the next read reads it
    finally:
        parquet_source._Version.decode = decode
        go.set()
        source.close()


def test_wide_rows_are_read_in_batches_of_bounded_size(tmp_path):
    # 2,000 rows of 100 kB each in one row group, 200 MB decoded but 10 MB on disk,
    # in pages of 16 rows: a page read (with the copy made meanwhile) holds a few
    # batches of them, not the whole group (650 MB at its peak).
    path = tmp_path / "wide.parquet"
    rows = [f"{n}:" + "x" * 100_000 for n in range(2_000)]
    table = pa.table({"n": range(2_000), "text": rows})
    pq.write_table(table, path, use_dictionary=False, write_batch_size=16)
    script = textwrap.dedent(
        """
        import sys
        from vantorel.demo.parquet_source import ParquetSource

        def peak():
            # This process's own high-water mark in MiB (ru_maxrss keeps the parent's).
            with open("/proc/self/status") as status:
                line = next(line for line in status if line.startswith("VmHWM:"))
            return int(line.split()[1]) >> 10

        before = peak()
        source = ParquetSource(sys.argv[1])
        (row,) = source.rows(1990, 1991)
        assert source.wait(60) and source.copied() == 1.0
        (copied,) = source.rows(1995, 1996)
        source.close()
        print(row[1][:6], len(row[1]), copied[1][:6], peak() - before < 200)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "1990:x 100005 1995:x True\n"
