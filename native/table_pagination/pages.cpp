// The page count, the range text and the two page tests.
//
// Values keep their own types: only the rows per page is converted with
// int(), and a float row count gives float results. Nothing is clamped, so a
// page past the end shows a start above its end (kept on purpose, as the Python
// peer does it: callers may rely on it).
//
// Peer (bench/peer_python/table_pagination_py.py): get_total_page; the
// start/end/`f"{start}-{end} of {self._count.value}"` lines of renderUi and
// _update_ui; and the tests `self._page.value > 0` and
// `self._page.value < self.totalPages.value - 1` of renderUi, the handlers and
// _update_ui.
#include "pages.hpp"

#include "function.hpp"
#include "numbers.hpp"
#include "render_scope.hpp"
#include "state_access.hpp"
#include "view.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace vantorel::table_pagination {

namespace {

// `a op b` as the interpreter evaluates it, and its truth: 1, 0, or -1.
int compare_truth(PyObject* a, PyObject* b, int op) {
    if (numbers::small_ints(a, b)) { // the result is a bool, its own truth
        return numbers::compare_values(numbers::value_of(a), numbers::value_of(b), op) ? 1 : 0;
    }
    Owned result = numbers::compare(a, b, op);
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

// `int(x)`: an exact int is used as it is.
Owned to_int(PyObject* value) {
    if (PyLong_CheckExact(value)) {
        return Owned::incref(value);
    }
    return Owned::steal(PyNumber_Long(value));
}

// The value of a property for the page count: `value` of a State, else the
// property itself. The attribute is read twice, once for the test
// (kept on purpose, callers may rely on it: a property may count its reads).
Owned counted_value(PyObject* self, PyObject* name) {
    Owned property = get_attr(self, name);
    if (!property) {
        return property;
    }
    Owned state_class = lookup_global(records().str.State.get());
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
    return value_of(again.get());
}

} // namespace

Owned total_pages(PyObject* self) {
    ModuleRecords& rec = records();
    Owned count_value = counted_value(self, rec.str._count.get());
    if (!count_value) {
        return count_value;
    }
    Owned rows_per_page_value = counted_value(self, rec.str._rowsPerPage.get());
    if (!rows_per_page_value) {
        return rows_per_page_value;
    }
    Owned guard = to_int(rows_per_page_value.get());
    if (!guard) {
        return guard;
    }
    int positive = compare_truth(guard.get(), rec.int0.get(), Py_GT);
    if (positive < 0) {
        return Owned();
    }
    if (!positive) {
        return Owned::incref(rec.int1.get());
    }
    // (count_value + int(rows) - 1) // int(rows), converting afresh each time
    // (kept on purpose, callers may rely on it: the Python peer calls int() thrice).
    Owned addend = to_int(rows_per_page_value.get());
    if (!addend) {
        return addend;
    }
    Owned sum = numbers::add(count_value.get(), addend.get());
    if (!sum) {
        return sum;
    }
    Owned difference = numbers::subtract(sum.get(), rec.int1.get());
    if (!difference) {
        return difference;
    }
    Owned divisor = to_int(rows_per_page_value.get());
    if (!divisor) {
        return divisor;
    }
    return numbers::floor_divide(difference.get(), divisor.get());
}

namespace {

// int(self._rowsPerPage.value)
Owned rows_per_page(PyObject* self) {
    Owned value = read_value(self, records().str._rowsPerPage.get());
    if (!value) {
        return value;
    }
    return to_int(value.get());
}

// Writes the decimal digits of `number` at `at`; returns the end.
char* write_decimal(char* at, long long number) {
    // The magnitude as unsigned, which also holds that of the smallest long long.
    unsigned long long rest = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                         : static_cast<unsigned long long>(number);
    char digits[20];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (number < 0) {
        *at++ = '-';
    }
    while (first != digits + sizeof digits) { // a few digits: no call of memcpy
        *at++ = *first++;
    }
    return at;
}

// One piece of the range text: a str, or the decimal digits of an exact int
// that fits a long long, which is the text format(value, "") gives for it.
class TextPiece {
  public:
    // The text of `value` as format(value, "") makes it; -1 with the error set.
    int format(PyObject* value) {
        if (PyLong_CheckExact(value)) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
                write_digits(number);
                return 0;
            }
            if (PyErr_Occurred()) {
                return -1;
            }
        }
        text_ = Owned::steal(PyObject_Format(value, records().str.empty.get()));
        return text_ ? 0 : -1;
    }

    void literal(PyObject* text) { text_ = Owned::incref(text); }

    Py_ssize_t length() const { return text_ ? PyUnicode_GET_LENGTH(text_.get()) : ndigits_; }

    Py_UCS4 max_char() const { return text_ ? PyUnicode_MAX_CHAR_VALUE(text_.get()) : 0x7f; }

    // Copies the piece into `target` (a new str wide enough) at `at`.
    void copy_to(PyObject* target, Py_ssize_t at) const {
        int kind = PyUnicode_KIND(target);
        void* data = PyUnicode_DATA(target);
        if (text_) {
            if (kind == PyUnicode_1BYTE_KIND) { // then so is the piece
                std::memcpy(static_cast<Py_UCS1*>(data) + at, PyUnicode_1BYTE_DATA(text_.get()),
                            length());
            } else {
                PyUnicode_CopyCharacters(target, at, text_.get(), 0, length());
            }
            return;
        }
        if (kind == PyUnicode_1BYTE_KIND) {
            std::memcpy(static_cast<Py_UCS1*>(data) + at, digits_, ndigits_);
            return;
        }
        for (int i = 0; i < ndigits_; ++i) {
            PyUnicode_WRITE(kind, data, at + i, static_cast<Py_UCS4>(digits_[i]));
        }
    }

  private:
    void write_digits(long long number) {
        ndigits_ = static_cast<int>(write_decimal(digits_, number) - digits_);
    }

    Owned text_;
    char digits_[24] = {};
    int ndigits_ = 0;
};

// The pieces joined into one new str, allocated once.
Owned concatenate(std::span<const TextPiece> pieces) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (const TextPiece& piece : pieces) {
        length += piece.length();
        max_char = std::max(max_char, piece.max_char());
    }
    Owned text = Owned::steal(PyUnicode_New(length, max_char));
    if (!text) {
        return text;
    }
    Py_ssize_t at = 0;
    for (const TextPiece& piece : pieces) {
        piece.copy_to(text.get(), at);
        at += piece.length();
    }
    return text;
}

} // namespace

Owned range_start(PyObject* self) {
    ModuleRecords& rec = records();
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return page;
    }
    Owned rows = rows_per_page(self);
    if (!rows) {
        return rows;
    }
    Owned product = numbers::multiply(page.get(), rows.get());
    if (!product) {
        return product;
    }
    return numbers::add(product.get(), rec.int1.get());
}

Owned range_end(PyObject* self) {
    ModuleRecords& rec = records();
    Owned count = read_value(self, rec.str._count.get());
    if (!count) {
        return count;
    }
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return page;
    }
    Owned next_page = numbers::add(page.get(), rec.int1.get());
    if (!next_page) {
        return next_page;
    }
    Owned rows = rows_per_page(self);
    if (!rows) {
        return rows;
    }
    Owned product = numbers::multiply(next_page.get(), rows.get());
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
    ModuleRecords& rec = records();
    Owned count = read_value(self, rec.str._count.get());
    if (!count) {
        return count;
    }
    if (numbers::small_ints(start, end) && numbers::small_int(count.get())) {
        // Formatting a small int runs no code: the text is written in one pass.
        char buffer[3 * 20 + 5];
        char* at = write_decimal(buffer, numbers::value_of(start));
        *at++ = '-';
        at = write_decimal(at, numbers::value_of(end));
        for (char c : {' ', 'o', 'f', ' '}) {
            *at++ = c;
        }
        at = write_decimal(at, numbers::value_of(count.get()));
        Py_ssize_t length = at - buffer;
        Owned text = Owned::steal(PyUnicode_New(length, 0x7f));
        if (text) {
            std::memcpy(PyUnicode_1BYTE_DATA(text.get()), buffer, static_cast<size_t>(length));
        }
        return text;
    }
    TextPiece pieces[5];
    if (pieces[0].format(start) < 0) {
        return Owned();
    }
    pieces[1].literal(rec.str.dash.get());
    if (pieces[2].format(end) < 0) {
        return Owned();
    }
    pieces[3].literal(rec.str.of.get());
    if (pieces[4].format(count.get()) < 0) {
        return Owned();
    }
    return concatenate(pieces);
}

// ---- the two page tests ------------------------------------------------------

Owned can_go_back(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return page;
    }
    return numbers::compare(page.get(), rec.int0.get(), Py_GT);
}

Owned can_go_forward(PyObject* self) {
    const ModuleRecords& rec = records();
    Owned page = read_value(self, rec.str._page.get());
    if (!page) {
        return page;
    }
    Owned total = read_value(self, rec.str.totalPages.get());
    if (!total) {
        return total;
    }
    Owned last_index = numbers::subtract(total.get(), rec.int1.get());
    if (!last_index) {
        return last_index;
    }
    return numbers::compare(page.get(), last_index.get(), Py_LT);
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

} // namespace vantorel::table_pagination
