import weakref

import pytest
import shiboken6
from PySide6.QtCore import Qt
from PySide6.QtWidgets import (
    QComboBox,
    QHBoxLayout,
    QLabel,
    QLineEdit,
    QSpacerItem,
    QToolButton,
    QVBoxLayout,
    QWidget,
)

from vantorel._state import _is_range_text, _text_shower
from vantorel.hooks import State
from vantorel.material.component import Component, RenderContext
from vantorel.material.icon_button import IconButton
from vantorel.material.iconify import Iconify
from vantorel.material.menu_item import MenuItem
from vantorel.material.page_jump import PageJump
from vantorel.material.stack import Stack
from vantorel.material.textfield import TextField
from vantorel.material.typography import _RANGE, Typography, keep_range_room

ALL = [Stack, Typography, TextField, MenuItem, IconButton, Iconify, PageJump]


class Probe(Component):
    """A child that records how it was rendered."""

    def __init__(self, **props):
        super().__init__(**props)
        self.rendered = []

    def renderUi(self, ctx=None, parent=None):
        self.rendered.append((ctx, parent))
        return QLabel("probe", parent)


def items(layout):
    """The layout's items: 'stretch' or the widget."""
    out = []
    for i in range(layout.count()):
        item = layout.itemAt(i)
        out.append("stretch" if isinstance(item, QSpacerItem) else item.widget())
    return out


# --- construction ---------------------------------------------------------------------------


def test_components_keep_their_keywords_in_order_and_as_attributes():
    value, on_change = State(10), print
    options = [MenuItem(key=5, value=5, text="5")]
    field = TextField(
        key="k", select=True, size="small", hiddenLabel=True, value=value,
        onChange=on_change, selectOptions=options,
    )  # fmt: skip
    assert list(field.props) == [
        "key", "select", "size", "hiddenLabel", "value", "onChange", "selectOptions",
    ]  # fmt: skip
    assert field.value is value and field.onChange is on_change
    assert field.selectOptions is options and field.label is None  # a default
    stack = Stack(direction="row")
    assert stack.props == {"direction": "row"} and stack.children is None
    assert repr(stack) == "Stack(direction='row')"


@pytest.mark.parametrize("cls", ALL)
def test_components_take_keywords_only_and_catch_misspelt_ones(cls):
    with pytest.raises(TypeError, match="keyword arguments only"):
        cls("x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'kee'.*'key'"):
        cls(kee="x")


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: Stack(direction="diagonal"), ValueError, "direction must be one of"),
        (lambda: Stack(justifyContent="middle"), ValueError, "justifyContent"),
        (lambda: Stack(sx={"paddin-right": 1}), ValueError, "sx key"),
        (lambda: Stack(sx={"pr": "1em"}), ValueError, "px"),
        (lambda: Stack(spacing=-1), ValueError, "negative"),
        (lambda: Stack(children=Typography(text="x")), TypeError, "list"),
        (lambda: TextField(size="tiny"), ValueError, "size"),
        (lambda: TextField(onChange=5), TypeError, "onChange must be callable"),
        (lambda: IconButton(onClick="go"), TypeError, "onClick must be callable"),
        (lambda: IconButton(icon="grommet-icons:form-next"), TypeError, "Iconify"),
        (lambda: Iconify(key=3), TypeError, "str"),
    ],
)
def test_bad_prop_values_are_refused_at_construction(make, error, message):
    with pytest.raises(error, match=message):
        make()


# --- Stack -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("direction", "layout_type"),
    [("row", QHBoxLayout), ("column", QVBoxLayout), ("row-reverse", QHBoxLayout)],
)
def test_stack_lays_out_rendered_children_in_order_with_the_same_context(
    qapp, direction, layout_type
):
    first, second = Probe(), Probe()
    own = QLabel("own")
    ctx = RenderContext(spacingUnit=4)
    widget = Stack(direction=direction, children=[first, None, "text", own, second]).renderUi(
        ctx=ctx
    )
    layout = widget.layout()
    assert type(layout) is layout_type
    placed = [w for w in items(layout) if w != "stretch"]
    assert placed[2] is own and isinstance(placed[1], QLabel) and placed[1].text() == "text"
    assert [w.text() for w in placed] == ["probe", "text", "own", "probe"]
    assert first.rendered == [(ctx, widget)] and second.rendered == [(ctx, widget)]
    assert all(w.parent() is widget for w in placed)


@pytest.mark.parametrize(
    ("justify", "shape"),
    [
        ("flex-start", ["w", "w", "stretch"]),
        ("flex-end", ["stretch", "w", "w"]),
        ("center", ["stretch", "w", "w", "stretch"]),
        ("space-between", ["w", "stretch", "w"]),
    ],
)
def test_stack_justify_content_places_the_free_space(qapp, justify, shape):
    widget = Stack(direction="row", justifyContent=justify, children=[Probe(), Probe()]).renderUi()
    assert ["stretch" if w == "stretch" else "w" for w in items(widget.layout())] == shape


def test_stack_spacing_padding_and_alignment(qapp):
    widget = Stack(
        direction="row", alignItems="center", spacing=1,
        sx={"padding-right": 1, "pt": "3px"}, children=[Probe()],
    ).renderUi()  # fmt: skip
    layout = widget.layout()
    assert layout.spacing() == 8
    margins = layout.contentsMargins()
    assert (margins.left(), margins.top(), margins.right(), margins.bottom()) == (0, 3, 8, 0)
    assert layout.itemAt(0).alignment() == Qt.AlignmentFlag.AlignVCenter
    small = Stack(spacing=2).renderUi(ctx=RenderContext(spacingUnit=5))
    assert small.layout().spacing() == 10


@pytest.mark.parametrize("spacing", [0, "3px", 2])
@pytest.mark.parametrize("justify", ["space-between", "space-around", "space-evenly"])
@pytest.mark.parametrize("direction", ["row", "column"])
def test_stack_keeps_shared_out_children_apart_at_its_least_size(
    qtbot, direction, justify, spacing
):
    unit = 8
    widget = Stack(
        direction=direction, justifyContent=justify, spacing=spacing,
        children=["first text", "second text", "third text"],
    ).renderUi(ctx=RenderContext(spacingUnit=unit))  # fmt: skip
    qtbot.addWidget(widget)
    widget.resize(widget.minimumSizeHint())
    widget.show()
    qtbot.waitExposed(widget)
    widget.layout().activate()
    labels = [w for w in items(widget.layout()) if w != "stretch"]
    row = direction == "row"
    starts = [label.x() if row else label.y() for label in labels]
    ends = [label.geometry().right() if row else label.geometry().bottom() for label in labels]
    gaps = [start - end - 1 for start, end in zip(starts[1:], ends, strict=False)]
    assert gaps == [max(unit, widget.layout().spacing())] * 2
    for label in labels:
        assert label.size().expandedTo(label.minimumSizeHint()) == label.size()


def _inner_row(justify, sx):
    return Stack(
        direction="row", alignItems="center", justifyContent=justify, spacing=1, sx=sx,
        children=["a caption", QComboBox(), "1-10 of 57", QToolButton(), QToolButton()],
    )  # fmt: skip


@pytest.mark.parametrize("width", [None, 900])
@pytest.mark.parametrize("align", ["center", "stretch", "flex-end"])
@pytest.mark.parametrize(
    ("outer_justify", "justify", "sx"),
    [
        ("space-between", "flex-end", {}),
        ("flex-start", "space-between", {"px": 1}),
        ("start", "center", {"gap": "3px"}),
        ("space-between", "space-evenly", None),
    ],
)
def test_a_row_whose_only_child_is_a_row_places_its_widgets_as_nested_rows_do(
    qtbot, outer_justify, justify, sx, align, width
):
    """The lone row laid out in its parent's own widget keeps every place and size
    that it has in a widget of its own (rendered first, so passed as a widget)."""

    def places(inner):
        outer = Stack(
            direction="row", alignItems=align, justifyContent=outer_justify,
            children=[None, inner],
        ).renderUi()  # fmt: skip
        qtbot.addWidget(outer)
        outer.resize(width or outer.sizeHint().width(), 60)
        outer.show()
        qtbot.waitExposed(outer)
        shapes = [
            (type(w).__name__, w.mapTo(outer, w.rect().topLeft()), w.size())
            for w in outer.findChildren(QWidget)
            if isinstance(w, QLabel | QComboBox | QToolButton)
        ]
        shapes.sort(key=lambda shape: shape[1].x())
        return shapes, outer.sizeHint(), outer.minimumSizeHint()

    merged = places(_inner_row(justify, sx))
    nested = places(_inner_row(justify, sx).renderUi())
    assert merged == nested
    assert len(merged[0]) == 5


def test_stack_refuses_a_child_it_cannot_render(qapp):
    with pytest.raises(TypeError, match="a child must be"):
        Stack(children=[42]).renderUi()


# --- Typography --------------------------------------------------------------------------------


def test_typography_shows_plain_text_and_follows_a_state(qapp):
    assert Typography(text="<b>bold</b>").renderUi().text() == "<b>bold</b>"
    assert Typography(text="<b>x</b>").renderUi().textFormat() == Qt.TextFormat.PlainText
    assert Typography(text=57).renderUi().text() == "57"
    label_state = State("1-10 of 57")
    label = Typography(text=label_state).renderUi()
    assert label.text() == "1-10 of 57"
    label_state.set("11-20 of 57")
    assert label.text() == "11-20 of 57"


def test_a_range_text_keeps_the_width_of_the_widest_range_of_its_total(qapp):
    text = State("1-10 of 118")
    label = Typography(text=text).renderUi()
    plain = QLabel()
    widths = set()
    for shown in ("1-10 of 118", "11-20 of 118", "101-110 of 118", "111-118 of 118"):
        text.set(shown)
        plain.setText(shown)
        assert label.sizeHint().width() >= plain.sizeHint().width()
        widths.add((label.sizeHint().width(), label.minimumSizeHint().width()))
    assert len(widths) == 1  # the same room on every page
    assert label.alignment() & Qt.AlignmentFlag.AlignTrailing
    text.set("1-10 of 1180")  # another total: room for its own ranges
    assert label.sizeHint().width() > widths.pop()[0]
    for other in ("126-57 of 57", "Chemical elements", "1-10 of ", "page 1-10 of 57"):
        text.set(other)  # wider than the reserve, or not a range: its own width
        plain.setText(other)
        assert label.sizeHint() == plain.sizeHint()
        assert label.minimumSizeHint() == plain.minimumSizeHint()
        assert bool(label.alignment() & Qt.AlignmentFlag.AlignTrailing) == (other == "126-57 of 57")


def _bigger_font(label: QLabel) -> None:
    font = label.font()
    font.setPointSizeF(font.pointSizeF() * 2)
    label.setFont(font)


@pytest.mark.parametrize(
    "change", [_bigger_font, lambda label: keep_range_room(label.parentWidget(), 6)]
)
def test_a_range_label_measured_once_measures_again_after_its_font_or_room_changes(qapp, change):
    holder, fresh_holder = QWidget(), QWidget()
    label = Typography(text="11-20 of 57").renderUi(None, holder)
    before = (label.sizeHint(), label.minimumSizeHint())
    change(label)
    fresh = Typography(text="11-20 of 57").renderUi(None, fresh_holder)
    change(fresh)  # changed before it was ever measured
    assert (label.sizeHint(), label.minimumSizeHint()) == (
        fresh.sizeHint(),
        fresh.minimumSizeHint(),
    )
    assert label.sizeHint().width() > before[0].width()


@pytest.mark.parametrize(
    "text",
    [
        "11-20 of 57",
        "0-0 of 0",
        "0011-020 of 000057",
        "11-20 of ",
        "-20 of 57",
        "11- of 57",
        "11-20 of 57 ",
        "11-20 of 57\n",
        " 11-20 of 57",
        "11--20 of 57",
        "11-20  of 57",
        "11-20 of 5-7",
        "11-20 of 57 of 57",
        "\u0661\u0661-20 of 57",  # digits, but not ASCII ones
        "11-20 of 5\u00b2",
        "",
        "Chemical elements",
    ],
)
def test_the_compiled_range_test_tells_what_the_range_pattern_matches(text):
    assert _is_range_text(text) == (_RANGE.fullmatch(text) is not None)


class _Shown:
    """What a label's apply sees of it: its __dict__."""


def _recording_shower(calls, *, acting=(), active=True):
    return _text_shower(
        lambda _label, text: calls.append(("set_text", text)),
        lambda _label: "before",
        lambda _label, alignment: calls.append(("set_alignment", alignment)),
        "trailing",
        "plain",
        list(acting),
        lambda: active,
        lambda _label, shown: calls.append(("replacing", shown)),
    )


@pytest.mark.parametrize(
    ("shown_before", "acting", "active", "replaced"),
    [
        (False, [object()], True, False),  # a label's first text
        (True, [], True, False),  # outside a user's action
        (True, [object()], False, False),  # no screen reader listens
        (True, [object()], True, True),
    ],
)
def test_a_shown_text_is_handed_over_as_replaced_only_while_changes_are_noted(
    shown_before, acting, active, replaced
):
    calls = []
    label = _Shown()
    if shown_before:
        label.__dict__["_vantorel_shown"] = True
    _recording_shower(calls, acting=acting, active=active)(label, 42)
    assert calls == [*([("replacing", "before")] if replaced else []), ("set_text", "42")]


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ([None], [("set_text", "")]),
        (["Chemical elements"], [("set_text", "Chemical elements")]),
        (
            ["1-10 of 57", "11-20 of 57"],
            [
                ("set_alignment", "trailing"),
                ("set_text", "1-10 of 57"),
                ("set_text", "11-20 of 57"),
            ],
        ),
        (
            ["1-10 of 57", 3],
            [
                ("set_alignment", "trailing"),
                ("set_text", "1-10 of 57"),
                ("set_alignment", "plain"),
                ("set_text", "3"),
            ],
        ),
    ],
)
def test_a_shown_text_is_aligned_again_only_when_its_kind_changes(values, expected):
    calls = []
    show = _recording_shower(calls)
    label = _Shown()
    for value in values:
        show(label, value)
    assert calls == expected


@pytest.mark.parametrize(
    ("shown", "aligned"),
    [
        ("11-20 of 57", Qt.AlignmentFlag.AlignTrailing | Qt.AlignmentFlag.AlignVCenter),
        ("Chemical elements", Qt.AlignmentFlag.AlignLeft | Qt.AlignmentFlag.AlignVCenter),
    ],
)
@pytest.mark.parametrize("first", ["1-10 of 57", "Elements"])
def test_a_followed_text_puts_back_the_alignment_its_kind_has(qapp, first, shown, aligned):
    text = State(first)
    label = Typography(text=text).renderUi()
    label.setAlignment(Qt.AlignmentFlag.AlignCenter)  # the owner's, until the text changes
    text.set(shown)
    assert label.alignment() == aligned


# --- TextField ---------------------------------------------------------------------------------


@pytest.fixture
def rows_select(qtbot):
    per_page = State(10)
    chosen = []
    field = TextField(
        key="rows", select=True, size="small", hiddenLabel=True, value=per_page,
        onChange=chosen.append,
        selectOptions=[MenuItem(key=o, value=o, text=str(o)) for o in (5, 10, 25)],
    )  # fmt: skip
    combo = field.renderUi()
    qtbot.addWidget(combo)
    return combo, per_page, chosen


def test_select_lists_its_options_and_follows_its_state(rows_select):
    combo, per_page, chosen = rows_select
    assert isinstance(combo, QComboBox) and combo.objectName() == "rows"
    assert [combo.itemText(i) for i in range(combo.count())] == ["5", "10", "25"]
    assert combo.currentText() == "10"
    per_page.set(25)
    assert combo.currentText() == "25"
    per_page.set(7)  # no such option
    assert combo.currentIndex() == -1
    assert chosen == []  # changes from code never report a choice


def test_a_user_choice_reports_the_option_value_and_the_field_shows_the_owner_value(
    rows_select, qtbot
):
    combo, per_page, chosen = rows_select
    combo.setFocus()
    qtbot.keyClick(combo, Qt.Key.Key_Down)  # the user picks 25
    assert chosen == [25] and type(chosen[0]) is int
    assert combo.currentText() == "10"  # the owner has not applied it
    combo.__dict__["_vantorel_onChange"] = per_page.set  # an owner that applies choices
    qtbot.keyClick(combo, Qt.Key.Key_Down)
    assert per_page.value == 25 and combo.currentText() == "25"


def test_text_input_follows_its_state_and_reports_edits(qtbot):
    text, edits = State("abc"), []
    edit = TextField(value=text, onChange=edits.append, label="Name").renderUi()
    qtbot.addWidget(edit)
    line = edit.findChild(QLineEdit)
    assert line.text() == "abc" and line.accessibleName() == "Name"
    assert edit.findChild(QLabel).text() == "Name"  # the label is shown
    text.set("xyz")
    assert line.text() == "xyz"
    qtbot.keyClicks(line, "!")
    assert edits == ["xyz!"]


# --- IconButton and Iconify -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("key", "name"),
    [
        ("grommet-icons:form-previous", "Previous page"),
        ("grommet-icons:form-next", "Next page"),
        ("mdi:page-first", "First page"),
        ("mdi:page-last", "Last page"),
    ],
)
def test_icon_button_clicks_call_on_click_and_follow_enable(qtbot, key, name):
    clicks = []
    enable = State(True)
    button = IconButton(
        size="small", enable=enable, icon=Iconify(key=key), onClick=lambda *a: clicks.append(a)
    ).renderUi()
    qtbot.addWidget(button)
    button.show()
    assert isinstance(button, QToolButton)
    assert button.toolTip() == name and button.accessibleName() == name
    assert not button.icon().isNull() and button.iconSize().width() == 16
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert clicks == [()]
    enable.set(False)
    assert not button.isEnabled()
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert clicks == [()]
    enable.set(True)
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert clicks == [(), ()]


def _ink(pixmap):
    image = pixmap.toImage()
    return {
        (x, y)
        for x in range(image.width())
        for y in range(image.height())
        if image.pixelColor(x, y).alpha() > 0
    }


def test_iconify_draws_known_icons_and_a_visible_fallback(qapp):
    keys = ["grommet-icons:form-previous", "grommet-icons:form-next"]
    keys += ["mdi:page-first", "mdi:page-last"]
    drawn = [_ink(Iconify(key=key).pixmap(24)) for key in keys]
    assert all(drawn) and len({frozenset(ink) for ink in drawn}) == len(keys)
    assert all(Iconify(key=key).known for key in keys)
    unknown = Iconify(key="mdi:does-not-exist")
    assert not unknown.known and unknown.label == "mdi:does-not-exist"
    assert len(_ink(unknown.pixmap(24))) > 40
    label = unknown.renderUi()
    assert label.pixmap() is not None and label.toolTip() == "mdi:does-not-exist"


# --- lifetime ------------------------------------------------------------------------------------


def test_destroyed_widgets_are_never_updated_and_release_their_observers(
    qapp, process_deletions, collect
):
    text, enable = State("a"), State(True)
    holder = QWidget()
    label = Typography(text=text).renderUi(parent=holder)
    button = IconButton(enable=enable, onClick=lambda: None).renderUi(parent=holder)
    assert text.observerCount == 1 and enable.observerCount == 1
    kept = label  # the Python wrapper outlives its Qt object
    holder.deleteLater()
    process_deletions()
    del button
    collect()
    assert not shiboken6.isValid(kept)
    text.set("b")  # would raise if the dead label were touched
    enable.set(False)
    assert text.observerCount == 0 and enable.observerCount == 0


def test_a_dropped_widget_tree_is_freed_with_its_callbacks(qapp, collect):
    count, enable = State(57), State(True)

    class Owner:
        pass

    owners, widgets = [], []
    for _ in range(50):
        owner = Owner()
        # Callbacks that capture their owner, which in turn holds the tree.
        tree = Stack(
            direction="row",
            children=[
                Typography(text=count),
                IconButton(enable=enable, icon=Iconify(key="x"), onClick=lambda o=owner: o),
                TextField(select=True, value=count, onChange=lambda v, o=owner: o),
            ],
        )
        owner.widget = tree.renderUi()
        owners.append(weakref.ref(owner))
        widgets.append(weakref.ref(owner.widget))
        del owner, tree
    collect()
    assert not any(ref() for ref in owners) and not any(ref() for ref in widgets)
    assert count.observerCount == 0 and enable.observerCount == 0


def test_a_components_props_come_from_its_annotated_defaults_after_its_bases():
    class Card(Typography):
        elevation: int = 1
        _private: int = 0  # not a prop

    class Fixed(Typography):
        propDefaults = {"text": "fixed"}
        ignored: int = 2  # a class that lists its props itself keeps its list

    assert Card.propDefaults == {"key": None, "text": "", "elevation": 1}
    assert Card(elevation=3).elevation == 3 and Card().elevation == 1
    with pytest.raises(TypeError, match="unexpected keyword argument '_private'"):
        Card(_private=1)
    assert Fixed.propDefaults == {"text": "fixed"}


@pytest.mark.parametrize("select", [True, False])
def test_a_small_field_and_every_widget_of_its_popup_list_show_the_smaller_font(qapp, select):
    options = [MenuItem(value=value) for value in (5, 10, 25)] if select else None
    field = TextField(select=select, size="small", selectOptions=options).renderUi()
    normal = QComboBox().font() if select else QLineEdit().font()
    assert field.font().pointSizeF() == max(6.0, normal.pointSizeF() - 1)
    assert field.maximumHeight() == max(22, field.fontMetrics().height() + 8)
    if select:
        popup = field.view().window()
        widgets = [field.view(), popup, *popup.findChildren(QWidget)]
        assert {w.font().toString() for w in widgets} == {field.font().toString()}
