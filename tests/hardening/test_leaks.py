"""Nothing grows when the footer's main paths, and one failing path of each of
its failure lists, run thousands of times: neither traced memory, nor live
objects by type, nor the reference counts of the objects every run uses."""

import contextlib
import inspect

import pytest
from _hostile import UNWRITABLE_OUTPUTS, UnwritableOutput
from _leak_check import SLACK_BYTES, assert_flat
from _subprocess_util import make_fake_toolkit, run_scenario
from recording_toolkit import (
    RecordingToolkit,
    TablePagination,
    footer_module,
    inner_functions,
    new_footer,
    render,
)

from vantorel.hooks import State, useEffect


class NullOutput:
    """Standard output that keeps nothing (the next-page line is written per press)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def quiet():
    with contextlib.redirect_stdout(NullOutput()):
        yield


@pytest.fixture
def shared():
    """Property objects shared by every run, whose reference counts must not move."""
    return {
        "count": State(57),
        "page": State(2),
        "rowsPerPage": State(10),
        "rowsPerPageOptions": [5, 10, 25, 50],
        "onPageChange": lambda page: None,
        "onRowsPerPageChange": lambda value: None,
        "children": ["child"],
    }


def fresh_toolkit(monkeypatch, **options):
    # Cheap setters and nothing kept between runs.
    return RecordingToolkit(record_setters=False, **options).install(monkeypatch)


def rendered(monkeypatch, shared, **options):
    toolkit = fresh_toolkit(monkeypatch, **options)
    footer = new_footer(**shared)
    render(footer)
    functions = inner_functions(toolkit.effect)
    previous, following = (b.kwargs["onClick"] for b in toolkit.buttons())
    return footer, toolkit, functions, previous, following


# --- main paths ----------------------------------------------------------------------------


def test_construction(shared):
    values = tuple(shared.values())
    assert_flat(lambda: TablePagination(**shared), keep=values)


def test_construction_with_many_keywords(monkeypatch):
    class Serializer:
        def __init__(self, **kwargs):
            pass

    monkeypatch.setattr(footer_module, "Serializer", Serializer)
    keywords = {f"k{i}": object() for i in range(24)}  # more than fit on the stack
    target = object()
    init = TablePagination.__init__
    assert_flat(
        lambda: init(target, None, 1, 2, **keywords),
        keep=(target, Serializer, *keywords.values()),
    )


def test_render_with_recording_toolkit(monkeypatch, shared):
    toolkit = fresh_toolkit(monkeypatch)

    def run():
        render(new_footer(**shared))
        toolkit.clear()

    assert_flat(run, runs=1500, keep=tuple(shared.values()))


def test_render_with_the_real_toolkit(shared, qapp):
    def run():
        render(new_footer(**shared))

    # Real widgets are slower: fewer runs. The caches of Qt for Python fill
    # during the first thousand renders or so (palettes, signal connections).
    assert_flat(run, runs=500, warmup=1000, keep=tuple(shared.values()))


@pytest.mark.parametrize("which", ["previous", "next", "effect", "update_ui", "get_total_page"])
def test_presses_and_refreshes(monkeypatch, shared, quiet, which):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    call = {
        "previous": previous,
        "next": following,
        "effect": toolkit.effect,
        "update_ui": functions["_update_ui"],
        "get_total_page": functions["get_total_page"],
    }[which]
    assert_flat(call, runs=4000, keep=(footer, call, *shared.values()))


def test_function_attributes_and_binding(monkeypatch, shared):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    everything = [TablePagination.__init__, TablePagination.renderUi, *functions.values()]

    def run():
        seen = []
        for function in everything:
            seen += [function.__name__, function.__qualname__, function.__doc__]
            seen += [function.__module__, function.__defaults__, function.__kwdefaults__]
            seen += [function.__globals__, function.__annotations__, function.__code__]
            seen.append(repr(function))
        seen.append(footer.renderUi)  # a bound method
        seen.append(TablePagination.__init__.__get__(footer, TablePagination))
        return seen

    assert_flat(run, runs=1000, keep=(footer, *everything))


def test_signatures(monkeypatch, shared):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    everything = [TablePagination.__init__, TablePagination.renderUi, *functions.values()]
    assert_flat(
        lambda: [inspect.signature(f) for f in everything], runs=500, keep=tuple(everything)
    )


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((1, 2, 3), {}),
        ((), {"ctxx": 1}),
        ((), {"parnet": 1}),
        ((), {"ctx": 1, "parent": 2, "other": 3}),
    ],
    ids=["too-many", "near-miss", "near-miss-2", "unknown"],
)
def test_binding_errors(monkeypatch, shared, args, kwargs):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    render_ui = TablePagination.renderUi
    update = functions["_update_ui"]

    def run():
        with contextlib.suppress(TypeError):
            render_ui(footer, *args, **kwargs)
        with contextlib.suppress(TypeError):
            update(*args, **kwargs)
        with contextlib.suppress(TypeError):
            TablePagination.__init__()

    assert_flat(run, runs=1500, keep=(footer, render_ui, update))


# --- one failing path of each failure list ----------------------------------------------------


def failing(call, error):
    def run():
        with pytest.raises(error):
            call()

    return run


def test_serializer_that_raises(monkeypatch):
    class Serializer:
        def __init__(self, **kwargs):
            raise ValueError("refused")

    monkeypatch.setattr(footer_module, "Serializer", Serializer)
    keywords = {f"k{i}": object() for i in range(20)}
    target = object()
    assert_flat(
        failing(lambda: TablePagination.__init__(target, **keywords), ValueError),
        keep=(target, Serializer, *keywords.values()),
    )


def test_missing_serializer(monkeypatch):
    monkeypatch.delattr(footer_module, "Serializer")
    target = object()
    assert_flat(failing(lambda: TablePagination.__init__(target, a=1), NameError), keep=(target,))


def test_swallowed_base_initialisation(monkeypatch, shared):
    toolkit = fresh_toolkit(monkeypatch)
    footer = new_footer(**shared)
    parent = object()  # not a widget: the frame's initialiser refuses it
    assert_flat(lambda: render(footer, parent=parent), keep=(footer, parent, *shared.values()))
    assert toolkit.calls == []


def test_use_state_answer_that_is_not_a_pair(monkeypatch, shared):
    toolkit = fresh_toolkit(monkeypatch, shape_pair=lambda pair, index: (*pair, None))

    def run():
        with pytest.raises(ValueError, match="too many values"):
            render(new_footer(**shared))
        toolkit.clear()

    assert_flat(run, runs=1500, keep=tuple(shared.values()))


@pytest.mark.parametrize("failure", ["component", "options"])
def test_control_row_that_fails(monkeypatch, shared, failure):
    toolkit = fresh_toolkit(monkeypatch)
    properties = dict(shared)
    if failure == "component":

        def refuse(**kwargs):
            raise RuntimeError("no buttons today")

        monkeypatch.setattr(footer_module, "IconButton", refuse)
        error = RuntimeError
    else:
        properties["rowsPerPageOptions"] = 5  # true, but not iterable
        error = TypeError

    def run():
        with pytest.raises(error):
            render(new_footer(**properties))
        toolkit.clear()

    assert_flat(run, runs=1500, keep=tuple(properties.values()))


@pytest.mark.parametrize("failure", ["page-count", "range-text"])
def test_page_arithmetic_that_fails(monkeypatch, shared, failure):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    if failure == "page-count":
        footer._rowsPerPage = State("ten")
        call, error = functions["get_total_page"], ValueError
    else:
        footer._count = 57  # the page count takes it, the range text needs a state
        call, error = functions["_update_ui"], AttributeError
    assert_flat(failing(call, error), runs=4000, keep=(footer, call))


def test_page_callback_that_raises(monkeypatch, shared, quiet):
    def refuse(page):
        raise LookupError(page)

    properties = dict(shared, onPageChange=refuse)
    footer, toolkit, functions, previous, following = rendered(monkeypatch, properties)
    assert_flat(failing(following, LookupError), runs=4000, keep=(footer, following, refuse))


@pytest.mark.parametrize(("error", "closed", "raised"), **UNWRITABLE_OUTPUTS)
def test_trace_line_that_cannot_be_written(monkeypatch, shared, error, closed, raised):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)
    monkeypatch.setattr("sys.unraisablehook", lambda report: None)
    call = following if raised is None else failing(following, raised)
    with contextlib.redirect_stdout(UnwritableOutput(error, closed)):
        assert_flat(call, runs=4000, keep=(footer, following))


def test_setter_that_raises(monkeypatch, shared):
    footer, toolkit, functions, previous, following = rendered(monkeypatch, shared)

    def refuse(value):
        raise OverflowError(value)

    footer.set_previous_enable = refuse
    assert_flat(failing(toolkit.effect, OverflowError), runs=4000, keep=(footer, refuse))


def test_effect_before_the_refresh_exists(monkeypatch, shared):
    # The render stops after registering its effect, before _update_ui is made.
    toolkit = fresh_toolkit(monkeypatch)

    def refuse(self):
        raise RuntimeError("no layout")

    monkeypatch.setattr(footer_module, "QHBoxLayout", refuse)
    footer = new_footer(**shared)
    with pytest.raises(RuntimeError):
        render(footer)
    effect = toolkit.effect
    assert_flat(failing(effect, NameError), runs=4000, keep=(footer, effect))


def test_failed_loads_in_a_fresh_interpreter(tmp_path):
    """Each failed load creates and drops a module and replaces the load-time records."""
    hooks = "class State:\n    pass\n\ndef useEffect(callback, deps, component=None):\n    pass\n"
    root = make_fake_toolkit(tmp_path, hooks_source=hooks)
    result = run_scenario(
        """
        import sys

        from _leak_check import measure

        NAME = "vantorel.material.table_pagination.table_pagination"

        def attempt():
            try:
                __import__(NAME)
            except ImportError:
                pass
            else:
                raise AssertionError("the load should fail")
            assert NAME not in sys.modules

        growth = measure(attempt, runs=500, warmup=50)
        report(memory=growth.memory, objects=growth.objects, tracked=growth.tracked)
        """,
        path_first=root,
    )
    assert result["memory"] < SLACK_BYTES, result
    assert result["objects"] == {}, result
    assert result["tracked"] < 100, result


# --- state changes and their registrations -------------------------------------------


class Owner:
    def method(self, value):
        pass


def _changes_telling_an_owned_effect_and_a_subscription():
    state, owner = State(0), Owner()
    useEffect(lambda: None, [state], component=owner)
    state.subscribe(owner.method, owner=owner)
    values = iter(range(1, 10**9))
    return (lambda: state.set(next(values))), (state, owner)


def _changes_with_failing_observers():
    state = State(0)

    def fail(value):
        raise LookupError(value)

    state.subscribe(fail)
    useEffect(lambda: 1 / 0, [state])
    values = iter(range(1, 10**9))
    return failing(lambda: state.set(next(values)), LookupError), (state, fail)


def _registrations_made_and_freed_around_each_change():
    state = State(0)
    values = iter(range(1, 10**9))

    def run():
        owner = Owner()
        useEffect(lambda: None, [state], component=owner)
        state.subscribe(owner.method, owner=owner)
        state.subscribe(lambda v: None).cancel()
        state.set(next(values))
        del owner
        state.set(next(values))  # prunes the entries of the freed owner

    return run, (state,)


def _qt_owners_destroyed_around_each_change():
    import shiboken6
    from PySide6.QtWidgets import QFrame

    state = State(0)
    values = iter(range(1, 10**9))

    def run():
        frame = QFrame()
        useEffect(lambda: None, [state], component=frame)
        state.set(next(values))
        shiboken6.delete(frame)
        state.set(next(values))

    return run, (state,)


@pytest.mark.parametrize(
    "make",
    [
        _changes_telling_an_owned_effect_and_a_subscription,
        _changes_with_failing_observers,
        _registrations_made_and_freed_around_each_change,
        _qt_owners_destroyed_around_each_change,
    ],
)
def test_state_changes_and_registrations(make, qapp):
    run, keep = make()
    assert_flat(run, runs=2000, keep=keep)
