"""Page count and range text of the pagination footer.

Both values are observed where they leave the module: as the ``initial`` of the
total-pages and range-text ``useState`` calls of a render, and as the values
that a refresh hands to ``setTotalPages`` and ``set_range_label``.
"""

import pytest
from recording_toolkit import FakeState, RecordingToolkit, new_footer, render

from vantorel.hooks import State


def initial_values(toolkit):
    """The ``initial`` of each ``useState`` call, in call order."""
    return [call.kwargs["initial"] for call in toolkit.named("useState")]


def same(actual, expected):
    """Equal and of the same type (6 and 6.0 are different results here)."""
    return type(actual) is type(expected) and actual == expected


@pytest.mark.parametrize(
    ("count", "rows_per_page", "expected"),
    [
        (0, 10, 0),
        (57, 10, 6),
        (60, 10, 6),
        (61, 10, 7),
        (5, 25, 1),
        (57, 0, 1),
        (57, -5, 1),
        (0, 0, 1),
        (0, -5, 1),
        (57, "25", 3),
        (5, 2.5, 3),
        (57.0, 10, 6.0),
        (-15, 10, -1),
    ],
)
def test_page_count(toolkit, count, rows_per_page, expected):
    footer = new_footer(count=State(count), rowsPerPage=State(rows_per_page))
    render(footer)
    total_at_render = initial_values(toolkit)[0]
    assert same(total_at_render, expected)
    assert footer.totalPages.value is total_at_render

    toolkit.calls.clear()
    toolkit.effect()
    label, total_at_refresh = toolkit.setter_calls()[0]
    assert label == "totalPages"
    assert same(total_at_refresh, expected)


@pytest.mark.parametrize(
    ("count", "page", "rows_per_page", "expected"),
    [
        (57, 0, 10, "1-10 of 57"),
        (57, 1, 10, "11-20 of 57"),
        (57, 5, 10, "51-57 of 57"),
        (60, 5, 10, "51-60 of 60"),
        (0, 0, 10, "1-0 of 0"),
        (57, 3, 0, "1-0 of 57"),
        (57, 7, 10, "71-57 of 57"),
        # On a tie the int product is the end; the last piece shows the row count as given.
        (60.0, 5, 10, "51-60 of 60.0"),
        (57.0, 5, 10, "51-57.0 of 57.0"),
        (57, 1, "25", "26-50 of 57"),
        (57, 1, 2.5, "3-4 of 57"),
        (57, 1.5, 10, "16.0-25.0 of 57"),
        (57, 0, -5, "1--5 of 57"),
    ],
)
def test_range_text(toolkit, count, page, rows_per_page, expected):
    footer = new_footer(count=State(count), page=State(page), rowsPerPage=State(rows_per_page))
    render(footer)
    text_at_render = initial_values(toolkit)[3]
    assert type(text_at_render) is str
    assert text_at_render == expected

    toolkit.calls.clear()
    toolkit.effect()
    assert ("range_label", expected) in toolkit.setter_calls()


def test_range_text_formats_values_like_an_f_string(toolkit):
    class Rows(int):
        def __format__(self, format_spec):
            return f"<{format_spec!r}>"

    footer = new_footer(count=State(Rows(57)))
    render(footer)
    # The row count is shown through format(value, ""): "end" is the product 10,
    # a plain int, while the last piece is the count's own formatting.
    assert initial_values(toolkit)[3] == "1-10 of <''>"


def test_page_count_takes_plain_values_but_the_range_text_needs_states(toolkit):
    footer = new_footer(count=57, rowsPerPage=10)
    with pytest.raises(AttributeError, match="value"):
        render(footer)
    # The page count was computed (and handed to useState) before the range text failed.
    assert initial_values(toolkit)[0] == 6


def test_page_count_tests_against_the_module_global_state(monkeypatch):
    toolkit = RecordingToolkit().install(monkeypatch, fake_state=True)
    footer = new_footer(count=FakeState(57), page=FakeState(0), rowsPerPage=FakeState(10))
    render(footer)
    assert initial_values(toolkit)[0] == 6
    assert initial_values(toolkit)[3] == "1-10 of 57"

    # A toolkit State is no longer a State for the page count: it is used as the
    # number itself, and adding an int to it fails.
    footer = new_footer(count=State(57))
    with pytest.raises(TypeError):
        render(footer)


@pytest.mark.parametrize(
    ("count", "rows_per_page", "error"),
    [
        (57, "ten", ValueError),
        (57, None, TypeError),
        (None, 10, TypeError),
        ("57", 10, TypeError),
    ],
)
def test_page_count_errors_reach_the_caller(toolkit, count, rows_per_page, error):
    footer = new_footer(count=State(count), rowsPerPage=State(rows_per_page))
    with pytest.raises(error):
        render(footer)
    assert toolkit.named("useState") == []


def test_row_count_that_cannot_be_ordered_fails_in_the_range_text(toolkit):
    class Unordered:
        """Supports the page count's arithmetic, not a comparison with an int."""

        def __add__(self, other):
            return self

        def __sub__(self, other):
            return self

        def __floordiv__(self, other):
            return 1

    footer = new_footer(count=State(Unordered()))
    with pytest.raises(TypeError, match="<"):
        render(footer)
    assert initial_values(toolkit)[0] == 1
