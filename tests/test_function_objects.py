"""The two methods as Python sees them: attributes, signatures, binding and argument errors."""

import copy
import inspect
import pickle
import types

import pytest
import shiboken6
from footer_facts import MODULE_NAME
from PySide6.QtWidgets import QFrame

from vantorel.material.table_pagination import table_pagination
from vantorel.material.table_pagination.table_pagination import TablePagination

INIT = TablePagination.__dict__["__init__"]
RENDER_UI = TablePagination.__dict__["renderUi"]

ATTRIBUTES = {
    "__init__": {
        "__name__": "__init__",
        "__qualname__": "TablePagination.__init__",
        "__module__": MODULE_NAME,
        "__doc__": None,
        "__defaults__": (None,),
        "__kwdefaults__": None,
        "__annotations__": {},
    },
    "renderUi": {
        "__name__": "renderUi",
        "__qualname__": "TablePagination.renderUi",
        "__module__": MODULE_NAME,
        "__doc__": None,
        "__defaults__": (None, None),
        "__kwdefaults__": None,
        "__annotations__": {
            "ctx": "RenderContext",
            "parent": "Optional[QWidget]",
            "return": "QWidget",
        },
    },
}

SIGNATURES = {
    "__init__": "(self, parent=None, *args, **kwargs)",
    "renderUi": (
        "(self, ctx: 'RenderContext' = None, parent: 'Optional[QWidget]' = None) -> 'QWidget'"
    ),
}


@pytest.mark.parametrize("method", list(ATTRIBUTES))
def test_method_attributes(method):
    function = TablePagination.__dict__[method]
    for attribute, expected in ATTRIBUTES[method].items():
        value = getattr(function, attribute)
        assert value == expected, attribute
        assert type(value) is type(expected), attribute
    assert all(default is None for default in function.__defaults__)
    assert function.__globals__ is vars(table_pagination)


def test_render_ui_annotations_are_texts_in_order():
    annotations = RENDER_UI.__annotations__
    assert list(annotations.items()) == [
        ("ctx", "RenderContext"),
        ("parent", "Optional[QWidget]"),
        ("return", "QWidget"),
    ]
    assert all(type(value) is str for value in annotations.values())
    # One dict per function, as for a function defined in source.
    assert RENDER_UI.__annotations__ is annotations
    assert INIT.__annotations__ is INIT.__annotations__


@pytest.mark.parametrize("method", list(SIGNATURES))
def test_signature(method):
    assert str(inspect.signature(TablePagination.__dict__[method])) == SIGNATURES[method]


@pytest.fixture
def recorded(monkeypatch):
    """Calls that the module's bodies make, through stand-ins for its global names."""
    calls = []

    class RecordingSerializer:
        def __init__(self, *args, **kwargs):
            calls.append(("Serializer.__init__", args, kwargs))

    def use_state(*args, **kwargs):
        calls.append(("useState", args, kwargs))
        raise AssertionError("useState reached")

    monkeypatch.setattr(table_pagination, "Serializer", RecordingSerializer)
    monkeypatch.setattr(table_pagination, "useState", use_state)
    return calls


@pytest.fixture
def fresh(recorded):
    """An instance whose Qt frame has not been initialised."""
    widget = TablePagination()
    recorded.clear()
    return widget


@pytest.fixture
def initialised(fresh):
    QFrame.__init__(fresh)
    yield fresh
    fresh.deleteLater()


def test_binding_from_the_class_and_from_an_instance(initialised):
    assert TablePagination.__init__ is INIT
    assert TablePagination.renderUi is RENDER_UI
    for name, function in (("__init__", INIT), ("renderUi", RENDER_UI)):
        method = getattr(initialised, name)
        assert type(method) is types.MethodType
        assert method.__func__ is function
        assert method.__self__ is initialised
        assert method == getattr(initialised, name)
    bound = str(inspect.signature(initialised.renderUi))
    assert bound == "(ctx: 'RenderContext' = None, parent: 'Optional[QWidget]' = None) -> 'QWidget'"
    assert str(inspect.signature(TablePagination)) == "(parent=None, *args, **kwargs)"


# Plain Python functions with the same names and parameters: whatever they
# raise for a call is what the module's functions must raise.
def _reference_init(self, parent=None, *args, **kwargs):
    pass


def _reference_render_ui(self, ctx=None, parent=None):
    pass


_reference_init.__qualname__ = "TablePagination.__init__"
_reference_render_ui.__qualname__ = "TablePagination.renderUi"

REFERENCES = {"__init__": _reference_init, "renderUi": _reference_render_ui}

SELF = object()  # stands for the instance in a call through the class

# (method, positional arguments, keyword arguments); calls through the class.
BINDING_ERRORS = [
    ("__init__", (), {}),
    ("__init__", (), {"parent": 1, "a": 2}),
    ("__init__", (SELF, 1), {"parent": 2}),
    ("__init__", (SELF, 1, 2, 3), {"parent": 2, "a": 3}),
    ("__init__", (SELF,), {"self": SELF}),
    ("renderUi", (), {}),
    ("renderUi", (), {"ctx": None, "parent": None}),
    ("renderUi", (SELF, 1, 2, 3), {}),
    ("renderUi", (SELF, 1, 2, 3, 4), {}),
    ("renderUi", (SELF, 1, 2, 3), {"foo": 1}),  # the keyword is reported first
    ("renderUi", (SELF, 1), {"ctx": 2}),
    ("renderUi", (SELF, 1, 2), {"parent": 3}),
    ("renderUi", (SELF,), {"self": SELF}),
    ("renderUi", (SELF,), {"foo": 1}),
    ("renderUi", (SELF,), {"parnet": 1}),
    ("renderUi", (SELF,), {"Ctx": 1}),
    ("renderUi", (SELF,), {"selff": 1}),
    ("renderUi", (SELF,), {"prnt": 1}),
    ("renderUi", (SELF,), {"PARENT": 1}),
    ("renderUi", (SELF,), {"CTX": 1}),  # a change of case weighs less than other edits
    ("renderUi", (SELF,), {"PaReNt": 1}),
    ("renderUi", (SELF,), {"context": 1}),
    ("renderUi", (SELF,), {"p" * 50: 1}),
    ("renderUi", (SELF,), {"ctx": 1, "parnet": 2, "zzz": 3}),
]


def _outcome(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return None


def _ids(case):
    method, args, kwargs = case
    shown = ["self" if a is SELF else repr(a) for a in args]
    shown += [f"{k[:10]}=" for k in kwargs]
    return f"{method}({', '.join(shown)})"


@pytest.mark.parametrize("case", BINDING_ERRORS, ids=[_ids(c) for c in BINDING_ERRORS])
def test_binding_error_is_worded_like_python_and_runs_no_body(fresh, recorded, case):
    method, args, kwargs = case
    args = tuple(fresh if a is SELF else a for a in args)
    kwargs = {k: fresh if v is SELF else v for k, v in kwargs.items()}
    expected = _outcome(REFERENCES[method], args, kwargs)
    assert expected is not None

    assert _outcome(TablePagination.__dict__[method], args, kwargs) == expected
    assert recorded == []
    assert not shiboken6.isValid(fresh)  # renderUi would have set up the frame first


BOUND_ERRORS = [
    ("__init__", (1,), {"parent": 2}),
    ("__init__", (), {"self": 1}),
    ("renderUi", (1, 2, 3), {}),
    ("renderUi", (1,), {"ctx": 2}),
    ("renderUi", (), {"self": 1}),
    ("renderUi", (), {"paent": 1}),
]


@pytest.mark.parametrize("case", BOUND_ERRORS, ids=[_ids(c) for c in BOUND_ERRORS])
def test_binding_error_through_a_bound_method(initialised, recorded, case):
    method, args, kwargs = case
    expected = _outcome(types.MethodType(REFERENCES[method], initialised), args, kwargs)
    assert expected is not None
    assert _outcome(getattr(initialised, method), args, kwargs) == expected
    assert recorded == []


def test_render_ui_uses_its_own_class_for_the_frame_base(monkeypatch):
    # In a subclass, super() inside renderUi must still mean the class that
    # defines it: the next initialiser is QFrame's, not TablePagination's.
    class Subclass(TablePagination):
        pass

    widget = Subclass()
    calls = []

    class RecordingSerializer:
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(table_pagination, "Serializer", RecordingSerializer)
    assert Subclass.renderUi is RENDER_UI
    assert Subclass.renderUi(widget) is widget
    assert calls == []
    assert shiboken6.isValid(widget)
    widget.deleteLater()


@pytest.mark.parametrize("method", [TablePagination.__init__, TablePagination.renderUi])
def test_methods_copy_and_pickle_as_themselves(method):
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert pickle.loads(pickle.dumps(method)) is method
