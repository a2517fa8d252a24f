"""The TablePagination class: bases, metaclass, namespace and signals."""

import ast

import pytest
from _subprocess_util import make_fake_toolkit, run_scenario
from footer_facts import MODULE_NAME, PROPERTIES
from footer_peer import PEER_PATH
from PySide6.QtCore import QMetaMethod, Signal
from PySide6.QtWidgets import QFrame, QToolButton

from vantorel.hooks import State
from vantorel.material.component import Component
from vantorel.material.table_pagination._serializer import Serializer
from vantorel.material.table_pagination.table_pagination import TablePagination


def test_class_identity():
    assert TablePagination.__bases__ == (QFrame, Component, Serializer)
    assert TablePagination.__module__ == MODULE_NAME
    assert TablePagination.__qualname__ == "TablePagination"
    assert TablePagination.__name__ == "TablePagination"
    # No base was given by a stand-in, and no metaclass is named: the bases' own.
    assert "__orig_bases__" not in TablePagination.__dict__
    assert type(TablePagination) is type(QFrame)


def test_class_body_defines_only_the_signals_and_the_methods():
    namespace = TablePagination.__dict__
    for name in ("pageChanged", "rowsPerPageChanged", "__init__", "renderUi"):
        assert name in namespace
    assert "__slots__" not in namespace
    assert TablePagination.__doc__ is None
    assert not [name for name, value in namespace.items() if isinstance(value, property)]
    # No pagination property has a class-level default: an instance that the
    # serializer has not initialised has none of them.
    bare = object.__new__(type("Bare", (Serializer,), {}))
    for name in PROPERTIES:
        assert name not in namespace
        with pytest.raises(AttributeError):
            getattr(bare, name)


def test_signals_carry_one_int():
    assert isinstance(TablePagination.pageChanged, Signal)
    assert isinstance(TablePagination.rowsPerPageChanged, Signal)
    meta = TablePagination.staticMetaObject
    assert meta.className() == "TablePagination"
    own = [meta.method(i) for i in range(meta.methodOffset(), meta.methodCount())]
    assert [(m.methodSignature().data(), m.methodType()) for m in own] == [
        (b"pageChanged(int)", QMetaMethod.MethodType.Signal),
        (b"rowsPerPageChanged(int)", QMetaMethod.MethodType.Signal),
    ]


@pytest.fixture
def initialised():
    """An instance whose Qt frame is set up (as renderUi would do)."""
    widget = TablePagination()
    QFrame.__init__(widget)
    yield widget
    widget.deleteLater()


def test_owners_can_connect_and_emit(initialised):
    received = []
    initialised.pageChanged.connect(lambda page: received.append(("page", page)))
    initialised.rowsPerPageChanged.connect(lambda rows: received.append(("rows", rows)))
    initialised.pageChanged.emit(3)
    initialised.rowsPerPageChanged.emit(25)
    assert received == [("page", 3), ("rows", 25)]


def test_nothing_in_the_module_emits_the_signals():
    asked = []
    widget = TablePagination(count=57, page=State(1), rowsPerPage=10, onPageChange=asked.append)
    emitted = []
    assert TablePagination.renderUi(widget) is widget
    widget.pageChanged.connect(lambda page: emitted.append(("page", page)))
    widget.rowsPerPageChanged.connect(lambda rows: emitted.append(("rows", rows)))

    buttons = widget.findChildren(QToolButton)
    assert len(buttons) == 2
    for button in buttons:
        button.click()
    widget._count.value = 100
    widget._rowsPerPage.value = 25

    assert sorted(asked) == [0, 2]  # both presses reached the owner
    assert emitted == []
    widget.deleteLater()


# Base resolution, checked against what a Python class statement with the same
# bases makes of them. A stand-in toolkit gets a base replaced by an object
# with __mro_entries__ before the module is imported.
_ALIAS = """
class Alias:
    calls = []

    def __init__(self, label, entries):
        self.label = label
        self.entries = entries

    def __mro_entries__(self, bases):
        Alias.calls.append(tuple(label(base) for base in bases))
        return self.entries

    def __repr__(self):
        return self.label


def label(obj):
    return obj.label if isinstance(obj, Alias) else obj.__qualname__
"""

MRO_ENTRIES = {
    "component_replaced": (
        "component",
        "(c.Component,)",
    ),
    "component_replaced_by_two": (
        "component",
        "(type('Mixin', (), {}), c.Component)",
    ),
    "serializer_dropped": (
        "serializer",
        "()",
    ),
    "entries_not_a_tuple": (
        "component",
        "[c.Component]",
    ),
}


@pytest.mark.parametrize("case", list(MRO_ENTRIES))
def test_bases_with_mro_entries_resolve_like_a_class_statement(tmp_path, case):
    which, entries = MRO_ENTRIES[case]
    result = run_scenario(
        _ALIAS
        + f"""
import vantorel.material.component as c
import vantorel.material.table_pagination._serializer as s
from PySide6.QtWidgets import QFrame

if {which!r} == "component":
    c.Component = Alias("component alias", {entries})
else:
    s.Serializer = Alias("serializer alias", {entries})


def outcome(make):
    try:
        cls = make()
    except Exception as exc:
        return {{"error": [type(exc).__name__, str(exc)]}}
    return {{
        "bases": [label(base) for base in cls.__bases__],
        "orig_bases": [label(base) for base in cls.__dict__["__orig_bases__"]],
        "calls": list(Alias.calls),
    }}


def reference():
    class TablePagination(QFrame, c.Component, s.Serializer):
        pass
    return TablePagination


def module():
    from vantorel.material.table_pagination.table_pagination import TablePagination
    return TablePagination


expected = outcome(reference)
Alias.calls.clear()
report(expected=expected, actual=outcome(module))
""",
        path_first=make_fake_toolkit(tmp_path),
    )
    assert result["actual"] == result["expected"]
    assert ("error" in result["actual"]) == (case == "entries_not_a_tuple")


_PREPARE = """
from PySide6.QtWidgets import QFrame
import vantorel.material.component as c


class Namespace(dict):
    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class Meta(type(QFrame)):
    prepared = []
    made = []

    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        namespace = Namespace()
        Meta.prepared.append((name, [b.__qualname__ for b in bases], kwargs, namespace))
        return namespace

    def __new__(mcls, name, bases, namespace, **kwargs):
        Meta.made.append((name, namespace, kwargs))
        return super().__new__(mcls, name, bases, namespace, **kwargs)


MetaComponent = Meta("Component", (c.Component,), {})


class Alias:
    def __mro_entries__(self, bases):
        return (MetaComponent,)
"""


# The plain-Python peer's class statement is the footer's class statement as
# written in Python: the compiled module must declare the same bases and bind
# the same names in the same order.


def peer_class_statement():
    """The bases and the names bound, in order, by the peer's class statement."""
    tree = ast.parse(PEER_PATH.read_text(encoding="utf-8"))
    [statement] = [
        node
        for node in tree.body
        if isinstance(node, ast.ClassDef) and node.name == "TablePagination"
    ]
    bound = []
    for node in statement.body:
        if isinstance(node, ast.Assign):
            bound += [target.id for target in node.targets]
        elif isinstance(node, ast.FunctionDef):
            bound.append(node.name)
        else:
            pytest.fail(f"the peer's class body has a statement of another kind: {ast.dump(node)}")
    return [base.id for base in statement.bases], bound


@pytest.mark.parametrize("replaced", [False, True], ids=["declared", "replaced"])
def test_metaclass_prepare_gives_the_namespace(tmp_path, replaced):
    result = run_scenario(
        _PREPARE
        + f"""
c.Component = Alias() if {replaced} else MetaComponent
from vantorel.material.table_pagination.table_pagination import TablePagination

[(name, bases, kwargs, namespace)] = Meta.prepared
[made] = [entry for entry in Meta.made if entry[0] == "TablePagination"]
report(
    prepare_call=[name, bases, kwargs],
    order=namespace.order,
    handed_over=made[1] is namespace and made[2] == {{}},
    metaclass_is_meta=type(TablePagination) is Meta,
    has_orig_bases="__orig_bases__" in TablePagination.__dict__,
    signals=[type(namespace[k]).__name__ for k in ("pageChanged", "rowsPerPageChanged")],
)
""",
        path_first=make_fake_toolkit(tmp_path),
    )
    bases, body = peer_class_statement()
    assert result["prepare_call"] == ["TablePagination", bases, {}]
    # Before the body the module sets what every class statement sets, then the
    # declared bases when ``__mro_entries__`` replaced one.
    prelude = ["__module__", "__qualname__", *(["__orig_bases__"] if replaced else [])]
    assert result["order"] == prelude + body
    assert result["handed_over"]
    assert result["metaclass_is_meta"]
    assert result["has_orig_bases"] is replaced
    assert result["signals"] == ["Signal", "Signal"]
