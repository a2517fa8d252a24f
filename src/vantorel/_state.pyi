import weakref
from collections.abc import Callable
from types import CapsuleType, GenericAlias
from typing import Any, Final, final, overload

from typing_extensions import disjoint_base

from vantorel.hooks import Subscription

@disjoint_base
class State[T]:
    """An observable value of type ``T`` (see vantorel.hooks for the rules)."""

    value: T
    _observers: list[Any]
    @overload
    def __init__(self: State[None]) -> None: ...
    @overload
    def __init__(self, initial: T) -> None: ...
    def set(self, new: T, /) -> None: ...
    def _apply(self, new: T, /) -> None: ...
    def subscribe(
        self, callback: Callable[[T], object], *, owner: object = None
    ) -> Subscription: ...
    def unsubscribe(self, subscription: Subscription) -> None: ...
    @property
    def observerCount(self) -> int: ...
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

# For the other compiled module of the package: the type, its slot, its setter.
_C_API: CapsuleType

def _install(
    *,
    post: Callable[[State[Any], object], bool],
    notify: Callable[[State[Any]], None],
    subscribe: Callable[..., Subscription],
    unsubscribe: Callable[[State[Any], Subscription], None],
    observer_count: Callable[[State[Any]], int],
) -> None: ...
def _set_gui_thread(
    ident: int | None, waiting: dict[int, Any], discard: Callable[[object], None], /
) -> None: ...

MAX_EFFECT_RERUNS: Final[int]

@disjoint_base
class _WeakLink:
    """A weak reference that tells a destroyed Qt object from one not made yet."""

    def __init__(self, target: object) -> None: ...
    def alive(self) -> bool: ...
    def usable(self) -> object: ...
    @property
    def _ref(self) -> weakref.ref[Any]: ...  # None only before __init__
    @property
    def _native_seen_alive(self) -> bool: ...

@disjoint_base
class _Registration:
    """Common part of subscriptions and effects; a binding's callback takes its owner too."""

    def __init__(
        self,
        callback: object,
        owner: _WeakLink | None,
        weak_callback: bool,
        effect: bool,
        binding: bool = False,
        /,
    ) -> None: ...
    @property
    def active(self) -> bool: ...
    @property
    def _active(self) -> bool: ...
    @property
    def _owner(self) -> _WeakLink | None: ...
    @property
    def _callback(self) -> object: ...
    def _deactivate(self) -> None: ...
    def _notify(self, state: State[Any], /) -> None: ...

@final
class _Relay:
    """Calls ``relay(widget, callback, *args)`` while the widget lives."""

    def __init__(
        self, widget: object, name: str, relay: Callable[..., object], weak_callback_type: type
    ) -> None: ...
    def __call__(self, *args: object) -> object: ...

def _refresh(component: object, defined_in: str | None, /) -> None: ...
def _refresh_on_change(defined_in: str | None, component: object, value: object, /) -> None: ...
def _install_refresh(
    effect_type: type, weak_callback_type: type, on_gui_thread: Callable[[], bool], /
) -> None: ...
def _is_range_text(text: str, /) -> bool: ...
def _text_shower(
    set_text: Callable[[Any, str], object],
    text_of: Callable[[Any], str],
    set_alignment: Callable[[Any, Any], object],
    trailing: object,
    plain: object,
    acting: list[Any],
    is_active: Callable[[], bool],
    text_replacing: Callable[[Any, str], object],
    /,
) -> Callable[[Any, object], None]: ...
def _user_action_relay(
    acting: list[Any],
    before: dict[int, Any],
    notes: dict[int, str],
    after: list[Any],
    end_action: Callable[[Any], object],
    /,
) -> Callable[..., None]: ...
def _notify(state: State[Any], /) -> None: ...
def _prune(state: State[Any], /) -> None: ...
def _set_native_objects(
    kind: type | None, is_valid: Callable[[object], object] | None, /
) -> None: ...
