// vantorel._collect: the two things the toolkit's cycle collection needs that
// Python cannot do itself.
//
// * split_garbage frees what a collection found unreachable except the part
//   reachable from chosen roots, which it hands back. The interpreter, run with
//   DEBUG_SAVEALL, puts what it found into gc.garbage instead of clearing it;
//   clearing the rest here is the step it left out (tp_clear on each object,
//   as its own collector does), so nothing is freed later than the interpreter
//   would free it but the part that must wait.
// * native_function and on_stack tell whether a native function is running
//   on the calling thread, from the return addresses of its stack: the toolkit
//   asks whether Qt is delivering an event (a paint, an input event, a timer)
//   right now, which nothing in Qt's or Python's API tells.
#include "owned.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace vantorel_collect {

namespace {

using table_pagination::Owned;

// Deeper stacks than this are taken to hold the function: a wrong yes only
// makes the caller wait for a better moment.
constexpr int max_frames = 4096;

struct Reach {
    const std::unordered_set<PyObject*>* among;
    std::unordered_set<PyObject*>* reached;
    std::vector<PyObject*>* pending;
};

int visit_member(PyObject* object, void* arg) {
    auto* reach = static_cast<Reach*>(arg);
    if (object != nullptr && reach->among->count(object) != 0 &&
        reach->reached->insert(object).second) {
        reach->pending->push_back(object);
    }
    return 0;
}

// Breaks the object's references as the interpreter's collector does; an
// error there is reported, never raised, as the collector reports it.
void clear_object(PyObject* object) {
    auto clear = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(object), Py_tp_clear));
    if (clear == nullptr) {
        return;
    }
    Owned held = Owned::incref(object);
    (void)clear(object);
    if (PyErr_Occurred()) {
        PyErr_FormatUnraisable("Exception ignored in tp_clear of %s", Py_TYPE(object)->tp_name);
    }
}

PyObject* split_garbage(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 || !PyList_CheckExact(args[0]) || !PyType_Check(args[1]) ||
        !PyCallable_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError,
                        "split_garbage() takes a list, a type and a callable, positionally");
        return nullptr;
    }
    PyObject* found = args[0];
    auto* root_type = reinterpret_cast<PyTypeObject*>(args[1]);
    PyObject* is_root = args[2];

    // Own every object for the whole call: clearing one may run any code.
    std::vector<Owned> objects;
    objects.reserve(static_cast<size_t>(PyList_GET_SIZE(found)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        objects.push_back(Owned::incref(PyList_GET_ITEM(found, i)));
    }
    std::unordered_set<PyObject*> reached;
    std::vector<PyObject*> pending;
    for (const Owned& object : objects) {
        if (!PyObject_TypeCheck(object.get(), root_type)) {
            continue;
        }
        Owned answer = Owned::steal(PyObject_CallOneArg(is_root, object.get()));
        if (!answer) {
            return nullptr;
        }
        int root = PyObject_IsTrue(answer.get());
        if (root < 0) {
            return nullptr;
        }
        if (root && reached.insert(object.get()).second) {
            pending.push_back(object.get());
        }
    }
    if (!reached.empty()) {
        std::unordered_set<PyObject*> among;
        among.reserve(objects.size());
        for (const Owned& object : objects) {
            among.insert(object.get());
        }
        Reach reach{&among, &reached, &pending};
        while (!pending.empty()) {
            PyObject* object = pending.back();
            pending.pop_back();
            auto traverse =
                reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(object), Py_tp_traverse));
            if (traverse != nullptr) {
                (void)traverse(object, visit_member, &reach);
            }
        }
    }
    Owned kept = Owned::steal(PyList_New(0));
    if (!kept) {
        return nullptr;
    }
    for (const Owned& object : objects) {
        if (reached.count(object.get()) != 0) {
            if (PyList_Append(kept.get(), object.get()) < 0) {
                return nullptr;
            }
        }
    }
    for (const Owned& object : objects) {
        if (reached.count(object.get()) == 0) {
            clear_object(object.get());
        }
    }
    return kept.release();
}

PyObject* native_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[0]) || !PyUnicode_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError,
                        "native_function() takes a library and a symbol name, positionally");
        return nullptr;
    }
    const char* library = PyUnicode_AsUTF8(args[0]);
    const char* symbol = PyUnicode_AsUTF8(args[1]);
    if (library == nullptr || symbol == nullptr) {
        return nullptr;
    }
    // Only a library that is loaded already: this never loads one.
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        Py_RETURN_NONE;
    }
    void* address = dlsym(handle, symbol);
    Dl_info info{};
    void* symbol_entry = nullptr;
    bool described =
        address != nullptr && dladdr1(address, &info, &symbol_entry, RTLD_DL_SYMENT) != 0;
    dlclose(handle);
    const auto* entry = static_cast<const ElfW(Sym)*>(symbol_entry);
    if (!described || entry == nullptr || entry->st_size == 0) {
        Py_RETURN_NONE;
    }
    return Py_BuildValue("(KK)",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)),
                         static_cast<unsigned long long>(entry->st_size));
}

PyObject* on_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyLong_Check(args[0]) || !PyLong_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "on_stack() takes an address and a size, positionally");
        return nullptr;
    }
    unsigned long long start = PyLong_AsUnsignedLongLong(args[0]);
    unsigned long long size = PyLong_AsUnsignedLongLong(args[1]);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    std::vector<void*> frames(max_frames);
    int depth = backtrace(frames.data(), max_frames);
    if (depth >= max_frames) {
        Py_RETURN_TRUE;
    }
    for (int i = 0; i < depth; ++i) {
        auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]));
        // A return address points just past its call, so never at the start.
        if (address > start && address <= start + size) {
            Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
}

PyMethodDef module_methods[] = {
    {"split_garbage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(split_garbage)),
     METH_FASTCALL,
     "split_garbage(found, root_type, is_root, /)\n--\n\n"
     "Clear the objects of `found` (a collection's garbage) except those reachable from\n"
     "the instances of `root_type` for which `is_root` is true; return those, in order."},
    {"native_function",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(native_function)), METH_FASTCALL,
     "native_function(library, symbol, /)\n--\n\n"
     "The address and size of `symbol` in the loaded `library`, or None."},
    {"on_stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_stack)),
     METH_FASTCALL,
     "on_stack(address, size, /)\n--\n\n"
     "Whether the calling thread runs the native function at `address` of `size` bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_collect",
    "What the toolkit's cycle collection does natively (see vantorel.collector).",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace vantorel_collect

PyMODINIT_FUNC PyInit__collect() {
    return PyModuleDef_Init(&vantorel_collect::module_def);
}
