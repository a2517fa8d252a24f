"""Constructing a TablePagination: keywords go to the serializer base, the rest is dropped."""

import builtins

import pytest
import shiboken6
from PySide6.QtWidgets import QWidget

from vantorel.hooks import State
from vantorel.material.table_pagination import table_pagination
from vantorel.material.table_pagination._serializer import Serializer
from vantorel.material.table_pagination.table_pagination import TablePagination


class Recorder:
    """Stands in for ``Serializer``; its ``__init__`` records each call."""

    def __init__(self):
        self.calls = []
        recorder = self

        class RecordingSerializer:
            def __init__(self, *args, **kwargs):
                recorder.calls.append((self, args, kwargs))
                return "ignored"  # a plain call may return anything; __init__ drops it

        self.cls = RecordingSerializer


@pytest.fixture
def recorder(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(table_pagination, "Serializer", recorder.cls)
    return recorder


@pytest.fixture
def widget(qapp):
    parent = QWidget()
    yield parent
    parent.deleteLater()


W = object()  # stands for a QWidget in the table below

# (positional arguments, keyword arguments) of the construction, and the
# keywords that reach the serializer.
_MANY = {f"k{i}": object() for i in range(40)}
CONSTRUCTIONS = {
    "nothing": ((), {}, {}),
    "positional_dropped": ((W, 1, 2), {"a": 1}, {"a": 1}),
    "parent_keyword_dropped": ((), {"parent": W, "a": 1}, {"a": 1}),
    "parent_only": ((W,), {}, {}),
    # A keyword string made at run time is equal to, not identical with, "parent".
    "parent_keyword_built_at_run_time": ((), {"".join(["par", "ent"]): W, "a": 1}, {"a": 1}),
    "names_of_the_star_parameters": ((), {"args": 1, "kwargs": 2}, {"args": 1, "kwargs": 2}),
    "pagination_keywords": (
        (W,),
        {"count": 57, "page": 2, "rowsPerPage": 10, "onPageChange": print},
        {"count": 57, "page": 2, "rowsPerPage": 10, "onPageChange": print},
    ),
    "sixteen_with_parent": (
        (),
        dict(list(_MANY.items())[:8]) | {"parent": W} | dict(list(_MANY.items())[8:15]),
        dict(list(_MANY.items())[:15]),
    ),
    "many": ((), dict(_MANY), dict(_MANY)),
    "many_with_parent_between": (
        (),
        dict(list(_MANY.items())[:20]) | {"parent": W} | dict(list(_MANY.items())[20:]),
        dict(_MANY),
    ),
}


@pytest.mark.parametrize("case", list(CONSTRUCTIONS))
def test_construction_forwards_only_the_collected_keywords(recorder, widget, case):
    args, kwargs, forwarded = CONSTRUCTIONS[case]
    args = tuple(widget if a is W else a for a in args)
    kwargs = {k: widget if v is W else v for k, v in kwargs.items()}

    instance = TablePagination(*args, **kwargs)

    [(self, positional, received)] = recorder.calls
    assert self is instance
    assert positional == ()
    assert list(received) == list(forwarded)
    for key, value in forwarded.items():
        assert received[key] is value, key
    # The Qt frame is left for renderUi, and the dropped arguments are kept nowhere.
    assert not shiboken6.isValid(instance)
    assert vars(instance) == {}
    assert widget.children() == []


def test_init_returns_none_and_takes_the_instance_by_keyword(recorder, widget):
    instance = TablePagination()
    recorder.calls.clear()

    assert TablePagination.__init__(instance, widget, 3, a=1) is None
    assert TablePagination.__init__(self=instance, parent=widget, a=1) is None

    assert [(s, p, k) for s, p, k in recorder.calls] == [
        (instance, (), {"a": 1}),
        (instance, (), {"a": 1}),
    ]


def test_rebound_serializer_is_looked_up_at_each_construction(monkeypatch):
    before = TablePagination(count=7)
    assert before._count.value == 7

    recorder = Recorder()
    monkeypatch.setattr(table_pagination, "Serializer", recorder.cls)
    instance = TablePagination(count=8)
    assert [(s, p, k) for s, p, k in recorder.calls] == [(instance, (), {"count": 8})]
    assert not hasattr(instance, "_count")
    # The class keeps the base it was created with.
    assert TablePagination.__bases__[2] is Serializer

    monkeypatch.undo()
    assert TablePagination(count=9)._count.value == 9


def test_missing_serializer_raises_name_error(monkeypatch):
    monkeypatch.delattr(table_pagination, "Serializer")
    with pytest.raises(NameError) as expected:
        eval("Serializer", {})

    with pytest.raises(NameError) as raised:
        TablePagination(a=1)

    assert str(raised.value) == str(expected.value)
    assert raised.value.name == "Serializer"


def test_serializer_found_in_builtins_when_the_module_lacks_it(monkeypatch):
    recorder = Recorder()
    monkeypatch.delattr(table_pagination, "Serializer")
    monkeypatch.setattr(builtins, "Serializer", recorder.cls, raising=False)

    instance = TablePagination(a=1)

    assert [(s, p, k) for s, p, k in recorder.calls] == [(instance, (), {"a": 1})]


def test_serializer_errors_propagate_unchanged(monkeypatch):
    class Refused(Exception):
        pass

    error = Refused("no")

    class FailingSerializer:
        def __init__(self, **kwargs):
            raise error

    monkeypatch.setattr(table_pagination, "Serializer", FailingSerializer)
    with pytest.raises(Refused) as raised:
        TablePagination(a=1)
    assert raised.value is error


def test_serializer_without_init_raises_attribute_error(monkeypatch):
    class NoInit:
        def __getattribute__(self, name):
            if name == "__init__":
                raise AttributeError("no initialiser here")
            return super().__getattribute__(name)

    monkeypatch.setattr(table_pagination, "Serializer", NoInit())
    with pytest.raises(AttributeError, match="^no initialiser here$"):
        TablePagination(a=1)


def test_pagination_properties_come_from_the_serializer(widget):
    page = State(2)
    instance = TablePagination(widget, count=57, page=page, rowsPerPage=25)

    assert instance._count.value == 57
    assert instance._page is page
    assert instance._rowsPerPage.value == 25
    assert not shiboken6.isValid(instance)
