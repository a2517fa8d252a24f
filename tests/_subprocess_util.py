"""Running a scenario in a fresh interpreter, and a stand-in toolkit to run it against.

The compiled module loads once per process and refuses to be initialised
again, so scenarios about loading run in a child interpreter. The child gets
the parent's import path, so it finds the module wherever the parent does
(the source tree or an installed package).
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from footer_facts import MODULE_NAME

_MARKER = "@@scenario-report@@ "

_PRELUDE = f"""\
import json as _json


def report(**values):
    print({_MARKER!r} + _json.dumps(values), flush=True)

"""


def extension_path() -> Path:
    """The compiled module's file, found without importing the module."""
    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None and spec.origin, "the compiled module is not built"
    return Path(spec.origin)


def run_scenario(code: str, *, path_first: Path | None = None, timeout: float = 120) -> dict:
    """Run ``code`` in a new interpreter and return what it passed to ``report(...)``.

    ``path_first`` goes in front of the import path (a stand-in toolkit).
    The scenario must call ``report`` once; a non-zero exit fails the test
    with the child's output.
    """
    entries = [str(path_first)] if path_first is not None else []
    entries += [entry for entry in sys.path if entry and os.path.isdir(entry)]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(entries)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env.pop("PYTHONSTARTUP", None)
    cwd = path_first if path_first is not None else Path(sys.prefix)
    completed = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", _PRELUDE + textwrap.dedent(code)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if completed.returncode != 0:
        pytest.fail(
            f"scenario exited with {completed.returncode}\n"
            f"--- stdout\n{completed.stdout}\n--- stderr\n{completed.stderr}"
        )
    reports = [
        line[len(_MARKER) :] for line in completed.stdout.splitlines() if line.startswith(_MARKER)
    ]
    assert len(reports) == 1, f"scenario reported {len(reports)} times:\n{completed.stdout}"
    return json.loads(reports[0])


_FAKE_HOOKS = """\
class State:
    def __init__(self, initial=None):
        self.value = initial


def useState(initial=None, component=None):
    state = State(initial)
    return state, lambda value: setattr(state, "value", value)


def useEffect(callback, deps, component=None):
    return None
"""

_FAKE_COMPONENT = """\
created = []


class Component:
    created = created

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        created.append(cls.__qualname__)


class RenderContext:
    pass
"""

_FAKE_SERIALIZER = """\
class Serializer:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
"""

_FAKE_WIDGET = """\
class {name}:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
"""

_WIDGET_MODULES = {
    "stack": "Stack",
    "typography": "Typography",
    "icon_button": "IconButton",
    "iconify": "Iconify",
    "textfield": "TextField",
    "menu_item": "MenuItem",
}


def make_fake_toolkit(root: Path, *, hooks_source: str = _FAKE_HOOKS) -> Path:
    """Write a minimal ``vantorel`` package under ``root`` holding a copy of the compiled module.

    Returns ``root``, the directory to put in front of the import path.
    ``Component.created`` lists the qualified names of its subclasses, so a
    scenario can tell how often the class statement ran.
    """
    package = root / "vantorel"
    material = package / "material"
    pagination = material / "table_pagination"
    pagination.mkdir(parents=True)
    for directory in (package, material, pagination):
        (directory / "__init__.py").write_text("")
    (package / "hooks.py").write_text(hooks_source)
    (material / "component.py").write_text(_FAKE_COMPONENT)
    for module, name in _WIDGET_MODULES.items():
        (material / f"{module}.py").write_text(_FAKE_WIDGET.format(name=name))
    (pagination / "_serializer.py").write_text(_FAKE_SERIALIZER)
    so = extension_path()
    shutil.copyfile(so, pagination / so.name)
    return root
