"""The null toolkit: the cheapest objects that satisfy the footer's contract.

Components keep nothing and render nothing, a ``State`` is a plain ``value``
attribute, a setter assigns it, and ``useEffect`` registers nothing. The Qt
stand-ins (``QFrame``, ``QHBoxLayout``, ``QWidget``, ``Signal``) do nothing
either. The stub packages under ``bench/stubs`` re-export these names, so a
class statement that imports them gets them as bases; ``NAMES`` lists the
module globals the footer looks up at each use, which the harness installs on
every implementation.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from footer_facts import PROPERTIES  # noqa: E402

__all__ = [
    "ATTRIBUTES",
    "NAMES",
    "Component",
    "IconButton",
    "Iconify",
    "MenuItem",
    "QFrame",
    "QHBoxLayout",
    "QWidget",
    "RenderContext",
    "Serializer",
    "Signal",
    "Stack",
    "State",
    "TextField",
    "Typography",
    "useEffect",
    "useState",
]


class State:
    __slots__ = ("value", "__weakref__")

    def __init__(self, value=None):
        self.value = value

    def set(self, value):
        self.value = value


def useState(initial=None, component=None):
    state = State(initial)
    return state, state.set


def useEffect(callback, deps, component=None):
    return None


class RenderContext:
    pass


class Component:
    def __init__(self, *args, **kwargs):
        pass

    def renderUi(self, ctx=None, parent=None):
        return None


class Stack(Component):
    pass


class Typography(Component):
    pass


class TextField(Component):
    pass


class MenuItem(Component):
    pass


class IconButton(Component):
    pass


class Iconify(Component):
    pass


class QWidget:
    def parentWidget(self):
        return None


class QFrame(QWidget):
    def __init__(self, parent=None):
        pass

    def setObjectName(self, name):
        pass


class QHBoxLayout:
    def __init__(self, parent=None):
        pass

    def setContentsMargins(self, left, top, right, bottom):
        pass

    def setSpacing(self, spacing):
        pass

    def addWidget(self, widget, *args):
        pass


class Signal:
    def __init__(self, *types, **kwargs):
        pass


# The serializer's keyword -> attribute map, from the suite's facts, where the
# pagination properties are kept once (not from the package: where the stand-ins
# run, vantorel is the stub package). The keywords are interned, as those of a
# call are, so that each lookup matches by identity.
ATTRIBUTES = {sys.intern(name.removeprefix("_")): name for name in PROPERTIES}


class Serializer:
    """Puts each known constructor keyword on the instance as its pagination property."""

    def __init__(self, **kwargs):
        for keyword, value in kwargs.items():
            setattr(self, ATTRIBUTES[keyword], value)


# The globals the footer looks up at run time, as installed by the harness.
NAMES = {
    "useState": useState,
    "useEffect": useEffect,
    "State": State,
    "QHBoxLayout": QHBoxLayout,
    "Stack": Stack,
    "Typography": Typography,
    "TextField": TextField,
    "MenuItem": MenuItem,
    "IconButton": IconButton,
    "Iconify": Iconify,
    "Serializer": Serializer,
}
