"""Shared test set-up: Qt runs headless, and one QApplication exists for the session."""

import os

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import pytest  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def _application(qapp):
    """Widgets need an application object before the first one is made."""
    return qapp
