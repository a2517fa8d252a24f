"""The relay a button gives its signal: its callback as the handling of a user's action."""

import sys

import pytest

from vantorel._state import _user_action_relay


class _Action:
    """A relay over lists and dicts of its own, recording the ends of actions."""

    def __init__(self, acting=()):
        self.acting = list(acting)
        self.before = {}
        self.notes = {}
        self.after = []
        self.ended = []
        self.relay = _user_action_relay(
            self.acting, self.before, self.notes, self.after, self.ended_with
        )

    def ended_with(self, control):
        self.ended.append((control, sys.exception()))


def _pend(action, what):
    if what == "before":
        action.before[1] = ("label", "old")
    elif what == "notes":
        action.notes[1] = "note"
    elif what == "after":
        action.after.append((None, print))


@pytest.mark.parametrize(
    ("outer", "pending", "ends"),
    [
        ([], None, False),
        ([], "before", True),
        ([], "notes", True),
        ([], "after", True),
        (["outer"], "before", False),  # only the outermost action ends
    ],
)
def test_an_action_ends_once_outermost_with_something_pending(outer, pending, ends):
    action = _Action(outer)
    seen = []

    def call(*args):
        seen.append((args, list(action.acting)))
        _pend(action, pending)
        return "dropped"

    assert action.relay("control", call, "signal", "arguments") is None
    assert seen == [((), [*outer, "control"])]
    assert action.acting == outer
    assert action.ended == ([("control", None)] if ends else [])


def test_no_callback_is_no_action():
    action = _Action()
    _pend(action, "before")
    assert action.relay("control", None, True) is None
    assert action.acting == []
    assert action.ended == []


def test_a_failing_callback_still_ends_its_action_which_sees_the_failure():
    action = _Action()
    failure = ValueError("callback")

    def call():
        _pend(action, "notes")
        raise failure

    with pytest.raises(ValueError) as raised:
        action.relay("control", call)
    assert raised.value is failure
    assert action.acting == []
    assert action.ended == [("control", failure)]
    assert sys.exception() is None


def test_a_failing_end_of_a_failed_action_raises_with_the_callbacks_failure_as_context():
    action = _Action()
    failure = ValueError("callback")

    def call():
        _pend(action, "after")
        raise failure

    def end(_control):
        raise KeyError("end")

    action.relay = _user_action_relay(action.acting, action.before, action.notes, action.after, end)
    with pytest.raises(KeyError) as raised:
        action.relay("control", call)
    assert raised.value.__context__ is failure
    assert action.acting == []
