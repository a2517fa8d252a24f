"""Loading the compiled module: identity, namespace, re-import, refusals and failed loads."""

import importlib
import importlib.util
import sys
import typing

import PySide6.QtCore
import PySide6.QtWidgets
import pytest
from _subprocess_util import make_fake_toolkit, run_scenario
from footer_facts import MODULE_NAME

import vantorel.hooks
import vantorel.material.component
import vantorel.material.icon_button
import vantorel.material.iconify
import vantorel.material.menu_item
import vantorel.material.stack
import vantorel.material.table_pagination._serializer
import vantorel.material.textfield
import vantorel.material.typography
from vantorel.material.table_pagination import table_pagination

# Every name the module imports, with the module it comes from.
IMPORTED_NAMES = {
    "Optional": typing,
    "QHBoxLayout": PySide6.QtWidgets,
    "QFrame": PySide6.QtWidgets,
    "QWidget": PySide6.QtWidgets,
    "Signal": PySide6.QtCore,
    "State": vantorel.hooks,
    "useEffect": vantorel.hooks,
    "useState": vantorel.hooks,
    "Stack": vantorel.material.stack,
    "Typography": vantorel.material.typography,
    "IconButton": vantorel.material.icon_button,
    "Iconify": vantorel.material.iconify,
    "TextField": vantorel.material.textfield,
    "MenuItem": vantorel.material.menu_item,
    "Component": vantorel.material.component,
    "RenderContext": vantorel.material.component,
    "Serializer": vantorel.material.table_pagination._serializer,
}

# Attributes that module creation and the import system set.
MODULE_DUNDERS = {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__"}


def test_module_identity():
    spec = importlib.util.find_spec(MODULE_NAME)
    module = table_pagination
    assert module.__name__ == MODULE_NAME
    assert module.__doc__ is None
    assert module.__package__ == "vantorel.material.table_pagination"
    assert module.__file__ == spec.origin
    assert module.__loader__ is module.__spec__.loader
    # The extension module's spec has no search locations: not a package.
    assert module.__spec__.submodule_search_locations is None
    assert not hasattr(module, "__path__")


def test_namespace_holds_the_imported_names_and_the_class():
    namespace = vars(table_pagination)
    public = {name for name in namespace if not (name.startswith("__") and name.endswith("__"))}
    assert public == set(IMPORTED_NAMES) | {"TablePagination"}
    assert set(namespace) - public <= MODULE_DUNDERS


@pytest.mark.parametrize("name", sorted(IMPORTED_NAMES))
def test_imported_name_is_the_source_object(name):
    assert getattr(table_pagination, name) is getattr(IMPORTED_NAMES[name], name)


def _import_again_after_removal(monkeypatch):
    monkeypatch.delitem(sys.modules, MODULE_NAME)
    return importlib.import_module(MODULE_NAME)


def _reload(monkeypatch):
    return importlib.reload(table_pagination)


@pytest.mark.parametrize(
    "again", [_import_again_after_removal, _reload], ids=["reimport", "reload"]
)
def test_second_load_gives_the_same_module_and_runs_nothing(monkeypatch, again):
    cls = table_pagination.TablePagination
    # Were the imports run again, this entry would be rebound.
    marker = object()
    monkeypatch.setattr(table_pagination, "State", marker)

    module = again(monkeypatch)

    assert module is table_pagination
    assert module.TablePagination is cls
    assert module.State is marker


def test_second_interpreter_is_refused():
    result = run_scenario(
        """
        import sys
        import _interpreters

        import vantorel.material.table_pagination.table_pagination as module

        interpreter = _interpreters.create("legacy")
        code = (
            "import sys\\n"
            "try:\\n"
            "    import vantorel.material.table_pagination.table_pagination\\n"
            "except ImportError as exc:\\n"
            "    assert type(exc) is ImportError, type(exc)\\n"
            "    assert 'vantorel.material.table_pagination.table_pagination' not in sys.modules\\n"
            "    raise\\n"
        )
        failures = [_interpreters.run_string(interpreter, code) for _ in range(2)]
        _interpreters.destroy(interpreter)
        report(
            failures=[[f.type.__name__, f.msg] if f else None for f in failures],
            main_still_loaded=sys.modules[module.__name__] is module
            and module.TablePagination.__name__ == "TablePagination",
        )
        """
    )
    message = (
        "Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )
    # Every attempt in the other interpreter is refused, not just the first.
    assert result["failures"] == [["ImportError", message]] * 2
    assert result["main_still_loaded"]


def test_exec_on_a_second_module_object_is_refused():
    result = run_scenario(
        """
        import importlib
        import importlib.util

        name = "vantorel.material.table_pagination.table_pagination"
        spec = importlib.util.find_spec(name)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        spec.loader.exec_module(second)  # the loaded module itself: nothing happens
        try:
            spec.loader.exec_module(first)
        except Exception as exc:
            error = [type(exc).__name__, str(exc)]
        else:
            error = None
        report(
            distinct=first is not second,
            error=error,
            untouched=sorted(k for k in vars(first) if not k.startswith("__")),
            # The refusal keeps the recorded module: importing hands it out.
            imported_is_recorded=importlib.import_module(name) is second,
        )
        """
    )
    assert result["distinct"]
    assert result["error"] == [
        "RuntimeError",
        "Module 'table_pagination' has already been imported. Re-initialisation is not supported.",
    ]
    assert result["untouched"] == []
    assert result["imported_is_recorded"]


def test_create_step_copies_the_spec():
    # The import system's loader needs a file name, so the create step is
    # reached directly through the module definition, as the loader does.
    result = run_scenario(
        """
        import ctypes
        import importlib.machinery
        import importlib.util
        import sys
        import types

        name = "vantorel.material.table_pagination.table_pagination"
        real = importlib.util.find_spec(name)
        library = ctypes.PyDLL(real.origin)
        library.PyInit_table_pagination.restype = ctypes.c_void_p
        definition = library.PyInit_table_pagination()
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.restype = ctypes.py_object
        create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        execute = ctypes.pythonapi.PyModule_ExecDef
        execute.restype = ctypes.c_int
        execute.argtypes = [ctypes.py_object, ctypes.c_void_p]

        def attributes(module):
            found = {}
            for key in ("__name__", "__file__", "__package__", "__path__"):
                if hasattr(module, key):
                    found[key] = getattr(module, key)
            found["loader_is_spec_loader"] = getattr(module, "__loader__", 0) is spec.loader
            return found

        class BrokenSpec:
            name = "vantorel.material.table_pagination.table_pagination"
            loader = None

            @property
            def origin(self):
                raise ValueError("no origin here")

        results = {}
        for label, spec in [
            ("no_origin", importlib.machinery.ModuleSpec(name, real.loader, origin=None)),
            ("package", importlib.machinery.ModuleSpec(name, None, origin="x", is_package=True)),
            ("bare", types.SimpleNamespace(name=name, loader=None)),
        ]:
            module = create(definition, spec, sys.api_version)
            results[label] = attributes(module)
            if label == "package":
                results["path_is_spec_list"] = (
                    module.__path__ is spec.submodule_search_locations
                )
        try:
            create(definition, BrokenSpec(), sys.api_version)
        except ValueError as exc:
            results["broken"] = str(exc)

        # A module made from a spec without origin loads completely.
        spec = importlib.machinery.ModuleSpec(name, real.loader, origin=None)
        module = create(definition, spec, sys.api_version)
        results["exec"] = execute(module, definition)
        results["loaded"] = [module.__file__, module.TablePagination.__qualname__]
        results["create_again_is_loaded"] = create(definition, real, sys.api_version) is module
        report(**results)
        """
    )
    package = "vantorel.material.table_pagination"
    assert result["no_origin"] == {
        "__name__": MODULE_NAME,
        "__file__": None,
        "__package__": package,
        "loader_is_spec_loader": True,
    }
    assert result["package"] == {
        "__name__": MODULE_NAME,
        "__file__": "x",
        "__package__": MODULE_NAME,
        "__path__": [],
        "loader_is_spec_loader": True,
    }
    assert result["path_is_spec_list"]
    # Missing spec attributes are skipped: no __file__, no __path__.
    assert result["bare"] == {
        "__name__": MODULE_NAME,
        "__package__": None,
        "loader_is_spec_loader": True,
    }
    assert result["broken"] == "no origin here"
    assert result["exec"] == 0
    assert result["loaded"] == [None, "TablePagination"]
    assert result["create_again_is_loaded"]


def test_name_missing_from_its_module_is_taken_from_sys_modules(tmp_path):
    # As `from package import name` does for a submodule not yet bound.
    result = run_scenario(
        """
        import sys
        import vantorel.material.stack as stack

        del stack.Stack
        marker = type("Stack", (), {})
        sys.modules["vantorel.material.stack.Stack"] = marker
        from vantorel.material.stack import Stack as expected
        from vantorel.material.table_pagination import table_pagination

        report(reference=expected is marker, module=table_pagination.Stack is marker)
        """,
        path_first=make_fake_toolkit(tmp_path),
    )
    assert result == {"reference": True, "module": True}


# Failed loads. Each case breaks the stand-in toolkit, tries the import twice
# (once through the import system, once by hand to see the failed module's
# namespace), then repairs the toolkit and imports again. `reference` is the
# plain Python statement that fails the same way, for the expected error.
_NAMES_BEFORE_HOOKS = ["Optional", "QFrame", "QHBoxLayout", "QWidget", "Signal"]
_ALL_IMPORTED = sorted(IMPORTED_NAMES)

# The same class statement written in Python, whose failure the module's must match.
_PLAIN_CLASS_STATEMENT = (
    "from PySide6.QtWidgets import QFrame\n"
    "from vantorel.material.component import Component\n"
    "from vantorel.material.table_pagination._serializer import Serializer\n"
    "class TablePagination(QFrame, Component, Serializer):\n    pass\n"
)

FAILED_LOADS = {
    "hooks_without_useState": dict(
        hooks_source="class State:\n    pass\n\n\ndef useEffect(callback, deps, component=None):\n"
        "    pass\n",
        break_code="",
        reference="from vantorel.hooks import useEffect, useState",
        repair="import vantorel.hooks\nvantorel.hooks.useState = lambda **kw: (None, None)",
        bound=sorted(_NAMES_BEFORE_HOOKS + ["State", "useEffect"]),
    ),
    "unrelated_metaclasses": dict(
        hooks_source=None,
        break_code=(
            "import vantorel.material.component as c\n"
            "class Meta(type):\n    pass\n"
            "c.Component = Meta('Component', (c.Component,), {})\n"
        ),
        reference=_PLAIN_CLASS_STATEMENT,
        repair="c.Component = c.Component.__mro__[1]",
        bound=_ALL_IMPORTED,
    ),
    "prepare_raises": dict(
        hooks_source=None,
        break_code=(
            "import vantorel.material.component as c\n"
            "from PySide6.QtWidgets import QFrame\n"
            "class Meta(type(QFrame)):\n"
            "    @classmethod\n"
            "    def __prepare__(mcls, name, bases, **kwargs):\n"
            "        raise LookupError(f'no namespace for {name}')\n"
            "c.Component = Meta('Component', (c.Component,), {})\n"
        ),
        reference=_PLAIN_CLASS_STATEMENT,
        repair="c.Component = c.Component.__mro__[1]",
        bound=_ALL_IMPORTED,
    ),
}


@pytest.mark.parametrize("case", list(FAILED_LOADS))
def test_failed_load_keeps_bound_names_and_a_later_import_starts_over(tmp_path, case):
    params = FAILED_LOADS[case]
    kwargs = {} if params["hooks_source"] is None else {"hooks_source": params["hooks_source"]}
    root = make_fake_toolkit(tmp_path, **kwargs)
    result = run_scenario(
        f"""
        import importlib
        import importlib.util
        import sys

        name = "vantorel.material.table_pagination.table_pagination"

        def describe(exc):
            return [type(exc).__name__, str(exc)]

        def public(module):
            return sorted(k for k in vars(module) if not k.startswith("__"))

        exec({params["break_code"]!r})
        try:
            exec({params["reference"]!r}, {{}})
        except Exception as exc:
            expected = describe(exc)
            expected_origin = [getattr(exc, "name", None), getattr(exc, "path", None)]

        try:
            import vantorel.material.table_pagination.table_pagination
        except Exception as exc:
            first = describe(exc)
            first_origin = [getattr(exc, "name", None), getattr(exc, "path", None)]
        listed_after_failure = name in sys.modules

        spec = importlib.util.find_spec(name)
        failed = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(failed)
        except Exception as exc:
            second = describe(exc)

        exec({params["repair"]!r})
        import vantorel.material.component
        module = importlib.import_module(name)
        report(
            expected=expected,
            expected_origin=expected_origin,
            first=first,
            first_origin=first_origin,
            listed_after_failure=listed_after_failure,
            second=second,
            bound=public(failed),
            fresh_module=module is not failed,
            loaded=public(module),
            classes_made=vantorel.material.component.Component.created,
        )
        """,
        path_first=root,
    )
    assert result["first"] == result["expected"]
    assert result["first_origin"] == result["expected_origin"]
    assert not result["listed_after_failure"]
    # The second attempt ran the exec again and failed at the same point.
    assert result["second"] == result["expected"]
    assert result["bound"] == params["bound"]
    assert result["fresh_module"]
    assert result["loaded"] == sorted(_ALL_IMPORTED + ["TablePagination"])
    assert result["classes_made"][-1] == "TablePagination"
    assert result["classes_made"].count("TablePagination") == 1


def test_a_name_missing_from_the_toolkit_fails_the_import_as_the_statement_would():
    # The statement's own error carries name and name_from; the interpreter's
    # "did you mean" hint is built from them.
    result = run_scenario(
        """
        import vantorel.hooks as hooks

        del hooks.useState
        errors = []
        for load in (
            lambda: exec("from vantorel.hooks import useState", {}),
            lambda: __import__("vantorel.material.table_pagination.table_pagination"),
        ):
            try:
                load()
            except ImportError as error:
                errors.append([error.name, error.name_from])
        report(errors=errors)
        """
    )
    assert result["errors"] == [["vantorel.hooks", "useState"]] * 2


def test_importing_the_footer_leaves_the_costly_qt_names_to_the_first_footer():
    # Qt for Python makes a class or namespace at the first look-up of its name.
    report = run_scenario(
        f"""
        import sys
        import PySide6.QtCore, PySide6.QtGui, PySide6.QtWidgets
        import {MODULE_NAME} as module
        made = lambda: sorted(
            name
            for package in (PySide6.QtCore, PySide6.QtGui, PySide6.QtWidgets)
            for name in ("Qt", "QEvent", "QIcon", "QPainter", "QSizePolicy")
            if name in vars(package)
        )
        at_import = made()
        from PySide6.QtWidgets import QApplication, QToolButton
        from vantorel.hooks import State
        app = QApplication([])
        footer = module.TablePagination(count=State(57), page=State(0), rowsPerPage=State(10))
        module.TablePagination.renderUi(footer, None, None)
        buttons = footer.findChildren(QToolButton)
        report(
            at_import=at_import,
            difflib="difflib" in sys.modules,
            icons=[not b.icon().isNull() for b in buttons],
            enabled=[b.isEnabled() for b in buttons],
        )
        """
    )
    assert report["at_import"] == []
    assert report["difflib"] is False
    assert report["icons"] == [True, True]
    assert report["enabled"] == [False, True]
