"""The declared types agree with what the code does: the components' keyword types
with the props they accept, the serializer's annotations with the attributes it sets,
and the compiled module's stub with the attributes a rendered footer has."""

import ast
import typing
from collections.abc import Callable
from pathlib import Path

import pytest
from PySide6.QtCore import SignalInstance

import vantorel.material.table_pagination.table_pagination as footer_module
from vantorel.hooks import State
from vantorel.material.icon_button import IconButton, IconButtonProps
from vantorel.material.iconify import Iconify, IconifyProps
from vantorel.material.menu_item import MenuItem, MenuItemProps
from vantorel.material.stack import Stack, StackProps
from vantorel.material.table_pagination._serializer import Serializer
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.textfield import TextField, TextFieldProps
from vantorel.material.typography import Typography, TypographyProps


@pytest.mark.parametrize(
    ("component", "keywords"),
    [
        (Stack, StackProps),
        (Typography, TypographyProps),
        (TextField, TextFieldProps),
        (MenuItem, MenuItemProps),
        (IconButton, IconButtonProps),
        (Iconify, IconifyProps),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_keyword_types_name_the_props_and_the_attributes_agree(component, keywords):
    declared = typing.get_type_hints(keywords)
    assert list(declared) == list(component.propDefaults)
    assert not keywords.__required_keys__  # every prop has a default
    attributes = typing.get_type_hints(component)
    assert {name: attributes.get(name) for name in declared} == declared


def test_the_serializer_annotates_exactly_the_attributes_it_sets():
    class Plain(Serializer):
        pass

    instance = Plain()
    declared = typing.get_type_hints(Serializer)
    # The two callbacks are kept under other keys, behind their descriptors.
    stored = {name.removeprefix("_held") for name in vars(instance)}
    assert set(declared) == stored
    for name, kind in declared.items():
        if typing.get_origin(kind) is State:
            assert isinstance(getattr(instance, name), State), name
        elif typing.get_origin(kind) is Callable:
            assert callable(getattr(instance, name)), name


def _stub_instance_attributes() -> dict[str, ast.expr]:
    """The attributes the stub declares on TablePagination that are not class variables."""
    stub = Path(footer_module.__file__).with_name("table_pagination.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TablePagination"]
    declared = {}
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            annotation = node.annotation
            is_classvar = isinstance(annotation, ast.Subscript) and ast.unparse(
                annotation.value
            ).endswith("ClassVar")
            if not is_classvar:
                declared[node.target.id] = annotation
    return declared


def test_the_stub_declares_what_render_ui_sets_with_the_right_kinds(qapp):
    footer = TablePagination(count=State(57), page=State(0), rowsPerPage=State(10))
    before = set(vars(footer))
    footer.renderUi()
    set_by_render = {
        name
        for name in set(vars(footer)) - before
        if not name.startswith("_")
        and name != "props"  # the Component base's record of the keywords
        and not isinstance(getattr(footer, name), SignalInstance)  # Qt's cache of bound signals
    }
    declared = _stub_instance_attributes()
    assert set(declared) == set_by_render
    for name, annotation in declared.items():
        value = getattr(footer, name)
        text = ast.unparse(annotation)
        if text.startswith("State["):
            assert isinstance(value, State), name
            assert type(value.value).__name__ == text.removeprefix("State[").removesuffix("]")
        else:
            assert text.startswith("Callable[") and callable(value), name
