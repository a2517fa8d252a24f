// _is_range_text(text): whether `text` is a whole range text, ASCII digits, "-",
// ASCII digits, " of ", ASCII digits: what the regular expression
// ([0-9]+)-([0-9]+) of ([0-9]+) of vantorel.material.typography matches in
// full, without a match object (a tenth of its cost).
//
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit is
// the range test of Typography's _show_text.
#include "range_text.hpp"

#include <string_view>

namespace vantorel::state {

namespace {

// Skips a run of at least one ASCII digit at `at`; false when there is none.
bool digits(std::string_view text, size_t& at) {
    size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    return at > start;
}

bool literal(std::string_view text, size_t& at, std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) {
        return false;
    }
    at += expected.size();
    return true;
}

bool is_range_text(std::string_view text) {
    size_t at = 0;
    return digits(text, at) && literal(text, at, "-") && digits(text, at) &&
           literal(text, at, " of ") && digits(text, at) && at == text.size();
}

PyObject* module_is_range_text(PyObject*, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "_is_range_text() needs a str, got %T", text);
        return nullptr;
    }
    if (!PyUnicode_IS_ASCII(text)) {
        Py_RETURN_FALSE; // every character of a range text is ASCII
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size); // an ASCII str's own bytes
    if (data == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(is_range_text(std::string_view(data, static_cast<size_t>(size))));
}

PyMethodDef range_text_functions[] = {
    {"_is_range_text", module_is_range_text, METH_O,
     "_is_range_text(text, /)\n--\n\n"
     "Whether ``text`` is a whole range text such as '11-20 of 57' (ASCII digits)."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

int range_text_exec(PyObject* module) {
    return PyModule_AddFunctions(module, range_text_functions);
}

} // namespace vantorel::state
