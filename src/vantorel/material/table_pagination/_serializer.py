"""Constructor keywords of the pagination footer, turned into its properties.

``Serializer.__init__`` takes any keywords and sets these attributes:

- ``count`` -> ``_count``; missing: ``State(0)``
- ``page`` -> ``_page``; missing: ``State(0)``
- ``rowsPerPage`` -> ``_rowsPerPage``; missing: ``State(10)``
- ``rowsPerPageOptions`` -> ``_rowsPerPageOptions``; missing: None (the
  footer then offers 5, 10 and 25)
- ``onPageChange`` -> ``_onPageChange``; missing: a callable that does nothing
- ``onRowsPerPageChange`` -> ``_onRowsPerPageChange``; missing: a callable
  that does nothing
- ``children`` -> ``_children``; missing: None

A ``State`` given for ``count``, ``page`` or ``rowsPerPage`` is kept as it is
(the footer follows it); any other value is wrapped in a new ``State``. The
footer's own effect follows ``count`` and ``rowsPerPage``; the page state is
followed here: each change of the state held in ``_page`` runs that effect, as
:func:`vantorel.hooks.refresh` does (and no effect an application registered
for the footer), so the footer shows the page whoever moves it. A state put
in ``_page`` later is followed from then on, and the one it replaces no
longer is. A failure of that redraw is raised out of the setter call, as for a
change of ``count``.

The other keywords are kept as given, except that None for a callback means "no
callback" and gives the do-nothing callable; a callback that is neither
callable nor None raises ``TypeError``. A callback that is a bound method or
C++ slot of a Qt object (the owner window's ``self.changePage``, say) is held
weakly, as Qt's own connections hold it: reading the property gives that
method, bound anew as every attribute read of a method is, while the object
lives, and the do-nothing callable after it is freed or destroyed. So a
footer does not keep its owner window alive, and a window that drops its
footer is freed when it is dropped.

Any other keyword is kept, in order, in the dict ``_extraProps``; a keyword
that looks like a misspelt one above (``rowPerPage``) also gives a warning.

Only keywords that are given are set. Attributes already set are left alone
when their keyword is missing: running the initialiser again without
keywords (as a Qt base initialiser may do) changes nothing, and the defaults
fill only what was never set.
"""

import warnings
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Self, TypedDict, overload

from vantorel._keywords import KEPT_CUTOFF, did_you_mean
from vantorel.hooks import State, Subscription, WeakCallback, bind, hold_callback, refresher

if TYPE_CHECKING:  # only for the keyword types: this module imports no Qt
    from PySide6.QtWidgets import QWidget

    from vantorel.material.component import Component

__all__ = ["Serializer", "TablePaginationProps"]


def QT_TRANSLATE_NOOP(context: str, text: str) -> str:  # noqa: N802 - the name lupdate finds
    """Marks ``text`` for translation in ``context``, where it is looked up when shown."""
    return text


class TablePaginationProps(TypedDict, total=False):
    """The constructor keywords of ``TablePagination``, all optional.

    Any other keyword is accepted at run time (kept in ``_extraProps``) but is an
    error for a type checker: it has no effect, and is most likely a misspelling.
    """

    count: State[int] | int
    page: State[int] | int
    rowsPerPage: State[int] | int
    rowsPerPageOptions: Sequence[int] | None
    # Called with the wanted page (counted from 0), and with the chosen option.
    onPageChange: Callable[[int], object] | None
    onRowsPerPageChange: Callable[[int], object] | None
    # Only a list adds children: each one is rendered before the caption.
    children: "list[Component | QWidget] | None"


def _ignore(*args: object, **kwargs: object) -> None:
    """The callback used when the owner gives none: does nothing."""


def _as_state(value: object) -> State[Any]:
    return value if isinstance(value, State) else State(value)


def _keep(value: object) -> object:
    return value


class _CallbackProperty:
    """A callback property, with a bound method of a Qt object held weakly.

    A callback held as it is lives in the instance ``__dict__`` under the
    property's own name, where a Qt object's attribute read finds it before
    looking at the class, so reading it costs no call of this descriptor. A
    weakly held one lives under another key, so that the read comes here and
    resolves it. At most one of the two keys is set.
    """

    __slots__ = ("name", "key")

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name
        self.key = f"_held{name}"

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> Callable[[Any], object]: ...
    def __get__(self, instance: object, owner: type | None = None) -> Any:
        if instance is None:
            return self
        namespace = instance.__dict__
        if self.name in namespace:  # a class whose reads come here first
            return namespace[self.name]
        try:
            held = namespace[self.key]
        except KeyError:
            raise _no_attribute(instance, self.name) from None
        callback = held.resolve()
        return _ignore if callback is None else callback

    def __set__(self, instance: object, value: object) -> None:
        namespace = instance.__dict__
        held = hold_callback(value) if callable(value) else value
        if type(held) is WeakCallback:
            namespace[self.key] = held
            namespace.pop(self.name, None)
        else:
            namespace[self.name] = held
            namespace.pop(self.key, None)

    def __delete__(self, instance: object) -> None:
        namespace = instance.__dict__
        if namespace.pop(self.name, _MISSING) is _MISSING and (
            namespace.pop(self.key, _MISSING) is _MISSING
        ):
            raise AttributeError(self.name)


_MISSING = object()


def _no_attribute(instance: object, name: str) -> AttributeError:
    """The error a read of an unset property raises, as for any missing attribute."""
    return AttributeError(f"{type(instance).__name__!r} object has no attribute {name!r}")


# The module of the footer, whose effect redraws it.
_FOOTER_MODULE = __name__.rpartition(".")[0] + ".table_pagination"
# What a change of the page state runs: the footer's own effect (before the footer
# is rendered it has none, and this does nothing).
_REDRAW_FOOTER = refresher(_FOOTER_MODULE)
# Where a footer keeps the subscription that follows its page state.
_PAGE_FOLLOWER = "_vantorel_page_follower"


class _FollowedPageProperty:
    """The page property: kept in the instance ``__dict__`` under its own name, so
    that a Qt object reads it without calling this descriptor, and followed."""

    __slots__ = ("name",)

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    @overload
    def __get__(self, instance: None, owner: type | None = None) -> Self: ...
    @overload
    def __get__(self, instance: object, owner: type | None = None) -> Any: ...
    def __get__(self, instance: object, owner: type | None = None) -> Any:
        if instance is None:
            return self
        try:
            return instance.__dict__[self.name]
        except KeyError:
            raise _no_attribute(instance, self.name) from None

    def __set__(self, instance: "Serializer", value: object) -> None:
        namespace = instance.__dict__
        _stop_following(namespace)
        namespace[self.name] = value
        if isinstance(value, State):
            # Bound to the footer, which the state refers to only weakly.
            namespace[_PAGE_FOLLOWER] = bind(value, instance, _REDRAW_FOOTER)

    def __delete__(self, instance: object) -> None:
        namespace = instance.__dict__
        if namespace.pop(self.name, _MISSING) is _MISSING:
            raise AttributeError(self.name)
        _stop_following(namespace)


def _stop_following(namespace: dict[str, object]) -> None:
    follower = namespace.pop(_PAGE_FOLLOWER, None)
    if isinstance(follower, Subscription):
        follower.cancel()


def _callback(keyword: str) -> Callable[[object], Callable[..., object]]:
    def convert(value: object) -> Callable[..., object]:
        if value is None:
            return _ignore
        if not callable(value):
            raise TypeError(f"{keyword} must be callable or None, got {type(value).__name__}")
        return value

    return convert


# keyword -> (attribute, conversion of a given value, factory of the default)
_PROPERTIES: dict[str, tuple[str, Callable[[object], object], Callable[[], object]]] = {
    "count": ("_count", _as_state, lambda: State(0)),
    "page": ("_page", _as_state, lambda: State(0)),
    "rowsPerPage": ("_rowsPerPage", _as_state, lambda: State(10)),
    "rowsPerPageOptions": ("_rowsPerPageOptions", _keep, lambda: None),
    "onPageChange": ("_onPageChange", _callback("onPageChange"), lambda: _ignore),
    "onRowsPerPageChange": (
        "_onRowsPerPageChange",
        _callback("onRowsPerPageChange"),
        lambda: _ignore,
    ),
    "children": ("_children", _keep, lambda: None),
}


def _is_set(namespace: dict[str, object], attribute: str) -> bool:
    prop = Serializer.__dict__.get(attribute)
    return attribute in namespace or (isinstance(prop, _CallbackProperty) and prop.key in namespace)


class Serializer:
    """Base that provides the pagination properties from constructor keywords."""

    # The pagination properties, as the initialiser sets them.
    _count: State[Any]
    _page: State[Any] = _FollowedPageProperty()  # type: ignore[assignment]
    _rowsPerPage: State[Any]
    _rowsPerPageOptions: object  # kept as given; None or an empty one means 5, 10, 25
    # Called with the wanted page, and with the chosen option.
    _onPageChange: Callable[[Any], object] = _CallbackProperty()  # type: ignore[assignment]
    _onRowsPerPageChange: Callable[[Any], object] = _CallbackProperty()  # type: ignore[assignment]
    _children: object  # kept as given; only a list adds children
    _extraProps: dict[str, object]
    # A named grouping to screen readers, in which the range label's changes are said.
    _vantorel_region = ("TablePagination", QT_TRANSLATE_NOOP("TablePagination", "pagination"))

    def __init__(self, **kwargs: object) -> None:
        namespace = self.__dict__
        converted: dict[str, object] = {}
        extra: dict[str, object] = {}
        for keyword, value in kwargs.items():
            if keyword in _PROPERTIES:
                attribute, convert, _default = _PROPERTIES[keyword]
                converted[attribute] = convert(value)
            else:
                extra[keyword] = value
        # Everything is checked before anything is set.
        for attribute, value in converted.items():
            setattr(self, attribute, value)
        for attribute, _convert, default in _PROPERTIES.values():
            if not _is_set(namespace, attribute):
                setattr(self, attribute, default())
        if extra:
            kept = namespace.get("_extraProps")
            if not isinstance(kept, dict):
                kept = {}
                self._extraProps = kept
            kept.update(extra)
            for keyword in extra:
                suggestion = did_you_mean(keyword, _PROPERTIES, KEPT_CUTOFF)
                if suggestion:
                    warnings.warn(
                        f"{type(self).__name__}: unknown keyword {keyword!r}"
                        f"{suggestion}; it is kept but has no effect",
                        stacklevel=2,
                    )
        elif "_extraProps" not in namespace:
            self._extraProps = {}
