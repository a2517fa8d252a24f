// _is_range_text(text): whether `text` is a whole range text, ASCII digits, "-",
// ASCII digits, " of ", ASCII digits: what the regular expression
// ([0-9]+)-([0-9]+) of ([0-9]+) of vantorel.material.typography matches in
// full, without a match object (a tenth of its cost).
//
// _text_shower(...): Typography's apply for a followed text, compiled (the label
// shows a new text on every page; a Python frame and the label's __dict__ read
// through its Qt type's attribute lookup were most of what it cost).
//
// Peer: no function of bench/peer_python/table_pagination_py.py; this unit is
// Typography's _show_text.
#include "range_text.hpp"

#include "common/methods.hpp"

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
    std::string_view rest = text;
    rest.remove_prefix(at); // never past the end: `at` only moves over what was read
    if (!rest.starts_with(expected)) {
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

// 1 or 0 for a str `text`, or -1 with the exception set.
int is_range_str(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) {
        return 0; // every character of a range text is ASCII
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size); // an ASCII str's own bytes
    if (data == nullptr) {
        return -1;
    }
    return is_range_text(std::string_view(data, static_cast<size_t>(size))) ? 1 : 0;
}

PyObject* module_is_range_text(PyObject*, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "_is_range_text() needs a str, got %T", text);
        return nullptr;
    }
    int range = is_range_str(text);
    return range < 0 ? nullptr : PyBool_FromLong(range);
}

// What a shower holds, in its tuple, in the order _text_shower takes them; then
// the keys of the label's __dict__ it reads.
enum Part : Py_ssize_t {
    set_text,
    text_of,
    set_alignment,
    trailing,
    plain,
    acting,
    is_active,
    text_replacing,
    given_parts,
    aligned_key = given_parts,
    shown_key,
    part_count,
};

// Calls parts[part](label, argument) and drops its result; false with the exception set.
bool call_with(PyObject* parts, Part part, PyObject* label, PyObject* argument) {
    PyObject* stack[] = {label, argument};
    Owned result =
        Owned::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(parts, part), stack, 2, nullptr));
    return static_cast<bool>(result);
}

// Whether the label notes the text it replaces: it has shown one, and a user's
// action is handled while a screen reader listens (announce.noting_changes).
// 1 or 0, or -1 with the exception set.
int notes_replaced(PyObject* parts, PyObject* names) {
    int shown = PyDict_Contains(names, PyTuple_GET_ITEM(parts, shown_key));
    if (shown <= 0) {
        return shown;
    }
    if (PyList_GET_SIZE(PyTuple_GET_ITEM(parts, acting)) == 0) {
        return 0;
    }
    Owned active = Owned::steal(PyObject_CallNoArgs(PyTuple_GET_ITEM(parts, is_active)));
    return active ? PyObject_IsTrue(active.get()) : -1;
}

// show(label, value): what typography's _show_text did, in the same order.
PyObject* show_text(PyObject* parts, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_show_text() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* label = args[0];
    PyObject* value = args[1];
    Owned text = value == Py_None         ? Owned::steal(Py_GetConstant(Py_CONSTANT_EMPTY_STR))
                 : PyUnicode_Check(value) ? Owned::incref(value)
                                          : Owned::steal(PyObject_Str(value));
    if (!text) {
        return nullptr;
    }
    int range = is_range_str(text.get());
    if (range < 0) {
        return nullptr;
    }
    // A range text ends at the same place on every page, next to what follows it.
    PyObject* alignment = PyTuple_GET_ITEM(parts, range ? trailing : plain);
    Owned names = Owned::steal(PyObject_GenericGetDict(label, nullptr));
    if (!names) {
        return nullptr;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(names.get(), PyTuple_GET_ITEM(parts, aligned_key), &found) < 0) {
        return nullptr;
    }
    Owned aligned =
        found != nullptr ? Owned::steal(found) : Owned::incref(PyTuple_GET_ITEM(parts, plain));
    int other = PyObject_RichCompareBool(aligned.get(), alignment, Py_NE);
    if (other < 0) {
        return nullptr;
    }
    if (other != 0) {
        if (!call_with(parts, set_alignment, label, alignment) ||
            PyDict_SetItem(names.get(), PyTuple_GET_ITEM(parts, aligned_key), alignment) < 0) {
            return nullptr;
        }
    }
    // A text that replaces the first one may be the outcome of a user's action.
    int noting = notes_replaced(parts, names.get());
    if (noting < 0) {
        return nullptr;
    }
    if (noting != 0) {
        PyObject* stack[] = {label};
        Owned shown =
            Owned::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(parts, text_of), stack, 1, nullptr));
        if (!shown) {
            return nullptr;
        }
        int changed = PyObject_RichCompareBool(text.get(), shown.get(), Py_NE);
        if (changed < 0 ||
            (changed != 0 && !call_with(parts, text_replacing, label, shown.get()))) {
            return nullptr;
        }
    }
    if (!call_with(parts, set_text, label, text.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef show_text_def = {
    "_show_text", as_method(show_text), METH_FASTCALL,
    "_show_text(label, value, /)\n--\n\nShow ``value`` on ``label`` as its text."};

PyObject* module_text_shower(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != given_parts) {
        PyErr_Format(PyExc_TypeError, "_text_shower() takes %zd arguments (%zd given)",
                     static_cast<Py_ssize_t>(given_parts), nargs);
        return nullptr;
    }
    if (!PyList_Check(args[acting])) {
        PyErr_Format(PyExc_TypeError, "_text_shower() needs a list of acting controls, got %T",
                     args[acting]);
        return nullptr;
    }
    Owned parts = Owned::steal(PyTuple_New(part_count));
    if (!parts) {
        return nullptr;
    }
    for (Py_ssize_t at = 0; at < given_parts; ++at) {
        PyTuple_SET_ITEM(parts.get(), at, Py_NewRef(args[at]));
    }
    PyObject* aligned = PyUnicode_InternFromString("_vantorel_aligned");
    if (aligned == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(parts.get(), aligned_key, aligned);
    PyObject* shown = PyUnicode_InternFromString("_vantorel_shown");
    if (shown == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(parts.get(), shown_key, shown);
    return PyCFunction_New(&show_text_def, parts.get());
}

PyMethodDef range_text_functions[] = {
    {"_is_range_text", module_is_range_text, METH_O,
     "_is_range_text(text, /)\n--\n\n"
     "Whether ``text`` is a whole range text such as '11-20 of 57' (ASCII digits)."},
    {"_text_shower", as_method(module_text_shower), METH_FASTCALL,
     "_text_shower(set_text, text_of, set_alignment, trailing, plain, acting, is_active, "
     "text_replacing, /)\n--\n\n"
     "Typography's apply for a followed text: ``show(label, value)``."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

int range_text_exec(PyObject* module) {
    return PyModule_AddFunctions(module, range_text_functions);
}

} // namespace vantorel::state
