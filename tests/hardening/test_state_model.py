"""The compiled State against a plain-Python model of the same rules: which sets
change the value, and which observers and effects run, in which order, for any
sequence of sets, subscriptions, cancellations, effects and observers that set
other states from inside a notification; and, from inside a notification too,
registrations that cancel others, free the component owning others, or raise
an Exception or an exception that is not one (which ends the change at once)."""

import _examples
from hypothesis import example, given
from hypothesis import strategies as st

from vantorel.hooks import State, useEffect


class Unequal:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = object.__hash__


class Ambiguous:
    def __eq__(self, other):
        return self

    def __bool__(self):
        raise TypeError("no truth value")

    __hash__ = object.__hash__


NAN = float("nan")
# Shared objects, so that identity is part of what is compared.
POOL = [
    0,
    1,
    1.0,
    True,
    "a",
    "a" + "",
    [1],
    [1],
    (),
    NAN,
    float("nan"),
    None,
    Unequal(),
    Ambiguous(),
]
POOL += [Unequal(), Ambiguous()]


def model_same(current, new):
    if current is new:
        return True
    if type(current) is not type(new):
        return False
    try:
        return bool(current == new)
    except Exception:
        return False


def _pool_index(value):
    return next((i for i, item in enumerate(POOL) if item is value), -1)


class ModelState:
    """The rules as documented: same value does nothing; otherwise the value
    changes at once, then every live registration runs once, in order; an
    Exception does not stop the others and the first one is raised after them,
    naming the others in a note; any other exception propagates at once."""

    def __init__(self, value):
        self.value = value
        self.observers = []  # [active flag in a list, callback]

    def set(self, new):
        if model_same(self.value, new):
            return
        self.value = new
        errors = []
        for entry in list(self.observers):
            if entry[0][0]:
                try:
                    entry[1]()
                except Exception as error:
                    errors.append(error)
        if errors:
            if len(errors) > 1:
                errors[0].add_note(
                    f"{len(errors) - 1} more observer(s) of the same state change also failed: "
                    + "; ".join(f"{type(e).__name__}: {e}" for e in errors[1:])
                )
            raise errors[0]


class Component:
    """An owner of registrations."""


class World:
    """The same scenario built twice: on real states and on the model."""

    def __init__(self, initial, real):
        self.real = real
        self.states = [State(v) if real else ModelState(v) for v in initial]
        self.log = []
        self.handles = []  # what cancels each registration
        # The real components, or for the model the active flags of what each owns.
        self.owners = [Component() if real else [] for _ in range(2)]

    def act(self, number, action):
        """What a registration does after it logged its run."""
        if action is None:
            return
        if action[0] == "cancel":
            self.cancel(action[1])
        elif action[0] == "drop":
            self.drop(action[1])
        elif action[1] == "error":
            raise LookupError(f"from {number}")
        else:
            raise KeyboardInterrupt(f"from {number}")

    def owned(self, owner, active):
        if owner is not None and not self.real:
            self.owners[owner].append(active)

    def subscribe(self, index, relay, action=None, owner=None):
        if relay is not None and relay[0] <= index:
            relay = None  # relays only go forward, so a set always ends
        state = self.states[index]
        number = len(self.handles)

        def observer(value):
            self.log.append(("observer", number, index, _pool_index(value)))
            if relay is not None:
                target, pick = relay
                self.set(target, pick)
            self.act(number, action)

        if self.real:
            component = None if owner is None else self.owners[owner]
            subscription = state.subscribe(observer, owner=component)
            self.handles.append(subscription.cancel)
        else:
            active = [True]
            state.observers.append((active, lambda: observer(state.value)))
            self.handles.append(lambda: active.__setitem__(0, False))
            self.owned(owner, active)

    def effect(self, indexes, action=None, owner=None):
        number = len(self.handles)
        deps = [self.states[i] for i in indexes]

        def run():
            self.log.append(("effect", number))
            self.act(number, action)

        if self.real:
            component = None if owner is None else self.owners[owner]
            effect = useEffect(run, deps, component=component)
            self.handles.append(effect.dispose)
        else:
            active = [True]
            seen = []
            for state in deps:
                if not any(state is s for s in seen):
                    seen.append(state)
                    state.observers.append((active, run))
            self.handles.append(lambda: active.__setitem__(0, False))
            self.owned(owner, active)

    def drop(self, owner):
        """The component is freed (its registrations end), and a new one takes its place."""
        if self.real:
            self.owners[owner] = Component()
        else:
            for active in self.owners[owner]:
                active[0] = False
            self.owners[owner] = []

    def cancel(self, which):
        if self.handles:
            self.handles[which % len(self.handles)]()

    def set(self, index, pick):
        new = POOL[pick]
        state = self.states[index]
        try:
            if self.real and pick % 3 == 1:
                state.value = new
            else:
                state.set(new)
        except BaseException as error:  # an observer's, after the change
            self.log.append(("raised", repr(error), getattr(error, "__notes__", None)))
        self.log.append(("value", index, id(state.value)))


index = st.integers(0, 2)
pick = st.integers(0, len(POOL) - 1)
owner = st.none() | st.integers(0, 1)
# Raising is weighted up so that one change often meets several failing observers.
action = (
    st.none()
    | st.tuples(st.just("cancel"), st.integers(0, 20))
    | st.tuples(st.just("drop"), st.integers(0, 1))
    | st.tuples(st.just("raise"), st.sampled_from(["error", "error", "error", "interrupt"]))
    | st.tuples(st.just("raise"), st.just("error"))
)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("set"), index, pick),
        st.tuples(st.just("subscribe"), index, st.none() | st.tuples(index, pick)),
        st.tuples(st.just("effect"), st.lists(index, min_size=1, max_size=3)),
        st.tuples(st.just("cancel"), st.integers(0, 20)),
        st.tuples(st.just("subscribe"), index, st.none() | st.tuples(index, pick), action, owner),
        st.tuples(st.just("effect"), st.lists(index, min_size=1, max_size=3), action, owner),
        st.tuples(st.just("drop"), st.integers(0, 1)),
    ),
    max_size=30,
)


@given(initial=st.lists(pick, min_size=3, max_size=3), steps=operations)
# Always tried: two failures in one change, an interrupt in a nested change, and a
# component freed by an observer of the state its effect follows.
@example(
    initial=[0, 0, 0],
    steps=[
        ("subscribe", 0, None, ("raise", "error"), None),
        ("effect", [0, 1], ("raise", "error"), 0),
        ("subscribe", 1, (2, 4), ("drop", 0), None),
        ("subscribe", 2, None, ("raise", "interrupt"), 1),
        ("set", 0, 1),
        ("set", 1, 4),
        ("set", 0, 0),
        ("set", 1, 5),
    ],
)
def test_state_follows_the_model(initial, steps):
    _examples.tried("State against its model")
    worlds = [World([POOL[i] for i in initial], real) for real in (True, False)]
    for world in worlds:
        for step in steps:
            getattr(world, step[0])(*step[1:])
    real, model = worlds
    assert real.log == model.log
    assert all(r.value is m.value for r, m in zip(real.states, model.states, strict=True))
