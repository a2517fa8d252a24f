"""Shared test set-up: Qt runs headless, one QApplication exists for the session,
and ``toolkit`` installs the recording stand-ins in the footer module."""

import gc
import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest  # noqa: E402
from PySide6.QtCore import QCoreApplication, QEvent  # noqa: E402
from recording_toolkit import RecordingToolkit  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def _application(qapp):
    """Widgets need an application object before the first one is made."""
    return qapp


@pytest.fixture(autouse=True)
def _free_dropped_widgets(qapp):
    """Frees, between tests, the widgets a test has dropped.

    A window held only in reference cycles is freed by whichever garbage
    collection finds it, and freeing its wrapper deletes the Qt widget on the
    spot. Left to chance, that collection can run inside another window's paint
    event and pull widgets out from under it, so it is made here, where no
    event is being handled.
    """
    yield
    gc.collect()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    qapp.processEvents()


@pytest.fixture
def toolkit(monkeypatch):
    """The recording stand-ins, installed in the footer module for one test."""
    return RecordingToolkit().install(monkeypatch)
