"""One process of the real-widget comparison: one implementation, one scenario.

    widgets_child.py IMPL SCENARIO N OUT [--callgrind]

IMPL is ``hand`` (the footer written by hand in plain PySide6, bench/peer_qt),
``cpp``, ``py`` or ``cy`` (the compiled module and its peers, loaded as the
harness loads them), with ``-a11y`` appended for an accessibility client
being active; for the import also ``qt`` (``import PySide6.QtWidgets`` alone).

- construct_render, construct_paint, next_press, count_change: N operations
  (after a warm-up, then N and 2N under cgloop with ``--callgrind``);
- thousand: N footers constructed, rendered and kept alive, timed, with the
  resident size before and after;
- import: the one import of the module in this fresh interpreter.

Every scenario checks once, before it measures, that it does what it says (the
range label shows the range, the paint gives pixels, a press or a count change
changes the label): a scenario that breaks fails the process. The report, a
JSON object, goes to OUT; standard output goes to the null device (the
footer's trace line).
"""

import gc
import importlib
import json
import os
import sys
from pathlib import Path
from time import perf_counter

import scenarios

PEER_QT_DIR = scenarios.BENCH / "peer_qt"
CGLOOP_DIR = scenarios.BUILD / "cgloop"
OP_SCENARIOS = ("construct_render", "construct_paint", "next_press", "count_change")
SCENARIOS = (*OP_SCENARIOS, "thousand", "import")
IMPLS = ("hand", "cpp", "py", "cy")
A11Y = "-a11y"
IMPORT_MODULES = {
    "qt": "PySide6.QtWidgets",
    "hand": "table_pagination_qt",
    **scenarios.IMPL_MODULES,
}
# A name the imported module must have once the import is done.
IMPORTED_NAME = {"qt": "QWidget", "hand": "HandWrittenPagination"}
WARMUP = 20
SHOWN = "1-10 of 57"

# Lives until the interpreter ends, after every footer.
_application = None


class Broken(Exception):
    """A scenario that does not do what it measures."""


def enter():
    """The real toolkit's paths, as the harness's real configuration has them, and
    the hand-written footer's; nothing of Qt is imported yet."""
    sys.pycache_prefix = str(scenarios.BUILD / "pycache")
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    paths = (scenarios.BENCH, PEER_QT_DIR, scenarios.PEER_DIR, scenarios.CYTHON_DIR)
    wanted = [str(path) for path in paths]
    sys.path[:] = wanted + [entry for entry in sys.path if entry not in wanted]


def looper(callgrind):
    """``loop(op, n, label=None)``: cgloop's under callgrind, a plain loop otherwise."""
    if callgrind:
        sys.path.insert(0, str(CGLOOP_DIR))
        import cgloop

        return cgloop.loop

    def loop(op, n, label=None):
        for _ in range(n):
            op()

    return loop


def _ignore(value=None):
    return None


def factories(impl):
    """``(make, live)``: ``make()`` constructs and renders a footer of 57 rows;
    ``live()`` one of 100,000,000 rows whose owner follows its page changes,
    returned as ``(footer, set_count)``."""
    if impl == "hand":
        from table_pagination_qt import HandWrittenPagination

        def make():
            return HandWrittenPagination(57, 0, 10, (5, 10, 25), _ignore, _ignore)

        def live():
            footer = HandWrittenPagination(100_000_000, 0, 10, (5, 10, 25), None, _ignore)
            footer.on_page_change = footer.set_page
            return footer, footer.set_count

        return make, live

    from vantorel.hooks import State

    cls = scenarios.load(impl).TablePagination
    render = cls.renderUi

    def make():
        footer = cls(
            count=State(57),
            page=State(0),
            rowsPerPage=State(10),
            rowsPerPageOptions=[5, 10, 25],
            onPageChange=_ignore,
            onRowsPerPageChange=_ignore,
        )
        render(footer, None, None)
        return footer

    def live():
        page, count = State(0), State(100_000_000)
        footer = cls(
            count=count,
            page=page,
            rowsPerPage=State(10),
            rowsPerPageOptions=[5, 10, 25],
            onPageChange=page.set,
            onRowsPerPageChange=_ignore,
        )
        render(footer, None, None)
        return footer, count.set

    return make, live


def parts(footer):
    """The footer's next button and range label, found the same way for every one."""
    from PySide6.QtWidgets import QLabel, QToolButton

    buttons = footer.findChildren(QToolButton)
    labels = [
        label for label in footer.findChildren(QLabel) if scenarios.RANGE_TEXT.match(label.text())
    ]
    if len(buttons) != 2 or len(labels) != 1:
        raise Broken(
            f"the footer has {len(buttons)} tool buttons and {len(labels)} range labels "
            "(expected 2 and 1)"
        )
    return buttons[1], labels[0]


def check_made(footer):
    _, label = parts(footer)
    if label.text() != SHOWN:
        raise Broken(f"the range label shows {label.text()!r}, not {SHOWN!r}")


def painted(picture):
    from PySide6.QtGui import QImage

    gray = picture.toImage().convertToFormat(QImage.Format.Format_Grayscale8)
    if gray.isNull() or len(set(gray.constBits().tobytes())) < 2:
        raise Broken(f"grab() painted nothing on {picture.width()}x{picture.height()} pixels")


def operation(scenario, make, live):
    if scenario == "construct_render":
        check_made(make())
        return make
    if scenario == "construct_paint":
        footer = make()
        check_made(footer)
        painted(footer.grab())

        def construct_and_paint():
            make().grab()

        return construct_and_paint
    footer, set_count = live()
    next_button, label = parts(footer)
    shown = [label.text()]
    if scenario == "next_press":
        press = next_button.click
    elif scenario == "count_change":
        counts = iter(range(99_999_999, 0, -1))

        def press():
            set_count(next(counts))
    else:
        raise ValueError(f"unknown scenario {scenario!r}")

    def change():
        press()
        text = label.text()
        if text == shown[0]:
            raise Broken(f"{scenario}: the range label did not change from {text!r}")
        shown[0] = text

    change()
    change.keep = footer  # the footer lives as long as the operation
    return change


def vm_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Broken("no VmRSS in /proc/self/status")


def thousand(make, n):
    dropped = [make() for _ in range(WARMUP)]
    del dropped
    gc.collect()
    before = vm_rss_kib()
    start = perf_counter()
    kept = [make() for _ in range(n)]
    seconds = perf_counter() - start
    gc.collect()
    after = vm_rss_kib()
    for footer in (kept[0], kept[-1]):
        check_made(footer)
    return {"n": n, "seconds": seconds, "rss_before_kib": before, "rss_after_kib": after}


def imported(impl, loop):
    name = IMPORT_MODULES[impl]
    if name in sys.modules:
        raise Broken(f"{name} is imported before it is measured")
    holder = []
    gc.collect()
    loop(lambda: holder.append(importlib.import_module(name)), 1, "import")
    attribute = IMPORTED_NAME.get(impl, "TablePagination")
    if not hasattr(holder[0], attribute):
        raise Broken(f"{name} has no {attribute}")
    return {}


def main(argv):
    impl, scenario, n, out, *flags = argv
    callgrind = flags == ["--callgrind"]
    base, a11y = impl.removesuffix(A11Y), impl.endswith(A11Y)
    known = (*IMPLS, "qt") if scenario == "import" and not a11y else IMPLS
    if scenario not in SCENARIOS or base not in known or flags not in ([], ["--callgrind"]):
        sys.exit(__doc__)
    n = int(n)
    enter()
    loop = looper(callgrind)
    sys.stdout = open(os.devnull, "w")  # noqa: SIM115 - for the life of the process
    if scenario == "import":
        report = imported(base, loop)
    else:
        from PySide6.QtGui import QAccessible
        from PySide6.QtWidgets import QApplication

        global _application
        _application = QApplication(["bench"])
        if a11y:
            QAccessible.setActive(True)
        make, live = factories(base)
        if scenario == "thousand":
            report = thousand(make, n)
        else:
            op = operation(scenario, make, live)
            if callgrind:
                loop(op, WARMUP)
                gc.collect()
                loop(op, n, "one")
                gc.collect()
                loop(op, 2 * n, "two")
            else:
                loop(op, n)
            report = {"n": n}
    Path(out).write_text(json.dumps(report))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Broken as exc:
        sys.exit(f"widgets_child.py {' '.join(sys.argv[1:3])}: {exc}")
