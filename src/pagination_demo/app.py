"""Command line of the demo: which table to show, and whether to show a window at all."""

import argparse
import os
import signal
import sys
from collections.abc import Mapping, Sequence

from pagination_demo.data import DataError, load_csv, load_elements

DEFAULT_SCREENSHOT = "pagination_demo.png"
# Qt platforms that draw into memory only: a window on them would never be seen.
_HEADLESS_PLATFORMS = ("offscreen", "minimal")


def _parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m pagination_demo",
        description="Page through a table with the pagination footer: the chemical "
        "elements, or the CSV file given (its first row names the columns).",
    )
    parser.add_argument(
        "csv",
        nargs="?",
        metavar="FILE.csv",
        help="a CSV file in UTF-8 to show instead of the chemical elements",
    )
    parser.add_argument(
        "--screenshot",
        metavar="FILE.png",
        help="render offscreen, save a PNG of the window to FILE.png and exit "
        f"(the default with no display, to {DEFAULT_SCREENSHOT})",
    )
    return parser.parse_args(argv)


def has_display(environ: Mapping[str, str] = os.environ) -> bool:
    """Whether a window would be seen: an X11 or Wayland display, and a Qt platform
    that draws on it."""
    platform = environ.get("QT_QPA_PLATFORM", "").split(":", 1)[0].strip()
    if platform in _HEADLESS_PLATFORMS:
        return False
    if platform:
        return True  # a platform chosen by hand (a display of its own, or Qt's own error)
    return bool(environ.get("DISPLAY") or environ.get("WAYLAND_DISPLAY"))


def main(argv: Sequence[str] | None = None) -> int:
    args = _parse_args(argv)
    try:
        table = load_elements() if args.csv is None else load_csv(args.csv)
    except DataError as exc:
        print(f"pagination_demo: error: {exc}", file=sys.stderr)
        return 2
    screenshot = args.screenshot
    if screenshot is None and not has_display():
        screenshot = DEFAULT_SCREENSHOT
    if screenshot is not None:
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
    else:
        # Ctrl+C in the terminal ends the window's event loop too.
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    from pagination_demo.viewer import run

    return run(table, screenshot)
