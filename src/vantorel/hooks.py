"""Observable state and effects.

``State`` holds one value. ``useState`` makes a state and hands back its setter;
``useEffect`` runs a callback whenever one of its dependency states changes.

When things run
---------------
* A setter (``setter(value)``, the same as ``state.set(value)`` or
  ``state.value = value``) compares the new value with the current one. When it
  is the very same object, or an object of the same type that compares equal,
  the call does nothing: ``value`` keeps its object and nobody is told.
  ``1``, ``1.0`` and ``True`` are different types, so switching between them
  is a change.
* Otherwise ``value`` holds the new object as soon as the setter is entered,
  and then, still inside the setter call, every observer and every effect of
  the state is called once, in the order in which they were registered. So
  code that calls a setter and then reads ``value`` sees the new value, and
  the widgets and effects that follow the state are up to date when the setter
  returns.
* ``useEffect`` never runs its callback while it is being called. The callback
  runs, with no arguments, each time one of its dependency states changes
  value as described above. It does not run on registration, nor for a setter
  call that changes nothing.
* An effect that changes one of its own dependencies while it runs is not
  re-entered; it runs once more after the current run returns (and gives up
  with ``RuntimeError`` after ``MAX_EFFECT_RERUNS`` such rounds).
* A comparison that raises an ``Exception`` (in ``__eq__`` or in the truth test
  of its result) counts as a change. Any other exception, such as
  ``KeyboardInterrupt``, propagates out of the setter call, and the value and
  the observers are left as they were.
* An exception raised by an observer or an effect does not stop the others:
  all of them are called, then the first exception is raised out of the setter
  call (with a note when more than one failed). The value stays changed.
* A setter called on a thread other than the Qt GUI thread (while a Qt
  application exists) hands the whole change to the GUI thread and returns at
  once; ``value``, the observers and the effects change there. At most one
  change per state waits: a newer one replaces it and takes its turn after the
  changes queued meanwhile, so each thread's changes arrive in the order it
  made them, less those a later change of the same state superseded, and the
  state ends at the last value set (``vantorel.delivery`` has the details).

Lifetime
--------
A registration made for a *component* (``useEffect(..., component=c)``,
``state.subscribe(..., owner=c)``) is owned by that component: the component
holds it, the state only refers to it weakly. A component that is dropped is
therefore freed (together with its effects, their callbacks and whatever they
capture) while the states it watched live on, and its effects are never run
again. A component that is a Qt object whose C++ side has been destroyed never
gets a callback either, even if its Python wrapper is still referenced.

A registration made without a component is held by its states and lives as
long as the states do, or until it is cancelled (``dispose()``/``cancel()``).

A callback that is a bound method of the registration's owner, or a bound
method or C++ slot of any Qt object, is held weakly (:class:`WeakCallback`), as
Qt's own signal connections hold a receiver: the registration does not keep
that object alive, and ends when it is freed or, for a Qt object, destroyed. So
an owner that subscribes its own methods makes no reference cycle, and is freed
by reference counting as soon as it is dropped.
"""

import functools
import types
import weakref
from collections.abc import Callable, Iterable
from typing import Any, overload

from vantorel import _state
from vantorel._state import State

__all__ = [
    "MAX_EFFECT_RERUNS",
    "Effect",
    "Host",
    "State",
    "Subscription",
    "WeakCallback",
    "bind",
    "current_host",
    "hold_callback",
    "held_callback",
    "install_host",
    "refresh",
    "refresher",
    "useEffect",
    "useState",
]

MAX_EFFECT_RERUNS = _state.MAX_EFFECT_RERUNS

# Name of the attribute under which an owner keeps its registrations alive.
_OWNED_ATTR = "_vantorel_registrations"


class Host:
    """What the state rules need to know of the GUI toolkit they run in.

    This one knows of none: no object has a native side, every thread may
    change anything, and nothing is handed to another thread. A GUI layer
    installs its own with :func:`install_host` (``vantorel.gui`` does for Qt).
    """

    def native_objects(self) -> tuple[type, Callable[[object], bool]] | None:
        """The type of the objects with a native side, and the test of whether
        it exists; None when no object has one."""
        return None

    def native_state(self, obj: object) -> bool | None:
        """True or False for an object whose native side exists or does not
        (destroyed, or not made yet); None for an object without one."""
        return None

    def on_gui_thread(self) -> bool:
        """Whether the calling thread may touch the GUI."""
        return True

    def post(self, state: State[Any], new: object) -> bool:
        """Hand ``state``'s change to ``new`` to the GUI thread when called off it
        (True); False, doing nothing, where the change is to be made here."""
        return False

    def owner_registered(self, owner: object) -> None:
        """An object with a native side is being given registrations."""


_host = Host()


def install_host(host: Host) -> None:
    """Make ``host`` the one the rules ask from now on."""
    global _host
    _host = host
    native = host.native_objects()
    _state._set_native_objects(*(native if native is not None else (None, None)))


def current_host() -> Host:
    """The host the rules ask now."""
    return _host


# A weak reference to an object that tells one whose native side is destroyed
# from one whose side is not made yet: alive() and usable(), compiled, as
# registrations check their owners on every change.
_WeakLink = _state._WeakLink


class WeakCallback:
    """A bound method held without keeping its object alive.

    ``resolve()`` gives the method, bound anew, while the object lives (and,
    for a Qt object, while its C++ side exists), and None otherwise.
    """

    __slots__ = ("_link", "_function", "_name")

    def __init__(self, method: types.MethodType | types.BuiltinMethodType) -> None:
        self._link = _WeakLink(method.__self__)
        # A Python method is bound again to its function; a slot of a Qt object
        # (a method implemented in C++) is looked up again by name.
        self._function = method.__func__ if isinstance(method, types.MethodType) else None
        self._name = method.__name__

    def gone(self) -> bool:
        """Whether the object was freed, or destroyed by Qt after it had been made."""
        return not self._link.alive()

    def resolve(self) -> Callable[..., object] | None:
        """The method, or None while it cannot be called: its object is freed, or
        is a Qt object without its C++ side (not made yet, or destroyed)."""
        target = self._link.usable()
        if target is None:
            return None
        if self._function is not None:
            return types.MethodType(self._function, target)
        method: Callable[..., object] = getattr(target, self._name)
        return method

    def __repr__(self) -> str:
        return f"<WeakCallback {self._name} of {self._link._ref()!r}>"


def hold_callback[C: Callable[..., object]](callback: C, owner: object = None) -> C | WeakCallback:
    """How the toolkit keeps ``callback``: a bound method of ``owner`` or of a Qt
    object (a Python method or a C++ slot) weakly, as a :class:`WeakCallback`;
    anything else as it is. :func:`held_callback` gives it back."""
    if isinstance(callback, types.MethodType | types.BuiltinMethodType):
        target = callback.__self__
        if (target is owner and owner is not None) or _host.native_state(target) is not None:
            try:
                return WeakCallback(callback)
            except TypeError:  # an object without weak references: held as it is
                return callback
    return callback


def held_callback(held: object) -> Any:
    """The callback kept by :func:`hold_callback`; None once its object is gone."""
    return held.resolve() if type(held) is WeakCallback else held


class _OwnerLink(_WeakLink):
    """A weak link from a registration back to the object that owns it."""

    __slots__ = ()

    def __init__(self, owner: object) -> None:
        kind = type(owner).__name__
        try:
            super().__init__(owner)
        except TypeError:
            raise TypeError(
                f"cannot register for a component of type {kind!r}: "
                "it does not support weak references"
            ) from None
        if not isinstance(getattr(owner, "__dict__", None), dict):
            raise TypeError(
                f"cannot register for a component of type {kind!r}: "
                "it has no instance __dict__ to keep its registrations in"
            )
        if _host.native_state(owner) is not None:
            _host.owner_registered(owner)

    def attach(self, registration: "_Registration") -> None:
        """Make the owner hold the registration (and so decide its lifetime)."""
        owner = self._ref()
        if owner is None:  # pragma: no cover - the caller holds the owner
            return
        namespace = owner.__dict__
        owned = namespace.get(_OWNED_ATTR)
        if not isinstance(owned, list):
            owned = []
            namespace[_OWNED_ATTR] = owned
        owned[:] = [r for r in owned if r.active]
        owned.append(registration)


# Common part of subscriptions and effects, compiled: what a change runs for a
# registration (readiness, its callback, an effect's reruns) reads only its C
# members. ``_Registration(callback, owner_link, weak_callback, effect)`` takes
# the callback as hold_callback keeps it; ``_deactivate()`` ends it and drops
# the callback, which releases what it captures.
_Registration = _state._Registration


def _registration_parts(
    callback: Callable[..., object], owner: object
) -> tuple[object, _OwnerLink | None, bool]:
    """The held callback, the owner link and whether the callback is held weakly."""
    link = None if owner is None else _OwnerLink(owner)
    held = hold_callback(callback, owner)
    return held, link, type(held) is WeakCallback


class Subscription(_Registration):
    """An observer of one state; made by :meth:`State.subscribe`."""

    __slots__ = ("_state",)

    def __init__(
        self,
        state: "State[Any]",
        callback: Callable[..., object],
        owner: object,
        binding: bool = False,
    ) -> None:
        held, link, weak = _registration_parts(callback, owner)
        super().__init__(held, link, weak, False, binding)
        self._state = state

    def cancel(self) -> None:
        """Stop observing; the callback is never called again."""
        if self._active:
            self._deactivate()
            _remove(self._state, self)

    def __repr__(self) -> str:
        status = "active" if self.active else "cancelled"
        return f"<Subscription {status} to {self._state!r}>"


class Effect(_Registration):
    """A callback run when one of its dependency states changes; made by :func:`useEffect`."""

    __slots__ = ("_deps",)

    def __init__(
        self, callback: Callable[[], object], deps: list["State[Any]"], owner: object
    ) -> None:
        held, link, weak = _registration_parts(callback, owner)
        super().__init__(held, link, weak, True)
        self._deps = deps

    @property
    def dependencies(self) -> tuple["State[Any]", ...]:
        """The states this effect follows, in registration order."""
        return tuple(self._deps)

    def dispose(self) -> None:
        """Stop the effect; the callback is never called again."""
        if self._active:
            self._deactivate()
            for state in self._deps:
                _remove(state, self)

    def __repr__(self) -> str:
        status = "active" if self.active else "disposed"
        return f"<Effect {status} on {len(self._deps)} state(s)>"


def _subscribe(
    state: State[Any], callback: Callable[[Any], object], *, owner: object = None
) -> "Subscription":
    # State.subscribe: call ``callback(value)`` after every change of the value.
    # With an ``owner`` the subscription belongs to that object: it ends when the
    # owner is freed or, for a Qt object, destroyed, and the state does not keep
    # the owner alive. Without one it lasts until cancelled.
    if not callable(callback):
        raise TypeError(f"subscribe() needs a callable, got {type(callback).__name__}")
    subscription = Subscription(state, callback, owner)
    if isinstance(link := subscription._owner, _OwnerLink):  # made for an owner
        link.attach(subscription)
    _add(state, subscription, weak=owner is not None)
    return subscription


def bind[O](state: State[Any], owner: O, apply: Callable[[O, Any], object]) -> "Subscription":
    """Call ``apply(owner, value)`` after every change of ``state``'s value.

    The subscription belongs to ``owner``, as with ``state.subscribe(..., owner=owner)``,
    and runs only while the owner may be called back (for a Qt object: while its C++
    side exists); the owner is handed over by the state itself, so a widget that
    follows a state costs no function of its own per change.
    """
    if not callable(apply):
        raise TypeError(f"bind() needs a callable, got {type(apply).__name__}")
    subscription = Subscription(state, apply, owner, True)
    if isinstance(link := subscription._owner, _OwnerLink):
        link.attach(subscription)
    _add(state, subscription, weak=True)
    return subscription


def _unsubscribe(state: State[Any], subscription: "Subscription") -> None:
    # State.unsubscribe: cancel a subscription made by subscribe() on this state.
    if not isinstance(subscription, Subscription) or subscription._state is not state:
        raise ValueError("not a subscription of this state")
    subscription.cancel()


def _observer_count(state: State[Any]) -> int:
    # State.observerCount: the live observers and effects.
    _prune(state)
    return len(state._observers)


def _add(state: State[Any], registration: _Registration, *, weak: bool) -> None:
    _prune(state)
    state._observers.append(weakref.ref(registration) if weak else registration)


def _remove(state: State[Any], registration: _Registration) -> None:
    state._observers = [
        entry for entry in state._observers if _deref(entry) not in (registration, None)
    ]


# Drops the observers that are freed or ended; the list is rebuilt only when
# there is one, so a change with every observer alive allocates nothing.
_prune = _state._prune

# Called by State after a change, when its list of observers is not empty: every
# registration of the list as it is now is told once, in order; an Exception
# does not stop the others, and the first one is raised after all of them (with
# a note naming the others); any other exception ends the loop at once. The
# observers are pruned after the loop when one of them was found ended or gone
# (one ended meanwhile by a later observer waits for the next change). State
# runs it without a Python call.
_notify = _state._notify


def _deref(entry: "_Registration | weakref.ref[_Registration]") -> _Registration | None:
    return entry() if isinstance(entry, weakref.ref) else entry


@overload
def useState(
    initial: None = None, component: object = None
) -> tuple[State[None], Callable[[None], None]]: ...
@overload
def useState[T](initial: T, component: object = None) -> tuple[State[T], Callable[[T], None]]: ...
def useState(
    initial: Any = None, component: object = None
) -> tuple[State[Any], Callable[[Any], None]]:
    """Make a state holding ``initial``; return ``(state, setter)``.

    The setter takes one positional value. ``component`` names the component
    the state is made for; the state itself lives as long as it is referenced.
    """
    state = State(initial)
    return state, state.set


def useEffect(
    callback: Callable[[], object], deps: Iterable[object], component: object = None
) -> Effect:
    """Run ``callback()`` after every change of a dependency state.

    The callback is never run during this call. Items of ``deps`` that are not
    states never change, so they never trigger the effect. With a
    ``component`` the effect belongs to it (see the module documentation).
    """
    if not callable(callback):
        raise TypeError(f"useEffect() needs a callable, got {type(callback).__name__}")
    if isinstance(deps, State):
        raise TypeError("useEffect() needs a list of dependencies, got a single State")
    try:
        items = list(deps)
    except TypeError:
        raise TypeError(
            f"useEffect() needs an iterable of dependencies, got {type(deps).__name__}"
        ) from None
    states: list[State[Any]] = []
    for item in items:
        if isinstance(item, State) and not any(item is s for s in states):
            states.append(item)
    effect = Effect(callback, states, component)
    if isinstance(link := effect._owner, _OwnerLink):  # made for a component
        link.attach(effect)
    for state in states:
        _add(state, effect, weak=component is not None)
    return effect


def refresh(component: object, *, defined_in: str | None = None) -> None:
    """Run every effect registered for ``component`` once more, as after a change.

    For an owner that changed something its component does not follow (a
    state put in place of one it follows, say): the component's views show the states as they are
    now when the call returns. Effects run in registration order, each as a
    change of one of its dependencies would run it (never re-entered; an
    ended one, or one without dependency states, is skipped); an
    ``Exception`` does not stop the others, and the first one is raised after
    all ran, with a note naming the others. A component that registered
    nothing is left as it is. ``RuntimeError`` on a thread other than the Qt
    GUI thread while a Qt application exists. ``TypeError`` for an object without an instance
    ``__dict__``, which can hold no registrations.

    With ``defined_in`` (a module name), only the effects whose callback was
    defined in that module run: the footer's page change runs the footer's
    own redraw, not the effects an application registered for the footer.
    """
    _state._refresh(component, defined_in)  # compiled: it runs on every page change


def refresher(defined_in: str | None = None) -> Callable[[object, object], None]:
    """What :func:`bind` takes to have a change run ``refresh(owner, defined_in=defined_in)``
    (the value is not needed): compiled, so that a change runs no Python function."""
    return functools.partial(_state._refresh_on_change, defined_in)


def _on_gui_thread() -> bool:
    # For the compiled refresh, which asks the host only off the GUI thread it knows.
    return _host.on_gui_thread()


# --- handing changes to the GUI thread ---------------------------------------------------


def _set_gui_thread(
    ident: int | None, waiting: dict[int, Any], discard: Callable[[object], None]
) -> None:
    """The Qt GUI thread's identity while its application is known to exist (None:
    unknown), the queue of changes waiting for it, empty nearly always, and what
    drops a waiting change of a state; set by vantorel.delivery. State compares the
    calling thread with ``ident`` itself, so that a set on the GUI thread costs
    one comparison, and calls :func:`_post_to_gui_thread` only on another thread
    or while the GUI thread is unknown."""
    _state._set_gui_thread(ident, waiting, discard)


def _post_to_gui_thread(state: State[Any], new: object) -> bool:
    """Hand the change of ``state`` to ``new`` to the GUI thread when called off it.

    Returns False (and does nothing) on the GUI thread or with no GUI toolkit.
    """
    return _host.post(state, new)


_state._install_refresh(Effect, WeakCallback, _on_gui_thread)
_state._install(
    post=_post_to_gui_thread,
    notify=_notify,
    subscribe=_subscribe,
    unsubscribe=_unsubscribe,
    observer_count=_observer_count,
)
