"""The tests' own PostgreSQL cluster: a run killed before its end leaves no server behind
once the next one starts."""

import os
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from pg_cluster import _server_bin, _unprivileged_prefix, stop_stale_clusters, unavailable_reason

_CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
from pg_cluster import running_cluster
with running_cluster() as cluster:
    print(cluster.directory, cluster.port, flush=True)
    time.sleep(120)
"""


def test_a_cluster_of_a_killed_run_is_stopped_by_the_next():
    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(reason)
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, str(Path(__file__).parent)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        line = child.stdout.readline().split()
        assert line, "the child started no cluster"
        directory, port = Path(line[0]), int(line[1])
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(30)
        child.stdout.close()
    assert (directory / "data" / "postmaster.pid").exists()  # left running
    prefix = _unprivileged_prefix()
    assert prefix is not None
    assert directory in stop_stale_clusters(_server_bin(), prefix[0])
    assert not directory.exists()
    with socket.socket() as probe, pytest.raises(ConnectionRefusedError):
        probe.settimeout(5)
        probe.connect(("127.0.0.1", port))
