"""A throw-away PostgreSQL cluster for the tests of the PostgreSQL source.

Debian's server binaries (``/usr/lib/postgresql/VERSION/bin``) make a cluster in a
temporary directory owned by an unprivileged user (the server refuses to run as
root), listening on a Unix socket in that directory and on a free loopback port.
Tables are loaded with COPY; the cluster is stopped with a fast shutdown at the end.
"""

import contextlib
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path

# The superuser of the cluster, and the password it is given (the loopback port asks
# for it; the socket trusts its owner).
SUPERUSER = "vantorel"
PASSWORD = "s3cret-pw"
# Users the server may run as when the tests run as root.
_SERVER_USERS = ("postgres", "nobody")
_START_SECONDS = 60


def _server_bin() -> Path | None:
    root = Path("/usr/lib/postgresql")
    if not root.is_dir():
        return None
    versions = sorted(
        (p for p in root.iterdir() if (p / "bin" / "initdb").is_file()),
        key=lambda p: int(p.name) if p.name.isdigit() else 0,
    )
    return versions[-1] / "bin" if versions else None


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@dataclass
class Cluster:
    """A running cluster: where its socket is, its port, and how to reach it."""

    bin: Path
    directory: Path
    port: int
    run_as: Sequence[str]
    env: dict[str, str] = field(default_factory=dict)

    def pg_ctl(self, *args: str) -> None:
        """Runs ``pg_ctl ARGS`` on the cluster's data (``stop``, ``start``, ``restart``),
        waiting for it to be done."""
        options = f"-k {self.directory} -p {self.port} -c listen_addresses=127.0.0.1 -c fsync=off"
        subprocess.run(
            [*self.run_as, str(self.bin / "pg_ctl"), "-D", str(self.directory / "data")]
            + ["-l", str(self.directory / "log"), "-w", "-t", str(_START_SECONDS)]
            + ["-o", options, *args],
            check=True,
            capture_output=True,
            env=self.env or None,
            timeout=_START_SECONDS + 10,
        )

    @property
    def socket_dir(self) -> str:
        return str(self.directory)

    def uri(self, dbname: str = "postgres", *, password: str | None = PASSWORD) -> str:
        auth = SUPERUSER if password is None else f"{SUPERUSER}:{password}"
        return f"postgresql://{auth}@127.0.0.1:{self.port}/{dbname}"

    def conninfo(self, dbname: str = "postgres") -> str:
        """A key=value string over the Unix socket."""
        return f"host={self.socket_dir} port={self.port} user={SUPERUSER} dbname={dbname}"

    def psql(self, sql: str, *, stdin: str | None = None, dbname: str = "postgres") -> str:
        done = subprocess.run(
            [
                *self.run_as,
                str(self.bin / "psql"),
                "-X",
                "-q",
                "-v",
                "ON_ERROR_STOP=1",
                "-h",
                self.socket_dir,
                "-p",
                str(self.port),
                "-U",
                SUPERUSER,
                "-d",
                dbname,
                "-c",
                sql,
            ],
            input=stdin,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr.strip()}")
        return done.stdout

    def copy_rows(
        self, table: str, rows: Sequence[Sequence[object]], *, dbname: str = "postgres"
    ) -> None:
        """Loads ``rows`` into ``table`` (a quoted name) with COPY FROM STDIN (CSV);
        None is NULL."""
        lines = []
        for row in rows:
            cells = []
            for value in row:
                if value is None:
                    cells.append("")
                else:
                    cells.append('"' + str(value).replace('"', '""') + '"')
            lines.append(",".join(cells))
        data = "\n".join(lines) + "\n"
        self.psql(f"COPY {table} FROM STDIN WITH (FORMAT csv)", stdin=data, dbname=dbname)


def _unprivileged_prefix() -> tuple[list[str], int, int] | None:
    """The command prefix to run as an unprivileged user, with its uid and gid."""
    if os.geteuid() != 0:
        return [], os.getuid(), os.getgid()
    runuser = shutil.which("runuser")
    if runuser is None:
        return None
    for name in _SERVER_USERS:
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        return [runuser, "-u", name, "--"], entry.pw_uid, entry.pw_gid
    return None


def unavailable_reason() -> str | None:
    """Why no cluster can be started here, or None."""
    if _server_bin() is None:
        return "no PostgreSQL server (Debian's postgresql package) installed"
    if _unprivileged_prefix() is None:
        return "running as root with no unprivileged user (postgres) to run the server as"
    return None


# The prefix of a cluster's directory, and the file in it naming the process it serves.
_PREFIX = "vantorel-pg-"
_OWNER = "owner.pid"


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def stop_stale_clusters(binaries: Path, run_as: Sequence[str]) -> list[Path]:
    """Stops and removes the clusters of test runs that were killed before their end
    (their owner process is gone); returns their directories."""
    stale = []
    for directory in Path(tempfile.gettempdir()).glob(_PREFIX + "*"):
        try:
            owner = int((directory / _OWNER).read_text(encoding="ascii"))
        except (OSError, ValueError):
            continue
        if owner == os.getpid() or _alive(owner):
            continue
        if (directory / "data" / "postmaster.pid").exists():
            subprocess.run(
                [*run_as, str(binaries / "pg_ctl"), "-D", str(directory / "data")]
                + ["-m", "immediate", "-w", "stop"],
                capture_output=True,
                timeout=_START_SECONDS,
            )
        shutil.rmtree(directory, ignore_errors=True)
        stale.append(directory)
    return stale


@contextlib.contextmanager
def running_cluster() -> Iterator[Cluster]:
    binaries = _server_bin()
    prefix = _unprivileged_prefix()
    assert binaries is not None and prefix is not None, unavailable_reason()
    run_as, uid, gid = prefix
    # Under /tmp rather than a test's directory: the server's user must reach it, and
    # a socket path is limited to about 100 bytes.
    stop_stale_clusters(binaries, run_as)
    directory = Path(tempfile.mkdtemp(prefix=_PREFIX))
    (directory / _OWNER).write_text(str(os.getpid()), encoding="ascii")
    os.chmod(directory, 0o700)
    os.chown(directory, uid, gid)
    data = directory / "data"
    pwfile = directory / "pw"
    pwfile.write_text(PASSWORD + "\n", encoding="utf-8")
    os.chown(pwfile, uid, gid)
    env = {**os.environ, "LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}
    env.pop("PGPASSWORD", None)
    cluster = Cluster(binaries, directory, _free_port(), run_as, env)
    started = False
    try:
        subprocess.run(
            [
                *run_as,
                str(binaries / "initdb"),
                "-D",
                str(data),
                "-U",
                SUPERUSER,
                "--pwfile",
                str(pwfile),
                "-E",
                "UTF8",
                "--locale=C.UTF-8",
                "--auth-local=trust",
                "--auth-host=scram-sha-256",
            ],
            check=True,
            capture_output=True,
            env=env,
            timeout=_START_SECONDS,
        )
        cluster.pg_ctl("start")
        started = True
        yield cluster
    finally:
        if started:
            subprocess.run(
                [*run_as, str(binaries / "pg_ctl"), "-D", str(data), "-m", "fast", "-w", "stop"],
                capture_output=True,
                env=env,
                timeout=_START_SECONDS,
            )
        shutil.rmtree(directory, ignore_errors=True)
