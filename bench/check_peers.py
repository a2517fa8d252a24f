"""Checks that the peers behave like the compiled module, so that measuring them is fair.

Each case renders a footer with a recording toolkit installed on the
implementation (every ``useState``, ``useEffect``, layout call, component and
setter call is logged with its arguments and keyword order, every object
under a stable label), then runs the effect or presses a button. Each
implementation's log must match the expected values of the case (page
counts, range texts, button flags, page-change arguments, standard-output
lines) and must be the same log, event for event, as the compiled module's.
On the real toolkit the footer's widgets are compared after button clicks.
On the toolkit core (real hooks, component and serializer, null widgets) the
footer's states are compared after the effect, button presses and changes of
the owner's states; there the plain-Python copy of the state class
(peer_python/hooks_py.py) must also behave like ``vantorel.hooks``.

    python bench/check_peers.py                 every configuration, a summary
    python bench/check_peers.py --in-config C   one configuration, in this process

Each configuration runs in its own process (the class statements take their
bases at import). bench/test_peers.py runs the same checks under pytest.
"""

import argparse
import contextlib
import io
import json
import subprocess
import sys
import traceback
from collections import Counter
from pathlib import Path

BENCH = Path(__file__).resolve().parent
# The module's fixed texts are kept once, with the suite's facts.
sys.path.insert(0, str(BENCH.parent / "tests"))
from footer_facts import COMPONENT_NAMES as COMPONENTS  # noqa: E402
from footer_facts import NEXT_PAGE_LINE as NEXT_LINE  # noqa: E402
from nulltk import ATTRIBUTES  # noqa: E402

CHECK_CONFIGS = ("null", "qframe", "core", "real")


def typed(value):
    """The label of a plain value: its type and repr."""
    return f"{type(value).__name__}:{value!r}"


# ---- the cases ------------------------------------------------------------------


class Case:
    def __init__(self, name, props=None, actions=(), expect=None, construct=None):
        self.name = name
        self.props = props or {}
        self.actions = tuple(actions)
        self.expect = expect
        self.construct = construct  # (positional labels, keywords) for construction cases


# count, page, rows per page -> page count, range text, previous, next
REFRESH_TABLE = [
    (57, 0, 10, 6, "1-10 of 57", False, True),
    (57, 3, 10, 6, "31-40 of 57", True, True),
    (57, 5, 10, 6, "51-57 of 57", True, False),
    (60, 5, 10, 6, "51-60 of 60", True, False),
    (61, 0, 10, 7, "1-10 of 61", False, True),
    (0, 0, 10, 0, "1-0 of 0", False, False),
    (5, 0, 25, 1, "1-5 of 5", False, False),
    (57, 0, 0, 1, "1-0 of 57", False, False),
    (57, 3, 0, 1, "1-0 of 57", True, False),
    (57, 0, -5, 1, "1--5 of 57", False, False),
    (57, 7, 10, 6, "71-57 of 57", True, False),
    (57, 0, "25", 3, "1-25 of 57", False, True),
    (5, 0, 2.5, 3, "1-2 of 5", False, True),
    (57.0, 5, 10, 6.0, "51-57.0 of 57.0", True, False),
    (60.0, 5, 10, 6.0, "51-60 of 60.0", True, False),
    (-15, 0, 10, -1, "1--15 of -15", False, False),
]

# count, rows per page, page, button -> page-change arguments, standard-output lines
NAVIGATION_TABLE = [
    (57, 10, 0, "prev", [], []),
    (57, 10, 3, "prev", [2], []),
    (50, 10, 3, "next", [4], [f"{NEXT_LINE} 3 5"]),
    (50, 10, 4, "next", [], [f"{NEXT_LINE} 4 5"]),
    (0, 10, 0, "next", [], [f"{NEXT_LINE} 0 0"]),
    (10, 10, 0, "next", [], [f"{NEXT_LINE} 0 1"]),
    (50, 10, 7, "prev", [6], []),
    (50, 10, 7, "next", [], [f"{NEXT_LINE} 7 5"]),
    (10, 10, -1, "prev", [], []),
    (10, 10, -1, "next", [0], [f"{NEXT_LINE} -1 1"]),
]

# The component tree: constructors in creation order with their keywords in order.
TREE = [
    ("Typography", ["text"]),
    ("MenuItem", ["key", "value", "text"]),
    ("MenuItem", ["key", "value", "text"]),
    ("MenuItem", ["key", "value", "text"]),
    (
        "TextField",
        ["key", "select", "size", "hiddenLabel", "value", "onChange", "selectOptions"],
    ),
    ("Typography", ["text"]),
    ("Iconify", ["key"]),
    ("IconButton", ["size", "enable", "icon", "onClick"]),
    ("Iconify", ["key"]),
    ("IconButton", ["enable", "size", "icon", "onClick"]),
    ("Stack", ["direction", "alignItems", "justifyContent", "spacing", "sx", "children"]),
    ("Stack", ["direction", "alignItems", "justifyContent", "children"]),
    ("Stack.renderUi", ["ctx"]),
]


def _setter_events(events):
    return [event for event in events if event[0] == "set"]


def _after(events, marker):
    for index, event in enumerate(events):
        if event[:2] == ["action", marker]:
            return events[index + 1 :]
    return []


def expect_refresh(pages, text, previous, next_):
    wanted_sets = [
        ["set", 1, [typed(pages)], []],
        ["set", 4, [typed(text)], []],
        ["set", 2, [typed(previous)], []],
        ["set", 3, [typed(next_)], []],
    ]
    wanted_initials = [typed(pages), typed(previous), typed(next_), typed(text)]

    def check(events):
        failures = []
        initials = [event[3] for event in events if event[0] == "useState"]
        if initials != wanted_initials:
            failures.append(f"initial states {initials}, expected {wanted_initials}")
        sets = _setter_events(_after(events, "effect"))
        if sets != wanted_sets:
            failures.append(f"refresh set {sets}, expected {wanted_sets}")
        return failures

    return check


def expect_navigation(button, arguments, lines):
    def check(events):
        failures = []
        after = _after(events, button)
        calls = [event[1] for event in after if event[0] == "onPageChange"]
        wanted_calls = [[typed(argument)] for argument in arguments]
        if calls != wanted_calls:
            failures.append(f"page-change calls {calls}, expected {wanted_calls}")
        printed = [event[1] for event in after if event[0] == "stdout"]
        if printed != lines:
            failures.append(f"standard output {printed}, expected {lines}")
        kinds = [event[0] for event in after if event[0] in ("onPageChange", "set")]
        wanted_kinds = ["onPageChange"] * len(arguments) + ["set"] * 4
        if kinds != wanted_kinds:
            failures.append(f"call order {kinds}, expected {wanted_kinds}")
        return failures

    return check


def expect_tree(children_first):
    def check(events):
        failures = []
        made = [
            (event[0], [pair[0] for pair in event[2]])
            for event in events
            if event[0] in COMPONENTS or event[0] == "Stack.renderUi"
        ]
        if made != TREE:
            failures.append(f"components {made}, expected {TREE}")
        outer = [event for event in events if event[0] == "Stack"][-1:]
        if outer:
            children = dict((key, value) for key, value in outer[0][2])["children"]
            if children[1:-1] != children_first:
                failures.append(f"outer children {children}, expected {children_first} first")
        calls = [event for event in events if event[0] in ("QHBoxLayout", "layout")]
        wanted = [
            ["QHBoxLayout", ["self"], []],
            ["layout", "setContentsMargins", [typed(0)] * 4],
            ["layout", "setSpacing", [typed(10)]],
            ["layout", "addWidget", ["widget"]],
        ]
        if calls != wanted:
            failures.append(f"layout calls {calls}, expected {wanted}")
        effects = [event for event in events if event[0] == "useEffect"]
        wanted_effect = [["useEffect", ["effect", ["list", "count", "rowsPerPage"]], ["component"]]]
        if effects != wanted_effect:
            failures.append(f"useEffect calls {effects}, expected {wanted_effect}")
        return failures

    return check


def expect_raised(kind, where, refreshed=None):
    def check(events):
        raised = [event for event in events if event[0] == "raised"]
        wanted = [["raised", where, kind]]
        failures = [] if raised == wanted else [f"raised {raised}, expected {wanted}"]
        if refreshed is False and _setter_events(_after(events, where)):
            failures.append(f"the view was refreshed after {where} failed")
        return failures

    return check


def expect_conversions(count):
    def check(events):
        made = sum(event[:2] == ["operation", "int"] for event in events)
        return [] if made == count else [f"int() applied {made} times, expected {count}"]

    return check


def expect_range_text(action, text):
    def check(events):
        texts = [event for event in _setter_events(_after(events, action)) if event[1] == 4]
        wanted = [["set", 4, [typed(text)], []]]
        return [] if texts == wanted else [f"range text set {texts}, expected {wanted}"]

    return check


def expect_menu_items(options):
    wanted = [
        [["key", typed(option)], ["value", typed(option)], ["text", typed(str(option))]]
        for option in options
    ]

    def check(events):
        items = [event[2] for event in events if event[0] == "MenuItem"]
        return [] if items == wanted else [f"menu items {items}, expected {wanted}"]

    return check


def expect_construct(keywords):
    def check(events):
        calls = [event for event in events if event[0] == "Serializer.__init__"]
        wanted = [["Serializer.__init__", ["self"], keywords]]
        return [] if calls == wanted else [f"serializer calls {calls}, expected {wanted}"]

    return check


def _props(rows_total, page, rows, **extra):
    props = {
        "count": ("state", rows_total),
        "page": ("state", page),
        "rowsPerPage": ("state", rows),
    }
    props.update(extra)
    return props


def recorded_cases():
    cases = []
    for count, page, rows, pages, text, previous, next_ in REFRESH_TABLE:
        cases.append(
            Case(
                f"refresh {count!r} rows, page {page!r}, {rows!r} per page",
                _props(count, page, rows),
                ["effect"],
                expect_refresh(pages, text, previous, next_),
            )
        )
    for count, rows, page, button, arguments, lines in NAVIGATION_TABLE:
        cases.append(
            Case(
                f"{button} press on page {page} of {count} rows, {rows} per page",
                _props(count, page, rows),
                [button],
                expect_navigation(button, arguments, lines),
            )
        )
    cases += [
        Case(
            "every operation on the page and the rows per page",
            {"count": ("state", 57), "page": ("number", 3), "rowsPerPage": ("number", 10)},
            ["effect", "prev", "next"],
            expect_conversions(5 * 4),
        ),
        Case(
            "next press when the owner moves the page",
            _props(57, 0, 10, onPageChange="moves"),
            ["next"],
            expect_range_text("next", "11-20 of 57"),
        ),
        Case(
            "component tree with the owner's children and default options",
            _props(57, 0, 10, children=("list", ["child_a", "child_b"]), rowsPerPageOptions=None),
            [],
            expect_tree(["child_a", "child_b"]),
        ),
        Case(
            "component tree with children given as a tuple",
            _props(57, 0, 10, children=("tuple", ["child_a"]), rowsPerPageOptions=[]),
            [],
            expect_tree([]),
        ),
        Case(
            "options given as a tuple with a str",
            _props(57, 0, 10, rowsPerPageOptions=("tuple", ["20", 50])),
            [],
            expect_menu_items(["20", 50]),
        ),
        Case(
            "row count that is not a State",
            _props(57, 0, 10, count=("plain", 57)),
            [],
            expect_raised("AttributeError", "render"),
        ),
        Case(
            "rows per page None",
            _props(57, 0, None),
            [],
            expect_raised("TypeError", "render"),
        ),
        Case(
            "rows per page not a number",
            _props(57, 0, "x"),
            [],
            expect_raised("ValueError", "render"),
        ),
        Case(
            "page-change callback that raises",
            _props(57, 3, 10, onPageChange="raises"),
            ["prev"],
            expect_raised("LookupError", "prev", refreshed=False),
        ),
        Case(
            "page-change callback that is None",
            _props(57, 3, 10, onPageChange=None),
            ["prev"],
            expect_raised("TypeError", "prev"),
        ),
        Case(
            "construction drops parent and extra positional arguments",
            construct=(["widget", 1, 2], {"a": 1}),
            expect=expect_construct(["a"]),
        ),
        Case(
            "construction with parent given by keyword",
            construct=([], {"parent": "widget", "a": 1, "b": 2}),
            expect=expect_construct(["a", "b"]),
        ),
    ]
    return cases


REAL_CASES = ("real toolkit: labels and buttons after clicks",)
CORE_FOOTER_CASE = "toolkit core: the footer's states after presses and changes"
CORE_STATE_CASE = "toolkit core: the plain-Python State behaves like vantorel.hooks"
CORE_CASES = (CORE_FOOTER_CASE, CORE_STATE_CASE)


def case_names(config):
    if config == "real":
        return list(REAL_CASES)
    if config == "core":
        return list(CORE_CASES)
    return [case.name for case in recorded_cases()]


# ---- the recording toolkit -------------------------------------------------------------


class Log:
    def __init__(self):
        self.events = []
        self._labels = {}
        self._keep = []

    def name(self, obj, label):
        self._labels[id(obj)] = label
        self._keep.append(obj)

    def label(self, obj):
        kind = type(obj)
        if obj is None or kind in (bool, int, float, str):
            return typed(obj)
        if kind in (list, tuple):
            return [kind.__name__, *(self.label(item) for item in obj)]
        if kind is dict:
            return ["dict", *([str(key), self.label(value)] for key, value in obj.items())]
        if id(obj) not in self._labels:
            self.name(obj, f"object{len(self._labels)}")
        return self._labels[id(obj)]

    def labels(self, items):
        return [self.label(item) for item in items]

    def add(self, *event):
        self.events.append(list(event))


def recording_toolkit(log, captured):
    class RecordedState:
        __slots__ = ("_value", "__weakref__")

        def __init__(self, value=None):
            self._value = value

        @property
        def value(self):
            log.add("value", log.label(self))
            return self._value

        @value.setter
        def value(self, value):
            self._value = value

    made = {"states": 0}

    def useState(*args, **kwargs):
        made["states"] += 1
        index = made["states"]
        log.add(
            "useState",
            len(args),
            list(kwargs),
            log.label(kwargs.get("initial")),
            log.label(kwargs.get("component")),
        )
        state = RecordedState(kwargs.get("initial"))

        def setter(*values, **keywords):
            log.add("set", index, log.labels(values), list(keywords))
            state._value = values[0]
            return "ignored"

        log.name(state, f"state{index}")
        log.name(setter, f"setter{index}")
        return state, setter

    def useEffect(*args, **kwargs):
        if args:
            captured["effect"] = args[0]
            log.name(args[0], "effect")
        log.add("useEffect", log.labels(args), list(kwargs))
        return "ignored"

    widget = object()
    log.name(widget, "widget")

    class Layout:
        def __init__(self, *args, **kwargs):
            log.name(self, "layout")
            log.add("QHBoxLayout", log.labels(args), list(kwargs))

        def setContentsMargins(self, *args, **kwargs):
            log.add("layout", "setContentsMargins", log.labels(args))

        def setSpacing(self, *args, **kwargs):
            log.add("layout", "setSpacing", log.labels(args))

        def addWidget(self, *args, **kwargs):
            log.add("layout", "addWidget", log.labels(args))

    def component(kind):
        def __init__(self, *args, **kwargs):
            if kind == "IconButton" and "onClick" in kwargs:
                button = "prev" if not captured["buttons"] else "next"
                captured["buttons"].append(kwargs["onClick"])
                log.name(kwargs["onClick"], f"{button}_handler")
            log.add(kind, len(args), [[key, log.label(value)] for key, value in kwargs.items()])
            log.name(self, f"{kind}{len(log.events)}")

        def renderUi(self, *args, **kwargs):
            log.add(
                f"{kind}.renderUi",
                len(args),
                [[key, log.label(value)] for key, value in kwargs.items()],
            )
            return widget

        return type(kind, (), {"__init__": __init__, "renderUi": renderUi})

    class Serializer:
        def __init__(self, **kwargs):
            if captured.get("record_serializer"):
                log.add("Serializer.__init__", [log.label(self)], list(kwargs))
                return
            for keyword, value in kwargs.items():
                setattr(self, ATTRIBUTES[keyword], value)

    names = {name: component(name) for name in COMPONENTS}
    names.update(
        useState=useState,
        useEffect=useEffect,
        State=RecordedState,
        QHBoxLayout=Layout,
        Serializer=Serializer,
    )
    return names, widget


def spied(cls, log):
    """A subclass of the footer's class that logs every attribute read on the instance."""
    inherited = cls.__getattribute__

    def __getattribute__(self, name):
        log.add("read", name)
        return inherited(self, name)

    return type(cls.__name__, (cls,), {"__getattribute__": __getattribute__})


class RecordedNumber:
    """A number that logs every operation made on it (the result is a plain value)."""

    def __init__(self, log, value):
        self._log = log
        self._value = value

    def _operation(name, apply):  # noqa: N805 - builds the methods below
        def method(self, *other):
            self._log.add("operation", name, self._log.labels(other))
            return apply(self._value, *other)

        return method

    __add__ = _operation("+", lambda a, b: a + b)
    __sub__ = _operation("-", lambda a, b: a - b)
    __mul__ = _operation("*", lambda a, b: a * b)
    __gt__ = _operation(">", lambda a, b: a > b)
    __lt__ = _operation("<", lambda a, b: a < b)
    __int__ = _operation("int", int)
    __str__ = _operation("str", str)
    __format__ = _operation("format", format)
    del _operation


def _owner_values(log, names, props):
    """The constructor keywords of a case, as objects."""
    State = names["State"]

    def on_page_change(*args, **kwargs):
        log.add("onPageChange", log.labels(args), list(kwargs))

    values = {
        "rowsPerPageOptions": [5, 10, 25],
        "onPageChange": on_page_change,
        "onRowsPerPageChange": lambda *args: None,
        "children": None,
    }
    for keyword, given in props.items():
        if keyword in ("count", "page", "rowsPerPage"):
            kind, value = given
            if kind == "number":
                value = RecordedNumber(log, value)
                log.name(value, f"{keyword}_value")
            values[keyword] = value if kind == "plain" else State(value)
        elif keyword == "onPageChange" and given == "moves":

            def moves(wanted):
                on_page_change(wanted)
                values["page"].value = wanted

            values[keyword] = moves
        elif keyword == "onPageChange" and given == "raises":

            def raises(wanted):
                on_page_change(wanted)
                raise LookupError("the owner's callback failed")

            values[keyword] = raises
        elif isinstance(given, tuple):
            kind, items = given
            objects = [
                object() if isinstance(item, str) and item.startswith("child") else item
                for item in items
            ]
            for item, obj in zip(items, objects, strict=True):
                if obj is not item:
                    log.name(obj, item)
            values[keyword] = list(objects) if kind == "list" else tuple(objects)
        else:
            values[keyword] = given
    for keyword in ("count", "page", "rowsPerPage", "onPageChange", "onRowsPerPageChange"):
        log.name(values[keyword], keyword)
    return values


@contextlib.contextmanager
def _stdout_into(log):
    buffer = io.StringIO()
    try:
        with contextlib.redirect_stdout(buffer):
            yield
    finally:
        for line in buffer.getvalue().splitlines():
            log.add("stdout", line)


def run_recorded(module, config, case):
    import scenarios

    log = Log()
    captured = {"buttons": []}
    names, widget = recording_toolkit(log, captured)
    scenarios.install(module, names)
    cls = spied(module.TablePagination, log)
    if case.construct is not None:
        captured["record_serializer"] = True
        positional, keywords = case.construct
        positional = [widget if item == "widget" else item for item in positional]
        keywords = {key: widget if value == "widget" else value for key, value in keywords.items()}
        control = cls.__new__(cls)
        log.name(control, "self")
        cls.__init__(control, *positional, **keywords)
        return log.events
    control = cls(**_owner_values(log, names, case.props))
    log.name(control, "self")
    try:
        with _stdout_into(log):
            result = cls.renderUi(control, None, None)
        log.add("returned", log.label(result))
    except Exception as exc:
        log.add("raised", "render", type(exc).__name__)
        return log.events
    if config == "qframe":
        log.add("objectName", control.objectName() == f"TablePagination-{id(control)}")
    callables = {"effect": captured.get("effect")}
    if len(captured["buttons"]) == 2:
        callables["prev"], callables["next"] = captured["buttons"]
    for action in case.actions:
        log.add("action", action)
        try:
            with _stdout_into(log):
                result = callables[action]()
            log.add("returned", log.label(result))
        except Exception as exc:
            log.add("raised", action, type(exc).__name__)
    return log.events


def run_real(module):
    """Widgets of the real toolkit after clicks: texts, enabled flags, output, page."""
    from PySide6.QtWidgets import QLabel, QToolButton

    from vantorel.hooks import State

    page = State(0)
    cls = module.TablePagination
    control = cls(count=State(57), page=page, rowsPerPage=State(10), onPageChange=page.set)
    cls.renderUi(control, None, None)
    buttons = control.findChildren(QToolButton)
    labels = control.findChildren(QLabel)
    seen = []

    def look(step):
        seen.append(
            [step, [label.text() for label in labels], [b.isEnabled() for b in buttons], page.value]
        )

    look("rendered")
    for step, button in (("next", 1), ("next", 1), ("prev", 0)):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            buttons[button].click()
        seen.append(["stdout", out.getvalue().splitlines()])
        look(step)
    return seen


REAL_EXPECTED = [
    ["rendered", ["row per page", "1-10 of 57"], [False, True], 0],
    ["stdout", [f"{NEXT_LINE} 0 6"]],
    ["next", ["row per page", "11-20 of 57"], [True, True], 1],
    ["stdout", [f"{NEXT_LINE} 1 6"]],
    ["next", ["row per page", "21-30 of 57"], [True, True], 2],
    ["stdout", []],
    ["prev", ["row per page", "11-20 of 57"], [True, True], 1],
]


def run_core(module):
    """The footer on the real core, as the benchmark renders it: its own states,
    the range label's state and the owner's page, after each step."""
    import scenarios

    from vantorel.hooks import Effect, State

    page, count, rows = State(0), State(57), State(10)
    rendered = scenarios.render_captured(
        module,
        "core",
        count=count,
        page=page,
        rowsPerPage=rows,
        rowsPerPageOptions=[5, 10, 25],
        onPageChange=page.set,
    )
    control = rendered.control
    title, label = rendered.texts
    effects = [
        registration
        for registration in control.__dict__.get("_vantorel_registrations", ())
        if type(registration) is Effect
    ]
    seen = [
        ["texts", title, type(label).__name__],
        ["effects", [[dep is count or dep is rows for dep in e.dependencies] for e in effects]],
    ]

    def look(step):
        states = (control.totalPages, control.previous_enable, control.next_enable)
        seen.append([step, *(state.value for state in states), label.value, page.value])

    look("rendered")
    steps = (
        ("next", rendered.next),
        ("next", rendered.next),
        ("prev", rendered.prev),
        ("count 23", lambda: count.set(23)),
        ("rows 25", lambda: rows.set(25)),
        ("rows 25 again", lambda: rows.set(25)),
        ("effect", rendered.effect),
    )
    for step, action in steps:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            action()
        if out.getvalue():
            seen.append(["stdout", out.getvalue().splitlines()])
        look(step)
    return seen


CORE_EXPECTED = [
    ["texts", "row per page", "State"],
    ["effects", [[True, True]]],
    ["rendered", 6, False, True, "1-10 of 57", 0],
    ["stdout", [f"{NEXT_LINE} 0 6"]],
    ["next", 6, True, True, "11-20 of 57", 1],
    ["stdout", [f"{NEXT_LINE} 1 6"]],
    ["next", 6, True, True, "21-30 of 57", 2],
    ["prev", 6, True, True, "11-20 of 57", 1],
    ["count 23", 3, True, True, "11-20 of 23", 1],
    ["rows 25", 1, True, False, "26-23 of 23", 1],
    ["rows 25 again", 1, True, False, "26-23 of 23", 1],
    ["effect", 1, True, False, "26-23 of 23", 1],
]


def run_state_script(hooks):
    """What one state module does, step by step: which sets change the value,
    which effects run in which order, reruns, errors, a set from another thread."""
    import threading

    from PySide6.QtCore import QCoreApplication

    seen = []
    state = hooks.State(1)
    other = hooks.State("a")
    effects = [
        hooks.useEffect(lambda: seen.append(["first", state.value]), [state, other, 7]),
        hooks.useEffect(lambda: seen.append(["second", other.value]), [other]),
    ]
    for value in (1, 1.0, True, True, 2):
        state.set(value)
        seen.append(["value", repr(state.value)])
    other.value = "b"

    def bump():
        seen.append(["bump", state.value])
        if state.value < 4:
            state.set(state.value + 1)

    effects.append(hooks.useEffect(bump, [state]))
    state.set(3)
    seen.append(["value", state.value])

    def fail():
        raise KeyError("effect")

    effects.append(hooks.useEffect(fail, [other]))
    try:
        other.set("c")
    except KeyError as exc:
        seen.append(["raised", repr(exc)])
    effects[0].dispose()
    worker = threading.Thread(target=state.set, args=(10,))
    worker.start()
    worker.join()
    seen.append(["after the thread", state.value])
    QCoreApplication.processEvents()
    seen.append(["after the events", state.value])
    setter = hooks.useState(0)[1]
    seen.append(["useState setter", setter(5)])
    return seen


STATE_EXPECTED = [
    ["value", "1"],
    ["first", 1.0],
    ["value", "1.0"],
    ["first", True],
    ["value", "True"],
    ["value", "True"],
    ["first", 2],
    ["value", "2"],
    ["first", 2],
    ["second", "b"],
    ["first", 3],
    ["bump", 3],
    ["first", 4],
    ["bump", 4],
    ["value", 4],
    ["first", 4],
    ["second", "c"],
    ["raised", "KeyError('effect')"],
    ["after the thread", 4],
    ["bump", 10],
    ["after the events", 10],
    ["useState setter", None],
]


def _check_core_footer(modules):
    result = {"failures": [], "notes": [], "skipped": None, "checked": sorted(modules)}
    for impl, module in modules.items():
        seen, error = _run_guarded(run_core, module)
        if error:
            result["failures"].append(f"{impl}: the check failed to run:\n{error}")
        elif repr(seen) != repr(CORE_EXPECTED):  # 1, 1.0 and True differ here
            result["failures"].append(f"{impl}: " + _first_difference(CORE_EXPECTED, seen))
    return result


def _check_core_state():
    import importlib

    import scenarios

    result = {"failures": [], "notes": [], "skipped": None, "checked": []}
    for impl, name in scenarios.STATE_MODULES.items():
        result["checked"].append(impl)
        seen, error = _run_guarded(run_state_script, importlib.import_module(name))
        if error:
            result["failures"].append(f"{name}: the check failed to run:\n{error}")
        elif repr(seen) != repr(STATE_EXPECTED):  # 1, 1.0 and True differ here
            result["failures"].append(f"{name}: " + _first_difference(STATE_EXPECTED, seen))
    return result


# ---- running ---------------------------------------------------------------------------


def check_config(config):
    """Runs every case of ``config`` in this process; returns a JSON-able report."""
    import scenarios

    scenarios.enter_config(config)
    scenarios.preimport()
    report = {"config": config, "impls": {}, "cases": {}}
    modules = {}
    for impl in scenarios.IMPLS:
        if not scenarios.available(impl):
            report["impls"][impl] = "not built (bench/run.sh builds it)"
            continue
        try:
            modules[impl] = scenarios.load(impl)
            report["impls"][impl] = "ok"
        except Exception as exc:
            report["impls"][impl] = f"import failed: {exc!r}"
    if config == "real":
        for name in REAL_CASES:
            report["cases"][name] = _check_real(modules)
        return report
    if config == "core":
        report["cases"][CORE_FOOTER_CASE] = _check_core_footer(modules)
        report["cases"][CORE_STATE_CASE] = _check_core_state()
        return report
    for case in recorded_cases():
        report["cases"][case.name] = _check_recorded(modules, config, case)
    return report


def _run_guarded(function, *args):
    try:
        return function(*args), None
    except Exception:
        return None, traceback.format_exc(limit=3)


def _check_recorded(modules, config, case):
    result = {"failures": [], "notes": [], "skipped": None, "checked": sorted(modules)}
    logs = {}
    for impl, module in modules.items():
        events, error = _run_guarded(run_recorded, module, config, case)
        if error:
            result["failures"].append(f"{impl}: the case failed to run:\n{error}")
            continue
        logs[impl] = events
        for failure in case.expect(events) if case.expect else ():
            result["failures"].append(f"{impl}: {failure}")
    reference = logs.get("cpp")
    for impl, events in logs.items():
        if impl == "cpp" or reference is None or events == reference:
            continue
        if impl == "cy" and _same_events(reference, events):
            # Cython calls `obj.method(args)` by evaluating the arguments before it
            # fetches the method: the same reads and calls, in another order.
            result["notes"].append(
                "cy: the same events as the C++ module's, some attribute reads later "
                "(the compiled call fetches a method after its arguments)"
            )
            continue
        result["failures"].append(
            f"{impl}: log differs from the C++ module's: " + _first_difference(reference, events)
        )
    return result


def _same_events(first, second):
    return Counter(map(json.dumps, first)) == Counter(map(json.dumps, second))


def _check_real(modules):
    result = {"failures": [], "notes": [], "skipped": None, "checked": sorted(modules)}
    import scenarios

    if "cpp" in modules:
        try:
            scenarios.end_to_end(modules["cpp"])
        except scenarios.NotReady as exc:
            result["skipped"] = f"real toolkit layer not ready: {exc}"
            return result
    for impl, module in modules.items():
        seen, error = _run_guarded(run_real, module)
        if error:
            result["failures"].append(f"{impl}: the check failed to run:\n{error}")
        elif seen != REAL_EXPECTED:
            result["failures"].append(f"{impl}: " + _first_difference(REAL_EXPECTED, seen))
    return result


def _first_difference(expected, got):
    for index, (want, have) in enumerate(zip(expected, got, strict=False)):
        if repr(want) != repr(have):
            return f"event {index}: expected {want!r}, got {have!r}"
    return f"{len(expected)} events expected, {len(got)} recorded"


def run_in_subprocess(config, python=None):
    """The report of ``config``, from a fresh interpreter."""
    done = subprocess.run(
        [python or sys.executable, str(Path(__file__).resolve()), "--in-config", config, "--json"],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0 or not done.stdout.strip():
        raise RuntimeError(
            f"the check of the {config} configuration did not run:\n{done.stdout}{done.stderr}"
        )
    return json.loads(done.stdout.strip().splitlines()[-1])


def summarise(reports):
    failed = passed = skipped = 0
    lines = []
    notes = set()
    for report in reports:
        impls = ", ".join(f"{impl} {status}" for impl, status in report["impls"].items())
        lines.append(f"[{report['config']}] implementations: {impls}")
        for name, result in report["cases"].items():
            if result["skipped"]:
                skipped += 1
                lines.append(f"  SKIP {name}: {result['skipped']}")
            elif result["failures"]:
                failed += 1
                lines.append(f"  FAIL {name}")
                lines.extend(f"       {failure}" for failure in result["failures"])
            else:
                passed += 1
            notes.update(result.get("notes", ()))
        missing = [impl for impl, status in report["impls"].items() if status != "ok"]
        if missing:
            failed += 1
            lines.append(f"  FAIL not every implementation was checked: {', '.join(missing)}")
    lines.extend(f"note: {note}" for note in sorted(notes))
    lines.append(f"peer check: {passed} passed, {failed} failed, {skipped} skipped")
    return "\n".join(lines), failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--in-config", choices=CHECK_CONFIGS)
    parser.add_argument("--json", action="store_true", help="print the report as JSON")
    args = parser.parse_args(argv)
    if args.in_config:
        sys.path.insert(0, str(BENCH))
        report = check_config(args.in_config)
        if args.json:
            print(json.dumps(report))
            return 0
        reports = [report]
    else:
        reports = [run_in_subprocess(config) for config in CHECK_CONFIGS]
    text, failed = summarise(reports)
    print(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
