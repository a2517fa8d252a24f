"""The declared types agree with what the code does: the components' keyword types
with the props they accept, the serializer's annotations with the attributes it sets,
the compiled module's stub with the attributes a rendered footer has, and the footer's
keyword types with what an owner may pass (mypy --strict over owner code)."""

import ast
import os
import re
import runpy
import subprocess
import sys
import typing
import warnings
from collections.abc import Callable
from pathlib import Path

import pytest
from PySide6.QtCore import SignalInstance

import vantorel.material.table_pagination.table_pagination as footer_module
from vantorel.hooks import State
from vantorel.material.component import PageStates
from vantorel.material.icon_button import IconButton, IconButtonProps
from vantorel.material.iconify import Iconify, IconifyProps
from vantorel.material.menu_item import MenuItem, MenuItemProps
from vantorel.material.page_jump import PageJump, PageJumpProps
from vantorel.material.stack import Stack, StackProps
from vantorel.material.table_pagination._serializer import (
    _PROPERTIES,
    Serializer,
    TablePaginationProps,
)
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
        (PageJump, PageJumpProps),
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
    # The two callbacks are kept under other keys, behind their descriptors; the
    # toolkit's own bookkeeping (the page state's follower) is not a property.
    stored = {
        name.removeprefix("_held") for name in vars(instance) if not name.startswith("_vantorel_")
    }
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


def test_the_footer_keyword_type_names_exactly_the_keywords_the_serializer_sets():
    assert list(TablePaginationProps.__annotations__) == list(_PROPERTIES)
    assert not TablePaginationProps.__required_keys__  # every keyword has a default


@pytest.mark.parametrize("keywords", [TablePaginationProps, PageJumpProps])
def test_the_shared_paging_keywords_are_typed_as_each_component_types_them(keywords):
    shared = PageStates.__annotations__
    assert {name: keywords.__annotations__[name] for name in shared} == shared
    assert not PageStates.__required_keys__


# Constructor calls an owner might write by mistake: each must be one mypy error, on its
# own line. The footer accepts every one of them at run time (or warns, or raises later).
WRONG_CALLS = {
    "misspelt keyword": "TablePagination(rowPerPage=10)",
    "count as text": 'TablePagination(count="fifty-seven")',
    "state of text for the page": 'TablePagination(page=State("1"))',
    "rows per page as a float": "TablePagination(rowsPerPage=2.5)",
    "callback that is not callable": "TablePagination(onPageChange=42)",
    "page callback taking no argument": "TablePagination(onPageChange=no_argument)",
    "page callback taking two arguments": "TablePagination(onPageChange=two_arguments)",
    "rows-per-page callback taking text": "TablePagination(onRowsPerPageChange=takes_text)",
    "options as one text": 'TablePagination(rowsPerPageOptions="5,10")',
    "options of text": 'TablePagination(rowsPerPageOptions=["10"])',
    "children not in a list": 'TablePagination(children=Typography(text="Elements"))',
    "children of numbers": "TablePagination(children=[1])",
}

WRONG_PRELUDE = """\
from vantorel.hooks import State
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.typography import Typography


def no_argument() -> None: ...


def two_arguments(first: int, second: int) -> None: ...


def takes_text(text: str) -> None: ...


"""

# Calls that are right: mypy --strict must accept them, and so must the footer.
RIGHT_CALLS = """\
from PySide6.QtWidgets import QLabel

from vantorel.hooks import State
from vantorel.material.table_pagination.table_pagination import TablePagination
from vantorel.material.typography import Typography

count, page, per_page = State(57), State(0), State(10)
label = QLabel()


def set_per_page(n: int) -> None:
    per_page.set(n)


footers = [
    TablePagination(),
    TablePagination(None),
    TablePagination(count=57, page=1, rowsPerPage=25),
    TablePagination(
        count=count,
        page=page,
        rowsPerPage=per_page,
        rowsPerPageOptions=[10, 20, 50],
        onPageChange=page.set,
        onRowsPerPageChange=set_per_page,
        children=[Typography(text="Elements"), QLabel("of the table")],
    ),
    TablePagination(rowsPerPageOptions=(5, 10), onPageChange=label.setNum),
    TablePagination(rowsPerPageOptions=range(5, 30, 5), onPageChange=lambda wanted: None),
    TablePagination(rowsPerPageOptions=None, onPageChange=None, onRowsPerPageChange=None),
    TablePagination(children=None),
]
"""


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """mypy --strict (the pinned one of this environment) over the wrong and the right
    calls, as an owner sees the installed package: {file name: {line: [errors]}}."""
    work = tmp_path_factory.mktemp("owner")
    lines = {}
    source = WRONG_PRELUDE
    for case, call in WRONG_CALLS.items():
        lines[source.count("\n") + 1] = case
        source += f"{call}\n"
    (work / "wrong.py").write_text(source, encoding="utf-8")
    (work / "right.py").write_text(RIGHT_CALLS, encoding="utf-8")
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "MYPYPATH")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(work / ".cache")]
        + ["--hide-error-context", "--no-pretty", "wrong.py", "right.py"],
        cwd=work,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr  # 2: mypy itself failed
    errors: dict[str, dict[int, list[str]]] = {"wrong.py": {}, "right.py": {}}
    for line in result.stdout.splitlines():
        found = re.match(r"(\w+\.py):(\d+): error: (.*)", line)
        if found:
            errors[found[1]].setdefault(int(found[2]), []).append(found[3])
    return lines, errors, work


def test_mypy_finds_each_wrong_footer_call_once(mypy_errors):
    lines, errors, _work = mypy_errors
    missed = [case for line, case in lines.items() if line not in errors["wrong.py"]]
    assert not missed, f"mypy accepts: {missed}"
    extra = {line: found for line, found in errors["wrong.py"].items() if line not in lines}
    assert not extra, f"errors on lines with no wrong call: {extra}"
    twice = {lines[line]: found for line, found in errors["wrong.py"].items() if len(found) > 1}
    assert not twice, f"more than one error for a call: {twice}"


def test_mypy_and_the_footer_accept_the_right_calls(mypy_errors, qapp):
    _lines, errors, work = mypy_errors
    assert errors["right.py"] == {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        footers = runpy.run_path(str(work / "right.py"))["footers"]
    assert all(isinstance(footer, TablePagination) for footer in footers)
