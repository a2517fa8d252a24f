"""The demo run as ``python -m vantorel.demo``: screenshots and refused files."""

import os
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from PySide6.QtGui import QImage

from vantorel.demo.data import load_csv, load_elements
from vantorel.demo.qt_options import QT_OPTIONS, split_qt_options
from vantorel.demo.viewer import TableViewer


def _colours(image: QImage) -> set[int]:
    return {
        image.pixel(x, y) for y in range(0, image.height(), 3) for x in range(0, image.width(), 3)
    }


@pytest.mark.parametrize(
    ("args", "env", "png"),
    [
        pytest.param(
            ["--screenshot", "shot.png"],
            {"QT_QPA_PLATFORM": "offscreen"},
            "shot.png",
            id="asked-for",
        ),
        pytest.param([], {}, "vantorel_demo.png", id="no-display"),
        pytest.param(
            [],
            {"DISPLAY": ":99", "QT_QPA_PLATFORM": "offscreen"},
            "vantorel_demo.png",
            id="offscreen-platform",
        ),
    ],
)
def test_screenshot_mode_saves_the_window_and_exits(run_demo, tmp_path, qtbot, args, env, png):
    done = run_demo(*args, env=env)
    assert (done.returncode, done.stderr) == (0, "")
    assert "screenshot of Chemical elements (118 rows)" in done.stdout
    image = QImage(str(tmp_path / png))
    assert not image.isNull()
    window = TableViewer(load_elements())
    qtbot.addWidget(window)
    assert (image.width(), image.height()) == (window.width(), window.height())
    assert len(_colours(image)) > 10  # text, grid and buttons, not one flat colour


def test_a_csv_file_on_the_command_line_is_the_table_shown(run_demo, numbered_csv, tmp_path, qtbot):
    path = numbered_csv(23)
    done = run_demo(path, "--screenshot", "data.png")
    assert done.returncode == 0, done.stderr
    assert f"screenshot of {path.name} (23 rows) to data.png" in done.stdout
    window = TableViewer(load_csv(path))
    qtbot.addWidget(window)
    assert QImage(str(tmp_path / "data.png")).size() == window.size()


def _invalid_utf8(path):
    path.write_bytes(b"Name,City\nJos\xe9,M\xe1laga\n")


def _unterminated_quote(path):
    path.write_text('Name,Note\nAda,"never closed\nBob,fine\n', encoding="utf-8")


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(None, "no such file", id="missing"),
        pytest.param(lambda p: p.mkdir(), "is a directory", id="directory"),
        pytest.param(lambda p: p.write_bytes(b""), "the file is empty", id="empty"),
        pytest.param(lambda p: p.write_text("\n \n"), "the file is empty", id="blank-lines"),
        pytest.param(lambda p: p.write_text("A,B\n"), "no data rows", id="header-only"),
        pytest.param(
            _invalid_utf8, "not a text file in UTF-8 (byte 0xe9 at offset 13)", id="not-utf8"
        ),
        pytest.param(
            lambda p: p.write_bytes(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"),
            "not a text file",
            id="binary",
        ),
        pytest.param(
            lambda p: (p.write_text("A\n1\n"), p.chmod(0)),
            "cannot read the file (Permission denied)",
            id="unreadable",
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file"),
        ),
        pytest.param(
            lambda p: p.write_text('A,B\n1,"2"3\n'),
            "not valid CSV in the row starting at line 2: ',' expected after '\"'",
            id="stray-quote",
        ),
        pytest.param(
            _unterminated_quote,
            "not valid CSV in the row starting at line 2",
            id="unterminated-quote",
        ),
    ],
)
def test_a_bad_csv_file_is_one_line_on_stderr_and_exit_code_2(run_demo, tmp_path, make, message):
    path = tmp_path / "bad.csv"
    if make is not None:
        make(path)
    done = run_demo(path)
    _assert_refused(done, path, message)
    assert not (tmp_path / "vantorel_demo.png").exists()


def _assert_refused(done, path, message):
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"vantorel.demo: error: {path}: ")
    assert message in done.stderr


def _fifo(directory):
    path = directory / "pipe.csv"
    os.mkfifo(path)  # nothing ever writes to it: a blocking open() would wait for ever
    return path


def _directory(directory):
    path = directory / "folder.csv"
    path.mkdir()
    return path


def _unix_socket(directory):
    # Bound by a relative name: a socket path may be too long for a full tmp_path.
    path = directory / "sock.csv"
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(path.name)
    finally:
        os.chdir(cwd)
    return path


def _block_device(_directory):
    for entry in sorted(Path("/dev").iterdir()):
        try:
            if stat.S_ISBLK(entry.stat().st_mode) and os.access(entry, os.R_OK):
                return entry
        except OSError:
            continue
    pytest.skip("no readable block device")


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(_fifo, "is a FIFO, not a regular file", id="fifo"),
        pytest.param(
            lambda _: Path("/dev/zero"),
            "is a character device, not a regular file",
            id="dev-zero",
            marks=pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="no /dev/zero"),
        ),
        pytest.param(_block_device, "is a block device, not a regular file", id="block-device"),
        pytest.param(_directory, "is a directory, not a CSV file", id="directory"),
        pytest.param(_unix_socket, "is a socket, not a regular file", id="unix-socket"),
    ],
)
def test_only_a_regular_file_is_read_and_anything_else_is_refused_at_once(
    run_demo, tmp_path, make, message
):
    path = make(tmp_path)
    # A demo that blocks on open() or reads without end fails here, rather than
    # hanging the suite or filling the memory.
    done = run_demo(path, timeout=20, max_memory=1 << 30)
    _assert_refused(done, path, message)


@pytest.mark.parametrize(
    ("args", "stderr"),
    [
        pytest.param(
            ["--bogus"], "unrecognized arguments: --bogus (see --help)", id="unknown-option"
        ),
        pytest.param(
            ["--table"], "argument --table: expected one argument (see --help)", id="no-value"
        ),
        pytest.param(
            ["a.csv", "b.csv"], "unrecognized arguments: b.csv (see --help)", id="two-files"
        ),
        pytest.param([""], "the path of the file is empty", id="empty-path"),
        pytest.param(
            ["--screenshot", ""],
            "--screenshot: the path of the PNG file is empty",
            id="empty-screenshot-path",
        ),
    ],
)
def test_a_command_line_error_is_one_line_and_exit_code_2(run_demo, tmp_path, args, stderr):
    done = run_demo(*args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vantorel.demo: error: {stderr}\n"
    assert not (tmp_path / "vantorel_demo.png").exists()


@pytest.mark.parametrize(
    ("argv", "qt", "rest"),
    [
        pytest.param(["-reverse", "a.csv"], ["-reverse"], ["a.csv"], id="flag"),
        pytest.param(["--reverse"], ["-reverse"], [], id="two-dashes"),
        pytest.param(["-style", "fusion"], ["-style", "fusion"], [], id="value-apart"),
        pytest.param(["-style=fusion"], ["-style", "fusion"], [], id="value-joined"),
        pytest.param(["-platform=offscreen"], ["-platform", "offscreen"], [], id="platform-joined"),
        pytest.param(
            ["a.csv", "-qwindowtitle", "--table", "--table", "t"],
            ["-qwindowtitle", "--table"],
            ["a.csv", "--table", "t"],
            id="value-like-an-option",
        ),
        pytest.param(
            ["-widgetcount", "--", "-reverse"], ["-widgetcount"], ["--", "-reverse"], id="dashes"
        ),
        pytest.param(["-rev", "-styles", "x"], [], ["-rev", "-styles", "x"], id="no-prefixes"),
    ],
)
def test_qt_options_are_told_apart_from_the_demos(argv, qt, rest):
    assert split_qt_options(argv) == (qt, rest)


_STRIPPED_BY_QT = """
import sys
from PySide6.QtWidgets import QApplication
app = QApplication(["prog", *sys.argv[1:], "LEFT"])
print(app.arguments()[1:])
"""


def test_qapplication_takes_every_option_the_demo_hands_it(tmp_path):
    """Each option of the table, with a value where it has one, is one QApplication
    reads: a wrong name, or a value counted wrong, would be left in its arguments."""
    sheet = tmp_path / "sheet.qss"
    sheet.write_text("QWidget { }\n")
    values = {"-platform": "offscreen", "-style": "fusion", "-stylesheet": str(sheet)}
    argv = []
    for name, takes_value in QT_OPTIONS.items():
        if name == "-testability":
            continue  # loads a library that need not be installed
        argv += [name, values.get(name, str(tmp_path))] if takes_value else [name]
    done = subprocess.run(
        [sys.executable, "-c", _STRIPPED_BY_QT, *argv],
        env={**os.environ, "QT_QPA_PLATFORM": "offscreen"},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['LEFT']"


# The demo's command line, with the viewer telling what its window is like.
_SHOWN_WINDOW = """
import sys
from PySide6.QtWidgets import QApplication
from vantorel.demo import app, viewer

real_run = viewer.run

def run(source, screenshot):
    window = viewer.TableViewer(source)
    sheet = QApplication.instance().styleSheet()
    print(window.layoutDirection().name, window.style().name(), repr(sheet))
    window.deleteLater()
    return real_run(source, screenshot)

viewer.run = run
sys.exit(app.main(sys.argv[1:]))
"""

_QT_LOADED = """
import sys
from vantorel.demo import app
code = app.main(sys.argv[1:])
print("Qt loaded" if "PySide6.QtWidgets" in sys.modules else "Qt not loaded")
sys.exit(code)
"""


def _demo_window(tmp_path, *args, env=None, driver=_SHOWN_WINDOW):
    entries = [entry for entry in sys.path if entry and os.path.isdir(entry)]
    child_env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")
    }
    child_env["PYTHONPATH"] = os.pathsep.join(entries)
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", driver, *args],
        cwd=tmp_path,
        env=child_env,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize(
    ("args", "direction", "style"),
    [
        pytest.param([], "LeftToRight", "fusion", id="none"),
        pytest.param(["-reverse"], "RightToLeft", "fusion", id="reverse"),
        pytest.param(["--reverse"], "RightToLeft", "fusion", id="reverse-two-dashes"),
        pytest.param(["-style", "windows"], "LeftToRight", "windows", id="style-windows"),
        pytest.param(["-reverse", "-style=Fusion"], "RightToLeft", "fusion", id="style-joined"),
        pytest.param(["-style", "Windows", "-reverse"], "RightToLeft", "windows", id="both"),
    ],
)
def test_qt_options_on_the_command_line_take_effect_on_the_window(tmp_path, args, direction, style):
    done = _demo_window(tmp_path, *args, "--screenshot", "shot.png")
    assert done.returncode == 0, done.stderr
    shown = done.stdout.splitlines()[0].split()
    assert shown[:2] == [direction, style]
    assert (tmp_path / "shot.png").exists()


def test_a_style_sheet_given_to_qt_is_the_applications(tmp_path):
    sheet = tmp_path / "sheet.qss"
    sheet.write_text("QTableView { background: black; }\n")
    done = _demo_window(tmp_path, "-stylesheet", sheet, "--screenshot", "shot.png")
    assert done.returncode == 0, done.stderr
    assert str(sheet) in done.stdout.splitlines()[0]


def test_a_bad_file_fails_before_qt_is_started_whatever_the_qt_options(tmp_path):
    args = ("-reverse", "-style", "fusion", "missing.csv")
    done = _demo_window(tmp_path, *args, driver=_QT_LOADED)
    assert done.returncode == 2
    assert done.stderr == "vantorel.demo: error: missing.csv: no such file\n"
    assert done.stdout == "Qt not loaded\n"


def test_the_window_geometry_given_to_qt_is_the_screenshots(run_demo, tmp_path):
    done = run_demo("-qwindowgeometry", "900x420+0+0", "--screenshot", "shot.png")
    assert done.returncode == 0, done.stderr
    assert QImage(str(tmp_path / "shot.png")).size().toTuple() == (900, 420)


@pytest.mark.parametrize(
    ("args", "env"),
    [
        pytest.param(["-platform", "offscreen"], {"DISPLAY": ":99"}, id="display-and-offscreen"),
        pytest.param(
            ["-platform", "minimal"], {"QT_QPA_PLATFORM": "xcb"}, id="platform-beats-environment"
        ),
    ],
)
def test_a_headless_platform_named_by_option_saves_the_screenshot(run_demo, tmp_path, args, env):
    done = run_demo(*args, env=env)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "vantorel_demo.png").exists()


def test_help_names_qts_options(run_demo):
    done = run_demo("--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "Qt's standard options are accepted" in text
    for option in ("-reverse", "-style NAME", "-stylesheet FILE", "-platform NAME"):
        assert option in text


@pytest.mark.parametrize(
    ("args", "env", "stderr"),
    [
        pytest.param(
            ["-style"], {}, "argument -style: expected one argument (see --help)", id="no-value"
        ),
        pytest.param(
            ["-reverse=yes"],
            {},
            "argument -reverse: ignored explicit argument 'yes' (see --help)",
            id="flag-with-value",
        ),
        pytest.param(
            ["-style", "bogus"],
            {},
            "-style bogus: no such style (Qt has Windows, Fusion)",
            id="unknown-style",
        ),
        pytest.param(["-style", ""], {}, "-style: the name is empty", id="empty-style"),
        pytest.param(
            ["-stylesheet", "missing.qss"],
            {},
            "-stylesheet missing.qss: no such file",
            id="missing-style-sheet",
        ),
        pytest.param(
            ["-platform", "xcb", "--screenshot", "shot.png"],
            {},
            "a screenshot is rendered offscreen, not on the platform 'xcb' that -platform names",
            id="screenshot-on-a-display-platform",
        ),
    ],
)
def test_a_bad_qt_option_is_one_line_and_exit_code_2(run_demo, tmp_path, args, env, stderr):
    done = run_demo(*args, env=env)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vantorel.demo: error: {stderr}\n"
    assert not list(tmp_path.glob("*.png"))


@pytest.mark.parametrize(
    ("args", "env"),
    [
        pytest.param(["-platform", "bogus"], {}, id="no-such-platform"),
        pytest.param(["-platform", "xcb"], {}, id="no-display"),
        pytest.param([], {"QT_QPA_PLATFORM": "bogus"}, id="no-such-platform-in-environment"),
    ],
)
def test_a_platform_qt_cannot_start_is_one_line_and_exit_code_2_not_an_abort(
    run_demo, tmp_path, args, env
):
    done = run_demo(*args, env=env, timeout=30)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("vantorel.demo: error: Qt cannot start the platform ")
    assert "offscreen" in done.stderr  # among the platforms Qt has
