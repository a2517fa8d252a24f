// The process-wide records: the interned strings, the integers and the
// constant tuples, created at load (see module_records.hpp).
//
// Peer (bench/peer_python/table_pagination_py.py): the literal texts and numbers
// written in the module (names, keyword names, captions, docstrings).
#include "module_records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vantorel::table_pagination {

constinit NeverDestroyed<ModuleRecords> module_records;

void raise_name_error(const char* format, PyObject* name) {
    PyErr_Format(PyExc_NameError, format, name);
    // Like the interpreter, name the missing variable on the exception too.
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject_SetAttr(raised, records().str.name.get(), name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised); // hands the reference back
}

namespace {

[[nodiscard]] Owned make_tuple(std::initializer_list<PyObject*> items) {
    Owned tuple = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return tuple;
    }
    Py_ssize_t index = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(item)); // the tuple owns the new reference
    }
    return tuple;
}

} // namespace

int init_constants(ModuleRecords& rec) {
    // The texts stand in one block, each ended by a NUL, in member order,
    // and the members are found by their offsets: the table needs no
    // pointer, and so no relocation, per text.
    using Strings = ModuleRecords::Strings;
    static constexpr char texts[] =
#define TABLE_PAGINATION_TEXT(member, text) text "\0"
        TABLE_PAGINATION_STRINGS(TABLE_PAGINATION_TEXT)
#undef TABLE_PAGINATION_TEXT
        ;
    static constexpr std::uint16_t offsets[] = {
#define TABLE_PAGINATION_OFFSET(member, text) offsetof(Strings, member),
        TABLE_PAGINATION_STRINGS(TABLE_PAGINATION_OFFSET)
#undef TABLE_PAGINATION_OFFSET
    };
    static_assert(sizeof(Strings) < 65536, "offsets fit 16 bits");
    const char* text = texts;
    for (std::uint16_t offset : offsets) {
        Owned& slot = *reinterpret_cast<Owned*>(reinterpret_cast<char*>(&rec.str) + offset);
        slot = Owned::steal(PyUnicode_InternFromString(text));
        if (!slot) {
            return -1;
        }
        text += std::strlen(text) + 1;
    }

    struct {
        Owned& slot;
        long value;
    } const integers[] = {
        {rec.int0, 0}, {rec.int1, 1}, {rec.int5, 5}, {rec.int10, 10}, {rec.int25, 25}};
    for (auto& integer : integers) {
        integer.slot = Owned::steal(PyLong_FromLong(integer.value));
        if (!integer.slot) {
            return -1;
        }
    }
    return 0;
}

int init_tuples(ModuleRecords& rec) {
    PyObject* zero = rec.int0.get();
    struct {
        Owned& slot;
        std::initializer_list<PyObject*> items;
    } const tuples[] = {
        {rec.margins, {zero, zero, zero, zero}},
        {rec.init_defaults, {Py_None}},
        {rec.render_defaults, {Py_None, Py_None}},
    };
    for (auto& tuple : tuples) {
        tuple.slot = make_tuple(tuple.items);
        if (!tuple.slot) {
            return -1;
        }
    }
    return 0;
}

} // namespace vantorel::table_pagination
