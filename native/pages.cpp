// The page count and the range text.
//
// Values keep their own types: only the rows per page is converted with
// int(), and a float row count gives float results. Nothing is clamped, so a
// page past the end shows a start above its end.
#include "entries.hpp"
#include "function.hpp"
#include "render_scope.hpp"
#include "view.hpp"

#include <algorithm>
#include <span>

namespace table_pagination {

namespace {

// The value of a property for the page count: `value` of a State, else the
// property itself. The attribute is read twice, once for the test.
Owned counted_value(PyObject* self, PyObject* name) {
    Owned property = get_attr(self, name);
    if (!property) {
        return property;
    }
    Owned state_class = lookup_global(state().str.State.get());
    if (!state_class) {
        return state_class;
    }
    int is_state = PyObject_IsInstance(property.get(), state_class.get());
    if (is_state < 0) {
        return Owned();
    }
    Owned again = get_attr(self, name);
    if (!again || !is_state) {
        return again;
    }
    return get_attr(again.get(), state().str.value.get());
}

} // namespace

Owned total_pages(PyObject* self) {
    ModuleState& st = state();
    Owned count_value = counted_value(self, st.str._count.get());
    if (!count_value) {
        return count_value;
    }
    Owned rows_per_page_value = counted_value(self, st.str._rowsPerPage.get());
    if (!rows_per_page_value) {
        return rows_per_page_value;
    }
    Owned guard = to_int(rows_per_page_value.get());
    if (!guard) {
        return guard;
    }
    int positive = compare_truth(guard.get(), st.int0.get(), Py_GT);
    if (positive < 0) {
        return Owned();
    }
    if (!positive) {
        return Owned::incref(st.int1.get());
    }
    // (count_value + int(rows) - 1) // int(rows), converting afresh each time.
    Owned addend = to_int(rows_per_page_value.get());
    if (!addend) {
        return addend;
    }
    Owned sum = Owned::steal(PyNumber_Add(count_value.get(), addend.get()));
    if (!sum) {
        return sum;
    }
    Owned difference = Owned::steal(PyNumber_Subtract(sum.get(), st.int1.get()));
    if (!difference) {
        return difference;
    }
    Owned divisor = to_int(rows_per_page_value.get());
    if (!divisor) {
        return divisor;
    }
    return Owned::steal(PyNumber_FloorDivide(difference.get(), divisor.get()));
}

namespace {

// int(self._rowsPerPage.value)
Owned rows_per_page(PyObject* self) {
    Owned value = read_value(self, state().str._rowsPerPage.get());
    if (!value) {
        return value;
    }
    return to_int(value.get());
}

// The pieces joined into one new str, allocated once.
Owned concatenate(std::span<PyObject* const> pieces) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) { // each a str: format() guarantees it
        length += PyUnicode_GET_LENGTH(piece);
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(piece));
    }
    Owned text = Owned::steal(PyUnicode_New(length, max_char));
    if (!text) {
        return text;
    }
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_CopyCharacters(text.get(), at, piece, 0, size) < 0) {
            return Owned();
        }
        at += size;
    }
    return text;
}

} // namespace

Owned range_start(PyObject* self) {
    ModuleState& st = state();
    Owned page = read_value(self, st.str._page.get());
    if (!page) {
        return page;
    }
    Owned rows = rows_per_page(self);
    if (!rows) {
        return rows;
    }
    Owned product = Owned::steal(PyNumber_Multiply(page.get(), rows.get()));
    if (!product) {
        return product;
    }
    return Owned::steal(PyNumber_Add(product.get(), st.int1.get()));
}

Owned range_end(PyObject* self) {
    ModuleState& st = state();
    Owned count = read_value(self, st.str._count.get());
    if (!count) {
        return count;
    }
    Owned page = read_value(self, st.str._page.get());
    if (!page) {
        return page;
    }
    Owned next_page = Owned::steal(PyNumber_Add(page.get(), st.int1.get()));
    if (!next_page) {
        return next_page;
    }
    Owned rows = rows_per_page(self);
    if (!rows) {
        return rows;
    }
    Owned product = Owned::steal(PyNumber_Multiply(next_page.get(), rows.get()));
    if (!product) {
        return product;
    }
    // min(product, count) with the product winning a tie.
    int count_is_less = compare_truth(count.get(), product.get(), Py_LT);
    if (count_is_less < 0) {
        return Owned();
    }
    return count_is_less ? std::move(count) : std::move(product);
}

Owned range_text(PyObject* self, PyObject* start, PyObject* end) {
    ModuleState& st = state();
    Owned count = read_value(self, st.str._count.get());
    if (!count) {
        return count;
    }
    PyObject* spec = st.str.empty.get();
    Owned start_text = Owned::steal(PyObject_Format(start, spec));
    if (!start_text) {
        return start_text;
    }
    Owned end_text = Owned::steal(PyObject_Format(end, spec));
    if (!end_text) {
        return end_text;
    }
    Owned count_text = Owned::steal(PyObject_Format(count.get(), spec));
    if (!count_text) {
        return count_text;
    }
    PyObject* pieces[] = {start_text.get(), st.str.dash.get(), end_text.get(), st.str.of.get(),
                          count_text.get()};
    return concatenate(pieces);
}

PyObject* get_total_page_vectorcall(PyObject* callable, PyObject* const*, size_t nargsf,
                                    PyObject* kwnames) {
    if (reject_arguments(callable, nargsf, kwnames) < 0) {
        return nullptr;
    }
    Owned self = render_scope_get(as_function(callable)->scope, ScopeField::Self);
    if (!self) {
        return nullptr;
    }
    return total_pages(self.get()).release(); // the caller owns the result
}

} // namespace table_pagination
