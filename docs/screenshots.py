"""Saves the demo's screenshots right to left and in a dark palette, next to this file.

Run in the environment of the installed package: ``.venv/bin/python docs/screenshots.py``.
Each screenshot is made in a fresh interpreter, as the demo makes its own.
"""

import os
import subprocess
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent

_PRELUDE = """
from PySide6.QtCore import Qt
from PySide6.QtGui import QColor, QPalette
from PySide6.QtWidgets import QApplication

from vantorel.demo.app import main

app = QApplication(["vantorel.demo"])
"""

_SETUPS = {
    "demo-rtl.png": "app.setLayoutDirection(Qt.LayoutDirection.RightToLeft)",
    # The usual dark palette for the Fusion style, the demo's style offscreen.
    "demo-dark.png": """
app.setStyle("Fusion")
palette = QPalette()
for role, color in [
    ("Window", "#353535"), ("WindowText", "#ffffff"), ("Base", "#2a2a2a"),
    ("AlternateBase", "#424242"), ("Text", "#ffffff"), ("Button", "#353535"),
    ("ButtonText", "#ffffff"), ("Highlight", "#2a82da"), ("HighlightedText", "#ffffff"),
]:
    palette.setColor(getattr(QPalette.ColorRole, role), QColor(color))
for role in ("WindowText", "Text", "ButtonText"):
    palette.setColor(
        QPalette.ColorGroup.Disabled, getattr(QPalette.ColorRole, role), QColor("#7f7f7f")
    )
app.setPalette(palette)
""",
}


def main() -> int:
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    for name, setup in _SETUPS.items():
        code = f"{_PRELUDE}{setup}\nraise SystemExit(main(['--screenshot', {str(DOCS / name)!r}]))"
        status = subprocess.run([sys.executable, "-c", code], env=env).returncode
        if status:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
