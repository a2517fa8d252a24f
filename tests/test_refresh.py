"""The view refresh: what the four setters receive, in which order, with
setters that update their state at once or later, and how failures stop it."""

import pytest
from PySide6.QtWidgets import QLabel, QToolButton
from recording_toolkit import (
    RecordingToolkit,
    TablePagination,
    inner_functions,
    new_footer,
    render,
)

from vantorel.hooks import State


@pytest.fixture(params=["immediate", "deferred"])
def toolkit(request, monkeypatch):
    return RecordingToolkit(deferred=request.param == "deferred").install(monkeypatch)


def rendered(toolkit, count=57, page=0, rows_per_page=10):
    footer = new_footer(count=State(count), page=State(page), rowsPerPage=State(rows_per_page))
    render(footer)
    toolkit.calls.clear()
    return footer


@pytest.mark.parametrize(
    ("count", "page", "rows_per_page", "total", "text", "previous", "following"),
    [
        (57, 0, 10, 6, "1-10 of 57", False, True),
        (57, 5, 10, 6, "51-57 of 57", True, False),
        (0, 0, 10, 0, "1-0 of 0", False, False),
        (57, 0, 0, 1, "1-0 of 57", False, False),
        (57, 7, 10, 6, "71-57 of 57", True, False),
    ],
)
def test_refresh_rows(toolkit, count, page, rows_per_page, total, text, previous, following):
    footer = rendered(toolkit, count, page, rows_per_page)
    properties = (footer._count, footer._page, footer._rowsPerPage)

    assert toolkit.effect() is None
    toolkit.flush()

    calls = [call for call in toolkit.calls if call.name.startswith("set:")]
    assert all(len(call.args) == 1 and call.kwargs == {} for call in calls)
    assert toolkit.setter_calls() == [
        ("totalPages", total),
        ("range_label", text),
        ("previous_enable", previous),
        ("next_enable", following),
    ]
    assert type(calls[2].args[0]) is bool and type(calls[3].args[0]) is bool
    # Nothing but the four setters was called, and the properties are untouched.
    assert len(toolkit.calls) == 4
    assert (footer._count, footer._page, footer._rowsPerPage) == properties
    assert (footer._count.value, footer._page.value, footer._rowsPerPage.value) == (
        count,
        page,
        rows_per_page,
    )


def test_next_enabled_reads_total_pages_after_setting_it(toolkit):
    footer = rendered(toolkit, count=57, page=5)
    footer._count.value = 120
    toolkit.effect()
    # An immediate setter has already updated totalPages (12 pages: page 5 is
    # not the last); a deferred one has not (still 6 pages: page 5 is the last).
    following = not toolkit.deferred
    assert toolkit.setter_calls() == [
        ("totalPages", 12),
        ("range_label", "51-60 of 120"),
        ("previous_enable", True),
        ("next_enable", following),
    ]


def test_setter_results_are_ignored(monkeypatch):
    toolkit = RecordingToolkit(setter_result="ignored").install(monkeypatch)
    footer = rendered(toolkit)
    assert toolkit.effect() is None
    handlers = inner_functions(toolkit.effect)
    assert handlers["_update_ui"]() is None
    assert len(toolkit.setter_calls()) == 8
    assert footer.totalPages.value == 6


def test_refresh_values_keep_their_types(toolkit):
    footer = rendered(toolkit, count=57.0, page=5)
    toolkit.effect()
    assert [type(value) for _label, value in toolkit.setter_calls()] == [float, str, bool, bool]
    assert toolkit.setter_calls()[1] == ("range_label", "51-57.0 of 57.0")
    assert footer._count.value == 57.0


def test_comparison_results_are_passed_unconverted(toolkit):
    class Page(int):
        """A page whose comparisons give their own result objects."""

        def __gt__(self, other):
            return "greater"

        def __lt__(self, other):
            return "less"

    render(new_footer(page=State(Page(1))))
    initials = [call.kwargs["initial"] for call in toolkit.named("useState")]
    assert initials[1:3] == ["greater", "less"]
    toolkit.calls.clear()
    toolkit.effect()
    assert toolkit.setter_calls()[2:] == [("previous_enable", "greater"), ("next_enable", "less")]


def raise_lookup(value):
    raise LookupError("setter failed")


@pytest.mark.parametrize(
    ("break_footer", "error", "done"),
    [
        (lambda f: setattr(f, "_count", 57), AttributeError, ["totalPages"]),
        (lambda f: setattr(f, "_page", State(None)), TypeError, ["totalPages"]),
        (lambda f: setattr(f, "_rowsPerPage", State("ten")), ValueError, []),
        (lambda f: delattr(f, "setTotalPages"), AttributeError, []),
        (lambda f: setattr(f, "setTotalPages", raise_lookup), LookupError, []),
        (
            lambda f: setattr(f, "set_previous_enable", raise_lookup),
            LookupError,
            ["totalPages", "range_label"],
        ),
        (
            lambda f: delattr(f, "totalPages"),
            AttributeError,
            ["totalPages", "range_label", "previous_enable"],
        ),
        (
            lambda f: delattr(f, "set_next_enable"),
            AttributeError,
            ["totalPages", "range_label", "previous_enable"],
        ),
    ],
    ids=[
        "count without value",
        "page None",
        "rows per page not a number",
        "no setTotalPages",
        "setTotalPages raises",
        "set_previous_enable raises",
        "no totalPages",
        "no set_next_enable",
    ],
)
def test_failure_stops_the_refresh_and_keeps_what_was_set(toolkit, break_footer, error, done):
    footer = rendered(toolkit)
    break_footer(footer)
    with pytest.raises(error):
        toolkit.effect()
    assert [label for label, _value in toolkit.setter_calls()] == done


@pytest.mark.parametrize(
    ("during", "missing", "done"),
    [
        (1, "_update_ui", []),  # while the previous-enabled state is made
        (2, "_update_ui", []),  # while the next-enabled state is made
        (3, "set_range_label", [("totalPages", 6)]),  # while the range-text state is made
    ],
)
def test_refresh_before_its_names_are_bound(monkeypatch, during, missing, done):
    def run_effect(pair, index):
        if index == during:
            toolkit.effect()
        return pair

    toolkit = RecordingToolkit(shape_pair=run_effect).install(monkeypatch)
    footer = new_footer()
    with pytest.raises(NameError) as raised:
        render(footer)
    assert raised.value.name == missing
    assert f"'{missing}'" in str(raised.value)
    assert toolkit.setter_calls() == done


def test_effect_calls_the_update_ui_of_its_own_render(monkeypatch):
    toolkit = RecordingToolkit().install(monkeypatch)
    first, second = new_footer(count=State(10)), new_footer(count=State(20))
    render(first)
    render(second)
    first_effect, second_effect = (effect.callback for effect in toolkit.effects)
    first._count.value = 11
    second._count.value = 21
    first_effect()
    assert toolkit.states[3].value == "1-10 of 11"
    assert toolkit.states[7].value == "1-10 of 20"
    second_effect()
    assert toolkit.states[7].value == "1-10 of 21"


# --- with the real toolkit ----------------------------------------------------------


def shown(footer):
    previous, following = footer.findChildren(QToolButton)
    return (
        footer.findChildren(QLabel)[-1].text(),
        previous.isEnabled(),
        following.isEnabled(),
        footer.totalPages.value,
    )


def test_real_footer_follows_row_count_rows_per_page_and_page(qtbot):
    count, page, rows_per_page = State(57), State(5), State(10)
    footer = TablePagination(count=count, page=page, rowsPerPage=rows_per_page)
    qtbot.addWidget(footer)
    render(footer)
    assert shown(footer) == ("51-57 of 57", True, False, 6)

    count.value = 120
    assert shown(footer) == ("51-60 of 120", True, True, 12)

    rows_per_page.value = 25
    assert shown(footer) == ("126-120 of 120", True, False, 5)

    # The effect follows count and rows per page; the toolkit follows the page.
    page.value = 0
    assert shown(footer) == ("1-25 of 120", False, True, 5)
    count.value = 100
    assert shown(footer) == ("1-25 of 100", False, True, 4)
