"""The screen-reader check's reading of what Orca said (scripts/screen_reader_check.py):
its log split per key, the match of an expected text, the focused control told from
an AT-SPI event, and its tables of steps and expectations kept in step. The run
itself needs Orca on a display and is scripts/screen_reader_check.sh."""

import datetime
import importlib.util
import sys
from pathlib import Path

import pytest

DRIVER = Path(__file__).resolve().parents[2] / "scripts" / "screen_reader_check.py"
_spec = importlib.util.spec_from_file_location("screen_reader_check", DRIVER)
assert _spec is not None and _spec.loader is not None
check = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = check  # its dataclasses look their module up
_spec.loader.exec_module(check)

DAY = datetime.date(2025, 3, 14)


def at(clock: str) -> float:
    """The timestamp of a time of day on DAY, as the driver takes a key's."""
    return datetime.datetime.combine(DAY, datetime.time.fromisoformat(clock)).timestamp()


# Orca's debug log around four keys, as Orca 43 writes it (other lines shortened).
ORCA_LOG = """\
10:12:29.325593 - SPEECH OUTPUT: 'rows57.csv - pagination demo.'{'established': False}
10:12:35.318403 - SPEECH OUTPUT: 'tab ' {'established': False}
10:12:35.370001 - EVENT MANAGER: object:state-changed:focused for [push button | Next page]
10:12:35.378545 - SPEECH OUTPUT: 'Next page push button.'{'established': False}
                  GENERATION TIME: 0.0003  ---->  labelOrName=[Next page]
10:12:36.839016 - SPEECH OUTPUT: 'space ' {'established': False}
10:12:38.351000 - SPEECH OUTPUT: 'late for space.'{'established': False}
10:12:38.357711 - SPEECH OUTPUT: 'left shift ' {'established': False}
10:12:38.423322 - SPEECH OUTPUT: 'Previous page push button.'{'established': False}
10:12:39.990000 - SPEECH OUTPUT: 'row per page combo box.'{'established': False}
10:12:39.990100 - SPEECH OUTPUT: '25.'{'established': False}
10:12:41.000000 - SPEECH OUTPUT: 'Screen reader off.'{'established': False}
"""
KEYS = [("Tab", "10:12:35.310"), ("space", "10:12:36.830"), ("shift+Tab", "10:12:38.345")]
KEYS += [("Down", "10:12:39.880")]
STOPPED = "10:12:40.500"


@pytest.fixture
def split(tmp_path):
    log = tmp_path / "orca.log"
    log.write_text(ORCA_LOG)
    presses = [check.KeyPress(key, at(clock)) for key, clock in KEYS]
    spoken = check.read_speech(log, at("10:12:29"))
    before = check.split_speech(presses, spoken, at(STOPPED))
    return before, presses


def test_each_key_gets_what_was_spoken_from_its_echo_to_the_next_keys(split):
    before, presses = split
    assert before == ["rows57.csv - pagination demo."]
    assert [(kp.echo, kp.spoken) for kp in presses] == [
        ("tab ", ["Next page push button."]),
        # Spoken after shift+Tab was sent but before its echo: still the space's.
        ("space ", ["late for space."]),
        ("left shift ", ["Previous page push button."]),
        # Orca does not echo the arrows: split where the key was sent; what Orca
        # said after the check stopped it is nobody's.
        (None, ["row per page combo box.", "25."]),
    ]


def test_a_key_whose_echo_is_missing_is_split_where_it_was_sent(tmp_path):
    log = tmp_path / "orca.log"
    log.write_text(
        "10:00:01.100000 - SPEECH OUTPUT: 'Next page push button.'{'established': False}\n"
        "10:00:02.100000 - SPEECH OUTPUT: '11-20 of 57'{'established': False}\n"
    )
    presses = [check.KeyPress("Tab", at("10:00:01")), check.KeyPress("space", at("10:00:02"))]
    check.split_speech(presses, check.read_speech(log, at("10:00:00")), at("10:00:03"))
    assert [(kp.echo, kp.spoken) for kp in presses] == [
        (None, ["Next page push button."]),
        (None, ["11-20 of 57"]),
    ]


def test_a_log_written_past_midnight_follows_the_run_started_before_it(tmp_path):
    log = tmp_path / "orca.log"
    log.write_text("00:00:00.500000 - SPEECH OUTPUT: 'space ' {'established': False}\n")
    started = at("23:59:59")
    [(when, text)] = check.read_speech(log, started)
    assert (when - started, text) == (pytest.approx(1.5), "space ")


@pytest.mark.parametrize(
    ("expected", "spoken", "found"),
    [
        ("11-20 of 57", ["11-20 of 57"], True),
        ("11-20 of 57", ["Page 2: 11-20 of 57."], True),
        ("row per page", ["Row per page combo box."], True),
        # Numbers are matched whole: a range is not found inside another one.
        ("1-25 of 57", ["11-25 of 57"], False),
        ("1-25 of 57", ["1-25 of 570"], False),
        ("25", ["125."], False),
        ("25", ["1-25 of 57"], False),
        ("11-20 of 57", ["11-20", "of 57"], False),
    ],
)
def test_an_expected_text_is_found_whole_in_one_line(expected, spoken, found):
    assert check.spoken_matches(expected, spoken) is found


@pytest.mark.parametrize(
    ("role", "name", "control"),
    [
        # The select is named by its current value.
        ("combo box", "25", "rows_per_page"),
        ("push button", "Next page", "next_page"),
        ("text", "Go to page", "go_to_page"),
        ("table", "", "table"),
        ("table cell", "11", "table_cell"),  # named by its text
        ("push button", "Go to page", "push button 'Go to page'"),
        ("label", "11-20 of 57", "label '11-20 of 57'"),
    ],
)
def test_the_focused_control_is_told_by_role_and_name(role, name, control):
    event = {"type": check.FOCUSED, "detail1": 1, "role": role, "name": name}
    assert check.control_of(event) == control


def test_the_tables_of_steps_and_expectations_name_the_same_controls_and_actions():
    steps = {(step.control, step.action) for step in check.STEPS}
    expected = {(control, action) for control, by in check.EXPECTED.items() for action in by}
    # An expectation no step reaches would never be asserted.
    assert expected <= steps
    assert {control for control, _ in steps} <= set(check.CONTROLS)
    assert all(step.keys for step in check.STEPS)
    assert all(len(step.keys) == 1 for step in check.STEPS if step.action == "focus")


def test_a_focus_step_that_pressed_nothing_is_not_asserted_and_one_not_reached_fails():
    kept = check.StepRun(check.Step("next_page", "focus", ("Tab",)), note="already focused")
    lost = check.StepRun(
        check.Step("next_page", "focus", ("Tab",)), note="not reached in 8 presses of Tab"
    )
    lost.presses = [check.KeyPress("Tab", 0.0, spoken=["Next page push button."])]
    check.judge([kept, lost])
    assert (kept.result, lost.result) == ("skip", "FAIL")


@pytest.mark.parametrize(
    ("action", "spoken", "result", "repeated"),
    [
        ("press", ["Go to page text.", "page 3 of 3. 51-57 of 57."], "ok", []),
        # Said with the focus and again as a change: a repeat.
        ("press", ["page 3 of 3. 51-57 of 57.", "page 3 of 3. 51-57 of 57"], "FAIL", None),
        ("focus", ["Last page push button.", "Last page"], "ok", []),
    ],
    ids=["once", "twice", "a-focus-may-name-it-twice"],
)
def test_a_change_said_more_than_once_fails(action, spoken, result, repeated):
    run = check.StepRun(check.Step("last_page", action, ("space",)))
    run.presses = [check.KeyPress("space", 0.0, spoken=spoken)]
    check.judge([run])
    assert run.result == result
    assert run.repeated == (list(run.expected) if repeated is None else repeated)
