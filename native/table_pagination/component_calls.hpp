// The calls the module makes with keywords, each written once: one table per
// call lists its arguments in call order, every keyword's name beside how its
// value is obtained. The keyword-name tuples are built from the tables once at
// load (init_keyword_names); a call fills its argument array from its table at
// compile time, so it costs what a hand-written array costs.
//
// Peer (bench/peer_python/table_pagination_py.py): the keyword calls of
// TablePagination.renderUi, useState(initial=..., component=self),
// useEffect(..., component=self), Stack, Typography, TextField, MenuItem,
// IconButton, Iconify and `.renderUi(ctx=ctx)`.
#pragma once

#include "module_records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vantorel::table_pagination {

namespace calls {

using S = ModuleRecords::Strings;

// How an argument's value is obtained at the call.
struct Value {
    enum class Kind : std::uint8_t { Given, Text, Integer, True };
    Kind kind;
    Owned S::* text = nullptr;                // Kind::Text: a string of the records
    Owned ModuleRecords::* integer = nullptr; // Kind::Integer: an int of the records
};

// The next of the values given at the call site, in table order.
inline constexpr Value given{Value::Kind::Given};
inline constexpr Value true_{Value::Kind::True};
constexpr Value text(Owned S::* member) {
    return {Value::Kind::Text, member};
}
constexpr Value integer(Owned ModuleRecords::* member) {
    return {Value::Kind::Integer, nullptr, member};
}

struct Argument {
    Owned S::* keyword; // null for an argument passed by position (those come first)
    Value value;
};

// ---- the calls, in the order renderUi makes them ---------------------------------

// useState(initial=<initial>, component=<self>)
inline constexpr auto use_state = std::to_array<Argument>({
    {&S::initial, given},
    {&S::component, given},
});

// useEffect(<effect>, <dependencies>, component=<self>)
inline constexpr auto use_effect = std::to_array<Argument>({
    {nullptr, given},
    {nullptr, given},
    {&S::component, given},
});

// Stack(direction="row", alignItems="center", justifyContent="space-between",
//       children=<children>): the whole footer.
inline constexpr auto outer_stack = std::to_array<Argument>({
    {&S::direction, text(&S::row)},
    {&S::alignItems, text(&S::center)},
    {&S::justifyContent, text(&S::space_between)},
    {&S::children, given},
});

// Stack(direction="row", alignItems="center", justifyContent="flex-end",
//       spacing=1, sx=<sx>, children=<children>): the controls.
inline constexpr auto inner_stack = std::to_array<Argument>({
    {&S::direction, text(&S::row)},
    {&S::alignItems, text(&S::center)},
    {&S::justifyContent, text(&S::flex_end)},
    {&S::spacing, integer(&ModuleRecords::int1)},
    {&S::sx, given},
    {&S::children, given},
});

// Typography(text="row per page")
inline constexpr auto caption = std::to_array<Argument>({
    {&S::text, text(&S::row_per_page)},
});

// TextField(key="iccccccccccccccccccccccc", select=True, size="small",
//           hiddenLabel=True, value=<rows per page>, onChange=<callback>,
//           selectOptions=<options>)
inline constexpr auto select_field = std::to_array<Argument>({
    {&S::key, text(&S::select_key)},
    {&S::select, true_},
    {&S::size, text(&S::small)},
    {&S::hiddenLabel, true_},
    {&S::value, given},
    {&S::onChange, given},
    {&S::selectOptions, given},
});

// MenuItem(key=<option>, value=<option>, text=<str(option)>)
inline constexpr auto menu_item = std::to_array<Argument>({
    {&S::key, given},
    {&S::value, given},
    {&S::text, given},
});

// Typography(text=<range label>)
inline constexpr auto range_label = std::to_array<Argument>({
    {&S::text, given},
});

// Iconify(key="grommet-icons:form-previous")
inline constexpr auto previous_icon = std::to_array<Argument>({
    {&S::key, text(&S::icon_previous)},
});

// IconButton(size="small", enable=<previous_enable>, icon=<icon>, onClick=<handler>)
inline constexpr auto previous_button = std::to_array<Argument>({
    {&S::size, text(&S::small)},
    {&S::enable, given},
    {&S::icon, given},
    {&S::onClick, given},
});

// Iconify(key="grommet-icons:form-next")
inline constexpr auto next_icon = std::to_array<Argument>({
    {&S::key, text(&S::icon_next)},
});

// IconButton(enable=<next_enable>, size="small", icon=<icon>, onClick=<handler>).
// Kept on purpose: `enable` comes before `size` here, the other way round from
// the previous button, as the Python peer writes it; components see the order.
inline constexpr auto next_button = std::to_array<Argument>({
    {&S::enable, given},
    {&S::size, text(&S::small)},
    {&S::icon, given},
    {&S::onClick, given},
});

// <stack>.renderUi(ctx=<ctx>)
inline constexpr auto render_ui = std::to_array<Argument>({
    {&S::ctx, given},
});

// Every table, each getting its keyword-name tuple at load.
inline constexpr std::span<const Argument> all[] = {
    use_state,   use_effect,    outer_stack,     inner_stack, caption,     select_field, menu_item,
    range_label, previous_icon, previous_button, next_icon,   next_button, render_ui,
};

// Whether two tables pass the same arguments, and so share a keyword-name tuple.
consteval bool same_arguments(std::span<const Argument> a, std::span<const Argument> b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Value& x = a[i].value;
        const Value& y = b[i].value;
        if (a[i].keyword != b[i].keyword || x.kind != y.kind || x.text != y.text ||
            x.integer != y.integer) {
            return false;
        }
    }
    return true;
}

// The position in `all` of the table passing the arguments `table` passes, or the
// size of `all` when none does. Compared by content, not by address: the
// sanitizer build cannot compare the addresses of two tables at compile time.
consteval std::size_t slot_of(std::span<const Argument> table) {
    std::size_t i = 0;
    while (i < std::size(all) && !same_arguments(all[i], table)) {
        ++i;
    }
    return i;
}

// How many arguments come by position: the leading entries with no keyword.
constexpr std::size_t positional_count(std::span<const Argument> table) {
    std::size_t count = 0;
    while (count < table.size() && table[count].keyword == nullptr) {
        ++count;
    }
    return count;
}

// Whether the entries with no keyword all come first.
consteval bool positional_first(std::span<const Argument> table) {
    for (std::size_t i = positional_count(table); i < table.size(); ++i) {
        if (table[i].keyword == nullptr) {
            return false;
        }
    }
    return true;
}

// How many of the values given at the call the entries before `end` take.
consteval std::size_t given_before(std::span<const Argument> table, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        count += table[i].value.kind == Value::Kind::Given ? 1 : 0;
    }
    return count;
}

// The keyword-name tuples, one per table of `all`, in the same order.
struct KeywordNames {
    Owned tuples[std::size(all)];
};
extern constinit NeverDestroyed<KeywordNames> keyword_names;

template <const auto& table, std::size_t index>
inline PyObject* argument(const ModuleRecords& rec, PyObject* const* values) {
    constexpr Value value = table[index].value;
    if constexpr (value.kind == Value::Kind::Given) {
        return values[given_before(table, index)];
    } else if constexpr (value.kind == Value::Kind::Text) {
        return (rec.str.*value.text).get();
    } else if constexpr (value.kind == Value::Kind::Integer) {
        return (rec.*value.integer).get();
    } else {
        return Py_True;
    }
}

template <const auto& table, std::size_t... index>
inline Owned call(PyObject* callable, PyObject* const* values, std::index_sequence<index...>) {
    static_assert(slot_of(table) < std::size(all), "every table is listed in calls::all");
    static_assert(positional_first(table), "positional arguments come before the keywords");
    const ModuleRecords& rec = records();
    PyObject* arguments[] = {argument<table, index>(rec, values)...};
    return Owned::steal(PyObject_Vectorcall(callable, arguments, positional_count(table),
                                            keyword_names.value.tuples[slot_of(table)].get()));
}

} // namespace calls

// Builds the keyword-name tuples of every table (the strings of the records
// must exist); -1 with the error set.
int init_keyword_names(const ModuleRecords& rec);

// `callable(...)` with the arguments of `table`, the values given here taking
// its `given` entries in order: `call<calls::menu_item>(f, {key, value, text})`.
template <const auto& table> [[nodiscard]] inline Owned call(PyObject* callable) {
    static_assert(calls::given_before(table, table.size()) == 0, "the table takes given values");
    return calls::call<table>(callable, nullptr, std::make_index_sequence<table.size()>());
}

template <const auto& table, std::size_t count>
[[nodiscard]] inline Owned call(PyObject* callable, PyObject* const (&values)[count]) {
    static_assert(count == calls::given_before(table, table.size()),
                  "one value given per `given` entry of the table");
    return calls::call<table>(callable, values, std::make_index_sequence<table.size()>());
}

} // namespace vantorel::table_pagination
