"""The demo's CSV loader at its limits: how much of a file it reads."""

import os
import re

import pytest

from pagination_demo import data
from pagination_demo.data import DataError, load_csv


@pytest.fixture
def small_file_limit(monkeypatch):
    """A file limit of 64 bytes, so a test need not write hundreds of MiB."""
    monkeypatch.setattr(data, "MAX_FILE_BYTES", 64)
    return 64


def _csv_of_size(path, size):
    """A CSV file of exactly ``size`` bytes: a header row and one data row."""
    path.write_bytes(b"A\n" + b"x" * (size - 3) + b"\n")
    return path


@pytest.mark.parametrize(
    ("size", "refused"),
    [
        pytest.param(64, False, id="at-the-limit"),
        pytest.param(65, True, id="one-byte-over"),
        pytest.param(1 << 20, True, id="far-over"),
    ],
)
def test_a_file_over_the_size_limit_is_refused_naming_the_limit(
    tmp_path, small_file_limit, size, refused
):
    path = _csv_of_size(tmp_path / "sized.csv", size)
    if refused:
        message = f"{path}: the file is larger than the limit of 64 bytes"
        with pytest.raises(DataError, match=f"^{re.escape(message)}$"):
            load_csv(path)
    else:
        assert load_csv(path).rows == (("x" * (size - 3),),)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs Linux /proc")
def test_the_size_limit_holds_for_a_file_longer_than_its_reported_size(small_file_limit):
    # A /proc file is a regular file whose stat size (0) says nothing of its
    # length, as with a file that grows while it is read: only the read can tell.
    assert os.stat("/proc/self/maps").st_size == 0
    with pytest.raises(DataError, match="larger than the limit of 64 bytes"):
        load_csv("/proc/self/maps")
