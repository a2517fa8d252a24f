import gc
import os

# Qt must pick its platform before the first QApplication exists.
os.environ["QT_QPA_PLATFORM"] = "offscreen"

import pytest  # noqa: E402


@pytest.fixture
def collect():
    """Run the cycle collector until nothing more is freed."""

    def run() -> None:
        while gc.collect():
            pass

    return run


@pytest.fixture
def process_deletions(qapp):
    """Deliver pending deleteLater() requests."""
    from PySide6.QtCore import QCoreApplication, QEvent

    def run() -> None:
        QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
        qapp.processEvents()

    return run
