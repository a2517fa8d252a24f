"""renderUi up to the control row: base initialisation, object name, view
states, the refresh effect, the layout and the five inner functions."""

import builtins
import copy
import pickle
import sys

import pytest
from footer_facts import MODULE_NAME, OWN_ATTRIBUTES
from PySide6.QtWidgets import QFrame, QHBoxLayout
from recording_toolkit import (
    RecordingToolkit,
    TablePagination,
    footer_module,
    inner_functions,
    new_footer,
    render,
)

from vantorel.hooks import State
from vantorel.material.component import Component


def python_unpack(value):
    """What CPython itself raises for ``a, b = value``, or None when it works."""
    try:
        _first, _second = value
    except Exception as error:
        return type(error), str(error)
    return None


# --- base initialisation -----------------------------------------------------------


def assert_untouched(footer, toolkit):
    assert toolkit.calls == []
    for name in OWN_ATTRIBUTES:
        assert name not in footer.__dict__
    # The frame was never initialised, so it has no object name of ours either.
    with pytest.raises(RuntimeError, match="not called"):
        QFrame.objectName(footer)


def test_invalid_parent_is_swallowed_and_nothing_happens(toolkit):
    footer = new_footer()
    assert render(footer, parent=5) is footer
    assert_untouched(footer, toolkit)


def test_exception_from_the_base_initialiser_is_swallowed(toolkit, monkeypatch):
    # The Qt frame's initialiser goes on to the next Python base, Component.
    def fail(self, *args, **kwargs):
        raise RuntimeError("base initialisation failed")

    monkeypatch.setattr(Component, "__init__", fail)
    footer = new_footer()
    assert render(footer) is footer
    assert_untouched(footer, toolkit)


def test_swallowed_exception_leaves_the_handled_exception_in_place(toolkit):
    footer = new_footer()
    try:
        raise KeyError("being handled")
    except KeyError as handled:
        assert render(footer, parent=5) is footer
        assert sys.exception() is handled
        try:
            raise ValueError("later")
        except ValueError as later:
            assert later.__context__ is handled


def test_keyboard_interrupt_from_the_base_initialiser_propagates(toolkit, monkeypatch):
    def interrupt(self, *args, **kwargs):
        raise KeyboardInterrupt("stop")

    monkeypatch.setattr(Component, "__init__", interrupt)
    footer = new_footer()
    with pytest.raises(KeyboardInterrupt, match="stop"):
        render(footer)
    assert toolkit.calls == []


def test_second_render_on_the_same_frame_returns_at_once(toolkit):
    footer = new_footer()
    render(footer)
    first = {name: getattr(footer, name) for name in OWN_ATTRIBUTES}
    name = footer.objectName()
    toolkit.calls.clear()

    assert footer.renderUi() is footer
    assert toolkit.calls == []
    assert {name: getattr(footer, name) for name in OWN_ATTRIBUTES} == first
    assert footer.objectName() == name


# --- the normal path ----------------------------------------------------------------


def test_object_name_is_prefix_and_identity(toolkit):
    footer = new_footer()
    render(footer)
    assert footer.objectName() == "TablePagination-" + str(id(footer))


def test_call_sequence(toolkit):
    footer = new_footer()
    assert render(footer) is footer
    assert toolkit.names() == [
        "useState",
        "useEffect",
        "QHBoxLayout",
        "layout.setContentsMargins",
        "layout.setSpacing",
        "useState",
        "useState",
        "useState",
        "Typography",
        "MenuItem",
        "MenuItem",
        "MenuItem",
        "TextField",
        "Typography",
        "Iconify",
        "IconButton",
        "Iconify",
        "IconButton",
        "Stack",
        "Stack",
        "Stack.renderUi",
        "layout.addWidget",
    ]
    layout_call, margins, spacing = toolkit.calls[2:5]
    assert layout_call.args == (footer,) and layout_call.kwargs == {}
    assert margins.args == (0, 0, 0, 0) and margins.kwargs == {}
    assert spacing.args == (10,) and spacing.kwargs == {}


def test_use_state_calls_and_the_six_attributes(toolkit):
    footer = new_footer(count=State(57), page=State(2), rowsPerPage=State(10))
    render(footer)
    calls = toolkit.named("useState")
    assert [call.args for call in calls] == [()] * 4
    assert [call.keywords for call in calls] == [("initial", "component")] * 4
    assert all(call.kwargs["component"] is footer for call in calls)
    assert [call.kwargs["initial"] for call in calls] == [6, True, True, "21-30 of 57"]

    states, setters = toolkit.states, toolkit.setters
    assert footer.totalPages is states[0] and footer.setTotalPages is setters[0]
    assert footer.previous_enable is states[1] and footer.set_previous_enable is setters[1]
    assert footer.next_enable is states[2] and footer.set_next_enable is setters[2]
    assert not hasattr(footer, "range_label")
    assert not hasattr(footer, "set_range_label")


@pytest.mark.parametrize(
    ("count", "page", "previous", "following"),
    [
        (50, 0, False, True),
        (50, 3, True, True),
        (50, 4, True, False),
        (0, 0, False, False),  # 0 > 0 and 0 < -1 are both false
    ],
)
def test_initial_enabled_states(toolkit, count, page, previous, following):
    footer = new_footer(count=State(count), page=State(page), rowsPerPage=State(10))
    render(footer)
    assert footer.previous_enable.value is previous
    assert footer.next_enable.value is following


def test_next_enabled_reads_the_total_pages_state_back(monkeypatch):
    # The next-enabled test uses totalPages.value as the state holds it, not
    # the page count that was handed to useState.
    def hold_100_pages(pair, index):
        if index == 0:
            pair[0].value = 100
        return pair

    toolkit = RecordingToolkit(shape_pair=hold_100_pages).install(monkeypatch)
    footer = new_footer(count=State(57), page=State(7), rowsPerPage=State(10))
    render(footer)
    assert toolkit.named("useState")[0].kwargs["initial"] == 6
    assert footer.next_enable.value is True


def test_effect_registration(toolkit):
    footer = new_footer()
    render(footer)
    (call,) = toolkit.named("useEffect")
    assert call.keywords == ("component",)
    assert call.kwargs["component"] is footer
    effect, deps = call.args
    assert type(deps) is list
    assert len(deps) == 2
    assert deps[0] is footer._count
    assert deps[1] is footer._rowsPerPage
    assert effect.__qualname__ == "TablePagination.renderUi.<locals>.<lambda>"


def test_effect_run_inside_use_effect_finds_update_ui_unbound(monkeypatch):
    toolkit = RecordingToolkit(run_effect_at_once=True).install(monkeypatch)
    footer = new_footer()
    with pytest.raises(NameError, match="_update_ui") as raised:
        render(footer)
    assert raised.value.name == "_update_ui"
    assert toolkit.setter_calls() == []
    assert toolkit.names() == ["useState", "useEffect"]
    # What was assigned before the failure stays assigned.
    assert footer.totalPages is toolkit.states[0]
    assert "previous_enable" not in footer.__dict__


def failing_iterator():
    yield 1
    raise LookupError("no second item")


NOT_PAIRS = {
    "tuple of 3": lambda: (1, 2, 3),
    "tuple of 1": lambda: (1,),
    "empty tuple": lambda: (),
    "list of 3": lambda: [1, 2, 3],
    "list of 1": lambda: [1],
    "str of 3": lambda: "abc",
    "str of 1": lambda: "a",
    "iterator of 3": lambda: iter([1, 2, 3]),
    "iterator of 1": lambda: iter([1]),
    "generator of 3": lambda: (item for item in range(3)),
    "failing iterator": failing_iterator,
    "int": lambda: 5,
    "None": lambda: None,
}


@pytest.mark.parametrize("make", NOT_PAIRS.values(), ids=NOT_PAIRS.keys())
def test_use_state_result_that_is_not_a_pair(monkeypatch, make):
    error_type, message = python_unpack(make())
    RecordingToolkit(shape_pair=lambda pair, index: make()).install(monkeypatch)
    footer = new_footer()
    with pytest.raises(error_type) as raised:
        render(footer)
    assert type(raised.value) is error_type
    assert str(raised.value) == message
    assert "totalPages" not in footer.__dict__


@pytest.mark.parametrize(
    "shape",
    [list, iter, lambda pair: (item for item in pair)],
    ids=["list", "iterator", "generator"],
)
def test_use_state_result_may_be_any_two_item_iterable(monkeypatch, shape):
    toolkit = RecordingToolkit(shape_pair=lambda pair, index: shape(pair)).install(monkeypatch)
    footer = new_footer()
    assert render(footer) is footer
    assert footer.totalPages is toolkit.states[0]
    assert footer.set_next_enable is toolkit.setters[2]


def test_bad_range_text_result_comes_after_the_six_attributes(monkeypatch):
    def short_fourth(pair, index):
        return pair if index < 3 else pair[:1]

    toolkit = RecordingToolkit(shape_pair=short_fourth).install(monkeypatch)
    footer = new_footer()
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        render(footer)
    assert footer.set_next_enable is toolkit.setters[2]
    assert toolkit.of_kind("Stack") == []


# --- global names -------------------------------------------------------------------


def test_missing_global_name_raises_name_error(toolkit, monkeypatch):
    monkeypatch.delattr(footer_module, "QHBoxLayout")
    footer = new_footer()
    with pytest.raises(NameError, match="'QHBoxLayout'") as raised:
        render(footer)
    assert raised.value.name == "QHBoxLayout"
    # Steps before the layout ran and keep their results.
    assert footer.totalPages is toolkit.states[0]
    assert len(toolkit.effects) == 1
    assert "previous_enable" not in footer.__dict__


def test_global_names_fall_back_to_builtins(toolkit, monkeypatch):
    monkeypatch.delattr(footer_module, "useState")
    monkeypatch.setattr(builtins, "useState", toolkit.useState, raising=False)
    footer = new_footer()
    assert render(footer) is footer
    assert len(toolkit.named("useState")) == 4


# --- inner functions ----------------------------------------------------------------

PREV_DOC = (
    "Xử lý sự kiện nhấn nút Previous.\n"
    "            Phương thức này không nhận tham số và không trả về giá trị."
)
NEXT_DOC = (
    "Xử lý sự kiện nhấn nút Next.\n"
    "            Phương thức này không nhận tham số và không trả về giá trị."
)
UPDATE_DOC = (
    "Cập nhật giao diện của TablePagination.\n"
    "            Phương thức này không nhận tham số và không trả về giá trị."
)


@pytest.fixture
def functions(toolkit):
    """The five inner functions of one render, by ``__name__``."""
    render(new_footer())
    previous, following = toolkit.buttons()
    found = {
        "lambda": toolkit.effect,
        "_handle_prev_page": previous.kwargs["onClick"],
        "_handle_next_page": following.kwargs["onClick"],
    }
    found.update(inner_functions(toolkit.effect))
    return found


@pytest.mark.parametrize(
    ("name", "qualname_tail", "doc", "annotations"),
    [
        ("get_total_page", "get_total_page", None, {}),
        ("lambda", "<lambda>", None, {}),
        ("_handle_prev_page", "_handle_prev_page", PREV_DOC, {"return": "None"}),
        ("_handle_next_page", "_handle_next_page", NEXT_DOC, {"return": "None"}),
        ("_update_ui", "_update_ui", UPDATE_DOC, {}),
    ],
)
def test_inner_function_attributes(functions, name, qualname_tail, doc, annotations):
    function = functions[name]
    assert function.__name__ == name
    assert function.__qualname__ == "TablePagination.renderUi.<locals>." + qualname_tail
    assert function.__module__ == MODULE_NAME
    assert function.__doc__ == doc
    assert function.__annotations__ == annotations
    assert function.__defaults__ is None
    assert function.__globals__ is vars(footer_module)


@pytest.mark.parametrize(
    "name", ["get_total_page", "lambda", "_handle_prev_page", "_handle_next_page", "_update_ui"]
)
def test_inner_functions_copy_as_themselves_and_do_not_pickle(functions, name):
    function = functions[name]
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(function)


@pytest.mark.parametrize(
    "name", ["get_total_page", "lambda", "_handle_prev_page", "_handle_next_page", "_update_ui"]
)
@pytest.mark.parametrize(
    ("args", "kwargs"), [((1,), {}), ((), {"x": 1}), ((None, None), {})], ids=["pos", "kw", "two"]
)
def test_inner_functions_take_no_arguments(functions, toolkit, capsys, name, args, kwargs):
    toolkit.calls.clear()
    with pytest.raises(TypeError, match="argument"):
        functions[name](*args, **kwargs)
    assert toolkit.calls == []
    assert capsys.readouterr().out == ""


def test_inner_functions_share_one_record(toolkit):
    render(new_footer())
    previous, following = toolkit.buttons()
    from_effect = inner_functions(toolkit.effect)
    assert set(from_effect) == {"_update_ui", "get_total_page"}
    for function in (previous.kwargs["onClick"], following.kwargs["onClick"]):
        assert inner_functions(function) == from_effect
    assert inner_functions(from_effect["_update_ui"]) == from_effect


def test_each_render_gets_its_own_record(toolkit):
    render(new_footer())
    render(new_footer())
    first, second = (effect.callback for effect in toolkit.effects)
    assert first is not second
    first_functions, second_functions = inner_functions(first), inner_functions(second)
    assert first_functions["_update_ui"] is not second_functions["_update_ui"]


# --- with the real toolkit ----------------------------------------------------------


def test_real_render_installs_layout_and_states():
    footer = TablePagination(count=57, page=1, rowsPerPage=10)
    assert render(footer) is footer
    layout = footer.layout()
    assert isinstance(layout, QHBoxLayout)
    margins = layout.contentsMargins()
    assert (margins.left(), margins.top(), margins.right(), margins.bottom()) == (0, 0, 0, 0)
    assert layout.spacing() == 10
    assert layout.count() == 1
    assert layout.itemAt(0).widget().parent() is footer
    assert footer.objectName() == f"TablePagination-{id(footer)}"
    assert isinstance(footer.totalPages, State)
    assert (footer.totalPages.value, footer.previous_enable.value, footer.next_enable.value) == (
        6,
        True,
        True,
    )
