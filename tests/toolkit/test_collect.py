"""The collector's native steps: clearing a collection's garbage but for what is
reachable from chosen roots, and telling whether Qt is delivering an event."""

import gc

import pytest
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QWidget

from vantorel import _collect
from vantorel.collector import qt_delivering_event


class Node:
    def __init__(self, name):
        self.name = name
        self.links = []


class Root(Node):
    pass


@pytest.fixture
def garbage():
    """What a collection finds, as it hands it over under DEBUG_SAVEALL, in order:
    two cycles, a root's (root -> a -> root, and b, which points into it) and a
    plain one (c <-> d), with the lists that link them."""
    flags = gc.get_debug()
    gc.set_debug(flags | gc.DEBUG_SAVEALL)
    try:
        root, a, b, c, d = Root("root"), Node("a"), Node("b"), Node("c"), Node("d")
        root.links.append(a)
        a.links.append(root)
        b.links.append(a)
        c.links.append(d)
        d.links.append(c)
        del root, a, b, c, d
        gc.collect()
        found = list(gc.garbage)
        gc.garbage.clear()
    finally:
        gc.set_debug(flags)
    return found


def names(objects):
    return sorted(node.name for node in objects if isinstance(node, Node))


@pytest.mark.parametrize(
    ("is_root", "kept"),
    [
        pytest.param(lambda node: True, ["a", "root"], id="a-root-keeps-what-it-reaches"),
        pytest.param(lambda node: False, [], id="no-root-clears-everything"),
    ],
)
def test_garbage_is_cleared_but_for_what_a_root_reaches(garbage, is_root, kept):
    nodes = {node.name: node for node in garbage if isinstance(node, Node)}
    result = _collect.split_garbage(garbage, Root, is_root)
    assert names(result) == kept
    # What is kept is untouched, links included; the rest had its references
    # broken, as the interpreter's collector breaks them.
    assert [name for name, node in sorted(nodes.items()) if getattr(node, "links", None)] == kept
    assert all(any(entry is found for found in garbage) for entry in result)
    del result


def test_only_instances_of_the_root_type_are_asked(garbage):
    asked = []
    _collect.split_garbage(garbage, Root, lambda node: asked.append(node.name))
    assert asked == ["root"]


def test_a_failing_root_test_raises_and_clears_nothing(garbage):
    def broken(node):
        raise LookupError("no answer")

    with pytest.raises(LookupError, match="no answer"):
        _collect.split_garbage(garbage, Root, broken)
    assert all(node.links for node in garbage if isinstance(node, Node))


@pytest.mark.parametrize(
    ("function", "args"),
    [
        (_collect.split_garbage, ((), Root, bool)),
        (_collect.split_garbage, ([], "Root", bool)),
        (_collect.split_garbage, ([], Root, 1)),
        (_collect.native_function, ("libc.so.6",)),
        (_collect.native_function, (b"libc.so.6", b"malloc")),
        (_collect.on_stack, (1,)),
        (_collect.on_stack, ("1", 2)),
        (_collect.on_stack, (((1,),), (0, 1))),
        (_collect.on_stack, ((), ("0", 1))),
        (_collect.SavingCallback, ()),
        (_collect.SavingCallback, (42,)),
    ],
)
def test_wrong_arguments_are_refused(function, args):
    with pytest.raises(TypeError):
        function(*args)


def test_a_library_not_loaded_or_a_symbol_not_there_is_none():
    assert _collect.native_function("libnot-loaded-here.so.9", "anything") is None
    assert _collect.native_function("libQt6Core.so.6", "no_such_symbol") is None


def test_qt_event_delivery_is_seen_in_paints_and_timers_and_not_outside(qtbot):
    seen = {"top level": qt_delivering_event()}

    class Painted(QWidget):
        def paintEvent(self, event):
            seen["paint, by grab()"] = qt_delivering_event()

    Painted().grab()
    QTimer.singleShot(0, lambda: seen.setdefault("timer", qt_delivering_event()))
    qtbot.waitUntil(lambda: "timer" in seen, timeout=2000)
    assert seen == {"top level": False, "paint, by grab()": True, "timer": True}


@pytest.mark.parametrize("application_flags", [0, gc.DEBUG_STATS, gc.DEBUG_SAVEALL])
def test_the_saving_callback_saves_each_collection_and_sets_the_flags_back(
    application_flags, capsys
):
    seen = []

    def handler(phase, info):
        seen.append((phase, gc.get_debug()))

    callback = _collect.SavingCallback(handler)
    flags = gc.get_debug()
    gc.set_debug(application_flags)
    try:
        callback("start", {})
        during = gc.get_debug()
        callback("stop", {})
        after = gc.get_debug()
    finally:
        gc.set_debug(flags)
    capsys.readouterr()  # what DEBUG_STATS prints
    assert during == application_flags | gc.DEBUG_SAVEALL and after == application_flags
    if application_flags & gc.DEBUG_SAVEALL:
        # The application keeps its garbage itself: nothing to hand on at the stop.
        assert seen == [("start", during)]
    else:
        assert seen == [("start", during), ("stop", application_flags)]
