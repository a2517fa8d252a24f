"""Command line of the demo: which table to show, and whether to show a window at all."""

import argparse
import os
import signal
import sys
from collections.abc import Mapping, Sequence
from typing import NoReturn

from vantorel.demo.data import DataError, load_csv, load_elements
from vantorel.demo.qt_options import (
    COMMON_QT_OPTIONS,
    HEADLESS_PLATFORMS,
    QtOptionError,
    check_qt_options,
    make_application,
    option_value,
    split_qt_options,
    without_option,
)
from vantorel.demo.source import (
    PagingSource,
    TableSource,
    is_connection_string,
    is_sqlite_file,
    json_kind,
    parquet_kind,
)

DEFAULT_SCREENSHOT = "vantorel_demo.png"
# A CSV file up to this size is read whole, as it always was, and any fault in it
# refuses it; a larger one is read a page at a time while its rows are counted.
WHOLE_FILE_BYTES = 1 << 20


class _OneLineParser(argparse.ArgumentParser):
    """Tells a command-line error in one line, as every other error of the demo is,
    rather than argparse's usage line followed by the error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"vantorel.demo: error: {message} (see --help)\n")


def _parser() -> argparse.ArgumentParser:
    parser = _OneLineParser(
        prog="python -m vantorel.demo",
        description="Page through a table with the pagination footer: the chemical "
        "elements, the CSV file given (its first row names the columns), the JSON "
        "array of objects or JSON Lines given (the keys name the columns), or a table "
        "of the SQLite file or PostgreSQL database given.",
        epilog="Qt's standard options are accepted too and given to Qt, such as "
        + ", ".join(COMMON_QT_OPTIONS)
        + " (see QApplication and QGuiApplication in Qt's documentation for all of them).",
    )
    parser.add_argument(
        "file",
        nargs="?",
        metavar="FILE",
        help="a CSV file in UTF-8, a JSON array of objects or JSON Lines (told by "
        "their first character), or an SQLite database (told by its header, "
        "whatever its name), or a PostgreSQL connection string (a postgresql:// or "
        "postgres:// URI, or libpq key=value pairs), to show instead of the chemical elements",
    )
    parser.add_argument(
        "--table",
        metavar="NAME",
        help="the table or view of the SQLite file, or the [SCHEMA.]TABLE of the PostgreSQL "
        "database, to show (by default its first table by name)",
    )
    parser.add_argument(
        "--screenshot",
        metavar="FILE.png",
        help="render offscreen, save a PNG of the window to FILE.png and exit "
        f"(the default with no display, to {DEFAULT_SCREENSHOT})",
    )
    return parser


def has_display(environ: Mapping[str, str] = os.environ, platform: str | None = None) -> bool:
    """Whether a window would be seen: an X11 or Wayland display, and a Qt platform
    that draws on it. ``platform`` is one named by ``-platform``, which Qt prefers
    to ``QT_QPA_PLATFORM``."""
    if platform is None:
        platform = environ.get("QT_QPA_PLATFORM", "")
    platform = platform.split(":", 1)[0].strip()
    if platform in HEADLESS_PLATFORMS:
        return False
    if platform:
        return True  # a platform chosen by hand (a display of its own, or Qt's own error)
    return bool(environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))


def _check_readable(path: str) -> None:
    """``DataError`` if the file at ``path`` cannot be opened at all."""
    try:
        # Opening never waits (a FIFO with no writer), nor makes a terminal ours.
        flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
        os.close(os.open(path, flags))
    except FileNotFoundError:
        raise DataError(f"{path}: no such file") from None
    except OSError as exc:
        raise DataError(f"{path}: cannot read the file ({exc.strerror or exc})") from None


def open_source(path: str | None, table: str | None = None) -> PagingSource:
    """The rows to show: the chemical elements with no ``path``, else the SQLite
    table, the JSON array or JSON Lines, or the CSV file at ``path``. ``DataError``
    (one line) if it cannot be."""
    if path is None:
        if table is not None:
            raise DataError("--table names a table of an SQLite file, and no file is given")
        return TableSource(load_elements())
    if not path:
        # Else taken as the current directory, and refused as one.
        raise DataError("the path of the file is empty")
    # The background work of a large source starts once the window shows its first
    # page (the viewer starts it), so that it does not hold up getting there. The
    # sources are imported here: the elements and small files open without them.
    # A connection string is told by its form; a file of that name is still a file.
    if is_connection_string(path) and not os.path.exists(path):
        from vantorel.demo.postgres_source import PostgresSource

        return PostgresSource(path, table, start=False)
    if is_sqlite_file(path):
        from vantorel.demo.sqlite_source import SqliteSource

        return SqliteSource(path, table, start=False)
    parquet = parquet_kind(path)
    if parquet == "plain":
        if table is not None:
            raise DataError(f"{path}: a Parquet file has one table, so no table {table!r}")
        try:
            import pyarrow.parquet  # noqa: F401 - the optional dependency it needs

            from vantorel.demo.parquet_source import ParquetSource
        except ImportError:
            raise DataError(
                f"{path}: a Parquet file, and reading one needs pyarrow: "
                'pip install "vantorel-table-pagination[parquet]"'
            ) from None
        return ParquetSource(path, start=False)
    if parquet == "encrypted":
        raise DataError(f"{path}: an encrypted Parquet file, which the demo cannot decrypt")
    if parquet == "cut":
        raise DataError(f"{path}: a Parquet file cut short (its footer is missing)")
    if table is not None:
        _check_readable(path)  # a file missing is not told as a file of another kind
        raise DataError(f"{path}: not an SQLite database, so it has no table {table!r}")
    try:
        small = os.stat(path).st_size <= WHOLE_FILE_BYTES
    except OSError:
        small = True  # load_csv says what is wrong, in its words
    kind = json_kind(path)
    if kind is not None:
        from vantorel.demo.json_source import JsonArraySource, JsonLinesSource

        json_source = (JsonArraySource if kind == "array" else JsonLinesSource)(path, start=False)
        if small:
            # Counted at once, so that any fault in it refuses it, as in a small CSV file.
            json_source.count_here()
            fault = json_source.error()
            if fault is None and not json_source.columns:
                fault = f"{path}: the objects have no keys to show as columns"
            if fault is not None:
                json_source.close()
                raise DataError(fault)
        return json_source
    if small:
        return TableSource(load_csv(path))
    from vantorel.demo.csv_source import CsvSource

    return CsvSource(path, start=False)


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    try:
        qt_args, own_args = split_qt_options(sys.argv[1:] if argv is None else argv)
    except QtOptionError as exc:
        parser.error(str(exc))
    args = parser.parse_args(own_args)
    platform = option_value(qt_args, "-platform")
    try:
        if args.screenshot == "":
            raise DataError("--screenshot: the path of the PNG file is empty")
        check_qt_options(qt_args)
        screenshot = args.screenshot
        if screenshot is None and not has_display(platform=platform):
            screenshot = DEFAULT_SCREENSHOT
        if screenshot is not None and platform is not None and has_display(platform=platform):
            raise DataError(
                f"a screenshot is rendered offscreen, not on the platform {platform!r} "
                "that -platform names"
            )
        source = open_source(args.file, args.table)
    except (DataError, QtOptionError) as exc:
        print(f"vantorel.demo: error: {exc}", file=sys.stderr)
        return 2
    if screenshot is not None:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        # Qt takes -platform over the variable: a headless one named (minimal)
        # would draw the picture without fonts.
        qt_args = without_option(qt_args, "-platform")
    else:
        # Ctrl+C in the terminal ends the window's event loop too.
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    from vantorel.demo.viewer import run

    try:
        # Held here while the window runs: viewer.run uses the application made.
        application = make_application(qt_args)
    except QtOptionError as exc:
        source.close()
        print(f"vantorel.demo: error: {exc}", file=sys.stderr)
        return 2
    try:
        return run(source, screenshot)
    finally:
        source.close()
        del application
