// The module's function objects: their type, their attributes and the
// binding of their arguments (see function.hpp).
//
// Peer (bench/peer_python/table_pagination_py.py): the `def` statements of
// TablePagination.__init__ and renderUi and of renderUi's inner functions
// get_total_page, the effect's lambda, _handle_prev_page, _handle_next_page
// and _update_ui, as the interpreter makes functions of them.
#include "function.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <structmember.h>

namespace vantorel::table_pagination {

namespace {

using StringMember = Owned ModuleRecords::Strings::*;

// What does not change between objects of one function: its names, its
// docstring, its default annotations and the layout of its code object.
struct FunctionDescription {
    StringMember name;
    StringMember qualname;
    StringMember doc; // null member: __doc__ is None
    // When set, get_annotations puts a return entry into the dict it makes. It is false for
    // renderUi because run_class_statement passes that function a complete annotations dict.
    bool returns_none_annotation;
    // Counts named positional parameters and leaves out *args and **kwargs: `__init__` has 2 here
    // but 4 varnames, and its flags say that the other two collect the surplus.
    int argcount;
    int flags;
    std::array<StringMember, 4> varnames; // parameters first, then locals
    // The number of leading varnames entries in use; the rest are null member pointers and must
    // not be dereferenced.
    int nvarnames;
};

using S = ModuleRecords::Strings;

// Indexed by FunctionId.
constexpr FunctionDescription descriptions[] = {
    {
        .name = &S::dunder_init,
        .qualname = &S::qualname_init,
        .doc = nullptr,
        .returns_none_annotation = false,
        .argcount = 2,
        .flags = CO_VARARGS | CO_VARKEYWORDS,
        .varnames = {&S::self, &S::parent, &S::args, &S::kwargs},
        .nvarnames = 4,
    },
    {
        .name = &S::renderUi,
        .qualname = &S::qualname_renderUi,
        .doc = nullptr,
        .returns_none_annotation = false,
        .argcount = 3,
        .flags = 0,
        .varnames = {&S::self, &S::ctx, &S::parent},
        .nvarnames = 3,
    },
    {
        .name = &S::get_total_page,
        .qualname = &S::qualname_get_total_page,
        .doc = nullptr,
        .returns_none_annotation = false,
        .argcount = 0,
        .flags = 0,
        .varnames = {&S::count_value, &S::rowsPerPage_value, &S::total_page},
        .nvarnames = 3,
    },
    {
        .name = &S::lambda,
        .qualname = &S::qualname_lambda,
        .doc = nullptr,
        .returns_none_annotation = false,
        .argcount = 0,
        .flags = 0,
        .varnames = {},
        .nvarnames = 0,
    },
    {
        .name = &S::_handle_prev_page,
        .qualname = &S::qualname_handle_prev_page,
        .doc = &S::doc_handle_prev_page,
        .returns_none_annotation = true,
        .argcount = 0,
        .flags = 0,
        .varnames = {},
        .nvarnames = 0,
    },
    {
        .name = &S::_handle_next_page,
        .qualname = &S::qualname_handle_next_page,
        .doc = &S::doc_handle_next_page,
        .returns_none_annotation = true,
        .argcount = 0,
        .flags = 0,
        .varnames = {},
        .nvarnames = 0,
    },
    {
        .name = &S::_update_ui,
        .qualname = &S::qualname_update_ui,
        .doc = &S::doc_update_ui,
        .returns_none_annotation = false,
        .argcount = 0,
        .flags = 0,
        .varnames = {&S::start, &S::end},
        .nvarnames = 2,
    },
};
// Checks the number of rows, not their order: a new FunctionId needs its row at the matching
// position, or a function would report another's names and parameters.
static_assert(std::size(descriptions) == static_cast<size_t>(FunctionId::Count));

const FunctionDescription& description(const FunctionObject* f) {
    return descriptions[static_cast<int>(f->id)];
}

// Returns a borrowed reference that the records keep alive, so a caller handing it to Python must
// take a new one.
PyObject* qualname_of(PyObject* function) {
    return (records().str.*description(as_function(function)).qualname).get();
}

// ---- the type's slots ---------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // An instance of a heap type owns a reference to its type, so the collector has to be told
    // about it to account for cycles through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->scope);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defining_class);
    return 0;
}

// Serves both the collector and function_dealloc. Py_CLEAR nulls each field before dropping its
// reference, so a second run finds nothing to release, and code run by a finaliser sees null
// rather than a dying object.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->scope);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defining_class);
    return 0;
}

// The order matters. The type is read first because the object's memory is gone by the time the
// type is released. Untracking comes before any field is dropped, so that a collection started by
// a finaliser cannot traverse a half-cleared object. Weak references are cleared while the object
// is still whole.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", qualname_of(self), self);
}

// Fetched from an instance: a bound method; from the class: the function.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef((records().str.*description(as_function(self)).name).get());
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(qualname_of(self));
}

PyObject* get_module(PyObject*, void*) {
    return Py_NewRef(records().str.module_name.get());
}

PyObject* get_doc(PyObject* self, void*) {
    StringMember doc = description(as_function(self)).doc;
    return doc == nullptr ? Py_NewRef(Py_None) : Py_NewRef((records().str.*doc).get());
}

// Hands out the same tuple that bind_arguments fills missing parameters from, or None when there
// is none.
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

// None for each function, since bind_arguments handles only positional-or-keyword parameters.
PyObject* get_kwdefaults(PyObject*, void*) {
    return Py_NewRef(Py_None);
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        // Like a function defined in source, each object has its own dict.
        Owned annotations = Owned::steal(PyDict_New());
        if (!annotations) {
            return nullptr;
        }
        if (description(f).returns_none_annotation) {
            const ModuleRecords::Strings& s = records().str;
            if (PyDict_SetItem(annotations.get(), s.return_.get(), s.text_None.get()) < 0) {
                return nullptr;
            }
        }
        // Stored only once complete, so a failure above leaves the field null and the next read
        // tries again. Later reads return this same dict, which keeps any changes made to it.
        f->annotations = annotations.release(); // the object keeps it
    }
    return Py_NewRef(f->annotations);
}

// The live namespace dict, not a copy: writes to it change what lookup_global finds.
PyObject* get_globals(PyObject*, void*) {
    return Py_NewRef(records().namespace_dict.get());
}

// The code object tells `inspect.signature` the parameters; it is made once
// per function on first request, so creating a function stays cheap.
PyObject* get_code(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    ModuleRecords& rec = records();
    // A reference into the records, indexed by function and not by object: all objects with the
    // same id share one code object, and assigning to `slot` below fills the cache.
    Owned& slot = rec.code[static_cast<int>(f->id)];
    if (!slot) {
        const FunctionDescription& d = description(f);
        const ModuleRecords::Strings& s = rec.str;
        const char* name = PyUnicode_AsUTF8((s.*d.name).get());
        if (name == nullptr) {
            return nullptr;
        }
        // PyCode_NewEmpty gives a valid code object without parameters; its `replace` method then
        // makes a copy with the wanted signature, which avoids calling the long, version-dependent
        // code constructor.
        Owned empty =
            Owned::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("table_pagination", name, 1)));
        if (!empty) {
            return nullptr;
        }
        Owned varnames = Owned::steal(PyTuple_New(d.nvarnames));
        if (!varnames) {
            return nullptr;
        }
        for (int i = 0; i < d.nvarnames; ++i) {
            // PyTuple_SET_ITEM steals a reference, so each name needs a new one; the records keep
            // their own.
            PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef((s.*d.varnames[i]).get()));
        }
        Owned argcount = Owned::steal(PyLong_FromLong(d.argcount));
        Owned nlocals = Owned::steal(PyLong_FromLong(d.nvarnames));
        // The flags already on the empty code object are read so that the OR below adds to them
        // instead of wiping them out.
        Owned base_flags = Owned::steal(PyObject_GetAttr(empty.get(), s.co_flags.get()));
        if (!base_flags) {
            return nullptr;
        }
        long flag_bits = PyLong_AsLong(base_flags.get());
        // -1 is also a legal result of PyLong_AsLong, so only a pending exception shows that it
        // failed.
        if (flag_bits == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        Owned flags = Owned::steal(PyLong_FromLong(flag_bits | d.flags));
        Owned kwnames =
            Owned::steal(PyTuple_Pack(5, s.co_argcount.get(), s.co_varnames.get(),
                                      s.co_nlocals.get(), s.co_flags.get(), s.co_qualname.get()));
        // The objects made above are checked together here, before any of them goes into the call
        // array, where a null would crash the call.
        if (!argcount || !nlocals || !flags || !kwnames) {
            return nullptr;
        }
        // The receiver comes first, then the values in exactly the order of kwnames. They must
        // agree with each other: for `__init__`, argcount 2 plus one name each for *args and
        // **kwargs makes the 4 varnames and nlocals 4.
        PyObject* call[] = {empty.get(),   argcount.get(), varnames.get(),
                            nlocals.get(), flags.get(),    (s.*d.qualname).get()};
        // The count 1 covers the receiver alone; the five values after it are keywords. The offset
        // flag lets the callee overwrite call[0] for a moment, which is fine for a local array.
        slot = Owned::steal(PyObject_VectorcallMethod(
            s.replace.get(), call, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
        if (!slot) {
            return nullptr;
        }
    }
    return Py_NewRef(slot.get());
}

// Like a function defined in source: copies are the function itself, and
// pickling refers to it by its qualified name (inner functions cannot be
// found that way, so pickling them fails as it does for local functions).
PyObject* function_copy(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(qualname_of(self));
}

// `__deepcopy__` receives the memo dict, hence METH_O; function_copy ignores that argument, so it
// can serve both entries.
PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so assigning to these attributes from Python raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these two names and takes the type's vectorcall and weak reference
// offsets from them. Without the first, PyVectorcall_Call could not find an object's body; without
// the second, objects could not be weakly referenced.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so a call made with a tuple and a dict reaches the same
// body as a vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call a method with the instance as first argument and
// skip the bound method object, which is valid because function_descr_get would bind it the same
// way. DISALLOW_INSTANTIATION keeps Python code from creating an object without a body or an id;
// function_new is the way to make one.
PyType_Spec function_spec = {
    "vantorel.material.table_pagination.table_pagination.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---- argument binding -----------------------------------------------------

// The interpreter's "Did you mean" rule for a mistyped keyword: the closest
// parameter name by an edit distance in which a case change costs half of
// any other edit, provided at most a third of the characters change.
constexpr Py_ssize_t move_cost = 2;
constexpr Py_ssize_t case_cost = 1;
// Also the size of the row array in edit_distance, so the length check there must stay in step
// with it.
constexpr Py_ssize_t max_suggestion_length = 40;

// Compares single bytes of UTF-8 and folds ASCII letters only: 'P' against 'p' costs 1, 'P'
// against 'q' costs 2.
Py_ssize_t substitution_cost(char a, char b) {
    if (a == b) {
        return 0;
    }
    auto lower = [](char c) {
        return ('A' <= c && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(a) == lower(b) ? case_cost : move_cost;
}

// Weighted Levenshtein distance kept in a single row. Once the cost is sure to exceed max_cost it
// may stop and return max_cost + 1, so a result above the limit means "too far" and is not an
// exact distance.
Py_ssize_t edit_distance(const char* a, Py_ssize_t a_size, const char* b, Py_ssize_t b_size,
                         Py_ssize_t max_cost) {
    // A shared prefix and suffix cost nothing, so trimming them leaves less to compare. For
    // "parnt" and "parent" only the 'e' remains, and the next test returns 1 * 2 = 2.
    while (a_size > 0 && b_size > 0 && a[0] == b[0]) {
        ++a, ++b, --a_size, --b_size;
    }
    while (a_size > 0 && b_size > 0 && a[a_size - 1] == b[b_size - 1]) {
        --a_size, --b_size;
    }
    if (a_size == 0 || b_size == 0) {
        return (a_size + b_size) * move_cost;
    }
    // Must come before the row is filled, as it keeps every index below the array's fixed size.
    if (a_size > max_suggestion_length || b_size > max_suggestion_length) {
        return max_cost + 1;
    }
    // With the shorter string in `a`, the row is as short as possible and the length difference
    // below cannot be negative.
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    // Each extra byte needs at least one insertion, so the length difference alone can rule the
    // pair out.
    if ((b_size - a_size) * move_cost > max_cost) {
        return max_cost + 1;
    }
    std::array<Py_ssize_t, max_suggestion_length> row{};
    for (Py_ssize_t i = 0; i < a_size; ++i) {
        // The cost of removing the first i + 1 bytes of `a`, that is, of matching them with an
        // empty prefix of `b`.
        row[i] = (i + 1) * move_cost;
    }
    Py_ssize_t result = 0;
    for (Py_ssize_t j = 0; j < b_size; ++j) {
        Py_ssize_t diagonal = j * move_cost;
        result = diagonal;
        Py_ssize_t minimum = PY_SSIZE_T_MAX;
        for (Py_ssize_t i = 0; i < a_size; ++i) {
            // `diagonal` is the cost before both current bytes. It then takes the old row[i],
            // which is the cell above now and the diagonal for the next i, so it must be read
            // before row[i] is overwritten. For 'P' against 'p', row[0] starts at 2 and diagonal
            // at 0: substituting gives 1, an insertion or deletion 2, and 1 is stored.
            Py_ssize_t substitute = diagonal + substitution_cost(b[j], a[i]);
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + move_cost, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        // Costs cannot fall from one row to the next, so once the cheapest cell is over the limit
        // the final result will be too.
        if (minimum > max_cost) {
            return max_cost + 1;
        }
    }
    return result;
}

// Returns a borrowed name from `params`, or null when nothing is close enough. Conversion errors
// are cleared because a suggestion is optional and must not replace the TypeError about to be
// raised. With a count of 0, `names` may be null, as the loop does not run.
PyObject* suggest_parameter(PyObject* keyword, const Parameters& params) {
    Py_ssize_t key_size = 0;
    const char* key = PyUnicode_AsUTF8AndSize(keyword, &key_size);
    if (key == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        Py_ssize_t size = 0;
        const char* candidate = PyUnicode_AsUTF8AndSize(params.names[i], &size);
        if (candidate == nullptr) {
            PyErr_Clear();
            continue;
        }
        // A third of the combined length in cost units, rounded down: 5 and 6 bytes give (5 + 6 +
        // 3) * 2 / 6 = 4. The second bound demands a strictly better match than the best so far,
        // so on a tie the earlier parameter stays.
        Py_ssize_t limit = std::min((key_size + size + 3) * move_cost / 6, best_distance - 1);
        Py_ssize_t distance = edit_distance(key, key_size, candidate, size, limit);
        if (distance <= limit && distance < best_distance) {
            best = params.names[i];
            best_distance = distance;
        }
    }
    return best;
}

// Returns -1, like the other raise helpers, so that callers can raise and return in one statement.
int raise_unexpected_keyword(PyObject* function, PyObject* keyword, const Parameters& params) {
    if (PyObject* suggestion = suggest_parameter(keyword, params)) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%U'?",
                     qualname_of(function), keyword, suggestion);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     qualname_of(function), keyword);
    }
    return -1;
}

// With defaults the message gives a range: 3 parameters, 1 default and 4 arguments read "takes
// from 2 to 3 positional arguments but 4 were given".
int raise_too_many_positional(PyObject* function, const Parameters& params, Py_ssize_t ndefaults,
                              Py_ssize_t given) {
    PyObject* qualname = qualname_of(function);
    const char* verb = given == 1 ? "was" : "were";
    if (ndefaults > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %zd positional arguments but %zd %s given", qualname,
                     params.count - ndefaults, params.count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     qualname, params.count, params.count == 1 ? "" : "s", given, verb);
    }
    return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of names.
int raise_missing(PyObject* function, const Parameters& params, PyObject** out,
                  Py_ssize_t nrequired) {
    Owned names = Owned::steal(PyList_New(0));
    if (!names) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < nrequired; ++i) {
        // A null slot is a parameter that neither a position nor a keyword has filled. Parameters
        // from nrequired on have defaults and are not listed.
        if (out[i] == nullptr) {
            Owned quoted = Owned::steal(PyUnicode_FromFormat("'%U'", params.names[i]));
            if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) {
                return -1;
            }
        }
    }
    Py_ssize_t missing = PyList_GET_SIZE(names.get());
    Owned listed;
    if (missing == 1) {
        listed = Owned::incref(PyList_GET_ITEM(names.get(), 0));
    } else {
        // Valid only because the caller has found at least one unfilled required parameter, so
        // `missing` is not 0. `last` is borrowed from `names`, which outlives its use below.
        PyObject* last = PyList_GET_ITEM(names.get(), missing - 1);
        Owned head = Owned::steal(PyList_GetSlice(names.get(), 0, missing - 1));
        Owned separator = Owned::steal(PyUnicode_FromString(", "));
        if (!head || !separator) {
            return -1;
        }
        Owned joined = Owned::steal(PyUnicode_Join(separator.get(), head.get()));
        if (!joined) {
            return -1;
        }
        listed = Owned::steal(
            PyUnicode_FromFormat(missing == 2 ? "%U and %U" : "%U, and %U", joined.get(), last));
    }
    if (!listed) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname_of(function), missing, missing == 1 ? "" : "s", listed.get());
    return -1;
}

// Tries identity first, since interned names usually are the same object, and compares text only
// when no pointer matches. Returns the index, or -1. The keyword must be a str, which
// bind_arguments checks beforehand.
Py_ssize_t find_parameter(PyObject* keyword, const Parameters& params) {
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (params.names[i] == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (PyUnicode_Compare(params.names[i], keyword) == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

int function_type_ready(ModuleRecords& rec) {
    rec.function_type = Owned::steal(PyType_FromSpec(&function_spec));
    return rec.function_type ? 0 : -1;
}

Owned function_new(FunctionId id, vectorcallfunc body, PyObject* scope, PyObject* defaults,
                   PyObject* annotations) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(records().function_type.get());
    // The allocation does not initialise the fields after the object header, so each one has to be
    // set before the object is tracked.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (f == nullptr) {
        return Owned();
    }
    f->vectorcall = body;
    f->id = id;
    f->scope = Py_XNewRef(scope);
    f->defaults = Py_XNewRef(defaults);
    f->annotations = Py_XNewRef(annotations);
    // A method is created before its class exists, so function_set_defining_class fills this in
    // later.
    f->defining_class = nullptr;
    f->weakrefs = nullptr;
    // Comes last, because from here on a collection may traverse the object and read its fields.
    PyObject_GC_Track(f);
    return Owned::steal(reinterpret_cast<PyObject*>(f)); // the new object's only reference
}

// The class holds the function and the function now holds the class; function_traverse reports
// this reference so that the collector can break the cycle.
void function_set_defining_class(PyObject* function, PyObject* cls) {
    Py_XSETREF(as_function(function)->defining_class, Py_NewRef(cls));
}

int bind_arguments(PyObject* function, const Parameters& params, PyObject* const* args,
                   size_t nargsf, PyObject* kwnames, PyObject** out, bool* extra_keywords) {
    // Strips the offset flag that a vectorcall may carry in the top bit of the count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Surplus positional arguments are not copied to `out`; a caller that accepts them reads them
    // from `args`, starting at params.count.
    Py_ssize_t npositional = std::min(nargs, params.count);
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        out[i] = i < npositional ? args[i] : nullptr;
    }
    // As the interpreter does: keywords first, then the positional count,
    // then the missing parameters.
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname_of(function));
            return -1;
        }
        Py_ssize_t index = find_parameter(keyword, params);
        if (index < 0) {
            if (extra_keywords == nullptr) {
                return raise_unexpected_keyword(function, keyword, params);
            }
            // Indexed by position in kwnames, so the caller's array needs an entry for each
            // keyword. Known names are set to false below, so after a successful return each entry
            // has been written and needs no initial value.
            extra_keywords[k] = true;
            continue;
        }
        if (extra_keywords != nullptr) {
            extra_keywords[k] = false;
        }
        // The slot was already filled by a position or by an earlier keyword.
        if (out[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         qualname_of(function), keyword);
            return -1;
        }
        // Keyword values follow all positional ones in `args`, so the offset is nargs and not
        // npositional: with 2 positional arguments the first keyword's value is args[2].
        out[index] = args[nargs + k];
    }
    PyObject* defaults = as_function(function)->defaults;
    Py_ssize_t ndefaults = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    if (nargs > params.count && !params.accept_extra_positional) {
        return raise_too_many_positional(function, params, ndefaults, nargs);
    }
    // Defaults belong to the last parameters. With 3 parameters and 1 default, nrequired is 2, and
    // an unfilled parameter 2 takes defaults[2 - 2].
    Py_ssize_t nrequired = params.count - ndefaults;
    for (Py_ssize_t i = 0; i < params.count; ++i) {
        if (out[i] != nullptr) {
            continue;
        }
        if (i < nrequired) {
            // The first gap among the required parameters is enough to fail; raise_missing scans
            // again to name them all.
            return raise_missing(function, params, out, nrequired);
        }
        // Borrowed from the function's defaults tuple, so the function must stay alive while the
        // body uses `out`.
        out[i] = PyTuple_GET_ITEM(defaults, i - nrequired);
    }
    return 0;
}

// Keywords are checked before positions, as in bind_arguments, so a call with both gets the error
// about its first keyword.
int reject_arguments(PyObject* function, size_t nargsf, PyObject* kwnames) {
    // A count of 0 means that no name can be suggested, and makes the positional message read
    // "takes 0 positional arguments".
    static constexpr Parameters none = {nullptr, 0, false};
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        return raise_unexpected_keyword(function, PyTuple_GET_ITEM(kwnames, 0), none);
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 0) {
        return raise_too_many_positional(function, none, 0, nargs);
    }
    return 0;
}

} // namespace vantorel::table_pagination
