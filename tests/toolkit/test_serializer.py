import warnings

import pytest

from vantorel.hooks import State
from vantorel.material.component import Component
from vantorel.material.table_pagination._serializer import Serializer


class Plain(Serializer):
    pass


def owner_callback(*args):
    return args


STATE_PROPS = [("count", "_count", 0), ("page", "_page", 0), ("rowsPerPage", "_rowsPerPage", 10)]
KEPT_PROPS = [
    ("rowsPerPageOptions", "_rowsPerPageOptions", (20, 50)),
    ("children", "_children", ["a", "b"]),
    ("onPageChange", "_onPageChange", owner_callback),
    ("onRowsPerPageChange", "_onRowsPerPageChange", owner_callback),
]


@pytest.mark.parametrize(("keyword", "attribute", "default"), STATE_PROPS)
def test_state_properties_wrap_plain_values_keep_states_and_default(keyword, attribute, default):
    given = State(7)
    assert getattr(Plain(**{keyword: given}), attribute) is given
    wrapped = getattr(Plain(**{keyword: 57}), attribute)
    assert isinstance(wrapped, State) and wrapped.value == 57
    first, second = getattr(Plain(), attribute), getattr(Plain(), attribute)
    assert isinstance(first, State) and first.value == default
    assert first is not second  # every instance gets a state of its own


@pytest.mark.parametrize(("keyword", "attribute", "value"), KEPT_PROPS)
def test_other_properties_are_kept_as_given(keyword, attribute, value):
    assert getattr(Plain(**{keyword: value}), attribute) is value


def test_missing_properties_get_their_defaults():
    p = Plain()
    assert p._rowsPerPageOptions is None and p._children is None
    assert p._onPageChange(3) is None and p._onRowsPerPageChange("x", key=1) is None
    assert p._extraProps == {}


@pytest.mark.parametrize("keyword", ["onPageChange", "onRowsPerPageChange"])
def test_callbacks_none_means_no_callback_and_non_callables_are_refused(keyword):
    assert getattr(Plain(**{keyword: None}), f"_{keyword}")(1) is None
    p = Plain(count=5)
    with pytest.raises(TypeError, match=f"{keyword} must be callable"):
        Serializer.__init__(p, count=9, **{keyword: 5})
    assert p._count.value == 5  # nothing was set by the refused call


def test_unknown_keywords_are_kept_and_near_misses_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p = Plain(sx={"p": 1}, key="footer")
    assert p._extraProps == {"sx": {"p": 1}, "key": "footer"}
    with pytest.warns(UserWarning, match="'rowPerPage'.*did you mean 'rowsPerPage'"):
        q = Plain(rowPerPage=25)
    assert q._extraProps == {"rowPerPage": 25} and q._rowsPerPage.value == 10


def test_running_the_initialiser_again_changes_only_what_it_is_given():
    count, page = State(57), State(3)
    p = Plain(count=count, page=page, children=["x"], extra=1)
    before = dict(vars(p))
    Serializer.__init__(p)
    assert vars(p) == before and p._count is count
    Serializer.__init__(p, page=4, other=2)
    assert p._page.value == 4 and p._count is count and p._children == ["x"]
    assert p._extraProps == {"extra": 1, "other": 2}


def test_qt_base_initialisation_keeps_the_pagination_properties(qapp):
    from PySide6.QtWidgets import QFrame, QWidget

    class Footer(QFrame, Component, Serializer):
        def __init__(self, parent=None, *args, **kwargs):
            Serializer.__init__(self, **kwargs)

        def init_frame(self, parent):
            super().__init__(parent)

    count, page, per_page = State(57), State(2), State(25)
    options, children = [5, 25], ["child"]
    footer = Footer(
        count=count,
        page=page,
        rowsPerPage=per_page,
        rowsPerPageOptions=options,
        onPageChange=owner_callback,
        children=children,
    )
    expected = {
        "_count": count,
        "_page": page,
        "_rowsPerPage": per_page,
        "_rowsPerPageOptions": options,
        "_onPageChange": owner_callback,
        "_onRowsPerPageChange": footer._onRowsPerPageChange,
        "_children": children,
    }
    assert "props" not in vars(footer)

    parent = QWidget()
    footer.init_frame(parent)
    # The Qt base ran Component.__init__ (which left its mark) and reset nothing.
    assert footer.props == {}
    assert footer.parent() is parent
    assert {name: getattr(footer, name) for name in expected} == expected
    assert all(getattr(footer, name) is value for name, value in expected.items())

    with pytest.raises(RuntimeError, match="twice"):
        footer.init_frame(None)
    assert all(getattr(footer, name) is value for name, value in expected.items())
    assert footer.parent() is parent and count.value == 57
