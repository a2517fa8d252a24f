"""Drives the demo under a real screen reader (Orca) and reports what it spoke.

Run by scripts/screen_reader_check.sh, inside the D-Bus session and on the X
display it made, with Debian's own /usr/bin/python3: Orca and pyatspi are
packages of that interpreter, not of the project's 3.13. It starts the AT-SPI
bus, an AT-SPI event listener (this file again, with --listen), Orca with its
debug log and the demo on a generated CSV file; pages from the table, then
walks the footer and the page jump, with the keys of STEPS; then reads Orca's
log once, at the end (Orca buffers it), and tells what was spoken after each
key, with the AT-SPI events the demo sent meanwhile.

What must be spoken is the table EXPECTED, keyed by control and then by what
was done to it. A run asserts it and exits 1 on a text not spoken; --record
only reports. Exit 2: something did not start.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any, TypeVar

# The controls, by the names the steps and EXPECTED use, with their AT-SPI
# roles and names (how a focus event tells which control has the focus; None:
# any name, the select is named by its value).
CONTROLS: dict[str, tuple[str, str | None]] = {
    "table": ("table", None),
    "table_cell": ("table cell", None),  # the table's current cell, named by its text
    "first_page": ("push button", "First page"),
    "go_to_page": ("text", "Go to page"),
    "last_page": ("push button", "Last page"),
    "rows_per_page": ("combo box", None),
    "previous_page": ("push button", "Previous page"),
    "next_page": ("push button", "Next page"),
}


@dataclass(frozen=True)
class Step:
    """Keys sent to one control. A "focus" step presses its key until the
    control has the focus (and presses nothing if it has it already); any
    other step needs the control focused, and presses its keys once each."""

    control: str
    action: str
    keys: tuple[str, ...]


# From the table, where the window's focus starts: Ctrl and the paging keys page
# from there, and back to the first page. Then Tab goes first page, go to page,
# last page (the page jump), rows per page, previous page, next page, and skips
# a disabled button. 57 rows, 10 a page until rows_per_page changes.
STEPS: tuple[Step, ...] = (
    Step("table", "next_page", ("ctrl+Next",)),  # page 2, its first cell current
    Step("table_cell", "last_page", ("ctrl+End",)),  # page 6, the table's last cell
    Step("table_cell", "first_page", ("ctrl+Home",)),  # page 1, its first cell
    Step("go_to_page", "focus", ("Tab",)),
    Step("last_page", "focus", ("Tab",)),
    Step("rows_per_page", "focus", ("Tab",)),
    Step("next_page", "focus", ("Tab",)),
    Step("next_page", "press", ("space",)),  # page 2 of 6
    Step("previous_page", "focus", ("shift+Tab",)),
    Step("previous_page", "press", ("space",)),  # page 1
    Step("rows_per_page", "focus", ("shift+Tab",)),
    Step("rows_per_page", "change", ("Down",)),  # 10 -> 25 a page, page 1 of 3
    Step("last_page", "focus", ("shift+Tab",)),
    Step("last_page", "press", ("space",)),  # page 3
    Step("first_page", "focus", ("shift+Tab",)),
    Step("first_page", "press", ("space",)),  # page 1
    Step("go_to_page", "focus", ("Tab",)),
    # The field selects its text only when Tab brings the focus there.
    Step("go_to_page", "enter", ("ctrl+a", "2", "Return")),  # page 2
)

# control -> action -> texts each of which must be spoken during that step (a
# case-blind match of whole words and numbers, so "1-25 of 57" is not found in
# "11-25 of 57"). A focus step that pressed nothing is not asserted.
EXPECTED: dict[str, dict[str, tuple[str, ...]]] = {
    # The range is announced (an AT-SPI announcement), which Orca 43 does not
    # present; it reads the row the current cell moved to.
    "table": {"next_page": ("row 11",)},
    "table_cell": {"last_page": ("row 57",), "first_page": ("row 1",)},
    "go_to_page": {
        "focus": ("Go to page",),
        "enter": ("page 2 of 3", "26-50 of 57"),
    },
    "last_page": {
        "focus": ("Last page",),
        "press": ("page 3 of 3", "51-57 of 57"),
    },
    "rows_per_page": {
        "focus": ("row per page",),
        "change": ("25", "1-25 of 57"),
    },
    "next_page": {
        "focus": ("Next page",),
        "press": ("11-20 of 57",),
    },
    "previous_page": {
        "focus": ("Previous page",),
        "press": ("1-10 of 57",),
    },
    "first_page": {
        "focus": ("First page",),
        "press": ("page 1 of 3", "1-25 of 57"),
    },
}

# What Orca echoes for a key, as its log writes it (without the trailing space).
# A key not here (the arrows: Orca does not echo navigation keys by default) is
# told apart by the moment it was sent.
KEY_ECHO: dict[str, str] = {
    "Tab": "tab",
    "shift+Tab": "left shift",
    "space": "space",
    "Return": "return",
    "ctrl+a": "left control",
    **{str(digit): str(digit) for digit in range(10)},
}

# The AT-SPI events counted per key, with their columns in the report; the
# focus events also tell the driver where the focus is.
EVENT_TYPES: dict[str, str] = {
    "object:announcement": "announce",
    "object:property-change:accessible-name": "name",
    "object:property-change:accessible-description": "descr",
    "object:state-changed:enabled": "enabled",
    "object:state-changed:sensitive": "sensitive",
    "object:state-changed:focused": "focused",
    "object:text-changed": "text",
}
FOCUSED = "object:state-changed:focused"

ROWS = 57
WINDOW_TITLE = "pagination demo"  # part of the window's title
# Most presses a focus step makes before it gives up.
MOST_FOCUS_PRESSES = 8
# Time limits, in seconds.
BUS_START = 10.0
LISTENER_START = 10.0
# Orca's speech server, which writes what it is given to Orca's log only.
SILENT_SPEECH = Path(__file__).resolve().parent / "silent_speech.py"
ORCA_START = 30.0
# Orca listening is not Orca ready: it still loads its script and settings.
ORCA_SETTLE = 1.5
WINDOW_SHOW = 30.0
FOCUS_REACH = 10.0
ORCA_STOP = 10.0
PROCESS_STOP = 5.0
# Orca's log line: "10:12:30.765234 - SPEECH OUTPUT: 'tab ' {'established': False}".
SPEECH_LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d+) - SPEECH OUTPUT: '(.*)'\s*(\{.*\})?\s*$")

Event = dict[str, Any]
T = TypeVar("T")


class SetupError(Exception):
    """Something the check needs did not start: told in one line, exit 2."""


def log(message: str) -> None:
    print(f"screen_reader_check: {message}", file=sys.stderr, flush=True)


# --- the listener (a process of its own: pyatspi runs a GLib main loop) ---


def _plain(value: object) -> object:
    if value is None or isinstance(value, str | int | float | bool):
        return value
    try:
        return str(value)
    except Exception:  # a remote object that went away
        return repr(type(value))


def listen(path: Path) -> int:
    import pyatspi  # type: ignore[import-not-found]
    from gi.repository import GLib  # type: ignore[import-not-found]

    out = path.open("a", encoding="utf-8", buffering=1)

    def write(record: Event) -> None:
        out.write(json.dumps(record) + "\n")

    def on_event(event: Any) -> None:
        record: Event = {"t": time.time(), "type": str(event.type)}
        try:
            record["detail1"] = int(event.detail1)
            record["detail2"] = int(event.detail2)
            record["data"] = _plain(event.any_data)
            source = event.source
            record["name"] = source.name
            record["role"] = source.getRoleName()
            app = event.host_application
            record["app"] = app.name if app is not None else ""
        except Exception as exc:  # the source may be gone by now
            record["error"] = str(exc)
        write(record)

    pyatspi.Registry.registerEventListener(on_event, *EVENT_TYPES)

    def ready() -> bool:
        write({"t": time.time(), "type": "listener:ready"})
        return False

    GLib.idle_add(ready)
    signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
    pyatspi.Registry.start()
    return 0


# --- processes ---


@dataclass(frozen=True)
class Started:
    name: str
    proc: subprocess.Popen[bytes]
    log: Path

    def check_alive(self) -> None:
        if self.proc.poll() is not None:
            raise SetupError(
                f"{self.name} exited ({self.proc.returncode}): {last_line(self.log)} "
                f"(see {self.log})"
            )


class Processes:
    """The processes the driver starts, each in a process group of its own, so
    that stopping one stops what it started; their ids go to a file that the
    shell script reads should the driver itself be killed."""

    def __init__(self, pid_file: Path) -> None:
        self.pid_file = pid_file
        self.started: list[Started] = []

    def start(self, name: str, argv: Sequence[str], log_path: Path, **kwargs: Any) -> Started:
        with log_path.open("wb") as out:
            try:
                proc = subprocess.Popen(
                    list(argv),
                    stdin=subprocess.DEVNULL,
                    stdout=out,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                    **kwargs,
                )
            except OSError as exc:
                raise SetupError(f"cannot start {name} ({argv[0]}): {exc}") from None
        started = Started(name, proc, log_path)
        self.started.append(started)
        with self.pid_file.open("a", encoding="utf-8") as pids:
            pids.write(f"{proc.pid}\n")
        return started

    @staticmethod
    def stop(started: Started, limit: float = PROCESS_STOP) -> None:
        """SIGTERM to the process group, SIGKILL after ``limit`` seconds."""
        proc = started.proc
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if proc.poll() is not None:
                break
            try:
                os.killpg(proc.pid, sig)
                proc.wait(limit)
            except ProcessLookupError:
                break
            except subprocess.TimeoutExpired:
                continue
        # What the group started may outlive its leader (the bus launcher's daemons).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def stop_all(self) -> None:
        for started in reversed(self.started):
            self.stop(started)
        self.pid_file.unlink(missing_ok=True)  # nothing left for the shell to stop


def last_line(path: Path) -> str:
    try:
        lines = [line for line in path.read_text(errors="replace").splitlines() if line.strip()]
    except OSError:
        return "no log"
    return lines[-1].strip() if lines else "nothing logged"


# A TypeVar, not a type parameter: this runs on Debian 12's Python 3.11.
def wait_for(  # noqa: UP047
    what: str,
    limit: float,
    test: Callable[[], T | None],
    watch: Started | None = None,
    interval: float = 0.1,
) -> T:
    """Calls ``test`` until it returns something true, for ``limit`` seconds,
    while ``watch`` is alive."""
    deadline = time.monotonic() + limit
    while True:
        if watch is not None:
            watch.check_alive()
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise SetupError(f"{what} within {limit:g} s")
        time.sleep(interval)


def run_quiet(argv: Sequence[str], limit: float = 5.0) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(
            list(argv), capture_output=True, text=True, timeout=limit, stdin=subprocess.DEVNULL
        )
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(list(argv), 124, "", "timed out")


def a11y_bus_address() -> str:
    result = run_quiet(
        [
            "dbus-send",
            "--session",
            "--dest=org.a11y.Bus",
            "--print-reply=literal",
            "/org/a11y/bus",
            "org.a11y.Bus.GetAddress",
        ]
    )
    return result.stdout.strip() if result.returncode == 0 else ""


def registered_events(address: str) -> str:
    """The AT-SPI registry's list of the events its clients listen to."""
    result = run_quiet(
        [
            "dbus-send",
            f"--bus={address}",
            "--dest=org.a11y.atspi.Registry",
            "--print-reply",
            "/org/a11y/atspi/registry",
            "org.a11y.atspi.Registry.GetRegisteredEvents",
        ]
    )
    return result.stdout if result.returncode == 0 else ""


def other_orcas() -> list[str]:
    """Other Orca processes of this user: Orca refuses to start beside one, and
    its --replace would kill them, which is not this check's to do."""
    result = run_quiet(["pgrep", "-u", str(os.getuid()), "-x", "orca"])
    return result.stdout.split()


def orca_version() -> str:
    result = run_quiet(["orca", "--version"], limit=20.0)
    return result.stdout.strip() or result.stderr.strip()


def window_id() -> str:
    result = run_quiet(["xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE])
    ids = result.stdout.split()
    return ids[0] if ids else ""


def send_key(key: str) -> float:
    """Sends ``key`` to the focused window; returns the time it was sent."""
    sent = time.time()
    result = run_quiet(["xdotool", "key", "--clearmodifiers", key])
    if result.returncode != 0:
        raise SetupError(f"xdotool key {key} failed: {result.stderr.strip()}")
    return sent


# --- the events the listener wrote ---


class EventLog:
    def __init__(self, path: Path) -> None:
        self.path = path
        self.app = ""  # the demo's application name, from its first focus event

    def read(self) -> list[Event]:
        try:
            text = self.path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        events = []
        for line in text.splitlines():
            try:
                events.append(json.loads(line))
            except json.JSONDecodeError:
                continue  # a line being written
        return events

    def ready(self) -> bool:
        return any(event["type"] == "listener:ready" for event in self.read())

    def demo_events(self) -> list[Event]:
        return [e for e in self.read() if self.app and e.get("app") == self.app]

    def focus(self, since: float = 0.0) -> Event | None:
        """The demo's last focus event since ``since`` (any app's, before the
        demo's name is known)."""
        last = None
        for event in self.read():
            if event["type"] == FOCUSED and event.get("detail1") == 1 and event["t"] >= since:
                if not self.app or event.get("app") == self.app:
                    last = event
        return last


def control_of(event: Event | None) -> str:
    """The name in CONTROLS of the focused control, else "role 'name'"."""
    if event is None:
        return "?"
    name = event.get("name", "")
    role = event.get("role", "")
    for control, (control_role, control_name) in CONTROLS.items():
        if role == control_role and control_name in (None, name):
            return control
    return f"{role} {name!r}"


# --- the run ---


@dataclass
class KeyPress:
    key: str
    sent: float
    focus_after: str = ""
    echo: str | None = None
    spoken: list[str] = field(default_factory=list)
    events: list[Event] = field(default_factory=list)


@dataclass
class StepRun:
    step: Step
    presses: list[KeyPress] = field(default_factory=list)
    note: str = ""
    result: str = ""
    missing: list[str] = field(default_factory=list)
    # Expected texts of a change said more than once after its key.
    repeated: list[str] = field(default_factory=list)

    @property
    def expected(self) -> tuple[str, ...]:
        return EXPECTED.get(self.step.control, {}).get(self.step.action, ())


def make_csv(path: Path, rows: int) -> None:
    with path.open("w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["id", "name", "value"])
        for row in range(1, rows + 1):
            writer.writerow([row, f"row {row}", row * 3])


def run_steps(events: EventLog, pace: float) -> list[StepRun]:
    runs = []
    for step in STEPS:
        run = StepRun(step)
        runs.append(run)
        if step.action == "focus":
            presses = 0
            while control_of(events.focus()) != step.control:
                if presses == MOST_FOCUS_PRESSES:
                    run.note = f"not reached in {presses} presses of {step.keys[0]}"
                    break
                run.presses.append(press(step.keys[0], events, pace))
                presses += 1
            if presses == 0:
                run.note = "already focused"
            continue
        focused = control_of(events.focus())
        if focused != step.control:
            run.note = f"not pressed: the focus is on {focused}"
            continue
        for key in step.keys:
            run.presses.append(press(key, events, pace))
    return runs


def press(key: str, events: EventLog, pace: float) -> KeyPress:
    sent = send_key(key)
    time.sleep(pace)
    kp = KeyPress(key, sent)
    kp.focus_after = control_of(events.focus())
    log(f"{key:>9} -> focus on {kp.focus_after}")
    return kp


def orca_time(match: re.Match[str], day: datetime.date, start: float) -> float:
    """A log line's time of day as a timestamp, on the day of the run."""
    hours, minutes, seconds, fraction = match.group(1, 2, 3, 4)
    stamp = datetime.datetime.combine(
        day,
        datetime.time(int(hours), int(minutes), int(seconds), int(fraction.ljust(6, "0")[:6])),
    ).timestamp()
    if stamp < start - 12 * 3600:  # past midnight
        stamp += 86400
    return stamp


def read_speech(log_path: Path, start: float) -> list[tuple[float, str]]:
    day = datetime.date.fromtimestamp(start)
    spoken = []
    for line in log_path.read_text(encoding="utf-8", errors="replace").splitlines():
        match = SPEECH_LINE.match(line)
        if match:
            spoken.append((orca_time(match, day, start), match.group(5)))
    return spoken


def split_speech(
    presses: list[KeyPress], spoken: list[tuple[float, str]], stopped: float
) -> list[str]:
    """Gives each key what Orca spoke from its echo (or, for a key Orca does not
    echo, from the moment it was sent) until the next key's, less the echo;
    returns what was spoken before the first key."""
    bounds = []
    for i, kp in enumerate(presses):
        until = presses[i + 1].sent if i + 1 < len(presses) else stopped
        echo = KEY_ECHO.get(kp.key)
        begin = kp.sent
        for when, text in spoken:
            if echo is not None and kp.sent <= when < until and text.strip() == echo:
                kp.echo, begin = text, when
                break
        bounds.append(begin)
    first = bounds[0] if bounds else stopped
    before = [text for when, text in spoken if when < first]
    for i, kp in enumerate(presses):
        until = bounds[i + 1] if i + 1 < len(bounds) else stopped
        lines = [(when, text) for when, text in spoken if bounds[i] <= when < until]
        if kp.echo is not None:
            lines.remove((bounds[i], kp.echo))
        kp.spoken = [text for _when, text in lines]
    return before


def split_events(presses: list[KeyPress], events: list[Event], stopped: float) -> None:
    for i, kp in enumerate(presses):
        until = presses[i + 1].sent if i + 1 < len(presses) else stopped
        kp.events = [e for e in events if kp.sent <= e["t"] < until]


def spoken_count(text: str, spoken: Iterable[str]) -> int:
    """How many times ``text`` is said, as words of its own, in the lines spoken."""
    pattern = re.compile(r"(?<![\w-])" + re.escape(text) + r"(?![\w-])", re.IGNORECASE)
    return sum(len(pattern.findall(line)) for line in spoken)


def spoken_matches(text: str, spoken: Iterable[str]) -> bool:
    return spoken_count(text, spoken) > 0


def judge(runs: list[StepRun]) -> None:
    for run in runs:
        spoken = [text for kp in run.presses for text in kp.spoken]
        if run.note and run.note != "already focused":
            run.result = "FAIL"
            run.missing = list(run.expected)
            continue
        if not run.presses:
            run.result = "skip"
            continue
        run.missing = [text for text in run.expected if not spoken_matches(text, spoken)]
        if run.step.action != "focus":  # a change is said once; a focus may name a text twice
            run.repeated = [text for text in run.expected if spoken_count(text, spoken) > 1]
        failed = run.missing or run.repeated
        run.result = "FAIL" if failed else ("ok" if run.expected else "-")


def event_kind(event: Event) -> str | None:
    """The column of EVENT_TYPES an event is counted in (text-changed:insert and
    :delete both in text-changed), None for another event."""
    for kind in EVENT_TYPES:
        if event["type"] == kind or event["type"].startswith(kind + ":"):
            return kind
    return None


def event_counts(events: Iterable[Event]) -> dict[str, int]:
    """Counts by full type (text-changed:insert apart from :delete)."""
    counts = Counter(e["type"].removeprefix("object:") for e in events if event_kind(e))
    return dict(sorted(counts.items()))


def event_summary(event: Event) -> str:
    kind = event["type"].removeprefix("object:")
    where = f"{event.get('role', '?')} {event.get('name', '')!r}"
    if kind.startswith("state-changed:"):
        return f"{kind} on {where}: {event.get('detail1')}"
    return f"{kind} on {where}: {event.get('data')!r}"


def table(rows: list[list[str]], out: IO[str]) -> None:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths, strict=False)]
        print("  ".join([*cells, row[-1]]).rstrip(), file=out)


def report(
    runs: list[StepRun],
    before: list[str],
    show_events: bool,
    out: IO[str],
    header: dict[str, Any],
) -> None:
    for key, value in header.items():
        print(f"{key}: {value}", file=out)
    print(f"\nspoken before the first key: {' | '.join(before) or '(nothing)'}\n", file=out)
    rows = [["step", "control", "action", "key", "echo", "focus after", "result", "Orca spoke"]]
    for index, run in enumerate(runs, 1):
        first = [str(index), run.step.control, run.step.action]
        if not run.presses:
            rows.append([*first, "-", "-", "-", run.result, f"({run.note})"])
        for n, kp in enumerate(run.presses):
            last = n == len(run.presses) - 1
            rows.append(
                [
                    *(first if n == 0 else ["", "", ""]),
                    kp.key,
                    "yes" if kp.echo is not None else "no",
                    kp.focus_after,
                    run.result if last else "",
                    " | ".join(kp.spoken) or "(nothing)",
                ]
            )
    table(rows, out)

    print("\nexpected (EXPECTED in scripts/screen_reader_check.py):", file=out)
    for index, run in enumerate(runs, 1):
        where = f"  step {index} {run.step.control} {run.step.action}"
        for text in run.expected:
            if run.result == "skip":
                state = f"not asserted ({run.note})"
            elif text in run.missing:
                state = "NOT SPOKEN" + (f" ({run.note})" if run.note else "")
            elif text in run.repeated:
                state = "SPOKEN MORE THAN ONCE"
            else:
                state = "spoken"
            print(f"{where}: {text!r} {state}", file=out)

    if show_events:
        print("\nAT-SPI events of the demo per key:", file=out)
        legend = ", ".join(f"{column} = {kind}" for kind, column in EVENT_TYPES.items())
        print(f"  ({legend}; focused counts the focus gained and lost)", file=out)
        rows = [["step", "control", "action", "key", *EVENT_TYPES.values(), ""]]
        for index, run in enumerate(runs, 1):
            for n, kp in enumerate(run.presses):
                counts = Counter(event_kind(e) for e in kp.events)
                rows.append(
                    [
                        *([str(index), run.step.control, run.step.action] if n == 0 else [""] * 3),
                        kp.key,
                        *(str(counts.get(kind, 0)) for kind in EVENT_TYPES),
                        "",
                    ]
                )
        table(rows, out)
        print("\nthe events, per key (focus lost left out):", file=out)
        for index, run in enumerate(runs, 1):
            for kp in run.presses:
                print(f"  step {index} {run.step.control} {run.step.action}, {kp.key}:", file=out)
                for event in kp.events:
                    if event["type"] != FOCUSED or event.get("detail1") == 1:
                        print(f"    {event_summary(event)}", file=out)

    failed = sum(run.result == "FAIL" for run in runs)
    skipped = sum(run.result == "skip" for run in runs)
    print(f"\n{len(runs) - failed - skipped} passed, {failed} failed, {skipped} skipped", file=out)


def as_json(runs: list[StepRun], before: list[str], header: dict[str, Any]) -> dict[str, Any]:
    steps = []
    for run in runs:
        steps.append(
            {
                "control": run.step.control,
                "action": run.step.action,
                "note": run.note,
                "result": run.result,
                "expected": list(run.expected),
                "missing": run.missing,
                "repeated": run.repeated,
                "event_counts": event_counts(e for kp in run.presses for e in kp.events),
                "keys": [
                    {
                        "key": kp.key,
                        "echo": kp.echo,
                        "spoken": kp.spoken,
                        "focus_after": kp.focus_after,
                        "event_counts": event_counts(kp.events),
                        "events": [event_summary(e) for e in kp.events],
                    }
                    for kp in run.presses
                ],
            }
        )
    return {**header, "before_first_key": before, "steps": steps}


def start_bus(procs: Processes, work: Path) -> str:
    """The AT-SPI bus (its launcher starts the registry); returns its address."""
    bus = procs.start(
        "the AT-SPI bus launcher",
        ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
        work / "at-spi-bus.log",
    )
    return wait_for("the AT-SPI bus did not answer", BUS_START, a11y_bus_address, bus)


def start_listener(procs: Processes, work: Path) -> EventLog:
    events = EventLog(work / "events.jsonl")
    listener = procs.start(
        "the AT-SPI listener",
        [sys.executable, __file__, "--listen", str(events.path)],
        work / "listener.log",
    )
    wait_for("the AT-SPI listener did not start", LISTENER_START, events.ready, listener)
    return events


def start_orca(procs: Processes, work: Path, address: str) -> Started:
    prefs = work / "orca-prefs"  # its defaults, whatever the user's own settings
    prefs.mkdir(exist_ok=True)
    # Speech on, through a server that makes no sound (scripts/silent_speech.py):
    # with speech off Orca speaks no message at all, a description change's
    # included, and a real speech server may hang without audio.
    factory = {"speechServerFactory": SILENT_SPEECH.stem, "enableSpeech": True}
    (prefs / "user-settings.conf").write_text(
        json.dumps(
            {
                "general": factory,
                "pronunciations": {},
                "keybindings": {},
                "profiles": {"default": {"profile": ["Default", "default"], **factory}},
            }
        ),
        encoding="utf-8",
    )
    path = os.pathsep.join(filter(None, [str(SILENT_SPEECH.parent), os.environ.get("PYTHONPATH")]))
    # No --replace: it would kill every other Orca of this user, which is not ours.
    orca = procs.start(
        "Orca",
        ["orca", "--debug-file", str(work / "orca.log"), "-u", str(prefs)],
        work / "orca.out",
        env=dict(os.environ, PYTHONPATH=path),
    )
    # Orca listens to window:activate once it is up; the listener does not.
    wait_for(
        "Orca did not start listening",
        ORCA_START,
        lambda: "window:activate" in registered_events(address).lower(),
        orca,
        interval=0.25,
    )
    time.sleep(ORCA_SETTLE)
    return orca


def start_demo(procs: Processes, work: Path, repo: Path, csv_path: Path) -> tuple[Started, str]:
    """The demo on ``csv_path``, and its window's id once it shows."""
    python = repo / ".venv" / "bin" / "python"
    demo = procs.start(
        "the demo",
        [str(python), "-m", "vantorel.demo", str(csv_path)],
        work / "demo.log",
        env=dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
        cwd=str(repo),
    )
    wid = wait_for(
        f"no window titled '... {WINDOW_TITLE}' showed", WINDOW_SHOW, window_id, demo, 0.2
    )
    return demo, wid


def focus_window(wid: str, events: EventLog, pace: float) -> float:
    """Focuses the demo's window; returns when. The demo's first focus event
    tells its application name, by which its events are told from Orca's."""
    result = run_quiet(["xdotool", "windowfocus", "--sync", wid])
    if result.returncode != 0:
        raise SetupError(f"xdotool could not focus the window: {result.stderr.strip()}")
    focused_at = time.time()
    first = wait_for(
        "the demo's focus did not reach AT-SPI",
        FOCUS_REACH,
        lambda: events.focus(since=focused_at - 1.0),
    )
    events.app = first.get("app", "")
    time.sleep(pace)  # what Orca says of the window comes before the first key
    log(f"window {wid} focused, focus on {control_of(events.focus())}; sending keys")
    return focused_at


def preflight(args: argparse.Namespace) -> None:
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
        if not os.environ.get(name):
            raise SetupError(f"{name} is not set: run scripts/screen_reader_check.sh")
    python = args.repo / ".venv" / "bin" / "python"
    if not python.exists():
        raise SetupError(f"no {python}: run scripts/bootstrap.sh")
    others = other_orcas()
    if others:
        raise SetupError(
            f"another Orca runs for this user (pid {', '.join(others)}); "
            "Orca refuses to start beside it: let it end first"
        )


def check(args: argparse.Namespace) -> int:
    begun = time.monotonic()
    work: Path = args.work
    work.mkdir(parents=True, exist_ok=True)
    for old in ("orca.log", "events.jsonl", "report.json", "report.txt"):
        (work / old).unlink(missing_ok=True)
    preflight(args)
    # For the shell script to stop the driver by, should it be stopped itself.
    pid_path = work / "driver.pid"
    pid_path.write_text(f"{os.getpid()}\n")
    version = orca_version()
    csv_path = work / f"rows{ROWS}.csv"
    make_csv(csv_path, ROWS)

    procs = Processes(work / "pids")
    try:
        address = start_bus(procs, work)
        events = start_listener(procs, work)
        orca = start_orca(procs, work, address)
        demo, wid = start_demo(procs, work, args.repo, csv_path)
        focused_at = focus_window(wid, events, args.pace)
        runs = run_steps(events, args.pace)
        orca.check_alive()
        demo.check_alive()
        # Orca writes its log through a buffer: its shutdown writes the rest.
        stopped_at = time.time()
        procs.stop(orca, ORCA_STOP)
    finally:
        procs.stop_all()
        pid_path.unlink(missing_ok=True)

    presses = [kp for run in runs for kp in run.presses]
    spoken = read_speech(work / "orca.log", focused_at - 1.0)
    before = split_speech(presses, spoken, stopped_at)
    split_events(presses, events.demo_events(), stopped_at)
    judge(runs)

    header = {
        "orca": version,
        "rows": ROWS,
        "pace": f"{args.pace:g} s",
        "keys sent": len(presses),
        "driver time": f"{time.monotonic() - begun:.1f} s",
        "mode": "record" if args.record else "assert",
    }
    text_path = work / "report.txt"
    with text_path.open("w", encoding="utf-8") as out:
        report(runs, before, args.events, out, header)
    sys.stdout.write(text_path.read_text(encoding="utf-8"))
    out_path: Path = args.out or work / "report.json"
    out_path.write_text(json.dumps(as_json(runs, before, header), indent=2) + "\n")
    log(f"report written to {out_path} and {text_path}; logs in {work}")
    if args.record:
        return 0
    return 1 if any(run.result == "FAIL" for run in runs) else 0


def _terminate(signum: int, _frame: object) -> None:
    # The processes started are stopped on the way out (check's finally).
    raise SetupError(f"stopped by signal {signal.Signals(signum).name}")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--listen", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--record", action="store_true", help="report only, assert nothing")
    parser.add_argument(
        "--events", action="store_true", help="also list the AT-SPI events of each key"
    )
    parser.add_argument("--out", type=Path, help="the JSON report (default: WORK/report.json)")
    parser.add_argument("--pace", type=float, default=1.5, help="seconds between keys")
    parser.add_argument("--work", type=Path, help="where the logs and reports go")
    parser.add_argument(
        "--repo", type=Path, default=Path(__file__).resolve().parent.parent, help=argparse.SUPPRESS
    )
    args = parser.parse_args(argv)
    if args.listen is not None:
        return listen(args.listen)
    if args.work is None:
        args.work = args.repo / "build" / "screen_reader"
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGINT, _terminate)
    try:
        return check(args)
    except SetupError as exc:
        log(f"error: {exc}")
        return 2


if __name__ == "__main__":
    sys.exit(main())
