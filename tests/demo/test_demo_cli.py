"""The demo run as ``python -m pagination_demo``: screenshots and refused files."""

import os

import pytest
from PySide6.QtGui import QImage

from pagination_demo.data import load_csv, load_elements
from pagination_demo.viewer import TableViewer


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
        pytest.param([], {}, "pagination_demo.png", id="no-display"),
        pytest.param(
            [],
            {"DISPLAY": ":99", "QT_QPA_PLATFORM": "offscreen"},
            "pagination_demo.png",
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
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith(f"pagination_demo: error: {path}: ")
    assert message in done.stderr
    assert not (tmp_path / "pagination_demo.png").exists()
