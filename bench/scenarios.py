"""What every benchmark process shares: toolkit configurations, the three
implementations, and the operations that are measured.

A process picks one configuration before it imports anything of Qt or the
toolkit (``enter_config``), because the class statements of all three
implementations take their bases at import:

- ``null``: stub packages first on ``sys.path`` make ``PySide6.QtWidgets``,
  ``PySide6.QtCore`` and the ``vantorel`` modules resolve to the null toolkit
  (``nulltk``), so ``QFrame`` is a plain-Python class;
- ``qframe``: the real PySide6 (so the real ``QFrame`` base, and every read on
  the control goes through the binding's attribute access) with the null
  ``vantorel`` stubs;
- ``core``: the real PySide6 and the toolkit's own core (``vantorel.hooks``,
  ``vantorel.material.component`` and the footer's ``_serializer``), with a
  Qt application (offscreen), so that a set goes through the real GUI-thread
  logic; the widget components and ``QHBoxLayout`` are the null ones;
- ``real``: the real PySide6 and the real toolkit, offscreen.

In the ``null`` and ``qframe`` configurations the globals that the footer looks
up at each use are then set to the null toolkit on every implementation
(``install``), ``QHBoxLayout`` included; in ``core`` the same, except that the
hooks, ``State`` and ``Serializer`` stay the real ones.

The ``core`` configuration also measures ``State.set`` itself: the toolkit's
``vantorel.hooks.State`` in the C++ column, and in the plain-Python column a
copy of it as it is written today (``peer_python/hooks_py.py``).
"""

import builtins
import importlib
import itertools
import os
import re
import sys
from collections.abc import Iterator
from pathlib import Path
from time import perf_counter

BENCH = Path(__file__).resolve().parent
BUILD = BENCH / ".build"
STUBS = BENCH / "stubs"
NATIVE_DIR = BUILD / "native"
CYTHON_DIR = BUILD / "cython"
PEER_DIR = BENCH / "peer_python"

CONFIGS = ("null", "qframe", "core", "real")
CONFIG_TITLES = {
    "null": "null toolkit",
    "qframe": "real QFrame, null components",
    "core": "real QFrame and toolkit core, null components",
    "real": "real toolkit, offscreen",
}
IMPLS = ("cpp", "py", "cy")
IMPL_MODULES = {
    "cpp": "vantorel.material.table_pagination.table_pagination",
    "py": "table_pagination_py",
    "cy": "table_pagination_cy",
}
IMPL_TITLES = {"cpp": "C++ module", "py": "plain Python", "cy": "Cython 3"}

# Scenarios measured per operation, by configuration.
OP_SCENARIOS = {
    "null": ("construct", "render", "refresh", "prev", "next"),
    "qframe": ("construct", "render", "refresh", "prev", "next"),
    "core": ("construct", "render", "refresh", "prev", "next", "set", "set_effect"),
    "real": ("e2e",),
}
# Configurations whose import in a fresh interpreter is measured (the core one
# imports what the real one does).
IMPORT_CONFIGS = ("null", "qframe", "real")
# Scenarios of State.set alone: the state class of each implementation.
STATE_SCENARIOS = ("set", "set_effect")
STATE_MODULES = {"cpp": "vantorel.hooks", "py": "hooks_py"}
SCENARIO_TITLES = {
    "import": "import in a fresh interpreter",
    "construct": "construction",
    "render": "construct + renderUi",
    "refresh": "one _update_ui (effect run)",
    "prev": "one previous press",
    "next": "one next press",
    "e2e": "next press until the range label changed",
    "set": "State.set, no observers (alternating values)",
    "set_effect": "State.set running one effect (alternating values)",
}

# Modules that an implementation's import needs, loaded before an import is timed.
DEPENDENCIES = (
    "__future__",
    "typing",
    "PySide6.QtWidgets",
    "PySide6.QtCore",
    "vantorel.hooks",
    "vantorel.material.stack",
    "vantorel.material.typography",
    "vantorel.material.icon_button",
    "vantorel.material.iconify",
    "vantorel.material.textfield",
    "vantorel.material.menu_item",
    "vantorel.material.component",
    "vantorel.material.table_pagination._serializer",
)

RANGE_TEXT = re.compile(r"^-?\d+(\.\d+)?--?\d+(\.\d+)? of -?\d+(\.\d+)?$")

_application = None


class NotReady(Exception):
    """A scenario that cannot run here (for example the real toolkit is missing)."""


def enter_config(config):
    """Set up this process for ``config``; call before importing Qt or the toolkit."""
    if config not in CONFIGS:
        raise ValueError(f"unknown configuration {config!r}")
    sys.pycache_prefix = str(BUILD / "pycache")
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    paths = [BENCH, PEER_DIR, CYTHON_DIR]
    if config == "null":
        paths = [STUBS / "qt", STUBS / "toolkit", *paths]
    elif config == "qframe":
        paths = [STUBS / "toolkit", *paths]
    wanted = [str(path) for path in paths]
    sys.path[:] = wanted + [entry for entry in sys.path if entry not in wanted]
    if config != "null":
        global _application
        from PySide6.QtWidgets import QApplication

        _application = QApplication.instance() or QApplication(["bench"])


# Names the implementations import from those modules. The binding creates its
# classes on first use, so they are fetched beforehand too.
IMPORTED_NAMES = {
    "typing": ("Optional",),
    "PySide6.QtWidgets": ("QHBoxLayout", "QFrame", "QWidget"),
    "PySide6.QtCore": ("Signal",),
}


def preimport():
    for name in DEPENDENCIES:
        # Through the import statement's own hook, which the binding wraps and
        # which, once per module, reads the source of a module imported from.
        module = builtins.__import__(name, fromlist=["__name__"])
        for attribute in IMPORTED_NAMES.get(name, ()):
            getattr(module, attribute)


def load(impl):
    return importlib.import_module(IMPL_MODULES[impl])


def available(impl):
    """Whether ``impl`` can be imported here, without importing it."""
    if impl == "cy":
        return any(CYTHON_DIR.glob("table_pagination_cy.*.so"))
    return True


def scenario_names(config, impl):
    """The scenarios of ``config`` that ``impl`` has."""
    return tuple(
        name
        for name in OP_SCENARIOS[config]
        if name not in STATE_SCENARIOS or impl in STATE_MODULES
    )


def install(module, names):
    for name, value in names.items():
        setattr(module, name, value)


def null_names():
    import nulltk

    return dict(nulltk.NAMES)


def core_names():
    """The null components with the toolkit's real hooks, ``State`` and serializer."""
    from vantorel.hooks import State, useEffect, useState
    from vantorel.material.table_pagination._serializer import Serializer

    names = null_names()
    names.update(useState=useState, useEffect=useEffect, State=State, Serializer=Serializer)
    return names


def toolkit_names(config):
    """The globals installed on every implementation in ``config`` (not ``real``)."""
    return core_names() if config == "core" else null_names()


def state_class(config):
    if config in ("core", "real"):
        from vantorel.hooks import State
    else:
        from nulltk import State
    return State


def _ignore(value=None):
    return None


def owner_props(config, count=57, page=3, rows_per_page=10):
    State = state_class(config)
    return {
        "count": State(count),
        "page": State(page),
        "rowsPerPage": State(rows_per_page),
        "rowsPerPageOptions": [5, 10, 25],
        "onPageChange": _ignore,
        "onRowsPerPageChange": _ignore,
        "children": None,
    }


class Rendered:
    """A rendered footer with the callables the toolkit was handed, and the texts
    of its typographies (a string, or the state that the footer follows)."""

    def __init__(self, control, effect, prev, next_, texts):
        self.control = control
        self.effect = effect
        self.prev = prev
        self.next = next_
        self.texts = texts


def render_captured(module, config, **props):
    """Render once with a toolkit that records the effect and the button handlers,
    then put the configuration's toolkit back. In ``core`` the effect is also
    registered with the real ``useEffect``."""
    import nulltk

    captured = {"buttons": [], "texts": []}
    names = toolkit_names(config)
    register = names["useEffect"] if config == "core" else None

    def useEffect(callback, deps, component=None):
        captured["effect"] = callback
        if register is not None:
            return register(callback, deps, component=component)
        return None

    class IconButton(nulltk.IconButton):
        def __init__(self, **kwargs):
            captured["buttons"].append(kwargs["onClick"])

    class Typography(nulltk.Typography):
        def __init__(self, **kwargs):
            captured["texts"].append(kwargs["text"])

    names["useEffect"] = useEffect
    names["IconButton"] = IconButton
    names["Typography"] = Typography
    install(module, names)
    try:
        cls = module.TablePagination
        control = cls(**(props or owner_props(config)))
        cls.renderUi(control, None, None)
    finally:
        install(module, toolkit_names(config))
    prev, next_ = captured["buttons"]
    return Rendered(control, captured["effect"], prev, next_, captured["texts"])


class Devnull:
    """Standard output sent to the null device while a block runs."""

    def __enter__(self):
        self._saved = sys.stdout
        self._file = open(os.devnull, "w")  # noqa: SIM115 - closed in __exit__
        sys.stdout = self._file
        return self

    def __exit__(self, *exc):
        sys.stdout = self._saved
        self._file.close()
        return False


def operation(module, config, scenario, impl="cpp"):
    """The callable that performs one operation of ``scenario``, set up.

    Returns ``(op, quiet)``: ``quiet`` tells that the operation writes to
    standard output, which the caller sends to the null device.
    """
    if config == "real":
        if scenario != "e2e":
            raise ValueError(f"{scenario} runs on the null components only")
        return end_to_end(module), True
    if scenario in STATE_SCENARIOS:
        if config != "core":
            raise ValueError(f"{scenario} runs on the toolkit core only")
        return state_set(impl, with_effect=scenario == "set_effect"), False
    install(module, toolkit_names(config))
    cls = module.TablePagination
    if scenario == "construct":
        props = owner_props(config)

        def construct():
            cls(**props)

        return construct, False
    if scenario == "render":
        props = owner_props(config)
        render = cls.renderUi

        def construct_and_render():
            render(cls(**props), None, None)

        return construct_and_render, False
    rendered = render_captured(module, config)
    if scenario == "refresh":
        return rendered.effect, False
    if scenario == "prev":
        return rendered.prev, False
    if scenario == "next":
        return rendered.next, True
    raise ValueError(f"unknown scenario {scenario!r}")


def _do_nothing():
    return None


def state_set(impl, with_effect):
    """One ``State.set`` of the state class of ``impl``, each one a change (the value
    alternates between two integers), with no observer or with one effect that
    does nothing."""
    hooks = importlib.import_module(STATE_MODULES[impl])
    state = hooks.State(0)
    if with_effect:
        # Held by the state (no component), which the bound setter below holds.
        hooks.useEffect(_do_nothing, [state])
    # An iterator: one set per step, so that no call of the harness's own is
    # in the figure, only the map's step and the call of the setter.
    set_once = map(state.set, itertools.cycle((1, 0)))

    if with_effect:
        # The same registration with a callback that counts, on a state of its own.
        runs = []
        probe = hooks.State(0)
        probe_effect = hooks.useEffect(lambda: runs.append(None), [probe])
        probe.set(1)
        probe.set(1)
        if len(runs) != 1:
            name = STATE_MODULES[impl]
            raise RuntimeError(f"{name}: one change ran the effect {len(runs)} times")
        probe_effect.dispose()
    next(set_once)  # the first set on the GUI thread learns which thread that is
    next(set_once)
    if state.value != 0:
        raise RuntimeError(f"{STATE_MODULES[impl]}.State.set did not change the value")
    return set_once


def end_to_end(module):
    """A next-button click on the real toolkit, checked by the range label changing.

    The owner moves its page state in its page-change callback. The row count
    is large enough that every press moves on a page.
    """
    try:
        from PySide6.QtWidgets import QLabel, QToolButton

        from vantorel.hooks import State
    except Exception as exc:
        raise NotReady(f"the real toolkit cannot be imported: {exc!r}") from exc
    page = State(0)
    try:
        cls = module.TablePagination
        control = cls(
            count=State(100_000_000),
            page=page,
            rowsPerPage=State(10),
            rowsPerPageOptions=[5, 10, 25],
            onPageChange=page.set,
            onRowsPerPageChange=_ignore,
        )
        cls.renderUi(control, None, None)
        buttons = control.findChildren(QToolButton)
        labels = [label for label in control.findChildren(QLabel) if RANGE_TEXT.match(label.text())]
    except Exception as exc:
        raise NotReady(f"the real toolkit cannot render the footer: {exc!r}") from exc
    if len(buttons) != 2 or len(labels) != 1:
        raise NotReady(
            f"the rendered footer has {len(buttons)} tool buttons and {len(labels)} range "
            "labels (expected 2 and 1)"
        )
    next_button = buttons[1]
    label = labels[0]
    shown = [label.text()]

    def press_next():
        next_button.click()
        text = label.text()
        if text == shown[0]:
            raise RuntimeError(f"the range label did not change from {text!r}")
        shown[0] = text

    with Devnull():
        press_next()  # fails here, not inside a measurement, when clicks do nothing
    press_next.keep = (control, page)  # the footer lives as long as the operation
    return press_next


def time_loops(op, loops, quiet):
    """Elapsed seconds for ``loops`` operations."""
    if quiet:
        with Devnull():
            return _time_loops(op, loops)
    return _time_loops(op, loops)


def _time_loops(op, loops):
    if isinstance(op, Iterator):  # one operation per step
        steps = itertools.islice(op, loops)
        start = perf_counter()
        for _ in steps:
            pass
        return perf_counter() - start
    iterations = range(loops)
    start = perf_counter()
    for _ in iterations:
        op()
    return perf_counter() - start
