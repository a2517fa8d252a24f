"""Re-entrant and lifetime-hostile calls: a page callback that presses again,
renders again, deletes attributes, rebinds module globals or drops the last
outside reference to the footer, and finalisers or weak-reference callbacks
that run in the middle of a call. Every case ends as the footer's rules say,
without a crash."""

import builtins
import sys
import weakref

import pytest
from _leak_check import collect
from footer_facts import COMPONENT_NAMES, NEXT_PAGE_LINE, OWN_ATTRIBUTES, PROPERTIES
from recording_toolkit import (
    FakeState,
    footer_module,
    inner_functions,
    new_footer,
    render,
)

from vantorel.hooks import State


class Rendered:
    """A rendered footer of 6 pages (57 rows, 10 per page) whose page callback
    applies the page and then runs ``self.on_page``, actions set by the test."""

    def __init__(self, toolkit, page=0):
        self.toolkit = toolkit
        self.reported = []
        self.on_page = []
        self.page = State(page)
        self.footer = new_footer(count=State(57), page=self.page, onPageChange=self._callback)
        render(self.footer)
        previous, following = toolkit.buttons()
        self.prev = previous.kwargs["onClick"]
        self.next = following.kwargs["onClick"]
        self.effect = toolkit.effect
        self.update_ui = inner_functions(self.prev)["_update_ui"]
        toolkit.calls.clear()

    def _callback(self, page):
        self.reported.append(page)
        self.page.set(page)
        for action in list(self.on_page):
            action(page)

    def refreshes(self):
        return [call.args[0] for call in self.toolkit.named("set:range_label")]


# --- the page callback presses, renders and refreshes again -----------------------------


def test_callback_presses_the_same_handler_again(toolkit, capsys):
    view = Rendered(toolkit)
    depth = []

    def press_again(page):
        if len(depth) < 3:
            depth.append(page)
            view.next()

    view.on_page.append(press_again)
    assert view.next() is None
    # Each nested press saw the page that the one before it applied.
    assert view.reported == [1, 2, 3, 4]
    assert capsys.readouterr().out == "".join(f"{NEXT_PAGE_LINE} {p} 6\n" for p in range(4))
    # Every press ends with its own refresh, innermost first, all of the final page.
    assert view.refreshes() == ["41-50 of 57"] * 4
    assert view.footer.previous_enable.value is True


def test_unbounded_re_entry_ends_in_recursion_error_and_the_footer_still_works(toolkit):
    pressing = []
    footer = new_footer(page=State(2), onPageChange=lambda page: pressing[0]())
    render(footer)
    previous = toolkit.buttons()[0].kwargs["onClick"]
    pressing.append(previous)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    try:
        with pytest.raises(RecursionError):
            previous()
    finally:
        sys.setrecursionlimit(limit)
    reported = []
    footer._onPageChange = reported.append
    toolkit.calls.clear()
    assert previous() is None
    assert reported == [1]
    assert [c.args[0] for c in toolkit.named("set:range_label")] == ["21-30 of 57"]


def test_handlers_cross_each_other_from_the_callback(toolkit, capsys):
    view = Rendered(toolkit, page=3)
    crossed = []

    def cross(page):
        if not crossed:
            crossed.append(page)
            view.next()  # from inside the previous-page press

    view.on_page.append(cross)
    view.prev()
    assert view.reported == [2, 3]
    assert view.page.value == 3
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 2 6\n"


def test_callback_renders_the_footer_and_another_one(toolkit):
    view = Rendered(toolkit, page=1)
    before = {name: getattr(view.footer, name) for name in OWN_ATTRIBUTES}
    other = new_footer(count=State(5), rowsPerPage=State(2))
    results = []

    def render_again(page):
        # The frame is initialised already: the second render returns at once.
        results.append(view.footer.renderUi())
        results.append(render(other))

    view.on_page.append(render_again)
    view.prev()
    assert results == [view.footer, other]
    assert {name: getattr(view.footer, name) for name in OWN_ATTRIBUTES} == before
    assert other.totalPages.value == 3
    # The press went on to refresh its own footer, on the page the callback applied.
    assert view.refreshes()[-1] == "1-10 of 57"
    assert toolkit.named("set:previous_enable")[-1].args == (False,)


def test_setter_that_presses_again_refreshes_inside_the_refresh(toolkit):
    view = Rendered(toolkit, page=2)
    nested = []
    set_total = view.footer.setTotalPages

    def set_total_and_press(value):
        set_total(value)
        if not nested:
            nested.append(value)
            view.prev()

    view.footer.setTotalPages = set_total_and_press
    view.update_ui()
    assert view.reported == [1]
    # The inner refresh ran to its end before the outer one went on.
    assert view.refreshes() == ["11-20 of 57", "11-20 of 57"]


# --- the callback takes the footer apart --------------------------------------------------


@pytest.mark.parametrize(
    ("deleted", "missing", "refreshed_before"),
    [
        (OWN_ATTRIBUTES + PROPERTIES, "setTotalPages", []),
        (("_page",), "_page", ["set:totalPages"]),
        (("set_previous_enable",), "set_previous_enable", ["set:totalPages", "set:range_label"]),
        (
            ("totalPages",),
            "totalPages",
            ["set:totalPages", "set:range_label", "set:previous_enable"],
        ),
        ("__dict__", "setTotalPages", []),
    ],
    ids=["everything", "page", "previous-setter", "total-state", "cleared-dict"],
)
def test_callback_that_deletes_attributes(toolkit, deleted, missing, refreshed_before):
    view = Rendered(toolkit, page=3)
    saved = dict(vars(view.footer))

    def delete(page):
        if deleted == "__dict__":
            vars(view.footer).clear()
        else:
            for name in deleted:
                delattr(view.footer, name)

    view.on_page.append(delete)
    with pytest.raises(AttributeError, match=f"'{missing}'"):
        view.prev()
    assert [c.name for c in toolkit.calls if c.name.startswith("set:")] == refreshed_before
    # Put back, the footer works again.
    vars(view.footer).update(saved)
    view.on_page.clear()
    toolkit.calls.clear()
    view.prev()
    assert view.refreshes() == ["11-20 of 57"]


def test_callback_drops_the_last_outside_reference_to_the_footer(toolkit):
    page = State(2)
    holder = {}
    alive_in_callback = []

    def drop_everything(new_page):
        # The test's reference, the toolkit's components (with the buttons that
        # hold the handlers) and its effect go; the press is still running.
        holder.clear()
        toolkit.clear()
        collect()
        alive_in_callback.append(footer_ref() is not None)
        page.set(new_page)

    footer = new_footer(page=page, onPageChange=drop_everything)
    render(footer)
    handler = toolkit.buttons()[0].kwargs["onClick"]
    footer_ref = weakref.ref(footer)
    holder["footer"] = footer
    del footer
    assert handler() is None
    assert alive_in_callback == [True]
    assert [c.args[0] for c in toolkit.named("set:range_label")] == ["11-20 of 57"]
    # The handler keeps its footer; without it the footer is freed.
    assert footer_ref() is not None
    del handler
    collect()
    assert footer_ref() is None


def test_render_whose_caller_drops_the_footer_during_the_render(toolkit, monkeypatch):
    footer = new_footer()
    ref = weakref.ref(footer)
    holder = [footer]
    del footer
    real_use_effect = toolkit.useEffect

    def use_effect_that_drops(*args, **kwargs):
        holder.clear()
        collect()
        return real_use_effect(*args, **kwargs)

    monkeypatch.setattr(footer_module, "useEffect", use_effect_that_drops)
    result = render(ref())
    assert result is ref()
    assert result.totalPages.value == 6
    del result
    toolkit.clear()
    collect()
    assert ref() is None


# --- module globals rebound while a handler runs ------------------------------------------


class Shouting:
    """A stand-in for print that must never be called."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append(args)


def test_print_rebound_in_the_module_and_the_builtins_during_a_press(toolkit, capsys, monkeypatch):
    view = Rendered(toolkit, page=1)
    module_print, builtin_print = Shouting(), Shouting()

    def rebind(page):
        monkeypatch.setattr(footer_module, "print", module_print, raising=False)
        monkeypatch.setattr(builtins, "print", builtin_print)

    view.on_page.append(rebind)
    view.next()
    view.on_page.clear()
    view.next()
    # Both lines went to standard output through the print taken at load.
    assert capsys.readouterr().out == f"{NEXT_PAGE_LINE} 1 6\n{NEXT_PAGE_LINE} 2 6\n"
    assert module_print.calls == builtin_print.calls == []


@pytest.mark.parametrize(
    ("name", "replacement", "error", "message"),
    [
        ("State", 5, TypeError, "isinstance"),
        ("State", FakeState, TypeError, r"int\(\) argument must be .* not .State."),
        ("State", None, NameError, "name 'State' is not defined"),
    ],
    ids=["not-a-class", "other-class", "deleted"],
)
def test_state_rebound_during_a_press_fails_the_refresh(
    toolkit, monkeypatch, name, replacement, error, message
):
    view = Rendered(toolkit, page=1)

    def rebind(page):
        if replacement is None:
            monkeypatch.delattr(footer_module, name)
        else:
            monkeypatch.setattr(footer_module, name, replacement)

    view.on_page.append(rebind)
    with pytest.raises(error, match=message):
        view.next()
    assert toolkit.named("set:totalPages") == []


def test_render_globals_rebound_during_a_press_leave_the_press_alone(toolkit, monkeypatch):
    view = Rendered(toolkit, page=1)

    def broken(*args, **kwargs):
        raise AssertionError("a press uses no render global")

    def rebind(page):
        for name in ("useState", "useEffect", "QHBoxLayout", "Serializer", *COMPONENT_NAMES):
            monkeypatch.setattr(footer_module, name, broken)

    view.on_page.append(rebind)
    view.next()
    view.prev()
    view.effect()
    assert view.refreshes() == ["21-30 of 57", "11-20 of 57", "11-20 of 57"]


# --- finalisers and weak-reference callbacks in the middle of a call ----------------------


class Finalised:
    """Runs ``action`` when it is freed."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def test_finaliser_of_a_replaced_attribute_rebinds_use_state(toolkit, monkeypatch):
    footer = new_footer()
    seen = []

    def replace_use_state():
        collect()
        seen.append(footer_module.useState)

        def refused(**kwargs):
            raise LookupError("useState is gone")

        monkeypatch.setattr(footer_module, "useState", refused)

    # renderUi overwrites totalPages: the old value is freed inside the call,
    # and the next lookup of useState finds the replacement.
    footer.totalPages = Finalised(replace_use_state)
    with pytest.raises(LookupError, match="useState is gone"):
        render(footer)
    assert len(seen) == 1
    assert toolkit.names()[:2] == ["useState", "useEffect"]
    assert "setTotalPages" in vars(footer)


class Page(int):
    """A page number whose every copy runs ``on_free`` when it is freed."""

    on_free = None

    def __del__(self):
        if Page.on_free is not None:
            Page.on_free()


class PageState:
    """Hands out a new ``Page`` at every read, freed by the module after use."""

    def __init__(self, page):
        self.page = page

    @property
    def value(self):
        return Page(self.page)


@pytest.fixture
def page_finaliser():
    yield Page
    Page.on_free = None


def test_finalisers_that_press_again_and_collect(toolkit, capsys, page_finaliser):
    page = PageState(3)
    reports = []
    footer = new_footer(page=page, onPageChange=reports.append)
    render(footer)
    previous, following = (b.kwargs["onClick"] for b in toolkit.buttons())
    nested = []

    def press_inside():
        collect()
        if len(nested) < 5:
            nested.append(1)
            previous()

    page_finaliser.on_free = press_inside
    previous()
    page_finaliser.on_free = None
    # Every press reported page 2, the nested ones included.
    assert set(reports) == {2}
    assert len(reports) == 1 + len(nested)
    assert len(nested) == 5


class Count(float):
    pass


def test_weakref_callback_deletes_a_property_mid_refresh(toolkit):
    view = Rendered(toolkit, page=1)
    refs, fired = [], []

    def delete_rows(_ref):
        fired.append(True)
        del view.footer._rowsPerPage

    class CountState(State):
        @property
        def value(self):
            count = Count(57)
            refs.append(weakref.ref(count, delete_rows))
            return count

    view.footer._count = CountState()
    # The count that the page count reads is freed once its division is done;
    # the range text then finds the rows per page gone.
    with pytest.raises(AttributeError, match="_rowsPerPage"):
        view.update_ui()
    assert fired == [True]
    assert [c.name for c in toolkit.calls] == ["set:totalPages"]


def test_raising_finaliser_is_reported_and_the_press_goes_on(toolkit, monkeypatch, page_finaliser):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: unraisable.append(report))
    reports = []
    footer = new_footer(page=PageState(3), onPageChange=reports.append)
    render(footer)
    previous = toolkit.buttons()[0].kwargs["onClick"]

    def fail():
        raise KeyError("from a finaliser")

    page_finaliser.on_free = fail
    assert previous() is None
    page_finaliser.on_free = None
    assert reports == [2]
    assert unraisable and all(isinstance(r.exc_value, KeyError) for r in unraisable)


def test_the_callback_object_is_freed_by_its_own_call(toolkit):
    """The only reference to the callback is the footer's attribute, which the
    callback deletes while it runs."""
    view = Rendered(toolkit, page=2)
    freed = []

    class OneShot:
        def __call__(self, page):
            del view.footer._onPageChange
            collect()
            return "done"

    callback = OneShot()
    weakref.finalize(callback, freed.append, True)
    view.footer._onPageChange = callback
    del callback
    view.prev()
    assert freed == [True]
    assert view.refreshes() == ["21-30 of 57"]
