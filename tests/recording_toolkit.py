"""A recording stand-in for the toolkit names that the compiled footer module uses.

The compiled module looks ``useState``, ``useEffect``, ``State``, ``QHBoxLayout``,
``Stack``, ``Typography``, ``TextField``, ``MenuItem``, ``IconButton`` and
``Iconify`` up in its own namespace at every use, so a test installs the fakes
with ``monkeypatch.setattr(module, name, fake)`` (see :meth:`RecordingToolkit.install`),
which installs them in the plain-Python peer's globals when given that module.

Every call of a fake is appended to ``RecordingToolkit.calls`` as a :class:`Call`
holding the positional arguments and the keyword arguments in the order in
which they were passed, so tests can check call sequences and keyword orders.
"""

import functools
import gc
from typing import Any, NamedTuple

from footer_facts import COMPONENT_NAMES

from vantorel.hooks import State
from vantorel.material.table_pagination import table_pagination as footer_module

TablePagination = footer_module.TablePagination

# The order in which a render creates its four view states.
VIEW_STATES = ("totalPages", "previous_enable", "next_enable", "range_label")


class Call(NamedTuple):
    name: str
    args: tuple
    kwargs: dict

    @property
    def keywords(self) -> tuple[str, ...]:
        """The keyword names, in the order in which they were passed."""
        return tuple(self.kwargs)


class FakeState:
    """A state object: just a ``value``. Install it as the module's ``State``
    (``install(..., fake_state=True)``) when the page count must treat it as a state."""

    def __init__(self, value: Any = None) -> None:
        self.value = value

    def __repr__(self) -> str:
        return f"FakeState({self.value!r})"


class Setter:
    """The setter of one fake state; records each call as ``set:<label>``."""

    def __init__(self, toolkit: "RecordingToolkit", state: FakeState, label: str) -> None:
        self.toolkit = toolkit
        self.state = state
        self.label = label

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.toolkit.calls.append(Call(f"set:{self.label}", args, kwargs))
        if self.toolkit.deferred:
            self.toolkit.pending.append((self.state, args[0]))
        else:
            self.state.value = args[0]
        return self.toolkit.setter_result


class FakeComponent:
    """A component description; ``renderUi`` returns a fresh opaque widget stand-in."""

    def __init__(self, toolkit: "RecordingToolkit", kind: str, kwargs: dict) -> None:
        self.toolkit = toolkit
        self.kind = kind
        self.kwargs = kwargs

    @property
    def keywords(self) -> tuple[str, ...]:
        return tuple(self.kwargs)

    def renderUi(self, *args: Any, **kwargs: Any) -> Any:
        widget = object()
        self.toolkit.calls.append(Call(f"{self.kind}.renderUi", args, kwargs))
        self.toolkit.widgets.append(widget)
        return widget

    def __repr__(self) -> str:
        return f"Fake{self.kind}({', '.join(self.kwargs)})"


class FakeLayout:
    def __init__(self, toolkit: "RecordingToolkit") -> None:
        self.toolkit = toolkit

    def _record(self, name: str, args: tuple, kwargs: dict) -> None:
        self.toolkit.calls.append(Call(f"layout.{name}", args, kwargs))

    def setContentsMargins(self, *args: Any, **kwargs: Any) -> None:
        self._record("setContentsMargins", args, kwargs)

    def setSpacing(self, *args: Any, **kwargs: Any) -> None:
        self._record("setSpacing", args, kwargs)

    def addWidget(self, *args: Any, **kwargs: Any) -> None:
        self._record("addWidget", args, kwargs)


class Effect(NamedTuple):
    callback: Any
    deps: Any


class RecordingToolkit:
    """The fakes and what they recorded.

    ``deferred``: setters only queue their value; :meth:`flush` applies it.
    ``run_effect_at_once``: ``useEffect`` calls its callback inside the call.
    ``record_setters``: False gives setters that only store the value (no
    record, and cheap enough for long loops).
    ``shape_pair``: when set, ``useState`` returns ``shape_pair(pair, index)``
    instead of the (state, setter) pair it made; ``index`` counts the
    ``useState`` calls from 0.
    """

    def __init__(
        self,
        *,
        deferred: bool = False,
        run_effect_at_once: bool = False,
        shape_pair: Any = None,
        record_setters: bool = True,
        setter_result: Any = None,
    ) -> None:
        self.deferred = deferred
        self.run_effect_at_once = run_effect_at_once
        self.shape_pair = shape_pair
        self.record_setters = record_setters
        self.setter_result = setter_result
        self.clear()

    def clear(self) -> None:
        self.calls: list[Call] = []
        self.states: list[FakeState] = []
        self.setters: list[Setter] = []
        self.effects: list[Effect] = []
        self.components: list[FakeComponent] = []
        self.layouts: list[FakeLayout] = []
        self.widgets: list[Any] = []
        self.pending: list[tuple[FakeState, Any]] = []

    def install(
        self, monkeypatch: Any, *, fake_state: bool = False, module: Any = footer_module
    ) -> "RecordingToolkit":
        monkeypatch.setattr(module, "useState", self.useState)
        monkeypatch.setattr(module, "useEffect", self.useEffect)
        monkeypatch.setattr(module, "QHBoxLayout", self.QHBoxLayout)
        for name in COMPONENT_NAMES:
            monkeypatch.setattr(module, name, self._factory(name))
        if fake_state:
            monkeypatch.setattr(module, "State", FakeState)
        return self

    # --- the fakes ---------------------------------------------------------------

    def useState(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(Call("useState", args, kwargs))
        index = len(self.states)
        state = FakeState(kwargs.get("initial"))
        if self.record_setters:
            setter = Setter(self, state, VIEW_STATES[index % len(VIEW_STATES)])
        else:
            setter = functools.partial(setattr, state, "value")
        self.states.append(state)
        self.setters.append(setter)
        if self.shape_pair is not None:
            return self.shape_pair((state, setter), index)
        return state, setter

    def useEffect(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(Call("useEffect", args, kwargs))
        self.effects.append(Effect(*args[:2]))
        if self.run_effect_at_once:
            args[0]()
        return "effect handle"

    def QHBoxLayout(self, *args: Any, **kwargs: Any) -> FakeLayout:
        self.calls.append(Call("QHBoxLayout", args, kwargs))
        layout = FakeLayout(self)
        self.layouts.append(layout)
        return layout

    def _factory(self, kind: str) -> Any:
        def create(*args: Any, **kwargs: Any) -> FakeComponent:
            self.calls.append(Call(kind, args, kwargs))
            component = FakeComponent(self, kind, kwargs)
            self.components.append(component)
            return component

        create.__name__ = kind
        return create

    # --- reading the record --------------------------------------------------------

    def names(self) -> list[str]:
        return [call.name for call in self.calls]

    def named(self, name: str) -> list[Call]:
        return [call for call in self.calls if call.name == name]

    def setter_calls(self) -> list[tuple[str, Any]]:
        """``(label, value)`` of every setter call, in call order."""
        return [
            (call.name.removeprefix("set:"), call.args[0])
            for call in self.calls
            if call.name.startswith("set:")
        ]

    def flush(self) -> None:
        """Apply the values that deferred setters queued."""
        for state, value in self.pending:
            state.value = value
        self.pending.clear()

    def of_kind(self, kind: str) -> list[FakeComponent]:
        return [c for c in self.components if c.kind == kind]

    @property
    def effect(self) -> Any:
        """The callback of the latest ``useEffect`` call."""
        return self.effects[-1].callback

    def buttons(self) -> tuple[FakeComponent, FakeComponent]:
        """The (previous, next) icon buttons of the latest render."""
        previous, following = self.of_kind("IconButton")[-2:]
        return previous, following


def new_footer(**properties: Any) -> Any:
    """A footer whose pagination properties are set directly on the instance.

    ``properties`` name them without the underscore (``count=State(57)``);
    unnamed ones get working defaults. The Qt frame is not initialised yet, so
    call ``TablePagination.renderUi(footer, ...)`` through the class.
    """
    defaults = {
        "count": State(57),
        "page": State(0),
        "rowsPerPage": State(10),
        "rowsPerPageOptions": None,
        "onPageChange": lambda page: None,
        "onRowsPerPageChange": lambda value: None,
        "children": None,
    }
    unknown = set(properties) - set(defaults)
    if unknown:
        raise TypeError(f"unknown pagination properties: {sorted(unknown)}")
    footer = TablePagination()
    for name, value in {**defaults, **properties}.items():
        setattr(footer, f"_{name}", value)
    return footer


def render(footer: Any, *args: Any, **kwargs: Any) -> Any:
    """``renderUi`` fetched from the class (works before the frame is initialised)."""
    return TablePagination.renderUi(footer, *args, **kwargs)


def inner_functions(function: Any) -> dict[str, Any]:
    """The functions bound in the render record that ``function`` (one of the
    five inner functions of a render) closes over, by ``__name__``."""
    scopes = [r for r in gc.get_referents(function) if type(r).__name__ == "RenderScope"]
    assert len(scopes) == 1, scopes
    found = {}
    for item in gc.get_referents(scopes[0]):
        if type(item) is type(function):
            found[item.__name__] = item
    return found
