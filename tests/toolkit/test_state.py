"""The rules of the compiled State type itself (vantorel._state), re-exported by
vantorel.hooks: its slot, its immutability, its subclasses, the same-value test
and the thread rule."""

import dis
import gc
import threading
import types
import typing
import weakref

import pytest
from _subprocess_util import run_scenario

from vantorel import _state, hooks
from vantorel.hooks import State, useEffect, useState


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


class RaisingEq:
    def __init__(self, error=ValueError):
        self.error = error

    def __eq__(self, other):
        raise self.error("cannot compare")

    __hash__ = object.__hash__


class Truthless:
    """A comparison result whose truth test raises."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error("no truth value")


class AmbiguousEq:
    def __init__(self, error=ValueError):
        self.error = error

    def __eq__(self, other):
        return Truthless(self.error)

    __hash__ = object.__hash__


class NoEq:
    """Compares by identity only (__eq__ gives NotImplemented)."""

    def __eq__(self, other):
        return NotImplemented

    __hash__ = object.__hash__


class IntSub(int):
    pass


def test_hooks_state_is_the_compiled_type():
    assert hooks.State is _state.State
    assert State.__module__ == "vantorel._state" and State.__qualname__ == "State"


def test_value_is_a_member_slot_read_by_the_specialised_instruction():
    assert isinstance(State.__dict__["value"], types.MemberDescriptorType)

    def read(state):
        return state.value

    state = State(3)
    for _ in range(100):  # past the adaptive warm-up
        read(state)
    names = {i.opname for i in dis.get_instructions(read, adaptive=True)}
    assert "LOAD_ATTR_SLOT" in names


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda: setattr(State, "value", 1), id="set-value"),
        pytest.param(lambda: setattr(State, "set", print), id="set-method"),
        pytest.param(lambda: setattr(State, "extra", 1), id="new-attribute"),
        pytest.param(lambda: delattr(State, "subscribe"), id="delete-method"),
    ],
)
def test_the_type_is_immutable(change):
    with pytest.raises(TypeError):
        change()
    assert isinstance(State.__dict__["value"], types.MemberDescriptorType)


def test_the_slot_cannot_be_written_around_set():
    state = State(0)
    seen = Recorder()
    state.subscribe(seen)
    with pytest.raises(AttributeError):
        State.__dict__["value"].__set__(state, 1)
    with pytest.raises(AttributeError):
        object.__setattr__(state, "value", 1)
    with pytest.raises(AttributeError):
        del state.value
    assert state.value == 0 and seen.calls == []


def test_other_attributes_are_generic():
    state = State(0)
    state._observers = []
    with pytest.raises(AttributeError):
        state.extra = 1  # no instance dict
    assert not hasattr(state, "__dict__")


def _by_value(state, v):
    state.value = v


@pytest.mark.parametrize(
    "setter",
    [
        pytest.param(lambda s: s.set, id="set"),
        pytest.param(lambda s: lambda v: _by_value(s, v), id="value-attribute"),
        pytest.param(lambda s: lambda v: setattr(s, "value", v), id="setattr"),
        pytest.param(lambda s: lambda v: setattr(s, "".join(["val", "ue"]), v), id="uninterned"),
        pytest.param(lambda s: lambda v: State._apply(s, v), id="apply"),
    ],
)
def test_every_way_of_setting_does_the_same(setter):
    state = State(0)
    seen = Recorder()
    state.subscribe(seen)
    runs = []
    useEffect(lambda: runs.append(state.value), [state])
    set_to = setter(state)
    for v in (1, 1, 2, 2.0, 2.0):
        set_to(v)
    assert seen.calls == [(1,), (2,), (2.0,)] and runs == [1, 2, 2.0]


def test_use_state_hands_back_the_set_method():
    state, setter = useState(initial=1)
    assert setter == state.set and setter.__self__ is state
    setter(2)
    assert state.value == 2


@pytest.mark.parametrize(
    ("make", "value"),
    [
        (lambda: State(), None),
        (lambda: State(5), 5),
        (lambda: State(initial=5), 5),
    ],
)
def test_construction(make, value):
    assert make().value == value


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((1, 2), {}), ((), {"start": 1}), ((1,), {"initial": 1})],
)
def test_bad_construction_is_a_type_error(args, kwargs):
    with pytest.raises(TypeError):
        State(*args, **kwargs)


def test_generic_alias():
    alias = State[int]
    assert isinstance(alias, types.GenericAlias)
    assert typing.get_origin(alias) is State and typing.get_args(alias) == (int,)
    assert alias(4).value == 4


def test_repr():
    state = State([1, "a"])
    assert repr(state) == "State([1, 'a'])"
    state.set([state])
    assert repr(state) == "State([State([...])])"


def test_weak_references_and_cycles_are_collected():
    state = State()
    state.set([state])  # a cycle through the value
    box = [state]
    state.subscribe(lambda v, box=box: box)  # and one through the observers
    del box
    gone = weakref.ref(state)
    del state
    gc.collect()
    assert gone() is None


# --- the same-value rule ---------------------------------------------------------------

LIST = [1]
NOEQ = NoEq()


# (initial, new, whether the set is a change)
SAME_VALUE_CASES = [
    (LIST, LIST, False),
    ([1], [1], False),
    (1, IntSub(1), True),  # another type
    (IntSub(1), IntSub(1), False),
    (NOEQ, NOEQ, False),
    (NoEq(), NoEq(), True),
    (RaisingEq(), RaisingEq(), True),  # a comparison that raises is a change
    (AmbiguousEq(), AmbiguousEq(), True),  # so is one whose truth test raises
    (RaisingEq(ArithmeticError), RaisingEq(ArithmeticError), True),
]


def _distinct(make, text):
    """Two equal objects that are not the same one (no cache hands out the first again)."""
    return make(text), make(text)


# Pairs of the builtin types State compares without the general comparison: the
# result must be what ``==`` gives, at the edges of each type too.
BUILTIN_PAIRS = [
    _distinct(int, "12345678901"),
    _distinct(int, str(2**63 - 1)),
    _distinct(int, str(-(2**63))),
    _distinct(int, str(2**64 + 3)),  # past a C long
    (2**64 + 3, 2**64 + 4),
    (-(2**70), 2**70),
    (5, -5),
    (2**62, 2**62 + 1),
    _distinct(float, "1.5"),
    (0.0, -0.0),
    (float("inf"), float("inf")),
    (float("nan"), float("nan")),
    (1.0, 1.0000000000000002),
    (True, False),
    _distinct(lambda text: "".join(list(text)), "ab" * 40),
    ("", "a"[:0] + ""),
    ("\u00e9t\u00e9", "e" + "t\u00e9"),
    ("a\U0001f600", "ab"),  # strings of different widths
    _distinct(lambda text: "".join(list(text)), "\U0001f600" * 3),
    ("ab", "abc"),
    ("\u00e9", "\u00e8"),
]


def _is_change(initial, new):
    assert type(initial) is type(new)
    return not (initial is new or initial == new)


@pytest.mark.parametrize(
    ("initial", "new", "changes"),
    SAME_VALUE_CASES + [(initial, new, _is_change(initial, new)) for initial, new in BUILTIN_PAIRS],
    ids=repr,
)
def test_same_value_rule(initial, new, changes):
    state = State(initial)
    seen = Recorder()
    state.subscribe(seen)
    state.set(new)
    assert state.value is (new if changes else initial)
    assert seen.calls == ([(new,)] if changes else [])


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: RaisingEq(KeyboardInterrupt), id="eq"),
        pytest.param(lambda: AmbiguousEq(KeyboardInterrupt), id="bool"),
        pytest.param(lambda: AmbiguousEq(SystemExit), id="bool-exit"),
    ],
)
def test_a_comparison_raising_a_base_exception_propagates_and_changes_nothing(make):
    initial, new = make(), make()
    state = State(initial)
    seen = Recorder()
    state.subscribe(seen)
    with pytest.raises((KeyboardInterrupt, SystemExit)):
        state.set(new)
    assert state.value is initial and seen.calls == []


# --- subclasses ----------------------------------------------------------------------


def test_a_subclass_set_override_is_used_by_value_assignment_but_not_by_apply():
    calls = []

    class Logged(State[int]):
        def set(self, new):
            calls.append(new)
            super().set(new * 10)

    state = Logged(0)
    state.value = 1
    state.set(2)
    state._apply(3)
    assert calls == [1, 2] and state.value == 3
    assert type(state).__dict__.get("value") is None


def test_a_subclass_value_property_takes_over_reads_and_writes():
    class Doubled(State):
        @property
        def value(self):
            return 2 * State.__dict__["value"].__get__(self)

        @value.setter
        def value(self, new):
            self.set(new + 1)

    state = Doubled(1)
    seen = Recorder()
    state.subscribe(seen)
    assert state.value == 2
    state.value = 4  # the property's setter: set(5)
    assert state.value == 10 and seen.calls == [(10,)]  # observers read the property
    state.set(5)  # the same value: nothing
    assert seen.calls == [(10,)]


def test_a_subclass_read_only_value_property_refuses_assignment():
    class Fixed(State):
        @property
        def value(self):
            return 42

    state = Fixed(0)
    with pytest.raises(AttributeError):
        state.value = 1
    state.set(1)
    assert state.value == 42


def test_a_subclass_keeps_weak_references_slots_and_a_dict():
    class Sub(State):
        pass

    state = Sub(1)
    state.note = "x"
    gone = weakref.ref(state)
    assert repr(state) == "State(1)"
    del state
    gc.collect()
    assert gone() is None


# --- re-entrancy (a crash would kill the interpreter: run in a child) ----------------

_REENTRANT_SCENARIO = """
import gc
from vantorel.hooks import State

state = State(0)

class SetsDuringEq:
    def __eq__(self, other):
        state.set("from __eq__")
        return False
    __hash__ = object.__hash__

class SetsWhenFreed:
    def __del__(self):
        state.set("from __del__")

state.set(SetsDuringEq())
state.set(SetsDuringEq())  # its comparison replaces the value it compares
after_eq = state.value
state.set(SetsWhenFreed())
state.set(1)  # the old value's finaliser sets the state again
after_del = state.value
seen = []
state.subscribe(lambda v: (seen.append(v), state._observers.clear()))
state.set(2)
state.set(3)
gc.collect()
report(after_eq=type(after_eq).__name__, after_del=after_del, seen=seen)
"""


def test_re_entrant_sets_from_comparisons_and_finalisers():
    result = run_scenario(_REENTRANT_SCENARIO, timeout=60)
    assert result == {"after_eq": "SetsDuringEq", "after_del": "from __del__", "seen": [2]}


# --- the thread rule -------------------------------------------------------------------

_THREAD_RULE_SCENARIO = """
import threading
from vantorel import _state, hooks
from vantorel.hooks import State

posted, discarded = [], []

def post(state, new):
    posted.append(new)
    return new == "queued"

_state._install(
    post=post,
    notify=hooks._notify,
    subscribe=hooks._subscribe,
    unsubscribe=hooks._unsubscribe,
    observer_count=hooks._observer_count,
)
state = State(0)
state.set(1)  # the GUI thread is not known: asked
state.set("queued")  # queued elsewhere: not changed here
unknown = (list(posted), state.value)

waiting = {}
hooks._set_gui_thread(threading.get_ident(), waiting, discarded.append)
state.set(2)  # the GUI thread, nothing waits: neither asked nor discarded
waiting[1] = "something"
state.set(3)  # something waits: this state's waiting change is dropped
on_gui = (len(posted), len(discarded), state.value)

worker = threading.Thread(target=state.set, args=("queued",))
worker.start()
worker.join()
hooks._set_gui_thread(None, waiting, discarded.append)
state.set(4)
report(unknown=unknown, on_gui=on_gui, posted=posted, discarded=len(discarded), value=state.value)
"""


def test_the_thread_rule_asks_python_only_off_the_gui_thread():
    result = run_scenario(_THREAD_RULE_SCENARIO, timeout=60)
    assert result == {
        "unknown": [[1, "queued"], 1],
        "on_gui": [2, 1, 3],
        "posted": [1, "queued", "queued", 4],
        "discarded": 1,
        "value": 4,
    }


def test_a_worker_set_by_assignment_is_delivered_on_the_gui_thread(qtbot):
    state = State(0)
    state.set(1)  # the GUI thread is known from here on
    seen = []
    state.subscribe(
        lambda v: seen.append((v, threading.current_thread() is threading.main_thread()))
    )

    def work():
        state.value = 5

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert state.value == 1
    qtbot.waitUntil(lambda: state.value == 5, timeout=2000)
    assert seen == [(5, True)]


def test_a_million_states_nested_in_each_other_are_freed_without_a_crash():
    result = run_scenario(
        """
        from vantorel.hooks import State

        state = State(0)
        for _ in range(1_000_000):
            state = State(state)
        del state
        report(freed=True)
        """,
        timeout=120,
    )
    assert result == {"freed": True}
