"""Hostile pagination properties and toolkit answers: the compiled footer ends
exactly as the plain-Python reference, the bench's peer, does.

Each example describes the inputs as a recipe; the recipe is built twice, once
for the compiled module and once for the reference, each a footer of its own
module's class with the toolkit installed in its own module's globals, and
both are run over their own copy: the render, then a few presses and effect
runs. The two runs must record the same events in the same order (every
attribute read, value read, operator, conversion and toolkit call), write the
same standard output, leave the same attributes, and end every call with the
same result or the same exception type and message. Besides, the compiled
module must never raise SystemError, report an unraisable exception or change a
pagination property.
"""

import contextlib
import io
import math
import sys
from typing import Any

import _examples
import pytest
from _hostile import (
    FAULTS,
    LOOKED_UP,
    OPS,
    SIDE_MODULES,
    UNWRITABLE_OUTPUTS,
    USE_STATE_SHAPES,
    WATCHED,
    FooterRecipe,
    HostileToolkit,
    HostileValue,
    Plain,
    Prop,
    Run,
    Token,
    ToolkitRecipe,
    UnwritableOutput,
    build_footer,
    outcome,
    snapshot,
)
from footer_facts import COMPONENT_NAMES, NEXT_LINE_LOST, PROPERTIES
from hypothesis import given
from hypothesis import strategies as st

# --- strategies ------------------------------------------------------------------------

COMMON = [0, 1, 2, 3, 5, 7, 10, 25, 57, 60, 61]
ODD = [
    -1,
    -15,
    True,
    False,
    2**63 - 1,
    -(2**63),
    10**40,
    -(10**40),
    0.0,
    57.0,
    60.0,
    2.5,
    -0.5,
    math.nan,
    math.inf,
    -math.inf,
    "25",
    "0",
    "-3",
    "abc",
    "",
    "7.5",
    "\u0663",  # a digit that int() accepts
    None,
    [],
    [1, 2],
]


def often(common: Any, *rare: Any) -> Any:
    """``common`` about three times in four, else one of ``rare``."""
    return st.one_of(common, common, common, *rare)


def record(cls: Any, **fields: Any) -> Any:
    """A strategy for the named tuple ``cls`` with the given field strategies."""
    return st.fixed_dictionaries(fields).map(lambda chosen: cls(**chosen))


fault_maps = st.dictionaries(st.sampled_from(OPS), st.sampled_from(FAULTS), max_size=3).map(
    lambda faults: tuple(sorted(faults.items()))
)

# Ints on both sides of the largest int of one internal digit. Not used for the
# rows per page: a str or list page repeated that many times takes gigabytes.
ONE_DIGIT_EDGES = [2**30 - 1, -(2**30 - 1), 2**30, -(2**30), 2**31]


def value_strategies(plain_choices):
    plain = st.one_of(st.sampled_from(COMMON), st.sampled_from(plain_choices))
    hostile = record(
        HostileValue,
        base=plain,
        faults=fault_maps,
        sticky=st.booleans(),
        index_only=st.booleans(),
    )
    every = st.one_of(plain.map(Plain), hostile)
    return plain, every, often(st.sampled_from(COMMON).map(Plain), every)


# Rows per page and anything else; page and row count, with the edges too.
_, values, common_values = value_strategies(ODD)
_, _, count_values = value_strategies(ODD + ONE_DIGIT_EDGES)


def props(inner: Any) -> Any:
    state = record(
        Prop,
        kind=st.just("state"),
        values=st.lists(inner, min_size=1, max_size=3).map(tuple),
        fault=often(st.just(None), st.just("raise")),
    )
    plain = record(Prop, kind=st.just("plain"), values=inner.map(lambda v: (v,)))
    return often(state, plain, st.just(Prop("missing")), st.just(Prop("read-raises")))


option_lists = st.lists(values, max_size=3).map(tuple)
options = st.one_of(
    st.sampled_from([None, [], (), 0, ""]).map(Plain),
    option_lists.map(lambda items: ("items", "list", items)),
    option_lists.map(lambda items: ("items", "tuple", items)),
    record(HostileValue, base=option_lists, faults=fault_maps),
    values,
)
children = st.one_of(
    st.just(("none",)),
    st.just(("tuple",)),
    st.just(("with-footer",)),
    st.integers(0, 2).map(lambda n: ("list", n)),
    st.sampled_from([None, "raise"]).map(lambda fault: ("list-sub", fault)),
    values.map(lambda value: ("hostile", value)),
)
# A footer and a toolkit that work: the starting point of every example.
WORKING = FooterRecipe(
    count=Prop("state", (Plain(57),)),
    page=Prop("state", (Plain(3),)),
    rows_per_page=Prop("state", (Plain(10),)),
    options=Plain(None),
    on_page_change="record",
    children=("none",),
)
TOOLKIT = ToolkitRecipe()

working_props = record(
    Prop,
    kind=st.just("state"),
    values=st.lists(st.sampled_from(COMMON).map(Plain), min_size=1, max_size=2).map(tuple),
    fault=st.just(None),
)

# Each fault changes one thing of the working footer or toolkit.
footer_faults = st.one_of(
    st.tuples(st.sampled_from(["count", "page"]), props(count_values)),
    st.tuples(st.just("rows_per_page"), props(common_values)),
    st.tuples(st.just("options"), options),
    st.tuples(st.just("children"), children),
    st.tuples(
        st.just("on_page_change"),
        st.sampled_from(["raise", "result", "none", "not-callable", "missing"]),
    ),
    st.tuples(st.just("read_faults"), st.sampled_from(sorted(WATCHED)).map(lambda n: (n,))),
)
toolkit_faults = st.one_of(
    st.tuples(
        st.just("use_state_shapes"),
        st.lists(
            st.sampled_from(("pair",) * 4 + USE_STATE_SHAPES + ("raise",)), min_size=4, max_size=4
        ).map(tuple),
    ),
    st.tuples(
        st.just("setter_faults"),
        st.tuples(st.integers(0, 3), st.sampled_from(["raise", "result"])).map(lambda f: (f,)),
    ),
    st.tuples(st.just("use_effect"), st.sampled_from(["raise", "run-now", "run-now-caught"])),
    st.tuples(
        st.just("layout"),
        st.sampled_from(["QHBoxLayout", "setContentsMargins", "setSpacing", "addWidget"]).map(
            lambda name: (name,)
        ),
    ),
    st.tuples(
        st.just("component_faults"),
        st.tuples(st.sampled_from(COMPONENT_NAMES), st.integers(0, 2)).map(lambda f: (f,)),
    ),
    st.tuples(st.just("stack_render"), st.just("raise")),
    st.tuples(st.just("missing"), st.sampled_from(LOOKED_UP)),
    st.tuples(st.just("state_class"), st.sampled_from(["real", "raising", "not-a-class"])),
    st.tuples(st.just("base_init"), st.sampled_from(["raise", "interrupt"])),
)


@st.composite
def examples(draw: Any) -> tuple[FooterRecipe, ToolkitRecipe]:
    """The working footer and toolkit with up to three faults, and benign values
    (drawn from the common ones) for the properties that no fault replaces."""
    footer = WORKING._replace(
        count=draw(working_props), page=draw(working_props), rows_per_page=draw(working_props)
    )
    toolkit = TOOLKIT
    for field, value in draw(st.lists(st.one_of(footer_faults, toolkit_faults), max_size=3)):
        if field in FooterRecipe._fields:
            footer = footer._replace(**{field: value})
        else:
            toolkit = toolkit._replace(**{field: value})
    return footer, toolkit


CTX = "ctx"
BAD_PARENT = "bad parent"
render_calls = st.sampled_from(
    [
        ((), ()),
        ((CTX,), ()),
        ((CTX, None), ()),
        ((CTX, BAD_PARENT), ()),
        ((), (("ctx", CTX),)),
        ((), (("parent", BAD_PARENT),)),
        ((CTX, None, "extra"), ()),
        ((), (("ctxx", CTX),)),
    ]
)
actions = st.lists(st.sampled_from(["prev", "next", "effect"]), max_size=4)


# --- running one side ------------------------------------------------------------------


def _arguments(call: tuple) -> tuple[tuple, dict]:
    def value(item: Any) -> Any:
        if item == CTX:
            return Token("ctx")
        if item == BAD_PARENT:
            return 5  # not a QWidget: the frame's initialiser refuses it
        return item

    args, kwargs = call
    return tuple(value(a) for a in args), {k: value(v) for k, v in kwargs}


def run_side(
    side: str, footer_recipe, toolkit_recipe, call, steps, output=io.StringIO, hook=None
) -> dict:
    """Render and press on one side ("compiled" or "reference"); what it recorded.

    ``output()`` makes the standard output; unraisable exceptions go to ``hook``,
    or are recorded when it is None.
    """
    module = SIDE_MODULES[side]
    render = module.TablePagination.renderUi
    run = Run()
    unraisable: list[tuple] = []
    out = output()
    err = io.StringIO()
    footer = build_footer(run, footer_recipe, side)
    kept = {name: footer.__dict__[name] for name in PROPERTIES if name in footer.__dict__}
    outcomes = []

    def record_unraisable(report: Any) -> None:
        error = report.exc_value
        unraisable.append((report.err_msg, type(error).__qualname__, str(error), report.object))

    previous_hook = sys.unraisablehook
    sys.unraisablehook = record_unraisable if hook is None else hook
    try:
        with (
            pytest.MonkeyPatch.context() as monkeypatch,
            contextlib.redirect_stdout(out),
            contextlib.redirect_stderr(err),
        ):
            toolkit = HostileToolkit(run, toolkit_recipe).install(monkeypatch, module)
            args, kwargs = _arguments(call)
            outcomes.append(outcome(run, lambda: render(footer, *args, **kwargs)))
            for step in steps:
                if step == "effect":
                    target = toolkit.effects[-1] if toolkit.effects else None
                else:
                    buttons = toolkit.buttons
                    index = 0 if step == "prev" else 1
                    target = buttons[index] if len(buttons) > index else None
                if target is None:
                    continue
                run.event("action", step)
                outcomes.append(outcome(run, target))
    finally:
        sys.unraisablehook = previous_hook
    namespace = footer.__dict__
    props_kept = all(namespace.get(name) is value for name, value in kept.items())
    result = {
        "outcomes": outcomes,
        "events": run.events,
        "stdout": out.getvalue(),
        "stderr": err.getvalue(),
        "attributes": snapshot(run, footer),
        "unraisable": unraisable,
        "properties kept": props_kept,
    }
    # Break the footer's cycles with its record at once.
    namespace.pop("_probe_run", None)
    run.footer = None
    return result


def assert_same_as_reference(footer_recipe, toolkit_recipe, call, steps) -> dict:
    compiled = run_side("compiled", footer_recipe, toolkit_recipe, call, steps)
    reference = run_side("reference", footer_recipe, toolkit_recipe, call, steps)
    assert compiled["unraisable"] == []
    assert compiled["properties kept"]
    assert not any(event[1:2] == ("value=",) for event in compiled["events"])
    # Compared piece by piece, so that a failure shows the first difference.
    for key in ("outcomes", "events", "stdout", "attributes"):
        assert compiled[key] == reference[key], key
    return compiled


# --- the tests -------------------------------------------------------------------------


@given(example=examples(), call=often(st.just(((), ())), render_calls), steps=actions)
def test_render_and_presses_end_as_the_reference_does(example, call, steps):
    _examples.tried("render, presses and effect runs")
    footer, toolkit = example
    assert_same_as_reference(footer, toolkit, call, steps)


@given(
    shapes=st.lists(st.sampled_from(USE_STATE_SHAPES + ("raise",)), min_size=4, max_size=4),
    faults=st.lists(st.tuples(st.integers(0, 3), st.sampled_from(["raise", "result"])), max_size=2),
)
def test_use_state_answers_of_any_shape(shapes, faults):
    _examples.tried("useState answers and setters")
    recipe = ToolkitRecipe(use_state_shapes=tuple(shapes), setter_faults=tuple(faults))
    assert_same_as_reference(WORKING, recipe, ((), ()), ["next", "prev", "effect"])


@given(
    count=count_values,
    page=st.lists(count_values, min_size=1, max_size=4).map(tuple),
    rows=common_values,
    total=st.sampled_from(["pair", "iterator", "list"]),
    steps=st.lists(st.sampled_from(["prev", "next", "effect"]), min_size=1, max_size=5),
)
def test_arithmetic_of_hostile_values(count, page, rows, total, steps):
    """The page arithmetic, the range text and both tests of the handlers, with
    every view state working: only the values are hostile."""
    _examples.tried("hostile values in a working render")
    footer = WORKING._replace(
        count=Prop("state", (count,)),
        page=Prop("state", page),
        rows_per_page=Prop("state", (rows,)),
    )
    assert_same_as_reference(footer, ToolkitRecipe(use_state_shapes=(total,)), ((), ()), steps)


def test_menu_item_is_looked_up_before_the_option_text():
    """``MenuItem(key=option, value=option, text=str(option))``: the name is
    looked up before ``str(option)`` runs, so a missing ``MenuItem`` is the
    error even when the option's text would fail too."""
    footer = WORKING._replace(
        options=("items", "list", (HostileValue(5, (("__str__", "raise"),)),))
    )
    compiled = assert_same_as_reference(footer, ToolkitRecipe(missing="MenuItem"), ((), ()), [])
    assert compiled["outcomes"][0][:2] == ("raise", "NameError")


def test_footer_among_its_children_is_refused_before_any_component():
    footer = WORKING._replace(children=("with-footer",))
    compiled = assert_same_as_reference(footer, TOOLKIT, ((), ()), ["next"])
    assert compiled["outcomes"][0][:2] == ("raise", "ValueError")
    made = [event for event in compiled["events"] if str(event[0]).startswith(COMPONENT_NAMES)]
    assert made == []


@pytest.mark.parametrize("hook", ["recorded", "default"])
@pytest.mark.parametrize(("error", "closed", "raised"), **UNWRITABLE_OUTPUTS)
def test_next_page_line_that_cannot_be_written(error, closed, raised, hook):
    """Standard output closed or a pipe without a reader does not stop paging: the
    error is reported as unraisable, through the default hook too, and the press
    goes on; any other error of the write stops the press."""
    results = {
        side: run_side(
            side,
            WORKING,
            TOOLKIT,
            ((), ()),
            ["next"],
            output=lambda: UnwritableOutput(error, closed),
            hook=None if hook == "recorded" else sys.__unraisablehook__,
        )
        for side in SIDE_MODULES
    }
    compiled, reference = results["compiled"], results["reference"]
    for key in ("outcomes", "events", "attributes", "unraisable"):
        assert compiled[key] == reference[key], key
    pressed = compiled["outcomes"][-1]
    if raised is not None:
        assert pressed[:3] == ("raise", raised.__name__, "write")
        assert compiled["unraisable"] == [] and compiled["stderr"] == ""
    else:
        assert pressed == ("ok", "None")
        assert ("onPageChange", "call", ("4",), ()) in compiled["events"]
    if raised is None and hook == "recorded":
        assert compiled["unraisable"] == [(NEXT_LINE_LOST, error.__qualname__, "write", None)]
    if raised is None and hook == "default":
        # The tracebacks differ: the module has no frame of its own.
        for side in results.values():
            lines = side["stderr"].splitlines()
            assert (lines[0], lines[-1]) == (f"{NEXT_LINE_LOST}:", f"{error.__qualname__}: write")


# --- construction ------------------------------------------------------------------------


class _NoInit:
    def __getattribute__(self, name: str) -> Any:
        raise AttributeError(name)


def _serializer(run: Run, kind: str) -> Any:
    class Serializer:
        def __init__(*args: Any, **kwargs: Any) -> Any:
            run.call_event("Serializer.__init__", args=args, kwargs=kwargs)
            if kind == "raise":
                raise ValueError("serializer refused")
            if kind == "interrupt":
                from _hostile import HostileInterrupt

                raise HostileInterrupt("serializer interrupted")
            return Token("ignored") if kind == "returns" else None

    if kind == "no-init":
        return _NoInit()
    if kind == "init-not-callable":

        class NotCallable:
            __init__ = 5

        return NotCallable
    return Serializer


KEYWORDS = ["count", "page", "rowsPerPage", "children", "parent", "self", "ctx", "a"] + [
    f"k{i}" for i in range(40)
]


@given(
    kind=st.sampled_from(
        ["record"] * 4
        + ["raise", "interrupt", "returns", "missing", "no-init", "init-not-callable"]
    ),
    with_self=often(st.just(True), st.just(False)),
    positional=st.integers(0, 3),
    keywords=st.lists(st.sampled_from(KEYWORDS), max_size=40, unique=True),
)
def test_construction_ends_as_the_reference_does(kind, with_self, positional, keywords):
    _examples.tried("construction")
    results = []
    for module in SIDE_MODULES.values():
        init = module.TablePagination.__init__
        run = Run()
        args = ([Token("instance")] if with_self else []) + [
            Token(f"p{i}") for i in range(positional)
        ]
        kwargs = {name: Token(f"v:{name}") for name in keywords}
        with pytest.MonkeyPatch.context() as monkeypatch:
            if kind == "missing":
                monkeypatch.delattr(module, "Serializer")
            else:
                monkeypatch.setattr(module, "Serializer", _serializer(run, kind))
            done = outcome(run, lambda init=init, args=args, kwargs=kwargs: init(*args, **kwargs))
        results.append((done, run.events))
    assert results[0] == results[1]
