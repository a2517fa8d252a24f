import threading
import weakref

import pytest
import shiboken6

from vantorel.hooks import MAX_EFFECT_RERUNS, State, useEffect, useState


class Holder:
    """A plain component that registers effects for itself."""


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class Unequal:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = object.__hash__


NAN = float("nan")
LIST = [1, 2]


@pytest.mark.parametrize(
    ("initial", "new", "changes"),
    [
        (5, 5, False),
        ("abc", "ab" + "c", False),
        ([1, 2], [1, 2], False),
        (LIST, LIST, False),
        (NAN, NAN, False),  # the same object
        (NAN, float("nan"), True),  # equal to nothing
        (1, True, True),
        (1, 1.0, True),
        (None, 0, True),
        (Unequal(), Unequal(), True),
        (5, 6, True),
    ],
    ids=repr,
)
def test_setter_changes_only_for_a_different_value(initial, new, changes):
    state, setter = useState(initial=initial, component=None)
    seen = Recorder()
    state.subscribe(seen)
    setter(new)
    assert state.value is (new if changes else initial)
    assert seen.calls == ([((new,), {})] if changes else [])


def test_value_setter_and_set_notify_subscribers_in_order():
    state = State(0)
    order = []
    first = state.subscribe(lambda v: order.append(("first", v)))
    state.subscribe(lambda v: order.append(("second", v)))
    state.value = 1
    state.set(2)
    first.cancel()
    state.set(3)
    assert order == [("first", 1), ("second", 1), ("first", 2), ("second", 2), ("second", 3)]
    assert not first.active


def test_unsubscribe_rejects_a_foreign_subscription_and_cancel_during_notify_is_honoured():
    a, b = State(0), State(0)
    sub_b = b.subscribe(lambda v: None)
    with pytest.raises(ValueError):
        a.unsubscribe(sub_b)
    later = Recorder()
    subs = []
    subs.append(a.subscribe(lambda v: subs[1].cancel()))
    subs.append(a.subscribe(later))
    a.set(1)
    assert later.calls == []
    assert a.observerCount == 1


def test_effect_never_runs_during_registration_and_runs_after_each_change():
    holder = Holder()
    count, per_page, page = State(57), State(10), State(0)
    calls = []
    scope = {}
    # Like the footer: the effect calls a function bound only after useEffect returns.
    useEffect(lambda: scope["update"](), [count, per_page], component=holder)
    assert calls == []
    scope["update"] = lambda *args: calls.append(args)
    count.set(57)  # no change
    count.set(120)
    per_page.set(25)
    page.set(3)  # not a dependency
    assert calls == [(), ()]


def test_effect_dependencies_other_than_states_are_ignored_and_duplicates_count_once():
    holder = Holder()
    state = State(0)
    run = Recorder()
    effect = useEffect(run, [state, 5, None, state], component=holder)
    assert effect.dependencies == (state,)
    state.set(1)
    assert run.calls == [((), {})]


@pytest.mark.parametrize(
    ("callback", "deps", "message"),
    [
        (None, [], "callable"),
        (lambda: None, State(0), "single State"),
        (lambda: None, 5, "iterable"),
    ],
)
def test_use_effect_rejects_bad_arguments(callback, deps, message):
    with pytest.raises(TypeError, match=message):
        useEffect(callback, deps, component=Holder())


def test_a_failing_observer_does_not_stop_the_others():
    state = State(0)
    after = Recorder()

    def boom(value):
        raise RuntimeError(f"boom {value}")

    state.subscribe(boom)
    state.subscribe(lambda v: 1 / 0)
    state.subscribe(after)
    with pytest.raises(RuntimeError, match="boom 1") as info:
        state.set(1)
    assert after.calls == [((1,), {})]
    assert state.value == 1
    assert any("ZeroDivisionError" in note for note in info.value.__notes__)


def test_an_effect_that_changes_its_own_dependency_reruns_instead_of_recursing():
    holder = Holder()
    state = State(0)
    depth, runs = [0], []

    def effect():
        depth[0] += 1
        runs.append((state.value, depth[0]))
        if state.value < 3:
            state.set(state.value + 1)
        depth[0] -= 1

    useEffect(effect, [state], component=holder)
    state.set(1)
    assert runs == [(1, 1), (2, 1), (3, 1)]  # one run after another, never nested
    assert state.value == 3

    endless = State(0)
    useEffect(lambda: endless.set(endless.value + 1), [endless], component=holder)
    with pytest.raises(RuntimeError, match="keeps changing"):
        endless.set(1)
    assert endless.value == MAX_EFFECT_RERUNS + 1


def test_effect_without_component_lives_with_its_states_until_disposed():
    state = State(0)
    run = Recorder()
    effect = useEffect(run, [state])
    del effect
    state.set(1)
    assert len(run.calls) == 1
    (registration,) = [e() if isinstance(e, weakref.ref) else e for e in state._observers]
    registration.dispose()
    state.set(2)
    assert len(run.calls) == 1
    assert state.observerCount == 0


def _qt_holder():
    from PySide6.QtWidgets import QFrame

    return QFrame()


@pytest.mark.parametrize("make", [Holder, _qt_holder], ids=["python", "qt"])
def test_a_dropped_component_is_freed_and_never_run_again(make, qapp, collect):
    count, per_page = State(57), State(10)
    runs = []
    component = make()
    # The callbacks hold the component, as the footer's refresh does.
    useEffect(lambda c=component: runs.append(c), [count, per_page], component=component)
    subscription = weakref.ref(
        count.subscribe(lambda v, c=component: runs.append(c), owner=component)
    )
    alive = weakref.ref(component)
    del component
    collect()
    assert alive() is None and subscription() is None
    count.set(58)
    per_page.set(25)
    assert runs == []
    assert count.observerCount == per_page.observerCount == 0


def test_many_rebuilds_against_the_same_states_leave_one_live_component(qapp, collect):
    from PySide6.QtWidgets import QFrame

    count, page = State(57), State(0)
    alive = []
    component = None
    for _ in range(1000):
        component = QFrame()
        scope = {"self": component}
        scope["update"] = lambda scope=scope: scope["self"].setObjectName(str(count.value))
        useEffect(lambda scope=scope: scope["update"](), [count, page], component=component)
        alive.append(weakref.ref(component))
    collect()
    assert sum(ref() is not None for ref in alive) == 1
    assert count.observerCount == 1
    count.set(60)
    assert component.objectName() == "60"


def test_a_destroyed_qt_component_gets_no_callback(qapp):
    from PySide6.QtWidgets import QFrame

    state = State(0)
    frame = QFrame()
    runs = []
    useEffect(lambda: runs.append(frame.objectName()), [state], component=frame)
    shiboken6.delete(frame)  # the Python wrapper stays referenced
    state.set(1)
    assert runs == []
    assert state.observerCount == 0


def test_a_qt_component_not_yet_constructed_is_not_taken_for_a_destroyed_one(qapp):
    from PySide6.QtWidgets import QFrame

    class Late(QFrame):
        def __init__(self):  # the Qt side is made later
            pass

    state = State(0)
    late = Late()
    runs = []
    useEffect(lambda: runs.append(state.value), [state], component=late)
    state.set(1)  # no Qt object yet: skipped, but kept
    QFrame.__init__(late)
    state.set(2)
    assert runs == [2]


def test_registering_for_a_component_without_a_dict_is_a_clear_error():
    class Slotted:
        __slots__ = ("__weakref__",)

    with pytest.raises(TypeError, match="__dict__"):
        useEffect(lambda: None, [State(0)], component=Slotted())
    with pytest.raises(TypeError, match="weak references"):
        State(0).subscribe(print, owner=5)


def test_a_setter_called_on_another_thread_changes_the_state_on_the_gui_thread(qtbot):
    state = State(0)
    seen = []
    state.subscribe(
        lambda v: seen.append((v, threading.current_thread() is threading.main_thread()))
    )
    worker = threading.Thread(target=lambda: [state.set(1), state.set(2)])
    worker.start()
    worker.join()
    assert state.value == 0  # nothing changes off the GUI thread
    qtbot.waitUntil(lambda: len(seen) == 1, timeout=2000)
    # The GUI thread was busy joining: 2 superseded 1 while both waited.
    assert seen == [(2, True)]
    assert state.value == 2
