"""The compiled footer's shortcuts end as the plain-Python reference, the bench's
peer, does when what they rest on changes under them.

The module reads ``value`` straight from the toolkit's own ``State`` and calls
its bound ``set`` directly, and keeps the global names it has looked up until
the module's namespace or the builtins change. Each case below renders a
footer on both sides, each of its own module's class, with the toolkit's real
``State`` and ``useState``, warms the shortcuts with a refresh, then changes
something they rest on (in the namespace of the side's own module) and runs a
refresh and both presses: every call must end with the same result or the
same exception, and leave the same view states and page requests.
"""

import builtins
import functools
from typing import Any

import pytest
from _subprocess_util import run_scenario
from footer_peer import SIDE_MODULES
from PySide6.QtWidgets import QWidget
from recording_toolkit import RecordingToolkit

from vantorel import hooks
from vantorel.hooks import State


class OtherState:
    """A class that is not the toolkit's State, bound in its place."""


class ShiftedState(State[Any]):
    """A subclass whose ``value`` is not the slot's."""

    @property
    def value(self) -> Any:
        return super().value + 1  # type: ignore[misc]


class PlainSubState(State[Any]):
    pass


class LookalikeKey:
    """A namespace key that is not a str but matches one while ``matches`` holds."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.matches = True

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other: object) -> bool:
        return self.matches and other == self.name


def rebind_state_midway(footer: Any, namespace: dict) -> None:
    """The row count's value read rebinds ``State``: the rows-per-page test that
    follows in the same page count must see the new binding."""

    class Rebinding(State[Any]):
        @property
        def value(self) -> Any:
            namespace["State"] = OtherState
            return super().value  # type: ignore[misc]

    footer._count = Rebinding(57)


def shadow_in_builtins(footer: Any, namespace: dict) -> None:
    del namespace["State"]
    builtins.State = State  # type: ignore[attr-defined]


def rebind_in_builtins(footer: Any, namespace: dict) -> None:
    builtins.State = OtherState  # type: ignore[attr-defined]


def shadow_builtins_again(footer: Any, namespace: dict) -> None:
    namespace["State"] = OtherState


def change_class(footer: Any, namespace: dict) -> None:
    footer._page.__class__ = ShiftedState


def replace_setter(footer: Any, namespace: dict) -> None:
    # A setter that is the bound set of another state: it must change that one.
    footer.setTotalPages = State(0).set


# Each case: phases of (change, what the footer's properties are made of), a
# change made on the footer and the namespace of its module.
CASES = {
    "a global rebound": [lambda footer, namespace: namespace.__setitem__("State", OtherState)],
    "a global deleted": [lambda footer, namespace: namespace.__delitem__("State")],
    "shadowed in the builtins, then changed there, then shadowed again": [
        shadow_in_builtins,
        rebind_in_builtins,
        shadow_builtins_again,
    ],
    "a global rebound in the middle of a refresh": [rebind_state_midway],
    "a State subclass whose value is a property": [
        lambda footer, namespace: setattr(footer, "_page", ShiftedState(1))
    ],
    "a State whose class is changed": [change_class],
    "a setter replaced by another state's": [replace_setter],
}


def describe(result: Any) -> Any:
    if isinstance(result, State):
        return ("State", type(result).__name__, describe(result.value))
    return repr(result)


def run_side(side: str, phases: list, monkeypatch: pytest.MonkeyPatch, page: Any) -> list:
    """Render on one side, refresh, then per phase: change, refresh, press next and prev."""
    module = SIDE_MODULES[side]
    monkeypatch.setattr(module, "State", State)
    toolkit = RecordingToolkit().install(monkeypatch, module=module)
    made: list = []

    def use_state(*args: Any, **kwargs: Any) -> Any:
        pair = hooks.useState(*args, **kwargs)
        made.append(pair[0])
        return pair

    monkeypatch.setattr(module, "useState", use_state)
    requested: list = []
    footer = module.TablePagination(
        count=State(57), page=page(), rowsPerPage=State(10), onPageChange=requested.append
    )
    module.TablePagination.renderUi(footer)
    effect = toolkit.effects[-1].callback
    prev_press, next_press = (call.kwargs["onClick"] for call in toolkit.named("IconButton"))
    record: list = []

    def attempt(label: str, action: Any) -> None:
        try:
            outcome: Any = ("returned", describe(action()))
        except Exception as error:
            outcome = ("raised", type(error).__name__, str(error))
        record.append((label, outcome, [describe(s) for s in made], list(requested)))

    try:
        attempt("warm-up refresh", effect)
        for index, change in enumerate(phases):
            attempt(f"change {index}", functools.partial(change, footer, vars(module)))
            attempt(f"refresh {index}", effect)
            attempt(f"next {index}", next_press)
            attempt(f"prev {index}", prev_press)
    finally:
        monkeypatch.undo()
        if hasattr(builtins, "State"):
            del builtins.State  # type: ignore[attr-defined]
        footer.deleteLater()
    return record


@pytest.mark.parametrize(
    "page", [lambda: State(1), lambda: PlainSubState(1)], ids=["State", "subclass"]
)
@pytest.mark.parametrize("case", list(CASES))
def test_shortcuts_end_as_the_reference_does(case, page, monkeypatch, capsys):
    compiled = run_side("compiled", CASES[case], monkeypatch, page)
    compiled_out = capsys.readouterr().out
    reference = run_side("reference", CASES[case], monkeypatch, page)
    assert capsys.readouterr().out == compiled_out
    for mine, theirs in zip(compiled, reference, strict=True):
        assert mine == theirs


def test_only_subclasses_can_change_class():
    """Why an exact-type test is enough: a State's own instances keep their class."""
    with pytest.raises(TypeError):
        State(1).__class__ = PlainSubState  # type: ignore[assignment]


def test_a_key_that_is_not_a_str_turns_the_name_cache_off():
    """A lookalike key may stop matching without the namespace changing: from the
    moment one is added, every lookup must go to the dicts again. Run in its own
    interpreter, since the cache stays off there for good."""
    report = run_scenario(
        """
        import pytest
        from PySide6.QtWidgets import QApplication

        app = QApplication([])
        import test_fast_paths as cases

        outcomes = {}
        for side in ("compiled", "reference"):
            with pytest.MonkeyPatch.context() as monkeypatch:
                def phases():
                    key = cases.LookalikeKey("State")

                    def add_key(footer, namespace):
                        del namespace["State"]
                        namespace[key] = cases.State

                    def stop_matching(footer, namespace):
                        key.matches = False

                    def drop_key(footer, namespace):
                        del namespace[key]
                        namespace["State"] = cases.State

                    return [add_key, stop_matching, drop_key]

                outcomes[side] = cases.run_side(side, phases(), monkeypatch, lambda: cases.State(1))
        report(**{side: repr(record) for side, record in outcomes.items()})
        """
    )
    assert report["compiled"] == report["reference"]
    assert "is not defined" in report["compiled"]


def test_the_ancestor_walk_keeps_the_widget_class_imported_at_load(monkeypatch):
    """``QWidget`` rebound in the module's namespace after the load changes nothing:
    a child that is the footer's own parent is still refused."""
    outcomes = {}
    for side, module in SIDE_MODULES.items():
        with monkeypatch.context() as patched:
            RecordingToolkit().install(patched, module=module)
            patched.setattr(module, "QWidget", OtherState)
            parent = QWidget()
            footer = module.TablePagination(
                count=State(57), page=State(0), rowsPerPage=State(10), children=[parent]
            )
            try:
                module.TablePagination.renderUi(footer, None, parent)
                outcomes[side] = ("rendered",)
            except Exception as error:
                outcomes[side] = (type(error).__name__, str(error))
            finally:
                parent.deleteLater()
    assert outcomes["compiled"] == outcomes["reference"]
    assert outcomes["compiled"][0] == "ValueError"
