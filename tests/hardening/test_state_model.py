"""The compiled State against a plain-Python model of the same rules: which sets
change the value, and which observers and effects run, in which order, for any
sequence of sets, subscriptions, cancellations, effects and observers that set
other states from inside a notification."""

import _examples
from hypothesis import given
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
    changes at once, then every live registration runs once, in order."""

    def __init__(self, value):
        self.value = value
        self.observers = []  # [active flag in a list, callback]

    def set(self, new):
        if model_same(self.value, new):
            return
        self.value = new
        for entry in list(self.observers):
            if entry[0][0]:
                entry[1]()


class World:
    """The same scenario built twice: on real states and on the model."""

    def __init__(self, initial, real):
        self.real = real
        self.states = [State(v) if real else ModelState(v) for v in initial]
        self.log = []
        self.handles = []  # what cancels each registration

    def subscribe(self, index, relay):
        if relay is not None and relay[0] <= index:
            relay = None  # relays only go forward, so a set always ends
        state = self.states[index]
        number = len(self.handles)

        def observer(value):
            self.log.append(("observer", number, index, _pool_index(value)))
            if relay is not None:
                target, pick = relay
                self.set(target, pick)

        if self.real:
            subscription = state.subscribe(observer)
            self.handles.append(subscription.cancel)
        else:
            active = [True]
            state.observers.append((active, lambda: observer(state.value)))
            self.handles.append(lambda: active.__setitem__(0, False))

    def effect(self, indexes):
        number = len(self.handles)
        deps = [self.states[i] for i in indexes]

        def run():
            self.log.append(("effect", number))

        if self.real:
            effect = useEffect(run, deps)
            self.handles.append(effect.dispose)
        else:
            active = [True]
            seen = []
            for state in deps:
                if not any(state is s for s in seen):
                    seen.append(state)
                    state.observers.append((active, run))
            self.handles.append(lambda: active.__setitem__(0, False))

    def cancel(self, which):
        if self.handles:
            self.handles[which % len(self.handles)]()

    def set(self, index, pick):
        new = POOL[pick]
        state = self.states[index]
        if self.real and pick % 3 == 1:
            state.value = new
        else:
            state.set(new)
        self.log.append(("value", index, id(state.value)))


index = st.integers(0, 2)
pick = st.integers(0, len(POOL) - 1)
operations = st.lists(
    st.one_of(
        st.tuples(st.just("set"), index, pick),
        st.tuples(st.just("subscribe"), index, st.none() | st.tuples(index, pick)),
        st.tuples(st.just("effect"), st.lists(index, min_size=1, max_size=3)),
        st.tuples(st.just("cancel"), st.integers(0, 20)),
    ),
    max_size=30,
)


@given(initial=st.lists(pick, min_size=3, max_size=3), steps=operations)
def test_state_follows_the_model(initial, steps):
    _examples.tried("State against its model")
    worlds = [World([POOL[i] for i in initial], real) for real in (True, False)]
    for world in worlds:
        for step in steps:
            getattr(world, step[0])(*step[1:])
    real, model = worlds
    assert real.log == model.log
    assert all(r.value is m.value for r, m in zip(real.states, model.states, strict=True))
