"""Qt's own command-line options: told apart from the demo's, checked, and handed to
the QApplication the demo makes.

``split_qt_options`` and ``check_qt_options`` import nothing of Qt, so that a bad
command line or a bad file is told before the window system is started;
``make_application`` starts it.
"""

import os
import stat
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from PySide6.QtWidgets import QApplication

__all__ = [
    "COMMON_QT_OPTIONS",
    "QT_OPTIONS",
    "XCB_OPTIONS",
    "QtOptionError",
    "check_qt_options",
    "make_application",
    "option_value",
    "split_qt_options",
    "without_option",
]

# The options QApplication takes out of its argv on any platform, and whether a
# value follows each one. Qt reads them with one dash or two.
QT_OPTIONS: dict[str, bool] = {
    "-platform": True,
    "-platformpluginpath": True,
    "-platformtheme": True,
    "-plugin": True,
    "-qmljsdebugger": True,
    "-qwindowgeometry": True,
    "-qwindowicon": True,
    "-qwindowtitle": True,
    "-reverse": False,
    "-session": True,
    "-style": True,
    "-stylesheet": True,
    "-testability": False,
    "-widgetcount": False,
}
# Read by the X11 platform plugin (xcb) only; any other platform leaves them unused.
XCB_OPTIONS: dict[str, bool] = {
    "-display": True,
    "-geometry": True,
    "-title": True,
    "-icon": True,
    "-name": True,
    "-visual": True,
    "-nograb": False,
    "-dograb": False,
}
_ALL_OPTIONS = QT_OPTIONS | XCB_OPTIONS
# Named in --help.
COMMON_QT_OPTIONS = (
    "-reverse",
    "-style NAME",
    "-stylesheet FILE",
    "-platform NAME",
    "-qwindowgeometry WxH+X+Y",
    "-qwindowtitle TITLE",
    "-widgetcount",
)
# Platforms that draw into memory only: a window on them would never be seen.
HEADLESS_PLATFORMS = ("offscreen", "minimal")


class QtOptionError(Exception):
    """A Qt option the demo refuses; the message is one line meant for the user."""


def split_qt_options(argv: Sequence[str]) -> tuple[list[str], list[str]]:
    """Qt's options with their values, as QApplication reads them, and the other
    arguments. ``-NAME=VALUE`` is given to Qt as ``-NAME VALUE``, which every one
    of them takes; nothing after ``--`` is taken as Qt's."""
    qt: list[str] = []
    rest: list[str] = []
    args = iter(argv)
    for arg in args:
        if arg == "--":
            rest.append(arg)
            rest.extend(args)
            break
        name, equals, value = arg.partition("=")
        key = name[1:] if name.startswith("--") else name
        takes_value = _ALL_OPTIONS.get(key)
        if takes_value is None:
            rest.append(arg)
        elif not takes_value:
            if equals:
                raise QtOptionError(f"argument {name}: ignored explicit argument {value!r}")
            qt.append(key)
        elif equals:
            qt += [key, value]
        else:
            following = next(args, None)
            if following is None:
                raise QtOptionError(f"argument {name}: expected one argument")
            qt += [key, following]
    return qt, rest


def option_value(qt_args: Sequence[str], name: str) -> str | None:
    """The value of the last ``name`` among the options split off, as Qt takes it."""
    found = None
    for index, arg in enumerate(qt_args):
        if arg == name and _ALL_OPTIONS[name] and index + 1 < len(qt_args):
            found = qt_args[index + 1]
    return found


def without_option(qt_args: Sequence[str], name: str) -> list[str]:
    """The options split off less every ``name`` (with its value, if it takes one)."""
    kept: list[str] = []
    args = iter(qt_args)
    for arg in args:
        if arg != name:
            kept.append(arg)
        elif _ALL_OPTIONS[name]:
            next(args, None)
    return kept


def check_qt_options(qt_args: Sequence[str]) -> None:
    """``QtOptionError`` for a value Qt would pass over with a warning, or none at all:
    a style sheet that cannot be read, an empty platform or style."""
    for name in ("-platform", "-style"):
        if option_value(qt_args, name) == "":
            raise QtOptionError(f"{name}: the name is empty")
    sheet = option_value(qt_args, "-stylesheet")
    if sheet is not None:
        try:
            status = os.stat(sheet)
        except FileNotFoundError:
            raise QtOptionError(f"-stylesheet {sheet}: no such file") from None
        except OSError as exc:
            raise QtOptionError(f"-stylesheet {sheet}: {exc.strerror or exc}") from None
        if not stat.S_ISREG(status.st_mode) or not os.access(sheet, os.R_OK):
            raise QtOptionError(f"-stylesheet {sheet}: not a readable file")


def make_application(qt_args: Sequence[str]) -> "QApplication":
    """The QApplication, with Qt's options given to it. A style Qt does not have is
    refused, with the list of those it has; a platform Qt cannot start ends the
    process with one line and exit code 2 rather than Qt's abort."""
    from PySide6.QtCore import QtMsgType, qInstallMessageHandler
    from PySide6.QtWidgets import QApplication, QStyleFactory

    style = option_value(qt_args, "-style")
    if style is not None:
        styles = QStyleFactory.keys()
        if style.casefold() not in (key.casefold() for key in styles):
            raise QtOptionError(f"-style {style}: no such style (Qt has {', '.join(styles)})")
    said: list[str] = []

    def watch_start(kind: QtMsgType, context: Any, message: str) -> None:
        if kind != QtMsgType.QtFatalMsg:
            category = getattr(context, "category", None)
            said.append(f"{category}: {message}" if category not in (None, "default") else message)
            return
        # Qt aborts once this returns: what it said before gives the reason.
        platform = option_value(qt_args, "-platform") or os.environ.get("QT_QPA_PLATFORM", "")
        available = message.rpartition("Available platform plugins are:")[2].strip(" .\n")
        reasons = [line.strip() for line in said if line.strip()]
        line = f"Qt cannot start the platform {platform!r}"
        if reasons:
            line += ": " + "; ".join(reasons)
        if available:
            line += f" (Qt has {available})"
        print(f"vantorel.demo: error: {' '.join(line.split())}", file=sys.stderr, flush=True)
        sys.stdout.flush()
        os._exit(2)

    previous = qInstallMessageHandler(watch_start)
    try:
        app = QApplication(["vantorel.demo", *qt_args])
    finally:
        qInstallMessageHandler(previous)
    for message in said:  # what Qt said that did not stop it, as it would have said it
        print(message, file=sys.stderr)
    return app
