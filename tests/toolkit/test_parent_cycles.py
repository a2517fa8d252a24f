"""A child that would become its own parent is refused, by ``Stack`` and by the footer.

Qt does not refuse such a child: reparenting a widget into one of its own
descendants spins forever. The cases that hang without the refusal run in a
child interpreter with a time limit; the others run here.
"""

import subprocess

import pytest
import shiboken6
from _subprocess_util import run_scenario
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QLabel, QToolButton, QWidget

from vantorel.hooks import State
from vantorel.material.component import Component, RenderContext
from vantorel.material.stack import Stack
from vantorel.material.table_pagination.table_pagination import TablePagination

STACK_REFUSAL = "Stack(): a child cannot be the widget it is rendered into or one of its ancestors"
FOOTER_REFUSAL = (
    "TablePagination: a child cannot be the footer itself or one of its ancestors"
    " (it would be its own parent)"
)

# The widgets of every scenario: box sits in a window that sits in top.
_SCENARIO = """
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QApplication, QLabel, QWidget
from vantorel.hooks import State
from vantorel.material.component import Component
from vantorel.material.stack import Stack
from vantorel.material.table_pagination.table_pagination import TablePagination


class Returning(Component):
    def __init__(self, widget):
        super().__init__()
        self.widget = widget

    def renderUi(self, ctx=None, parent=None):
        return self.widget


app = QApplication([])
top = QWidget()
window = QWidget(top, Qt.WindowType.Window)
box = QWidget(window)
fine = QLabel("fine")
before = box.children()
try:
    {call}
except ValueError as error:
    outcome = str(error)
else:
    outcome = "no error"
report(
    outcome=outcome,
    fine_kept=fine.parentWidget() is None,
    added_to_box=[type(c).__name__ for c in box.children() if c not in before],
)
"""


def refused_in_a_child(call: str) -> dict:
    try:
        return run_scenario(_SCENARIO.replace("{call}", call), timeout=30)
    except subprocess.TimeoutExpired:
        pass
    pytest.fail(f"hung for 30 s: {call}")


@pytest.mark.parametrize(
    "child",
    ["box", "window", "top", "Returning(top)"],
    ids=["the parent", "an ancestor", "an ancestor above a window", "a component rendering one"],
)
def test_stack_refuses_a_child_that_is_its_parent_or_an_ancestor(child):
    result = refused_in_a_child(f"Stack(children=[fine, {child}]).renderUi(None, box)")
    assert result["outcome"].startswith(STACK_REFUSAL)
    # Checked before the first child is laid out, and the Stack's widget is taken out again.
    assert result["fine_kept"]
    assert result["added_to_box"] == []


@pytest.mark.parametrize(
    "owner_children",
    ["[fine, box]", "[fine, top]", "kids"],
    ids=["the parent", "an ancestor above a window", "the footer itself"],
)
def test_footer_refuses_a_child_that_is_itself_or_an_ancestor(owner_children):
    result = refused_in_a_child(
        "kids = [fine]\n"
        f"    footer = TablePagination(count=State(57), children={owner_children})\n"
        "    kids.append(footer)\n"
        "    footer.renderUi(None, box)"
    )
    assert result["outcome"] == FOOTER_REFUSAL
    assert result["fine_kept"]
    # The frame was placed in its parent first, as every render does.
    assert result["added_to_box"] == ["TablePagination"]


# --- cases that cannot hang --------------------------------------------------------------


class Returning(Component):
    """A child component whose renderUi returns the widget it is given, or a fixed one."""

    def __init__(self, widget: QWidget | None = None) -> None:
        super().__init__()
        self.widget = widget

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        result = self.widget if self.widget is not None else parent
        assert result is not None
        return result


def test_stack_refuses_a_component_that_renders_the_widget_it_is_given(qapp):
    box = QWidget()
    # Qt only warns for this one and leaves the child out.
    with pytest.raises(ValueError, match="rendered into"):
        Stack(children=[Returning()]).renderUi(None, box)
    assert box.children() == []


@pytest.mark.parametrize("parent", [None, "box"])
def test_stack_takes_widgets_that_are_not_its_ancestors(qapp, parent):
    top = QWidget()
    window = QWidget(top, Qt.WindowType.Window)
    box = QWidget(window)
    sibling = QLabel("sibling", window)
    cousin = QLabel("cousin", QWidget(top))
    given = QLabel("given")
    widget = Stack(children=[sibling, cousin, Returning(given)]).renderUi(
        None, box if parent else None
    )
    assert widget.parentWidget() is (box if parent else None)
    assert all(w.parentWidget() is widget for w in (sibling, cousin, given))


class LabelComponent(QLabel, Component):
    """A component that is its own widget, made by its first renderUi."""

    def __init__(self) -> None:
        Component.__init__(self)
        self.rendered: list[tuple[object, object]] = []

    def renderUi(self, ctx: RenderContext | None = None, parent: QWidget | None = None) -> QWidget:
        self.rendered.append((ctx, parent))
        if not shiboken6.isValid(self):
            QLabel.__init__(self, "component", parent)
        return self


def test_stack_renders_a_widget_component_once(qapp):
    ctx = RenderContext()
    fresh, live = LabelComponent(), LabelComponent()
    live.renderUi()
    live.rendered.clear()
    widget = Stack(children=[fresh, live]).renderUi(ctx)
    assert fresh.rendered == [(ctx, widget)]
    assert live.rendered == []  # already a widget: laid out as it is
    assert fresh.parentWidget() is widget and live.parentWidget() is widget
    assert fresh.text() == "component"


def test_stack_renders_an_unrendered_footer(qapp):
    box = QWidget()
    footer = TablePagination(count=State(57), page=State(1))
    widget = Stack(children=[footer]).renderUi(None, box)
    assert footer.parentWidget() is widget
    assert footer.totalPages.value == 6
    assert footer.findChildren(QLabel)[-1].text() == "11-20 of 57"
    assert len(footer.findChildren(QToolButton)) == 2


def test_footer_takes_widgets_that_are_not_its_ancestors(qtbot):
    top = QWidget()
    qtbot.addWidget(top)
    box = QWidget(top)
    sibling = QLabel("sibling", top)
    footer = TablePagination(count=State(57), children=[sibling, "text"])
    footer.renderUi(None, box)
    assert footer.isAncestorOf(sibling)
    texts = [label.text() for label in footer.findChildren(QLabel)]
    assert sorted(texts) == ["1-10 of 57", "row per page", "sibling", "text"]


@pytest.mark.parametrize(
    "change",
    ["del module.QWidget", "module.QWidget = object", "module.QWidget = 42"],
    ids=["deleted", "rebound-to-a-class-without-parentWidget", "rebound-to-a-non-class"],
)
def test_the_ancestor_check_needs_no_module_name_at_render(change):
    # The module binds QWidget only for an annotation: the check uses the class
    # it imported at load, so a name changed since fails no render, and a
    # child that is the footer's own parent is still refused.
    result = run_scenario(
        f"""
        import importlib
        from PySide6.QtWidgets import QApplication, QLabel, QWidget
        from vantorel.hooks import State

        module = importlib.import_module(
            "vantorel.material.table_pagination.table_pagination"
        )
        {change}
        app = QApplication([])
        box = QWidget()
        fine = QLabel("fine")
        footer = module.TablePagination(count=State(57), children=[fine])
        footer.renderUi(None, box)
        looped = module.TablePagination(count=State(57), children=[box])
        try:
            looped.renderUi(None, box)
            refused = None
        except ValueError as error:
            refused = str(error)
        report(rendered=footer.isAncestorOf(fine), refused=refused)
        """,
        timeout=60,
    )
    assert result == {"rendered": True, "refused": FOOTER_REFUSAL}
