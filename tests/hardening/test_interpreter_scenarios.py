"""Loading in unusual orders, each in a fresh interpreter process: other
interpreters of the process, a run of failed loads followed by one that works,
and the module removed from ``sys.modules`` and imported again and again.

The child processes inherit the environment, so when the suite runs against
the sanitizer build (``scripts/sanitize.sh``) every scenario runs under it too;
``TABLE_PAGINATION_SANITIZED=1`` then makes each scenario check that the
sanitizer runtime really is loaded in the child.
"""

import os
import textwrap
from pathlib import Path

import pytest
from _subprocess_util import extension_path, make_fake_toolkit, run_scenario

SANITIZED = os.environ.get("TABLE_PAGINATION_SANITIZED") == "1"
REFUSED = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Reported by every scenario: whether the child runs with the sanitizer runtime.
_SANITIZER_PROBE = """
def sanitized():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)
"""

_FAKE_QT = {
    "__init__.py": "",
    "QtWidgets.py": (
        "class QWidget:\n"
        "    def __init__(self, parent=None):\n"
        "        self.object_name = ''\n\n"
        "    def setObjectName(self, name):\n"
        "        self.object_name = name\n\n\n"
        "class QFrame(QWidget):\n"
        "    pass\n\n\n"
        "class QHBoxLayout:\n"
        "    def __init__(self, parent=None):\n"
        "        self.widgets = []\n\n"
        "    def setContentsMargins(self, *margins):\n"
        "        pass\n\n"
        "    def setSpacing(self, spacing):\n"
        "        pass\n\n"
        "    def addWidget(self, widget):\n"
        "        self.widgets.append(widget)\n"
    ),
    "QtCore.py": "class Signal:\n    def __init__(self, *types):\n        self.types = types\n",
}

_RENDERING_STACK = (
    "class Stack:\n"
    "    def __init__(self, **kwargs):\n"
    "        self.kwargs = kwargs\n\n"
    "    def renderUi(self, ctx=None, parent=None):\n"
    "        return object()\n"
)

# Renders a footer with the stand-in toolkit and presses both buttons.
_USE_THE_FOOTER = """
def use_the_footer(module):
    import contextlib
    import gc
    import io

    from vantorel.hooks import State

    reported = []
    footer = module.TablePagination()
    properties = {
        "_count": State(57),
        "_page": State(2),
        "_rowsPerPage": State(10),
        "_rowsPerPageOptions": None,
        "_onPageChange": reported.append,
        "_onRowsPerPageChange": reported.append,
        "_children": None,
    }
    for name, value in properties.items():
        setattr(footer, name, value)
    buttons = []
    real_button = module.IconButton

    def button(**kwargs):
        buttons.append(kwargs["onClick"])
        return real_button(**kwargs)

    module.IconButton = button
    try:
        assert footer.renderUi() is footer
    finally:
        module.IconButton = real_button
    with contextlib.redirect_stdout(io.StringIO()):
        for press in buttons:
            press()
    assert reported == [1, 3], reported
    del footer, buttons
    gc.collect()
    return True
"""


def qt_free_toolkit(root: Path) -> Path:
    """The stand-in toolkit of the loading tests, with stand-ins for Qt as well,
    so that the module loads where Qt for Python cannot (another interpreter)."""
    make_fake_toolkit(root)
    qt = root / "PySide6"
    qt.mkdir()
    for name, source in _FAKE_QT.items():
        (qt / name).write_text(source)
    (root / "vantorel" / "material" / "stack.py").write_text(_RENDERING_STACK)
    return root


def scenario(code: str, *, prelude: str = "", **options) -> dict:
    """Run ``code`` (indented as in a test) after ``prelude`` in a new interpreter.

    Every scenario reports ``sanitized=sanitized()``.
    """
    result = run_scenario(_SANITIZER_PROBE + prelude + textwrap.dedent(code), **options)
    sanitized = result.pop("sanitized")
    if SANITIZED:
        assert sanitized, "the child did not run with the sanitizer runtime"
    return result


def test_suite_runs_on_the_build_it_was_asked_for():
    if not SANITIZED:
        pytest.skip("only when the suite runs against the sanitizer build")
    # The instrumented module names the sanitizer runtimes among its dependencies.
    data = extension_path().read_bytes()
    assert b"libasan.so" in data and b"libubsan.so" in data


def test_other_interpreters_are_refused_and_the_first_one_goes_on():
    result = scenario(
        """
        import contextlib
        import gc
        import io

        import _interpreters
        from PySide6.QtWidgets import QApplication, QToolButton

        app = QApplication([])

        import vantorel.material.table_pagination.table_pagination as module
        from vantorel.hooks import State

        page = State(0)
        footer = module.TablePagination(count=57, page=page, rowsPerPage=10, onPageChange=page.set)
        footer.renderUi()

        attempt = "import vantorel.material.table_pagination.table_pagination"
        failures = []
        for config in ("legacy", "isolated"):
            interpreter = _interpreters.create(config)
            for _ in range(3):
                failure = _interpreters.run_string(interpreter, attempt)
                failures.append([config, failure.type.__name__, failure.msg] if failure else None)
            _interpreters.destroy(interpreter)
        gc.collect()

        # The first interpreter's footer is untouched.
        with contextlib.redirect_stdout(io.StringIO()):
            footer.findChildren(QToolButton)[-1].click()
        report(failures=failures, page=page.value, sanitized=sanitized())
        """
    )
    legacy = [f for f in result["failures"] if f[0] == "legacy"]
    isolated = [f for f in result["failures"] if f[0] == "isolated"]
    assert legacy == [["legacy", "ImportError", REFUSED]] * 3
    # An interpreter with its own lock is turned away by the import system itself.
    assert [f[1] for f in isolated] == ["ImportError"] * 3
    assert result["page"] == 1


def test_an_interpreter_that_loads_first_keeps_the_module(tmp_path):
    root = qt_free_toolkit(tmp_path)
    in_the_other = (
        "import vantorel.material.table_pagination.table_pagination as module\n"
        + _USE_THE_FOOTER
        + "assert use_the_footer(module)\n"
    )
    result = scenario(
        f"""
        import gc

        import _interpreters

        interpreter = _interpreters.create("legacy")
        failure = _interpreters.run_string(interpreter, {in_the_other!r})
        _interpreters.destroy(interpreter)
        gc.collect()

        refusals = []
        for _ in range(2):
            try:
                import vantorel.material.table_pagination.table_pagination
            except ImportError as exc:
                refusals.append(str(exc))
        report(
            first=None if failure is None else [failure.type.__name__, failure.msg],
            refusals=refusals,
            sanitized=sanitized(),
        )
        """,
        path_first=root,
    )
    assert result["first"] is None
    assert result["refusals"] == [REFUSED] * 2


def test_failed_loads_of_every_kind_then_one_that_works(tmp_path):
    root = qt_free_toolkit(tmp_path)
    result = scenario(
        """
        import gc
        import importlib
        import sys

        import PySide6.QtCore as qtcore
        import vantorel.hooks as hooks
        import vantorel.material.component as component
        import vantorel.material.table_pagination._serializer as serializer

        NAME = "vantorel.material.table_pagination.table_pagination"
        use_state, signal, base, serializer_class = (
            hooks.useState,
            qtcore.Signal,
            component.Component,
            serializer.Serializer,
        )


        class RefusingSignal:
            def __init__(self, *types):
                raise RuntimeError("no signals today")


        class Meta(type):
            pass


        class OtherMeta(type):
            pass


        def no_use_state():
            del hooks.useState


        def refusing_signal():
            qtcore.Signal = RefusingSignal


        def metaclass_conflict():
            component.Component = Meta("Component", (base,), {})
            serializer.Serializer = OtherMeta("Serializer", (serializer_class,), {})


        def no_serializer():
            del serializer.Serializer


        def repair():
            hooks.useState = use_state
            qtcore.Signal = signal
            component.Component = base
            serializer.Serializer = serializer_class


        failures = []
        for _ in range(3):
            for breaking in (no_use_state, refusing_signal, metaclass_conflict, no_serializer):
                repair()
                breaking()
                try:
                    importlib.import_module(NAME)
                except Exception as exc:
                    failures.append([breaking.__name__, type(exc).__name__])
                else:
                    failures.append([breaking.__name__, None])
                assert NAME not in sys.modules
                gc.collect()
        repair()
        module = importlib.import_module(NAME)
        works = use_the_footer(module)
        del sys.modules[NAME]
        gc.collect()
        again = importlib.import_module(NAME)
        report(
            failures=failures,
            works=works and use_the_footer(again),
            same=again is module,
            sanitized=sanitized(),
        )
        """,
        prelude=_USE_THE_FOOTER,
        path_first=root,
    )
    expected = [
        ["no_use_state", "ImportError"],
        ["refusing_signal", "RuntimeError"],
        ["metaclass_conflict", "TypeError"],
        ["no_serializer", "ImportError"],
    ]
    assert result["failures"] == expected * 3
    assert result["works"] and result["same"]


def test_removed_from_sys_modules_and_imported_again_and_again():
    result = scenario(
        """
        import contextlib
        import gc
        import importlib
        import io
        import sys

        from PySide6.QtWidgets import QApplication, QToolButton

        app = QApplication([])

        NAME = "vantorel.material.table_pagination.table_pagination"
        module = importlib.import_module(NAME)
        cls = module.TablePagination
        from vantorel.hooks import State

        same, pages = [], []
        for round in range(25):
            del sys.modules[NAME]
            gc.collect()
            again = importlib.import_module(NAME)
            if round % 5 == 0:
                again = importlib.reload(again)
            same.append(again is module and again.TablePagination is cls)
            page = State(round % 3)
            footer = again.TablePagination(
                count=57, page=page, rowsPerPage=10, onPageChange=page.set
            )
            footer.renderUi()
            with contextlib.redirect_stdout(io.StringIO()):
                footer.findChildren(QToolButton)[-1].click()
            pages.append(page.value)
            del footer, again
        gc.collect()
        report(same=same, pages=pages, sanitized=sanitized())
        """
    )
    assert result["same"] == [True] * 25
    assert result["pages"] == [round % 3 + 1 for round in range(25)]
