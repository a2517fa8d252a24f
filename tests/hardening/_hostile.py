"""Hostile inputs for the footer, and a toolkit that records every call made on it.

A *recipe* is plain data (tuples and named tuples) that describes the inputs
of one example: the pagination properties, the values they hold, the way the
toolkit answers and what breaks where. :func:`build_footer` and
:class:`HostileToolkit` turn a recipe into live objects that write every
operation done on them to a :class:`Run`. Building the same recipe twice gives
two independent sets of objects that behave identically, so the compiled module
and the plain-Python peer can be run over the same inputs and their records
compared: each side renders a footer of its own module's class, with the
toolkit installed in its own module's globals.
"""

import io
import operator
import sys
from typing import Any, NamedTuple

from footer_facts import COMPONENT_NAMES, OWN_ATTRIBUTES, PROPERTIES
from footer_peer import SIDE_MODULES


class HostileError(Exception):
    """Raised by a hostile object; the message names the object and the operation."""


class HostileInterrupt(BaseException):
    """Not an ``Exception``: must never be swallowed."""


# Operations a hostile value can break, and the ways it breaks them.
OPS = (
    "__int__",
    "__index__",
    "__add__",
    "__radd__",
    "__sub__",
    "__mul__",
    "__floordiv__",
    "__lt__",
    "__gt__",
    "__bool__",
    "__format__",
    "__str__",
    "__iter__",
)
FAULTS = ("raise", "wrong", "notimpl")

# What a "wrong" answer is, per operation: always of a type the caller refuses
# or does not expect.
_WRONG = {
    "__int__": "7",
    "__index__": 7.5,
    "__bool__": 1,
    "__format__": 5,
    "__str__": 5,
    "__iter__": 5,
}
_BINARY = {
    "__add__": operator.add,
    "__radd__": lambda base, other: operator.add(other, base),
    "__sub__": operator.sub,
    "__mul__": operator.mul,
    "__floordiv__": operator.floordiv,
    "__lt__": operator.lt,
    "__gt__": operator.gt,
}
_SYMBOL = {
    "__add__": "+",
    "__radd__": "r+",
    "__sub__": "-",
    "__mul__": "*",
    "__floordiv__": "//",
    "__lt__": "<",
    "__gt__": ">",
}


# --- recipes -----------------------------------------------------------------------


class Plain(NamedTuple):
    value: Any


class HostileValue(NamedTuple):
    """A number-like object around ``base``; ``faults`` maps an operation to a fault.

    ``sticky``: results of working operations are hostile too (same faults), so a
    fault also hits the sums, differences and comparison results made from it.
    ``index_only``: the object has ``__index__`` but no ``__int__``.
    """

    base: Any
    faults: tuple = ()
    sticky: bool = False
    index_only: bool = False


class Prop(NamedTuple):
    """One pagination property.

    ``kind``: "state" (an object with ``value``; ``values`` are returned by
    successive reads, the last one repeating), "plain" (``values[0]`` itself),
    "missing" (no such attribute) or "read-raises" (reading the attribute raises).
    ``fault``: "raise" makes every read of ``value`` raise.
    """

    kind: str
    values: tuple = ()
    fault: Any = None


class ToolkitRecipe(NamedTuple):
    use_state_shapes: tuple = ("pair",)  # per useState call, cycling
    setter_faults: tuple = ()  # (index of the useState call, "raise" | "result")
    use_effect: str = "ok"  # "ok" | "raise" | "run-now" | "run-now-caught"
    layout: tuple = ()  # "QHBoxLayout" | "setContentsMargins" | "setSpacing" | "addWidget"
    component_faults: tuple = ()  # (kind, index of its creation) that raise
    stack_render: str = "ok"  # "ok" | "raise"
    missing: Any = None  # module global removed for the example
    state_class: str = "probe"  # "probe" | "real" | "raising" | "not-a-class"
    base_init: str = "ok"  # "ok" | "raise" | "interrupt"


class FooterRecipe(NamedTuple):
    count: Prop
    page: Prop
    rows_per_page: Prop
    options: Any  # a value recipe, or ("prop", Prop) for a missing/raising read
    on_page_change: str  # "record" | "raise" | "result" | "none" | "not-callable" | "missing"
    # ("none",) | ("tuple",) | ("list", n) | ("list-sub", fault) | ("with-footer",)
    # | ("hostile", value)
    children: Any
    read_faults: tuple = ()  # names of the instance attributes whose read raises


# --- one run ---------------------------------------------------------------------------


class Run:
    """The record of one run: its events in order, and how its objects are named."""

    def __init__(self) -> None:
        self.events: list[tuple] = []
        self.read_faults: frozenset[str] = frozenset()
        self.footer: Any = None

    def event(self, *parts: Any) -> None:
        self.events.append(parts)

    def call_event(self, *labels: Any, args: tuple, kwargs: dict) -> None:
        """The event of a call: its labels, then its arguments as described."""
        self.event(
            *labels,
            tuple(self.describe(a) for a in args),
            tuple((k, self.describe(v)) for k, v in kwargs.items()),
        )

    def describe(self, value: Any) -> str:
        if value is self.footer and value is not None:
            return "footer"
        label = getattr(type(value), "_label_of", None)
        if label is not None:
            return label(value)
        if type(value) in (bool, int, float, str, type(None)):
            return repr(value)
        if type(value) is list:
            return "[" + ", ".join(self.describe(item) for item in value) + "]"
        if type(value) is tuple:
            return "(" + ", ".join(self.describe(item) for item in value) + ")"
        if type(value) is dict:
            items = (f"{self.describe(k)}: {self.describe(v)}" for k, v in value.items())
            return "{" + ", ".join(items) + "}"
        if callable(value) and hasattr(value, "__code__"):
            # The module's functions and the reference's closures, by name.
            return "fn:" + value.__name__.strip("<>")
        return f"<{type(value).__qualname__}>"


class _Handled(Exception):
    """Being handled while the call runs: the call must leave it in place."""


def outcome(run: Run, call: Any) -> tuple:
    """What a call did: ("ok", result) or ("raise", type, message, NameError's
    name, type of the context). The call runs while an exception is being
    handled, which must be the handled one again afterwards, on every path."""
    try:
        raise _Handled
    except _Handled as handled:
        try:
            result = call()
        except BaseException as error:  # noqa: BLE001 - the exception is the outcome
            if isinstance(error, SystemError):
                raise AssertionError(f"SystemError from the call: {error}") from error
            # NameError names the missing variable; the interpreter sets the name on
            # an AttributeError only on some of its paths, so that one is not compared.
            name = error.name if isinstance(error, NameError) else None
            context = error.__context__
            return (
                "raise",
                type(error).__qualname__,
                str(error),
                name,
                None if context is None else type(context).__qualname__,
            )
        assert sys.exception() is handled, "the call changed the exception being handled"
    return ("ok", run.describe(result))


# --- hostile values --------------------------------------------------------------------


class _HostileBase:
    """Every operation is recorded; a faulty one raises, answers wrongly or declines."""

    __slots__ = ("_run", "label", "_base", "_faults", "_sticky", "_index_only")

    def __init__(self, run: Run, label: str, recipe: HostileValue, base: Any) -> None:
        self._run = run
        self.label = label
        self._base = base
        self._faults = dict(recipe.faults)
        self._sticky = recipe.sticky
        self._index_only = recipe.index_only

    @staticmethod
    def _label_of(value: "_HostileBase") -> str:
        return value.label

    def _enter(self, op: str, *args: Any) -> Any:
        self._run.event(self.label, op, *(self._run.describe(a) for a in args))
        fault = self._faults.get(op)
        if fault == "raise":
            raise HostileError(f"{self.label} {op}")
        return fault

    def _unary(self, op: str, compute: Any) -> Any:
        fault = self._enter(op)
        if fault == "wrong":
            return _WRONG[op]
        if fault == "notimpl":
            return NotImplemented
        return compute(self._base)

    def _binary(self, op: str, other: Any) -> Any:
        fault = self._enter(op, other)
        if fault == "wrong":
            return "wrong"
        if fault == "notimpl":
            return NotImplemented
        plain_other = other._base if isinstance(other, _HostileBase) else other
        result = _BINARY[op](self._base, plain_other)
        if not self._sticky:
            return result
        label = f"({self.label} {_SYMBOL[op]} {self._run.describe(other)})"
        recipe = HostileValue(result, tuple(self._faults.items()), True, self._index_only)
        return _make_hostile(self._run, label, recipe, result)

    def __index__(self) -> Any:
        return self._unary("__index__", operator.index)

    def __bool__(self) -> Any:
        return self._unary("__bool__", bool)

    def __format__(self, spec: str) -> Any:
        fault = self._enter("__format__", spec)
        if fault == "wrong":
            return _WRONG["__format__"]
        if fault == "notimpl":
            return NotImplemented
        return format(self._base, spec)

    def __str__(self) -> Any:
        return self._unary("__str__", str)

    def __repr__(self) -> str:
        return f"<hostile {self.label}>"

    def __iter__(self) -> Any:
        return self._unary("__iter__", iter)

    def __add__(self, other: Any) -> Any:
        return self._binary("__add__", other)

    def __radd__(self, other: Any) -> Any:
        return self._binary("__radd__", other)

    def __sub__(self, other: Any) -> Any:
        return self._binary("__sub__", other)

    def __mul__(self, other: Any) -> Any:
        return self._binary("__mul__", other)

    def __floordiv__(self, other: Any) -> Any:
        return self._binary("__floordiv__", other)

    def __lt__(self, other: Any) -> Any:
        return self._binary("__lt__", other)

    def __gt__(self, other: Any) -> Any:
        return self._binary("__gt__", other)

    __hash__ = object.__hash__


class HostileIndex(_HostileBase):
    """Converted by ``int()`` through ``__index__`` only."""

    __slots__ = ()


class Hostile(_HostileBase):
    __slots__ = ()

    def __int__(self) -> Any:
        return self._unary("__int__", int)


def _make_hostile(run: Run, label: str, recipe: HostileValue, base: Any) -> _HostileBase:
    cls = HostileIndex if recipe.index_only else Hostile
    return cls(run, label, recipe, base)


def build_value(run: Run, recipe: Any, label: str) -> Any:
    """A fresh object for a value recipe (plain values are used as they are)."""
    if isinstance(recipe, Plain):
        value = recipe.value
        # Lists are mutable: each build gets its own copy.
        return list(value) if type(value) is list else value
    if isinstance(recipe, HostileValue):
        base = recipe.base
        if isinstance(base, tuple) and base and isinstance(base[0], Plain | HostileValue):
            base = [build_value(run, item, f"{label}[{i}]") for i, item in enumerate(base)]
        elif type(base) is list:
            base = list(base)
        return _make_hostile(run, label, recipe, base)
    if isinstance(recipe, tuple) and recipe and recipe[0] == "items":
        container = list if recipe[1] == "list" else tuple
        return container(
            build_value(run, item, f"{label}[{i}]") for i, item in enumerate(recipe[2])
        )
    raise AssertionError(f"not a value recipe: {recipe!r}")


class StateProbe:
    """A state-like object whose ``value`` reads are recorded (and may change)."""

    def __init__(self, run: Run, label: str, values: list, fault: Any) -> None:
        self._run = run
        self.label = label
        self._values = values
        self._fault = fault
        self._reads = 0

    @staticmethod
    def _label_of(value: "StateProbe") -> str:
        return value.label

    @property
    def value(self) -> Any:
        self._run.event(self.label, ".value")
        if self._fault == "raise":
            raise HostileError(f"{self.label}.value")
        value = self._values[min(self._reads, len(self._values) - 1)]
        self._reads += 1
        return value

    @value.setter
    def value(self, new: Any) -> None:
        # The footer must never write a pagination property's value.
        self._run.event(self.label, "value=", self._run.describe(new))


class ListSub(list):
    """A list subclass whose iteration is recorded, or raises."""

    def __init__(self, run: Run, label: str, items: list, fault: Any) -> None:
        super().__init__(items)
        self._run = run
        self.label = label
        self._fault = fault

    @staticmethod
    def _label_of(value: "ListSub") -> str:
        return value.label

    def __iter__(self) -> Any:
        self._run.event(self.label, "__iter__")
        if self._fault == "raise":
            raise HostileError(f"{self.label} __iter__")
        return super().__iter__()


class Token:
    """An opaque object with a fixed label (ctx, widgets, children, callbacks' results)."""

    def __init__(self, label: str) -> None:
        self.label = label

    @staticmethod
    def _label_of(value: "Token") -> str:
        return value.label


class Callback:
    """The owner's page-change callback: records its calls; may raise or return a value."""

    def __init__(self, run: Run, label: str, fault: Any) -> None:
        self._run = run
        self.label = label
        self._fault = fault

    @staticmethod
    def _label_of(value: "Callback") -> str:
        return value.label

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self._run.call_event(self.label, "call", args=args, kwargs=kwargs)
        if self._fault == "raise":
            raise HostileError(f"{self.label} call")
        if self._fault == "result":
            return Token("callback result")
        return None


# --- the footer ------------------------------------------------------------------------

WATCHED = frozenset(PROPERTIES + OWN_ATTRIBUTES + ("setObjectName",))


def _probe_footer_class(footer_class: type) -> type:
    class ProbeFooter(footer_class):
        """A footer whose reads and writes of the watched attributes are recorded.

        A name in the run's ``read_faults`` raises on every read.
        """

        def __getattribute__(self, name: str) -> Any:
            if name in WATCHED:
                run = object.__getattribute__(self, "__dict__").get("_probe_run")
                if run is not None:
                    run.event("footer", "get", name)
                    if name in run.read_faults:
                        raise HostileError(f"read {name}")
            return super().__getattribute__(name)

        def __setattr__(self, name: str, value: Any) -> None:
            run = object.__getattribute__(self, "__dict__").get("_probe_run")
            if run is not None and name in WATCHED:
                run.event("footer", "set", name, run.describe(value))
            super().__setattr__(name, value)

        def __delattr__(self, name: str) -> None:
            run = object.__getattribute__(self, "__dict__").get("_probe_run")
            if run is not None and name in WATCHED:
                run.event("footer", "del", name)
            super().__delattr__(name)

    return ProbeFooter


PROBE_FOOTERS = {
    side: _probe_footer_class(module.TablePagination) for side, module in SIDE_MODULES.items()
}


def build_property(run: Run, prop: Prop, label: str) -> Any:
    values = [build_value(run, v, f"{label}.v{i}") for i, v in enumerate(prop.values)]
    if prop.kind == "state":
        return StateProbe(run, label, values, prop.fault)
    if prop.kind == "plain":
        return values[0]
    raise AssertionError(prop.kind)


def build_children(run: Run, recipe: tuple, footer: Any) -> Any:
    kind = recipe[0]
    if kind == "none":
        return None
    if kind == "with-footer":  # a child that would be its own parent
        return [Token("child0"), footer]
    if kind == "tuple":
        return (Token("child0"),)
    if kind == "list":
        return [Token(f"child{i}") for i in range(recipe[1])]
    if kind == "list-sub":
        return ListSub(run, "children", [Token("child0"), Token("child1")], recipe[1])
    if kind == "hostile":
        return build_value(run, recipe[1], "children")
    raise AssertionError(recipe)


def build_footer(run: Run, recipe: FooterRecipe, side: str) -> Any:
    """A new footer of ``side``'s class holding the recipe's properties, recording into ``run``."""
    footer = PROBE_FOOTERS[side]()
    run.footer = footer
    values: dict[str, Any] = {}
    missing: list[str] = []
    for name, prop, label in (
        ("_count", recipe.count, "count"),
        ("_page", recipe.page, "page"),
        ("_rowsPerPage", recipe.rows_per_page, "rows"),
    ):
        if prop.kind == "missing":
            missing.append(name)
        elif prop.kind == "read-raises":
            values[name] = Token(label)
            run.read_faults |= {name}
        else:
            values[name] = build_property(run, prop, label)
    values["_rowsPerPageOptions"] = build_value(run, recipe.options, "options")
    change = recipe.on_page_change
    if change == "missing":
        missing.append("_onPageChange")
    elif change == "none":
        values["_onPageChange"] = None
    elif change == "not-callable":
        values["_onPageChange"] = 5
    else:
        values["_onPageChange"] = Callback(run, "onPageChange", change)
    values["_onRowsPerPageChange"] = Token("onRowsPerPageChange")
    values["_children"] = build_children(run, recipe.children, footer)
    for name, value in values.items():
        setattr(footer, name, value)
    for name in missing:
        delattr(footer, name)
    run.read_faults |= frozenset(recipe.read_faults)
    # From here on the footer records into the run.
    footer.__dict__["_probe_run"] = run
    return footer


def snapshot(run: Run, footer: Any) -> dict[str, str]:
    """The watched attributes as they stand, read without recording."""
    namespace = object.__getattribute__(footer, "__dict__")
    return {name: run.describe(namespace[name]) for name in sorted(WATCHED) if name in namespace}


# --- standard output that cannot be written ---------------------------------------------


class UnwritableOutput(io.StringIO):
    """Standard output whose writes raise a new ``error``; ``closed`` as given."""

    def __init__(self, error: type[Exception], closed: bool) -> None:
        super().__init__()
        self.error = error
        self.is_closed = closed

    @property
    def closed(self) -> bool:  # type: ignore[override]
        return self.is_closed

    def write(self, text: str) -> int:
        raise self.error("write")


# What the footer does with each: the error it raises out of the press, if any.
UNWRITABLE_OUTPUTS = {
    "argvalues": [
        (BrokenPipeError, False, None),
        (ValueError, True, None),
        (ValueError, False, ValueError),
    ],
    "ids": ["OSError passed over", "closed file passed over", "ValueError raised"],
}


# --- the toolkit -----------------------------------------------------------------------


class ViewState:
    """A view state made by ``useState``; reads of ``value`` are recorded."""

    def __init__(self, run: Run, label: str, initial: Any) -> None:
        self._run = run
        self.label = label
        self._value = initial

    @staticmethod
    def _label_of(value: "ViewState") -> str:
        return value.label

    @property
    def value(self) -> Any:
        self._run.event(self.label, ".value")
        return self._value

    __hash__ = object.__hash__


class Setter:
    def __init__(self, run: Run, label: str, state: ViewState, fault: Any) -> None:
        self._run = run
        self.label = label
        self._state = state
        self._fault = fault

    @staticmethod
    def _label_of(value: "Setter") -> str:
        return value.label

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self._run.call_event(self.label, "call", args=args, kwargs=kwargs)
        if self._fault == "raise":
            raise HostileError(f"{self.label} call")
        if len(args) == 1 and not kwargs:
            self._state._value = args[0]
        return Token("setter result") if self._fault == "result" else None

    __hash__ = object.__hash__


class TupleSub(tuple):
    """A tuple subclass: unpacked by iteration, which may raise."""

    fault: Any = None

    def __iter__(self) -> Any:
        if self.fault == "raise":
            raise HostileError("useState result __iter__")
        return super().__iter__()


class RaisingTupleSub(TupleSub):
    fault = "raise"


def _shape(pair: tuple, shape: str) -> Any:
    state, setter = pair
    if shape == "pair":
        return pair
    if shape == "list":
        return [state, setter]
    if shape == "triple":
        return (state, setter, None)
    if shape == "single":
        return (state,)
    if shape == "empty":
        return ()
    if shape == "non-iterable":
        return 5
    if shape == "iterator":
        return (item for item in pair)
    if shape == "iterator-of-3":
        return (item for item in (state, setter, None))
    if shape == "iterator-fails":

        def items() -> Any:
            yield state
            raise HostileError("useState result iteration")

        return items()
    if shape == "str":
        return "ab"
    if shape == "dict":
        return {state: 1, setter: 2}
    if shape == "tuple-sub":
        return TupleSub(pair)
    if shape == "tuple-sub-raises":
        return RaisingTupleSub(pair)
    raise AssertionError(shape)


USE_STATE_SHAPES = (
    "pair",
    "list",
    "triple",
    "single",
    "empty",
    "non-iterable",
    "iterator",
    "iterator-of-3",
    "iterator-fails",
    "str",
    "dict",
    "tuple-sub",
    "tuple-sub-raises",
)


class FakeComponent:
    def __init__(self, toolkit: "HostileToolkit", kind: str, label: str, kwargs: dict) -> None:
        self._toolkit = toolkit
        self.kind = kind
        self.label = label
        self.kwargs = kwargs

    @staticmethod
    def _label_of(value: "FakeComponent") -> str:
        return value.label

    def renderUi(self, *args: Any, **kwargs: Any) -> Any:
        run = self._toolkit.run
        run.call_event(self.label, "renderUi", args=args, kwargs=kwargs)
        if self._toolkit.recipe.stack_render == "raise":
            raise HostileError(f"{self.label} renderUi")
        return Token("widget")


class FakeLayout:
    def __init__(self, toolkit: "HostileToolkit") -> None:
        self._toolkit = toolkit
        self.label = "layout"

    @staticmethod
    def _label_of(value: "FakeLayout") -> str:
        return value.label

    def _call(self, name: str, args: tuple, kwargs: dict) -> None:
        run = self._toolkit.run
        run.call_event("layout", name, args=args, kwargs=kwargs)
        if name in self._toolkit.recipe.layout:
            raise HostileError(f"layout.{name}")

    def setContentsMargins(self, *args: Any, **kwargs: Any) -> None:
        self._call("setContentsMargins", args, kwargs)

    def setSpacing(self, *args: Any, **kwargs: Any) -> None:
        self._call("setSpacing", args, kwargs)

    def addWidget(self, *args: Any, **kwargs: Any) -> None:
        self._call("addWidget", args, kwargs)


class _RaisingCheck(type):
    def __instancecheck__(cls, instance: Any) -> bool:
        raise HostileError("State instance check")


class RaisingState(metaclass=_RaisingCheck):
    pass


LOOKED_UP = ("useState", "useEffect", "QHBoxLayout", "State") + COMPONENT_NAMES


class HostileToolkit:
    """The module globals the footer uses, answering as the recipe says."""

    def __init__(self, run: Run, recipe: ToolkitRecipe) -> None:
        self.run = run
        self.recipe = recipe
        self.use_state_calls = 0
        self.created: dict[str, int] = {}
        self.effects: list[Any] = []
        self.buttons: list[Any] = []

    def install(self, monkeypatch: Any, module: Any) -> "HostileToolkit":
        from vantorel.hooks import State
        from vantorel.material.component import Component

        monkeypatch.setattr(module, "useState", self.useState)
        monkeypatch.setattr(module, "useEffect", self.useEffect)
        monkeypatch.setattr(module, "QHBoxLayout", self.QHBoxLayout)
        for kind in COMPONENT_NAMES:
            monkeypatch.setattr(module, kind, self._factory(kind))
        states = {
            "probe": StateProbe,
            "real": State,
            "raising": RaisingState,
            "not-a-class": 5,
        }
        monkeypatch.setattr(module, "State", states[self.recipe.state_class])
        if self.recipe.missing is not None:
            monkeypatch.delattr(module, self.recipe.missing)
        if self.recipe.base_init != "ok":
            error = HostileError if self.recipe.base_init == "raise" else HostileInterrupt

            def fail(*args: Any, **kwargs: Any) -> None:
                raise error("base initialiser")

            # The Qt frame's initialiser goes on to the next Python base.
            monkeypatch.setattr(Component, "__init__", fail)
        return self

    def _record(self, name: str, args: tuple, kwargs: dict) -> None:
        run = self.run
        run.call_event(name, args=args, kwargs=kwargs)

    def useState(self, *args: Any, **kwargs: Any) -> Any:
        self._record("useState", args, kwargs)
        index = self.use_state_calls
        self.use_state_calls += 1
        shapes = self.recipe.use_state_shapes
        shape = shapes[index % len(shapes)]
        if shape == "raise":
            raise HostileError(f"useState #{index}")
        faults = dict(self.recipe.setter_faults)
        state = ViewState(self.run, f"view{index}", kwargs.get("initial"))
        setter = Setter(self.run, f"setter{index}", state, faults.get(index))
        return _shape((state, setter), shape)

    def useEffect(self, *args: Any, **kwargs: Any) -> Any:
        self._record("useEffect", args, kwargs)
        mode = self.recipe.use_effect
        if mode == "raise":
            raise HostileError("useEffect")
        if args:
            self.effects.append(args[0])
        if mode == "run-now":
            args[0]()
        elif mode == "run-now-caught":
            try:
                args[0]()
            except Exception as error:  # noqa: BLE001 - recorded, then dropped
                self.run.event("useEffect caught", type(error).__qualname__, str(error))
        return Token("effect handle")

    def QHBoxLayout(self, *args: Any, **kwargs: Any) -> Any:
        self._record("QHBoxLayout", args, kwargs)
        if "QHBoxLayout" in self.recipe.layout:
            raise HostileError("QHBoxLayout")
        return FakeLayout(self)

    def _factory(self, kind: str) -> Any:
        def create(*args: Any, **kwargs: Any) -> Any:
            index = self.created.get(kind, 0)
            self.created[kind] = index + 1
            self._record(f"{kind}#{index}", args, kwargs)
            if (kind, index) in self.recipe.component_faults:
                raise HostileError(f"{kind} #{index}")
            if kind == "IconButton":
                self.buttons.append(kwargs.get("onClick"))
            return FakeComponent(self, kind, f"{kind}{index}", kwargs)

        create.__name__ = kind
        return create
