"""Base class of the material components and the render context.

A component is a description of a piece of user interface: it is created
with keyword arguments only, keeps them, and builds real Qt widgets when its
``renderUi`` is called.

``Component`` is also a base of widget classes that are Qt widgets themselves
(for example a class with the bases ``QFrame, Component, ...``). The Qt base
initialiser of such a class calls ``Component.__init__`` with no arguments as
part of its cooperative initialisation, also on a failed second attempt. That
call never resets anything already set on the instance, and it does not go on
to the initialisers of later bases.
"""

from collections.abc import Callable, Collection, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, ClassVar, TypedDict

from PySide6.QtWidgets import QWidget

from vantorel._keywords import REFUSED_CUTOFF, did_you_mean
from vantorel.hooks import State

__all__ = ["Component", "PageStates", "RenderContext", "unexpected_keyword"]


class PageStates(TypedDict, total=False):
    """The paging keywords that the footer and the page jump both take, so that an
    owner can write them once: ``pages = PageStates(count=..., page=...,
    rowsPerPage=..., onPageChange=...)``, then ``TablePagination(**pages, ...)``
    and ``PageJump(**pages)``."""

    count: State[int] | int
    page: State[int] | int
    rowsPerPage: State[int] | int
    onPageChange: Callable[[int], object] | None


@dataclass(frozen=True, kw_only=True)
class RenderContext:
    """Settings shared by every component of one rendered tree.

    ``spacingUnit`` is the number of pixels of one spacing step (``Stack``'s
    ``spacing`` and the numbers of ``sx`` paddings count in such steps).
    """

    spacingUnit: int = 8


DEFAULT_CONTEXT = RenderContext()


def context_spacing_unit(ctx: object) -> int:
    """The spacing step of ``ctx`` (the default one for None or a foreign object)."""
    unit = getattr(ctx, "spacingUnit", DEFAULT_CONTEXT.spacingUnit)
    return unit if isinstance(unit, int) and unit >= 0 else DEFAULT_CONTEXT.spacingUnit


def unexpected_keyword(owner: str, name: str, known: Iterable[str]) -> str:
    """Message for an unknown keyword, with a suggestion for a near miss."""
    suggestion = did_you_mean(name, known, REFUSED_CUTOFF)
    return f"{owner}() got an unexpected keyword argument {name!r}{suggestion}"


class Component:
    """A piece of user interface described by keyword props.

    A subclass declares each prop once, as an annotated class attribute whose
    value is its default (``spacing: int = 0``; a descriptor gives its own
    ``prop_default``); ``propDefaults`` is made from them, in order, after the
    props of the component it derives from. (A subclass may also set
    ``propDefaults`` itself.) Each prop is then also an attribute of the
    instance, holding the given object or the default. ``props`` is the dict
    of the keywords actually given, in the order given. A class whose
    ``propDefaults`` is None accepts any keyword and keeps it in ``props``
    only.
    """

    propDefaults: ClassVar[Mapping[str, Any] | None] = None
    props: dict[str, Any]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if "propDefaults" in cls.__dict__:
            return
        namespace = cls.__dict__
        declared = {
            name: getattr(namespace[name], "prop_default", namespace[name])
            for name in namespace.get("__annotations__", {})
            if name in namespace and not name.startswith("_")
        }
        if declared:
            cls.propDefaults = {**(cls.propDefaults or {}), **declared}

    def __init__(self, *args: object, **props: Any) -> None:
        name = type(self).__name__
        if args:
            raise TypeError(f"{name}() takes keyword arguments only")
        if not props and isinstance(self.__dict__.get("props"), dict):
            # A Qt base's cooperative call, or a repeated plain call: keep everything.
            return
        defaults = type(self).propDefaults
        if defaults is not None:
            for key in props:
                if key not in defaults:
                    raise TypeError(unexpected_keyword(name, key, defaults))
            self.validateProps(props)
            for key, default in defaults.items():
                setattr(self, key, props.get(key, default))
        self.props = dict(props)
        # Deliberately no super().__init__(): later bases (a serializer, say)
        # initialise themselves, and must not be reset from here.

    def validateProps(self, props: dict[str, Any]) -> None:
        """Check the given props before they are stored; raise on a bad one."""

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        """Build and return the QWidget that shows this component."""
        raise NotImplementedError(f"{type(self).__name__} does not implement renderUi()")

    def __repr__(self) -> str:
        props = getattr(self, "props", None)
        if not isinstance(props, dict):
            return object.__repr__(self)
        inner = ", ".join(f"{key}={value!r}" for key, value in props.items())
        return f"{type(self).__name__}({inner})"


def check_choice(owner: str, prop: str, value: object, choices: Collection[object]) -> None:
    """Raise ValueError unless ``value`` is one of ``choices``."""
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices)
        raise ValueError(f"{owner}(): {prop} must be one of {listed}; got {value!r}")
