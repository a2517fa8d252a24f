"""Checks that the toolkit's modules import one way.

Usage: python scripts/check_imports.py [--graph]

Reads every module of src/vantorel and the imports each one makes anywhere in
its text, at load or inside a function: a lazy import is an import all the same.
A compiled module is read through its stub, whose imports are those it makes at
load, except where COMPILED_IMPORTS says otherwise. Exits 1, naming them, when the imports
make a cycle, or when a module of the state rules (see PURE) reaches Qt through
any chain of imports. --graph prints each module with what it imports of the
package and of Qt.
"""

import argparse
import ast
import graphlib
import sys
from pathlib import Path

PACKAGE_ROOT = Path(__file__).resolve().parent.parent / "src"
PACKAGE = "vantorel"
QT_PACKAGES = ("PySide6", "shiboken6")
# The state rules and what they are made of: usable, and importable, without Qt.
PURE = ("vantorel.hooks", "vantorel._state", "vantorel._keywords")
# The state core imports nothing of the package (vantorel.hooks installs its
# functions into it) and the collector's steps nothing at all; their stubs
# import names for annotations only.
COMPILED_IMPORTS: dict[str, set[str]] = {"vantorel._state": set(), "vantorel._collect": set()}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE_ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def resolve(importer: str, is_package: bool, node: ast.ImportFrom) -> str:
    if node.level == 0:
        return node.module or ""
    base = importer.split(".")
    if not is_package:
        base.pop()
    base = base[: len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def imports_of(path: Path, modules: set[str]) -> set[str]:
    """The package's modules and the Qt packages that ``path`` imports."""
    importer = module_name(path)
    is_package = path.stem == "__init__"
    found: set[str] = set()

    def add(name: str) -> None:
        top = name.split(".")[0]
        if top in QT_PACKAGES:
            found.add(top)
        elif top == PACKAGE:
            # The longest prefix that is one of the package's modules.
            while name and name not in modules:
                name = name.rpartition(".")[0]
            if name and name != importer:
                found.add(name)

    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                add(alias.name)
        elif isinstance(node, ast.ImportFrom):
            target = resolve(importer, is_package, node)
            for alias in node.names:
                # "from package import module" imports the module.
                full = f"{target}.{alias.name}"
                add(full if full in modules else target)
    return found


def graph() -> dict[str, set[str]]:
    paths = {}
    for path in sorted((PACKAGE_ROOT / PACKAGE).rglob("*.py*")):
        if path.suffix in (".py", ".pyi"):
            name = module_name(path)
            # A module's source wins over its stub; compiled modules have only a stub.
            if path.suffix == ".py" or name not in paths:
                paths[name] = path
    modules = set(paths)
    return {
        name: COMPILED_IMPORTS[name] if name in COMPILED_IMPORTS else imports_of(path, modules)
        for name, path in sorted(paths.items())
    }


def cycle(edges: dict[str, set[str]]) -> list[str] | None:
    """One chain of imports that comes back to where it began, or None."""
    within = {name: targets & edges.keys() for name, targets in edges.items()}
    try:
        graphlib.TopologicalSorter(within).prepare()
    except graphlib.CycleError as error:
        # Given with each module before the one that imports it.
        return list(reversed(error.args[1]))
    return None


def reach(edges: dict[str, set[str]], start: str) -> dict[str, str]:
    """What ``start`` imports through any chain: each module with the one that imports it."""
    seen = {start: ""}
    todo = [start]
    while todo:
        node = todo.pop()
        for target in sorted(edges.get(node, ())):
            if target not in seen:
                seen[target] = node
                todo.append(target)
    return seen


def chain(seen: dict[str, str], end: str) -> str:
    links = [end]
    while seen[links[-1]]:
        links.append(seen[links[-1]])
    return " -> ".join(reversed(links))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graph", action="store_true", help="print the import graph")
    args = parser.parse_args(argv)
    edges = graph()
    if args.graph:
        for name, targets in edges.items():
            print(f"{name}: {', '.join(sorted(targets)) or '-'}")
    found = cycle(edges)
    problems = [f"import cycle: {' -> '.join(found)}"] if found else []
    for name in PURE:
        seen = reach(edges, name)
        problems += [f"{name} reaches Qt: {chain(seen, qt)}" for qt in QT_PACKAGES if qt in seen]
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(edges)} modules, {'no' if not problems else len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
