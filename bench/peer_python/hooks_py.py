"""A copy kept on purpose, as a frozen yardstick: the toolkit's observable state
written in plain Python, as ``vantorel.hooks`` had it before its core was
compiled (8682677), less what Qt needs, so that the compiled state core is
measured against the same plain-Python code in every run. It is not kept in
step with the toolkit: a rule changed there since is not changed here.

A copy of ``State``, ``Effect`` and the registration code they need from
``vantorel.hooks`` (the module documentation there has the rules), so that a
compiled state core can be measured against it. The harness imports it
beside the toolkit; the package never does.

One difference: the GUI thread's identity is announced by ``vantorel.gui`` to
``vantorel.hooks`` only, so after its first set on the GUI thread this module
takes the GUI thread and the queue from ``vantorel.gui`` itself; from then on
a set is decided by the same one comparison of thread identities.
"""

import sys
import threading
import types
import weakref
from collections.abc import Callable, Iterable
from typing import Any, overload

__all__ = [
    "MAX_EFFECT_RERUNS",
    "Effect",
    "State",
    "Subscription",
    "WeakCallback",
    "hold_callback",
    "held_callback",
    "useEffect",
    "useState",
]

MAX_EFFECT_RERUNS = 100

# Name of the attribute under which an owner keeps its registrations alive.
_OWNED_ATTR = "_vantorel_registrations"


def _same_value(current: object, new: object) -> bool:
    if current is new:
        return True
    if type(current) is not type(new):
        return False
    try:
        return bool(current == new)
    except Exception:
        # Values whose comparison fails or is ambiguous count as changed.
        return False


def _qt_state(obj: object) -> bool | None:
    """True/False for a Qt object whose C++ side exists/does not; None otherwise."""
    shiboken = sys.modules.get("shiboken6")
    if shiboken is None or not isinstance(obj, shiboken.Object):
        return None
    return bool(shiboken.isValid(obj))


class _WeakLink:
    """A weak reference to an object that tells a destroyed Qt object from one
    whose C++ side is not made yet."""

    __slots__ = ("_ref", "_qt_seen_alive")

    def __init__(self, target: object) -> None:
        self._ref = weakref.ref(target)  # TypeError for an object without weak references
        self._qt_seen_alive = _qt_state(target) is True

    def alive(self) -> bool:
        """Whether the object still exists (and, for a Qt object, was not destroyed)."""
        target = self._ref()
        if target is None:
            return False
        qt_alive = _qt_state(target)
        if qt_alive is None:
            return True
        if qt_alive:
            self._qt_seen_alive = True
            return True
        # A Qt object not constructed yet is not a destroyed one.
        return not self._qt_seen_alive

    def usable(self) -> object:
        """The object, while a callback may run for it right now; None otherwise."""
        target = self._ref()
        if target is None or _qt_state(target) is False:
            return None
        return target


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
        if (target is owner and owner is not None) or _qt_state(target) is not None:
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
        if _qt_state(owner) is not None:
            _gui_thread_owner(owner)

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


class _Registration:
    """Common part of subscriptions and effects."""

    __slots__ = ("_active", "_owner", "_callback", "__weakref__")

    def __init__(self, callback: Callable[..., object], owner: object) -> None:
        self._active = True
        self._owner = None if owner is None else _OwnerLink(owner)
        # None once the registration is over, which releases what the callback captures.
        self._callback: object = hold_callback(callback, owner)

    @property
    def active(self) -> bool:
        """False once cancelled, or once its owner or the object of its callback is gone."""
        held = self._callback
        if self._active and (
            (self._owner is not None and not self._owner.alive())
            or (type(held) is WeakCallback and held.gone())
        ):
            self._deactivate()
        return self._active

    def _ready(self) -> bool:
        return self.active and (self._owner is None or self._owner.usable() is not None)

    def _deactivate(self) -> None:
        self._active = False
        self._callback = None

    def _notify(self, state: "State[Any]") -> None:
        raise NotImplementedError


class Subscription(_Registration):
    """An observer of one state; made by :meth:`State.subscribe`."""

    __slots__ = ("_state",)

    def __init__(
        self, state: "State[Any]", callback: Callable[[Any], object], owner: object
    ) -> None:
        super().__init__(callback, owner)
        self._state = state

    def cancel(self) -> None:
        """Stop observing; the callback is never called again."""
        if self._active:
            self._deactivate()
            self._state._remove(self)

    def _notify(self, state: "State[Any]") -> None:
        if self._ready():
            callback = held_callback(self._callback)
            if callback is not None:
                callback(state._value)

    def __repr__(self) -> str:
        status = "active" if self.active else "cancelled"
        return f"<Subscription {status} to {self._state!r}>"


class Effect(_Registration):
    """A callback run when one of its dependency states changes; made by :func:`useEffect`."""

    __slots__ = ("_deps", "_running", "_pending")

    def __init__(
        self, callback: Callable[[], object], deps: list["State[Any]"], owner: object
    ) -> None:
        super().__init__(callback, owner)
        self._deps = deps
        self._running = False
        self._pending = False

    @property
    def dependencies(self) -> tuple["State[Any]", ...]:
        """The states this effect follows, in registration order."""
        return tuple(self._deps)

    def dispose(self) -> None:
        """Stop the effect; the callback is never called again."""
        if self._active:
            self._deactivate()
            for state in self._deps:
                state._remove(self)

    def _notify(self, state: "State[Any]") -> None:
        if not self._ready():
            return
        if self._running:
            self._pending = True
            return
        self._running = True
        try:
            reruns = 0
            # A ready effect has its callback: only ending the effect drops it.
            while (callback := held_callback(self._callback)) is not None:
                self._pending = False
                callback()
                if not self._pending or not self._ready():
                    break
                reruns += 1
                if reruns >= MAX_EFFECT_RERUNS:
                    raise RuntimeError(
                        f"effect {callback!r} keeps changing its own dependencies; "
                        f"stopped after {MAX_EFFECT_RERUNS} reruns"
                    )
        finally:
            self._running = False
            self._pending = False

    def __repr__(self) -> str:
        status = "active" if self.active else "disposed"
        return f"<Effect {status} on {len(self._deps)} state(s)>"


class State[T]:
    """An observable value of type ``T``.

    ``value`` holds ``initial`` until a setter changes it. Observers are told of
    every change (see the module documentation for the exact rules).
    """

    __slots__ = ("_value", "_observers", "__weakref__")

    @overload
    def __init__(self: "State[None]", initial: None = None) -> None: ...
    @overload
    def __init__(self, initial: T) -> None: ...
    def __init__(self, initial: Any = None) -> None:
        self._value: T = initial
        # Each entry is a registration (held strongly) or a weak reference to one.
        self._observers: list[_Registration | weakref.ref[_Registration]] = []

    @property
    def value(self) -> T:
        return self._value

    @value.setter
    def value(self, new: T) -> None:
        self.set(new)

    def set(self, new: T) -> None:
        """Change the value and tell every observer; an equal value changes nothing."""
        if _post_to_gui_thread(self, new):
            return
        self._apply(new)

    def _apply(self, new: T) -> None:
        # The change itself, on the GUI thread; what a subclass's set() adds has
        # run already, on the thread that called it.
        if _same_value(self._value, new):
            return
        self._value = new
        self._notify()

    def subscribe(self, callback: Callable[[T], object], *, owner: object = None) -> Subscription:
        """Call ``callback(value)`` after every change of the value.

        With an ``owner`` the subscription belongs to that object: it ends when
        the owner is freed or, for a Qt object, destroyed, and the state does
        not keep the owner alive. Without one it lasts until cancelled.
        """
        if not callable(callback):
            raise TypeError(f"subscribe() needs a callable, got {type(callback).__name__}")
        subscription = Subscription(self, callback, owner)
        if subscription._owner is not None:  # made for an owner
            subscription._owner.attach(subscription)
        self._add(subscription, weak=owner is not None)
        return subscription

    def unsubscribe(self, subscription: Subscription) -> None:
        """Cancel a subscription made by :meth:`subscribe` on this state."""
        if not isinstance(subscription, Subscription) or subscription._state is not self:
            raise ValueError("not a subscription of this state")
        subscription.cancel()

    @property
    def observerCount(self) -> int:
        """Number of live observers and effects."""
        self._prune()
        return len(self._observers)

    def _add(self, registration: _Registration, *, weak: bool) -> None:
        self._prune()
        self._observers.append(weakref.ref(registration) if weak else registration)

    def _remove(self, registration: _Registration) -> None:
        self._observers = [
            entry for entry in self._observers if _deref(entry) not in (registration, None)
        ]

    def _prune(self) -> None:
        self._observers = [
            entry
            for entry in self._observers
            if (registration := _deref(entry)) is not None and registration.active
        ]

    def _notify(self) -> None:
        if not self._observers:
            return
        errors: list[Exception] = []
        for entry in list(self._observers):
            registration = _deref(entry)
            if registration is None:
                continue
            try:
                registration._notify(self)
            except Exception as exc:  # the others still get told
                errors.append(exc)
        self._prune()
        if errors:
            first = errors[0]
            if len(errors) > 1:
                first.add_note(
                    f"{len(errors) - 1} more observer(s) of the same state change also failed: "
                    + "; ".join(f"{type(e).__name__}: {e}" for e in errors[1:])
                )
            raise first

    def __repr__(self) -> str:
        return f"State({self._value!r})"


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
    if effect._owner is not None:  # made for a component
        effect._owner.attach(effect)
    for state in states:
        state._add(effect, weak=component is not None)
    return effect


# --- handing changes to the Qt GUI thread ------------------------------------------------

_gui: Any = None
# The Qt GUI thread's identity while its application is known to exist (set by
# vantorel.gui), so that a set on the GUI thread costs one comparison; and the
# queue of changes waiting for it, empty nearly always.
_gui_thread_ident: int | None = None
_waiting: dict[int, object] = {}


def _nothing_waits(state: object) -> None:
    """Before vantorel.gui is loaded, no change can be waiting."""


_discard_waiting: Callable[[object], None] = _nothing_waits


def _set_gui_thread(
    ident: int | None, waiting: dict[int, Any], discard: Callable[[object], None]
) -> None:
    global _gui_thread_ident, _waiting, _discard_waiting
    _gui_thread_ident, _waiting, _discard_waiting = ident, waiting, discard


def _post_to_gui_thread(state: State[Any], new: object) -> bool:
    """Queue ``state.set(new)`` on the Qt GUI thread when called from another thread.

    Returns False (and does nothing) on the GUI thread or when Qt is not loaded.
    """
    if threading.get_ident() == _gui_thread_ident:
        if _waiting:
            _discard_waiting(state)
        return False
    global _gui
    if _gui is None:
        if "PySide6.QtCore" not in sys.modules:
            return False
        from vantorel import gui

        _gui = gui
    if _gui.post_change(state, state._apply, new):
        return True
    _adopt_gui_thread()
    return False


def _adopt_gui_thread() -> None:
    """Take this thread as the GUI thread, as vantorel.gui announces it to
    vantorel.hooks, once post_change has found it is (an application exists)."""
    from vantorel import delivery  # where the queue lives now

    if _gui.QCoreApplication.instance() is not None:
        _set_gui_thread(threading.get_ident(), delivery._queue, delivery.discard_waiting)


def _gui_thread_owner(owner: object) -> None:
    """A Qt object is being given callbacks: the toolkit is in use with Qt."""
    global _gui
    if _gui is None:
        from vantorel import gui

        _gui = gui
    _gui.ensure_collector()
