"""What a change does with the registrations of its state: which are told when
others end, fail or are freed during the change, what the list of observers
holds afterwards, and the registration types themselves."""

import weakref

import pytest
import shiboken6
from _subprocess_util import run_scenario

from vantorel import hooks
from vantorel.hooks import MAX_EFFECT_RERUNS, Effect, State, Subscription, useEffect


class Holder:
    """A plain component."""

    def __init__(self, log=None):
        self.log = log

    def method(self, *args):
        self.log.append(("method", args))


def live_entries(state):
    return [e() if isinstance(e, weakref.ref) else e for e in state._observers]


# --- a registration ended during the change that would tell it ------------------------


def _cancel_subscription(state, log, keep):
    subscription = state.subscribe(lambda v: log.append("later"))
    return subscription.cancel


def _dispose_effect(state, log, keep):
    effect = useEffect(lambda: log.append("later"), [state])
    return effect.dispose


def _free_python_owner(state, log, keep):
    keep["owner"] = owner = Holder()
    useEffect(lambda: log.append("later"), [state], component=owner)
    return lambda: keep.pop("owner")


def _free_object_of_weak_callback(state, log, keep):
    keep["owner"] = owner = Holder(log)
    state.subscribe(owner.method, owner=owner)
    return lambda: keep.pop("owner")


def _destroy_qt_owner(state, log, keep):
    from PySide6.QtWidgets import QFrame

    keep["frame"] = frame = QFrame()
    useEffect(lambda: log.append("later"), [state], component=frame)
    return lambda: shiboken6.delete(frame)  # the wrapper stays referenced


def _destroy_object_of_qt_slot(state, log, keep):
    from PySide6.QtWidgets import QLabel

    keep["label"] = label = QLabel()
    state.subscribe(label.setText)
    return lambda: shiboken6.delete(label)


@pytest.mark.parametrize(
    "later",
    [
        _cancel_subscription,
        _dispose_effect,
        _free_python_owner,
        _free_object_of_weak_callback,
        _destroy_qt_owner,
        _destroy_object_of_qt_slot,
    ],
)
def test_a_registration_ended_by_an_earlier_observer_is_not_told(later, qapp):
    state = State("")
    log, keep = [], {}
    first = useEffect(lambda: (log.append("first"), ends and ends.pop()()), [state])
    ends = [later(state, log, keep)]  # the first change ends it
    last = state.subscribe(lambda v: log.append(("last", v)))
    state.set("a")
    assert log == ["first", ("last", "a")]
    # The ended one is gone from the list the change leaves behind.
    assert live_entries(state) == [first, last]
    assert state.observerCount == 2
    state.set("b")
    assert log == ["first", ("last", "a"), "first", ("last", "b")]


def test_a_registration_made_during_a_change_is_told_from_the_next_change_on():
    state = State(0)
    log = []

    def register(value):
        if value == 1:
            state.subscribe(lambda v: log.append(("new", v)))
        log.append(("first", value))

    state.subscribe(register)
    state.set(1)
    state.set(2)
    assert log == [("first", 1), ("first", 2), ("new", 2)]


def test_the_list_of_observers_is_rebuilt_only_when_an_entry_has_ended(collect):
    state = State(0)
    kept = state.subscribe(lambda v: None)
    owner = Holder()
    useEffect(lambda: None, [state], component=owner)
    observers = state._observers
    for value in range(1, 4):
        state.set(value)
        assert state._observers is observers  # nothing ended: the same list
    del owner
    collect()
    assert len(state._observers) == 2  # the freed owner's entry waits for the next change
    state.set(4)
    assert live_entries(state) == [kept]


def test_an_entry_ended_by_a_later_observer_waits_for_the_next_change():
    state = State(0)
    owners = [Holder()]
    useEffect(lambda: None, [state], component=owners[0])
    kept = state.subscribe(lambda v: owners.clear())  # frees the owner, told before it
    state.set(1)
    assert len(state._observers) == 2 and state._observers[0]() is None
    state.set(2)
    assert live_entries(state) == [kept]


# --- exceptions ---------------------------------------------------------------------------


def _raise(error):
    def observer(*args):
        raise error

    return observer


def test_every_observer_is_told_and_the_first_exception_names_the_others():
    state = State(0)
    told = []
    useEffect(_raise(ValueError("first")), [state])
    state.subscribe(lambda v: told.append(v))
    state.subscribe(_raise(KeyError("k")))
    useEffect(lambda: 1 / 0, [state])
    with pytest.raises(ValueError, match="first") as info:
        state.set(1)
    assert told == [1]
    assert info.value.__notes__ == [
        "2 more observer(s) of the same state change also failed: "
        "KeyError: 'k'; ZeroDivisionError: division by zero"
    ]
    assert state.value == 1 and state.observerCount == 4


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_exception_other_than_exception_ends_the_change_at_once(error):
    state = State(0)
    told = []
    useEffect(_raise(ValueError("earlier")), [state])
    stopping = [True]
    effect = useEffect(lambda: told.append("effect") or (stopping[0] and _raise(error)()), [state])
    state.subscribe(lambda v: told.append(v))
    with pytest.raises(error) as info:
        state.set(1)
    assert not getattr(info.value, "__notes__", None)
    assert told == ["effect"] and state.value == 1
    # The interrupted effect is not left running: the next change runs it again.
    stopping[0] = False
    with pytest.raises(ValueError, match="earlier"):
        state.set(2)
    assert told == ["effect", "effect", 2] and effect.active


@pytest.mark.parametrize("failure", ["raises", "endless"])
def test_an_effect_that_failed_during_a_rerun_runs_again_on_the_next_change(failure):
    state = State(0)
    runs, mode = [], [failure]

    def effect():
        runs.append(state.value)
        if mode[0] == "raises" and len(runs) == 2:
            raise LookupError("on the rerun")
        if mode[0] == "endless" or len(runs) == 1:
            state.set(state.value + 1)

    useEffect(effect, [state])
    expected = LookupError if failure == "raises" else RuntimeError
    with pytest.raises(expected, match="on the rerun|stopped after"):
        state.set(1)
    assert len(runs) == (2 if failure == "raises" else MAX_EFFECT_RERUNS)
    # Not left running or pending: the next change runs it once.
    mode[0] = "quiet"
    before = len(runs)
    state.value = -5
    assert runs[before:] == [-5]


def test_effects_that_change_each_others_dependencies_are_never_nested():
    a, b = State(0), State(0)
    depth, log = [0], []

    def run(name, other):
        def effect():
            depth[0] += 1
            log.append((name, depth[0]))
            if other.value < 2:
                other.set(other.value + 1)
            depth[0] -= 1

        return effect

    useEffect(run("ab", b), [a, b])
    useEffect(run("b", a), [b])
    a.set(1)
    # "ab" is pending while it runs and runs again after it returns; "b" runs nested
    # inside "ab" (a different effect), never inside itself.
    assert all(d <= 2 for _, d in log)
    assert [name for name, d in log if d == 1].count("ab") >= 2
    assert (a.value, b.value) == (2, 2)


# --- entries that are not registrations ------------------------------------------------


class Listener:
    """An entry of a list of observers made elsewhere: told through its _notify."""

    def __init__(self, log, active=True):
        self.log = log
        self.active = active

    def _notify(self, state):
        self.log.append((self, state.value))


def test_other_entries_are_told_through_their_notify_and_kept_while_active():
    state = State(0)
    log = []
    strong, weakly, inactive = Listener(log), Listener(log), Listener(log, active=False)
    subscription = state.subscribe(lambda v: log.append(("subscription", v)))
    state._observers.extend([strong, weakref.ref(weakly), inactive])
    state.set(1)
    assert log == [("subscription", 1), (strong, 1), (weakly, 1), (inactive, 1)]
    assert live_entries(state) == [subscription, strong, weakly]


# --- the registration types -----------------------------------------------------------


def test_registrations_keep_their_python_faces():
    state = State(0)
    subscription = state.subscribe(print)
    effect = useEffect(print, [state])
    for registration, kind in [(subscription, Subscription), (effect, Effect)]:
        assert isinstance(registration, kind) and isinstance(registration, hooks._Registration)
        assert weakref.ref(registration)() is registration
        with pytest.raises(AttributeError):
            registration.extra = 1  # __slots__: no instance dict
    assert repr(subscription) == "<Subscription active to State(0)>"
    assert repr(effect) == "<Effect active on 1 state(s)>"
    subscription.cancel()
    effect.dispose()
    assert repr(subscription) == "<Subscription cancelled to State(0)>"
    assert repr(effect) == "<Effect disposed on 1 state(s)>"
    assert subscription._callback is None and effect._callback is None


@pytest.mark.parametrize(
    "change",
    [
        lambda: setattr(hooks._Registration, "active", 1),
        lambda: setattr(hooks._WeakLink, "alive", 1),
    ],
    ids=["registration", "weak-link"],
)
def test_the_compiled_bases_are_immutable(change):
    with pytest.raises(TypeError):
        change()


def test_a_registration_in_a_cycle_with_its_state_is_collected(collect):
    state = State(0)
    subscription = state.subscribe(lambda v, state=state: None)
    effect = useEffect(lambda state=state: None, [state])
    refs = [weakref.ref(x) for x in (state, subscription, effect)]
    del state, subscription, effect
    collect()
    assert [ref() for ref in refs] == [None, None, None]


_FREED_DURING_THE_CHANGE = """
import gc
from vantorel.hooks import State, useEffect

log = []

# An effect held by its state alone that disposes itself and drops the state.
holder = {"state": State(0)}
def dispose_itself():
    log.append("disposing")
    holder["effect"].dispose()
    holder.clear()
    gc.collect()
holder["effect"] = useEffect(dispose_itself, [holder["state"]])
holder["state"].set(1)

# A component freed inside its own effect, with the collector run right there.
class Owner:
    pass
owners = {"o": Owner()}
state = State(0)
def drop_owner():
    log.append("dropping")
    owners.clear()
    gc.collect()
useEffect(drop_owner, [state], component=owners["o"])
useEffect(lambda: log.append("after"), [state])
state.set(1)
state.set(2)

# A state whose last reference is the bound setter, set from its own observer.
setter = State(0).set
def again(value):
    log.append(value)
    if value < 3:
        setter(value + 1)
state2 = setter.__self__
state2.subscribe(again)
del state2
setter(1)
report(log=log)
"""


def test_registrations_and_states_freed_during_their_own_change():
    result = run_scenario(_FREED_DURING_THE_CHANGE, timeout=60)
    assert result == {"log": ["disposing", "dropping", "after", "after", 1, 2, 3]}


_RUNAWAY_RE_ENTRY = """
import threading
from vantorel.hooks import State, useEffect

results = {}

def runaway(name):
    # A subscription sets its own state again and again: each set is a nested change.
    state = State(0)
    state.subscribe(lambda v: state.set(v + 1))
    try:
        state.set(1)
    except RecursionError:
        results[name] = "RecursionError"
    state.subscribe(lambda v: results.setdefault(name + " after", v))
    state._observers.pop(0)
    state.set(-1)

runaway("main")
worker = threading.Thread(target=runaway, args=("thread",))
worker.start()
worker.join()

# Two effects that change each other's dependency: the second runs nested in the
# first, which is never re-entered but runs again, until the rerun limit ends it.
a, b = State(0), State(0)
useEffect(lambda: b.set(b.value + 1), [a])
useEffect(lambda: a.set(a.value + 1), [b])
try:
    a.set(1)
except Exception as error:
    results["ping-pong"] = type(error).__name__
report(results=results, pair=[a.value, b.value])
"""


def test_runaway_re_entry_through_set_ends_in_an_exception():
    result = run_scenario(_RUNAWAY_RE_ENTRY, timeout=60)
    results = result["results"]
    assert results["main"] == results["thread"] == "RecursionError"
    assert results["main after"] == results["thread after"] == -1
    assert results["ping-pong"] == "RuntimeError"
    assert result["pair"] == [1 + MAX_EFFECT_RERUNS, MAX_EFFECT_RERUNS]


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: hooks._notify(5), TypeError),
        (lambda: hooks._prune(None), TypeError),
        (lambda: hooks._Registration(print, 5, False, False), TypeError),
        (lambda: hooks._Registration(print, None, False), TypeError),
        (lambda: hooks._Registration(print, None, False, False, owner=None), TypeError),
        (lambda: hooks._WeakLink(5), TypeError),
        (lambda: hooks._WeakLink(), TypeError),
    ],
    ids=["notify", "prune", "owner", "arguments", "keywords", "no-weakref", "no-target"],
)
def test_the_compiled_core_refuses_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_objects_of_the_compiled_core_never_initialised_are_inert():
    link = hooks._WeakLink.__new__(hooks._WeakLink)
    assert (link.alive(), link.usable(), link._ref, link._native_seen_alive) == (
        False,
        None,
        None,
        False,
    )
    registration = hooks._Registration.__new__(hooks._Registration)
    assert not registration.active and registration._callback is None
    state = State(0)
    registration._notify(state)  # nothing to call
    state._observers.append(registration)
    state.set(1)
    assert state._observers == []  # an inactive entry is pruned
