"""The control row that renderUi builds: components, keyword orders, options,
owner's children, rendering with the context and the result."""

import pytest
from footer_facts import COMPONENT_NAMES
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QComboBox, QLabel, QToolButton, QWidget
from recording_toolkit import (
    TablePagination,
    footer_module,
    new_footer,
    render,
)

from vantorel.hooks import State
from vantorel.material.component import RenderContext
from vantorel.material.typography import Typography


def component_calls(toolkit):
    return [call for call in toolkit.calls if call.name in COMPONENT_NAMES]


def test_components_keywords_and_values(toolkit):
    on_rows = lambda value: None  # noqa: E731
    footer = new_footer(onRowsPerPageChange=on_rows)
    render(footer)

    calls = component_calls(toolkit)
    assert all(call.args == () for call in calls)
    assert [(call.name, call.keywords) for call in calls] == [
        ("Typography", ("text",)),
        ("MenuItem", ("key", "value", "text")),
        ("MenuItem", ("key", "value", "text")),
        ("MenuItem", ("key", "value", "text")),
        (
            "TextField",
            ("key", "select", "size", "hiddenLabel", "value", "onChange", "selectOptions"),
        ),
        ("Typography", ("text",)),
        ("Iconify", ("key",)),
        ("IconButton", ("size", "enable", "icon", "onClick")),
        ("Iconify", ("key",)),
        ("IconButton", ("enable", "size", "icon", "onClick")),
        ("Stack", ("direction", "alignItems", "justifyContent", "spacing", "sx", "children")),
        ("Stack", ("direction", "alignItems", "justifyContent", "children")),
    ]
    (
        caption,
        *items,
        select,
        range_caption,
        previous_icon,
        previous,
        next_icon,
        following,
        inner,
        outer,
    ) = toolkit.components

    assert caption.kwargs == {"text": "row per page"}
    assert select.kwargs["key"] == "i" + "c" * 23
    assert select.kwargs["select"] is True
    assert select.kwargs["size"] == "small"
    assert select.kwargs["hiddenLabel"] is True
    assert select.kwargs["value"] is footer._rowsPerPage
    assert select.kwargs["onChange"] is on_rows
    assert type(select.kwargs["selectOptions"]) is list
    assert select.kwargs["selectOptions"] == items
    assert all(a is b for a, b in zip(select.kwargs["selectOptions"], items, strict=True))

    assert range_caption.kwargs["text"] is toolkit.states[3]

    assert previous_icon.kwargs == {"key": "grommet-icons:form-previous"}
    assert previous.kwargs["size"] == "small"
    assert previous.kwargs["enable"] is footer.previous_enable
    assert previous.kwargs["icon"] is previous_icon
    assert previous.kwargs["onClick"].__name__ == "_handle_prev_page"
    assert next_icon.kwargs == {"key": "grommet-icons:form-next"}
    assert following.kwargs["size"] == "small"
    assert following.kwargs["enable"] is footer.next_enable
    assert following.kwargs["icon"] is next_icon
    assert following.kwargs["onClick"].__name__ == "_handle_next_page"

    assert {k: inner.kwargs[k] for k in ("direction", "alignItems", "justifyContent")} == {
        "direction": "row",
        "alignItems": "center",
        "justifyContent": "flex-end",
    }
    assert type(inner.kwargs["spacing"]) is int and inner.kwargs["spacing"] == 1
    assert type(inner.kwargs["sx"]) is dict and inner.kwargs["sx"] == {"padding-right": 1}
    assert type(inner.kwargs["children"]) is list
    assert [id(c) for c in inner.kwargs["children"]] == [
        id(c) for c in (caption, select, range_caption, previous, following)
    ]
    assert {k: outer.kwargs[k] for k in ("direction", "alignItems", "justifyContent")} == {
        "direction": "row",
        "alignItems": "center",
        "justifyContent": "space-between",
    }
    assert type(outer.kwargs["children"]) is list
    assert len(outer.kwargs["children"]) == 1 and outer.kwargs["children"][0] is inner


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        (None, [5, 10, 25]),
        ([], [5, 10, 25]),
        ((), [5, 10, 25]),
        (0, [5, 10, 25]),
        ("", [5, 10, 25]),
        ([20, 50], [20, 50]),
        ((20, 50), [20, 50]),
        ([7.5, True], [7.5, True]),
        (range(1, 4), [1, 2, 3]),
    ],
    ids=repr,
)
def test_rows_per_page_options(toolkit, options, expected):
    render(new_footer(rowsPerPageOptions=options))
    items = toolkit.of_kind("MenuItem")
    assert [item.kwargs["key"] for item in items] == expected
    assert [type(item.kwargs["key"]) for item in items] == [type(v) for v in expected]
    assert all(item.kwargs["value"] is item.kwargs["key"] for item in items)
    assert [item.kwargs["text"] for item in items] == [str(v) for v in expected]
    assert all(type(item.kwargs["text"]) is str for item in items)


def test_options_iterated_once_from_a_generator(toolkit):
    render(new_footer(rowsPerPageOptions=(n * 10 for n in (1, 2))))
    assert [item.kwargs["value"] for item in toolkit.of_kind("MenuItem")] == [10, 20]


def test_str_option_is_its_own_text_and_other_options_use_str(toolkit):
    class Label(str):
        pass

    class Rows:
        def __str__(self):
            return "a dozen"

    text, subclassed, rows = "twenty", Label("thirty"), Rows()
    render(new_footer(rowsPerPageOptions=[text, subclassed, rows]))
    first, second, third = (item.kwargs for item in toolkit.of_kind("MenuItem"))
    assert first["key"] is text and first["value"] is text and first["text"] is text
    assert second["value"] is subclassed
    assert type(second["text"]) is str and second["text"] == "thirty"
    assert third["value"] is rows and third["text"] == "a dozen"


def test_options_that_cannot_be_iterated(toolkit):
    footer = new_footer(rowsPerPageOptions=5)
    with pytest.raises(TypeError, match="not iterable"):
        render(footer)
    assert [c.kind for c in toolkit.components] == ["Typography"]
    assert toolkit.named("layout.addWidget") == []


class Children(list):
    pass


@pytest.mark.parametrize(
    ("children", "copied"),
    [
        (None, False),
        (("a", "b"), False),
        ("ab", False),
        (Typography(text="single"), False),
        ([], True),
        (["a", "b"], True),
        (Children(["a", "b"]), True),
    ],
    ids=["None", "tuple", "str", "component", "empty list", "list", "list subclass"],
)
def test_owner_children(toolkit, children, copied):
    before = list(children) if isinstance(children, list) else None
    footer = new_footer(children=children)
    render(footer)
    outer = toolkit.of_kind("Stack")[-1]
    inner = toolkit.of_kind("Stack")[-2]
    row = outer.kwargs["children"]
    assert type(row) is list
    assert row is not children
    assert row[-1] is inner
    assert row[:-1] == (list(children) if copied else [])
    assert all(a is b for a, b in zip(row[:-1], children if copied else [], strict=True))
    # The owner's list is neither changed nor replaced.
    assert footer._children is children
    if before is not None:
        assert children == before


@pytest.mark.parametrize("which", ["footer", "box", "window", "top"])
def test_child_that_would_be_its_own_parent_is_refused_before_any_component(toolkit, which):
    # The fake Stack never reparents, so a missing refusal cannot hang here.
    top = QWidget()
    window = QWidget(top, Qt.WindowType.Window)
    box = QWidget(window)
    footer = new_footer()
    kin = {"footer": footer, "box": box, "window": window, "top": top}
    footer._children = ["fine", kin[which]]
    with pytest.raises(ValueError, match="cannot be the footer itself or one of its ancestors"):
        render(footer, None, box)
    assert component_calls(toolkit) == []
    assert toolkit.named("layout.addWidget") == []
    footer._children = None  # no cycle through the footer itself


@pytest.mark.parametrize(
    ("call_kwargs", "expected_ctx"),
    [({}, None), ({"ctx": "context"}, "context"), ({"ctx": None}, None)],
    ids=["default", "given", "None"],
)
def test_outer_stack_rendered_with_ctx_and_widget_added(toolkit, call_kwargs, expected_ctx):
    footer = new_footer()
    assert render(footer, **call_kwargs) is footer
    (render_call,) = toolkit.named("Stack.renderUi")
    assert render_call.args == ()
    assert render_call.keywords == ("ctx",)
    assert render_call.kwargs["ctx"] is expected_ctx
    (add_call,) = toolkit.named("layout.addWidget")
    assert add_call.kwargs == {}
    assert len(add_call.args) == 1 and add_call.args[0] is toolkit.widgets[-1]
    # The outer stack (created last) is the one that is rendered.
    assert toolkit.names()[-4:] == ["Stack", "Stack", "Stack.renderUi", "layout.addWidget"]


def test_ctx_positional(toolkit):
    footer = new_footer()
    render(footer, "context", None)
    assert toolkit.named("Stack.renderUi")[0].kwargs == {"ctx": "context"}


def test_failing_render_of_the_row_adds_nothing(toolkit, monkeypatch):
    from recording_toolkit import FakeComponent

    def fail(self, *args, **kwargs):
        raise OSError("render failed")

    monkeypatch.setattr(FakeComponent, "renderUi", fail)
    with pytest.raises(OSError, match="render failed"):
        render(new_footer())
    assert toolkit.named("layout.addWidget") == []


def test_missing_component_name(toolkit, monkeypatch):
    monkeypatch.delattr(footer_module, "Iconify")
    with pytest.raises(NameError, match="'Iconify'"):
        render(new_footer())
    assert [c.kind for c in toolkit.components][-1] == "Typography"


def test_range_caption_shows_the_state_the_refresh_sets(toolkit):
    count = State(57)
    render(new_footer(count=count))
    range_caption = toolkit.of_kind("Typography")[1]
    text_state = range_caption.kwargs["text"]
    assert text_state.value == "1-10 of 57"
    count.value = 120
    toolkit.effect()
    assert text_state.value == "1-10 of 120"


# --- with the real toolkit ----------------------------------------------------------


def test_real_footer_shows_the_controls_after_the_owner_children(qtbot):
    chosen = []
    footer = TablePagination(
        count=57,
        page=1,
        rowsPerPage=10,
        onRowsPerPageChange=chosen.append,
        children=[Typography(text="owner's child")],
    )
    qtbot.addWidget(footer)
    render(footer, RenderContext())
    labels = [label.text() for label in footer.findChildren(QLabel)]
    assert labels == ["owner's child", "row per page", "11-20 of 57"]

    (combo,) = footer.findChildren(QComboBox)
    assert combo.objectName() == "i" + "c" * 23
    assert [combo.itemText(i) for i in range(combo.count())] == ["5", "10", "25"]
    assert combo.currentText() == "10"

    previous, following = footer.findChildren(QToolButton)
    assert previous.isEnabled() and following.isEnabled()

    # A choice goes to the owner only; the control does not change rowsPerPage.
    combo.activated.emit(2)
    assert chosen == [25]
    assert footer._rowsPerPage.value == 10
    assert combo.currentText() == "10"


def test_real_footer_with_custom_options(qtbot):
    footer = TablePagination(count=57, rowsPerPage=50, rowsPerPageOptions=[20, 50])
    qtbot.addWidget(footer)
    render(footer)
    (combo,) = footer.findChildren(QComboBox)
    assert [combo.itemText(i) for i in range(combo.count())] == ["20", "50"]
    assert combo.currentText() == "50"
    assert footer.findChildren(QLabel)[-1].text() == "1-50 of 57"
