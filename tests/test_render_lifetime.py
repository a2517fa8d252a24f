"""Lifetime of what a render creates: a dropped footer is collected with its
handlers and states, and repeated renders, refreshes and presses (also
failing ones) leave memory flat."""

import sys
import weakref

import pytest
from _leak_check import assert_flat, collect
from PySide6.QtWidgets import QLabel, QWidget
from recording_toolkit import (
    FakeComponent,
    FakeState,
    RecordingToolkit,
    TablePagination,
    footer_module,
    inner_functions,
    new_footer,
    render,
)

from vantorel.hooks import State

# Traced memory may grow by this much over a whole measured batch (at least a
# thousand runs of a cheap step, against fakes). A leak of a single small object
# per run (a str, a list, a bound method) is larger.
SLACK = 8 * 1024


def test_dropped_footer_is_collected_with_handlers_and_states(monkeypatch, qapp):
    effects = []
    real_use_effect = footer_module.useEffect

    def keep_effect(callback, deps, component):
        effects.append(weakref.ref(callback))
        return real_use_effect(callback, deps, component=component)

    monkeypatch.setattr(footer_module, "useEffect", keep_effect)
    footer = TablePagination(count=57, page=1, rowsPerPage=10)
    render(footer)
    functions = inner_functions(effects[0]())
    watched = [
        weakref.ref(footer),
        weakref.ref(footer.totalPages),
        weakref.ref(footer.next_enable),
        *effects,
        *(weakref.ref(f) for f in functions.values()),
    ]
    del footer, functions
    collect()
    assert [ref() for ref in watched] == [None] * len(watched)


def test_footer_inside_a_parent_lives_with_it_and_follows_its_states(qtbot):
    parent = QWidget()
    qtbot.addWidget(parent)
    count = State(57)
    footer = TablePagination(count=count)
    render(footer, parent=parent)
    assert footer.parent() is parent
    ref = weakref.ref(footer)
    del footer
    collect()
    assert ref() is not None
    count.value = 120
    assert ref().findChildren(QLabel)[-1].text() == "1-10 of 120"


@pytest.fixture
def toolkit(monkeypatch):
    return RecordingToolkit(record_setters=False).install(monkeypatch, fake_state=True)


def fake_footer():
    return new_footer(count=FakeState(57), page=FakeState(2), rowsPerPage=FakeState(10))


def fail_stack_render(self, *args, **kwargs):
    raise OSError("render failed")


FAILURES = {
    "effect at once": lambda tk, mp: setattr(tk, "run_effect_at_once", True),
    "bad range state": lambda tk, mp: setattr(
        tk, "shape_pair", lambda pair, index: pair if index < 3 else (1, 2, 3)
    ),
    "missing name": lambda tk, mp: mp.delattr(footer_module, "Typography"),
    "row render fails": lambda tk, mp: mp.setattr(FakeComponent, "renderUi", fail_stack_render),
    "base init fails": None,
}


@pytest.mark.parametrize("failure", FAILURES, ids=FAILURES)
def test_footer_of_a_failed_render_is_collected(toolkit, monkeypatch, failure):
    footer = fake_footer()
    if FAILURES[failure] is None:
        render(footer, parent=5)
    else:
        FAILURES[failure](toolkit, monkeypatch)
        with pytest.raises(Exception):  # noqa: B017 - which one is tested elsewhere
            render(footer)
    ref = weakref.ref(footer)
    toolkit.clear()
    del footer
    collect()
    assert ref() is None


def test_ten_thousand_renders_leave_memory_flat(toolkit):
    def step():
        render(fake_footer())
        toolkit.clear()

    assert_flat(step, runs=5000, warmup=5000, slack=SLACK)


def test_hundred_thousand_refreshes_leave_memory_flat(toolkit):
    footer = fake_footer()
    render(footer)
    refresh = toolkit.effect
    counts = [57, 120, 57.0]

    def step():
        for count in counts:
            footer._count.value = count
            refresh()

    assert_flat(step, runs=32334, warmup=1000, slack=SLACK, keep=(footer, refresh))
    assert toolkit.states[3].value == "21-30 of 57.0"


def test_presses_leave_memory_flat(toolkit, monkeypatch):
    class Discard:
        def write(self, text):
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Discard())
    reported = []
    footer = new_footer(
        count=FakeState(57),
        page=FakeState(2),
        rowsPerPage=FakeState(10),
        onPageChange=reported.append,
    )
    render(footer)
    previous, following = (button.kwargs["onClick"] for button in toolkit.buttons())

    def step():
        previous()
        following()
        toolkit.calls.clear()
        reported.clear()

    assert_flat(step, runs=10000, warmup=1000, slack=SLACK, keep=(footer, previous, following))


def bad_page(footer):
    footer._page = FakeState(None)


def no_value(footer):
    footer._count = 57


def raising_setter(footer):
    def fail(value):
        raise LookupError(value)

    footer.set_next_enable = fail


@pytest.mark.parametrize("breaker", [bad_page, no_value, raising_setter])
def test_failing_refreshes_leave_memory_flat(toolkit, breaker):
    footer = fake_footer()
    render(footer)
    breaker(footer)
    refresh = toolkit.effect

    def step():
        try:
            refresh()
        except (TypeError, AttributeError, LookupError):
            pass
        toolkit.calls.clear()

    assert_flat(step, runs=10000, warmup=1000, slack=SLACK, keep=(footer, refresh))


def test_failing_renders_leave_memory_flat(toolkit):
    toolkit.shape_pair = lambda pair, index: pair if index % 4 < 3 else (pair[0],)

    def step():
        try:
            render(fake_footer())
        except ValueError:
            pass
        toolkit.clear()

    assert_flat(step, runs=1000, warmup=1000, slack=SLACK)


class Inputs:
    """Objects handed to footers, whose reference counts must come back."""

    def __init__(self):
        self.count_value = 10**20 + 57  # a mortal int, unlike small ones
        self.count = FakeState(self.count_value)
        self.page = FakeState(2)
        self.rows_per_page = FakeState(10)
        self.option = 10**20
        self.options = [self.option, "ten"]
        self.child = object()
        self.children = [self.child]
        self.on_page_change = lambda page: None
        self.on_rows_per_page_change = lambda value: None
        self.ctx = object()

    def footer(self):
        return new_footer(
            count=self.count,
            page=self.page,
            rowsPerPage=self.rows_per_page,
            rowsPerPageOptions=self.options,
            onPageChange=self.on_page_change,
            onRowsPerPageChange=self.on_rows_per_page_change,
            children=self.children,
        )

    def refcounts(self):
        return {name: sys.getrefcount(value) for name, value in vars(self).items()}


def test_renders_keep_no_reference_to_their_inputs(toolkit, monkeypatch):
    inputs = Inputs()
    before = inputs.refcounts()
    for _ in range(200):
        render(inputs.footer(), inputs.ctx)
    # Failing part-way: at the second view state, and when the row is rendered.
    monkeypatch.setattr(toolkit, "shape_pair", lambda pair, index: pair[:1] if index % 4 else pair)
    for _ in range(200):
        with pytest.raises(ValueError):
            render(inputs.footer(), inputs.ctx)
    monkeypatch.setattr(toolkit, "shape_pair", None)
    monkeypatch.setattr(FakeComponent, "renderUi", fail_stack_render)
    for _ in range(200):
        with pytest.raises(OSError):
            render(inputs.footer(), inputs.ctx)
    toolkit.clear()
    collect()
    assert inputs.refcounts() == before


def test_refreshes_and_presses_keep_no_reference_to_their_inputs(toolkit, monkeypatch):
    monkeypatch.setattr(sys, "stdout", type("Discard", (), {"write": len, "flush": id})())
    inputs = Inputs()
    footer = inputs.footer()
    render(footer, inputs.ctx)
    previous, following = (button.kwargs["onClick"] for button in toolkit.buttons())
    refresh = toolkit.effect
    before = inputs.refcounts()
    for _ in range(500):
        refresh()
        previous()
        following()
    footer._rowsPerPage = FakeState("many")
    for _ in range(500):
        with pytest.raises(ValueError):
            refresh()
    footer._rowsPerPage = inputs.rows_per_page
    footer._page = FakeState(None)
    for _ in range(500):
        with pytest.raises(TypeError):
            refresh()
        with pytest.raises(TypeError):
            following()
    footer._page = inputs.page
    assert inputs.refcounts() == before
