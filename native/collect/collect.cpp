// vantorel._collect: the two things the toolkit's cycle collection needs that
// Python cannot do itself.
//
// * split_garbage frees what a collection found unreachable except the part
//   reachable from chosen roots, which it hands back. The interpreter, run with
//   DEBUG_SAVEALL, puts what it found into gc.garbage instead of clearing it;
//   clearing the rest here is the step it left out (tp_clear on each object,
//   as its own collector does), so nothing is freed later than the interpreter
//   would free it but the part that must wait.
// * SavingCallback is the gc callback that makes a collection save what it
//   finds (DEBUG_SAVEALL) and then hands it to Python. It is native so that it
//   runs whatever the Python stack: at the recursion limit a Python callback
//   could not even start, and the collection would free what it found
//   wherever it runs.
// * native_function and on_stack tell whether a native function is running
//   on the calling thread, from the return addresses of its stack: the toolkit
//   asks whether Qt is delivering an event (a paint, an input event, a timer)
//   right now, which nothing in Qt's or Python's API tells.
#include "collect/raw_allocator.hpp"
#include "common/methods.hpp"
#include "common/owned.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#if defined(__GLIBC__) && defined(__x86_64__)
// glibc 2.34 moved these from libdl into libc under a new version, which a
// module built on a newer glibc would require. Bound to the versions every
// glibc has had since 2.3.3 (in libdl, which CMakeLists.txt keeps needed,
// before 2.34; in libc after), the module loads on the older ones too.
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlclose,dlclose@GLIBC_2.2.5");
__asm__(".symver dladdr1,dladdr1@GLIBC_2.3.3");
#endif

#include <cstdint>
#include <utility>

namespace vantorel::collect {

namespace {

// Deeper stacks than this are not read to the end.
constexpr int max_frames = 4096;

struct Reach {
    const PointerSet* among;
    PointerSet* reached;
    Vector<PyObject*>* pending;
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
    Vector<Owned> objects;
    objects.reserve(static_cast<size_t>(PyList_GET_SIZE(found)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
        objects.push_back(Owned::incref(PyList_GET_ITEM(found, i)));
    }
    PointerSet reached;
    Vector<PyObject*> pending;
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
        PointerSet among;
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

// A (start, size) pair of native_function's, read into `range`; -1 with the
// exception set if it is not one.
int read_range(PyObject* pair, std::pair<uintptr_t, uintptr_t>& range) {
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "on_stack() takes (address, size) pairs");
        return -1;
    }
    unsigned long long start = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 0));
    unsigned long long size = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 1));
    if (PyErr_Occurred()) {
        return -1;
    }
    range = {static_cast<uintptr_t>(start), static_cast<uintptr_t>(start + size)};
    return 0;
}

bool returns_into(const std::pair<uintptr_t, uintptr_t>& range, void* frame) {
    auto address = reinterpret_cast<uintptr_t>(frame);
    // A return address points just past its call, so never at the start.
    return address > range.first && address <= range.second;
}

PyObject* on_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyTuple_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError,
                        "on_stack() takes a tuple of functions and the bottom function");
        return nullptr;
    }
    Vector<std::pair<uintptr_t, uintptr_t>> functions(
        static_cast<size_t>(PyTuple_GET_SIZE(args[0])));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[0]); ++i) {
        if (read_range(PyTuple_GET_ITEM(args[0], i), functions[static_cast<size_t>(i)]) < 0) {
            return nullptr;
        }
    }
    std::pair<uintptr_t, uintptr_t> bottom;
    if (read_range(args[1], bottom) < 0) {
        return nullptr;
    }
    // Per thread, and not on the stack: deep stacks are what this is for.
    static thread_local void* frames[max_frames];
    int depth = backtrace(frames, max_frames);
    bool reached_bottom = false;
    for (int i = 0; i < depth; ++i) {
        for (const auto& function : functions) {
            if (returns_into(function, frames[i])) {
                Py_RETURN_TRUE;
            }
        }
        reached_bottom = reached_bottom || returns_into(bottom, frames[i]);
    }
    // A stack cut short (too deep, or an unwinder stopped by frames it cannot
    // read) says nothing about the frames it did not reach.
    if (!reached_bottom) {
        Py_RETURN_NONE;
    }
    Py_RETURN_FALSE;
}

// --- SavingCallback -----------------------------------------------------------------------

struct SavingCallback {
    PyObject_HEAD
    PyObject* handler;   // handler(phase, info): told of each collection it saved
    PyObject* get_debug; // gc.get_debug and gc.set_debug, looked up once
    PyObject* set_debug;
    long save_all;      // gc.DEBUG_SAVEALL
    long restore_flags; // the flags to set back at "stop", while `saving`
    bool saving;
};

long read_flags(PyObject* get_debug) {
    Owned flags = Owned::steal(PyObject_CallNoArgs(get_debug));
    return flags ? PyLong_AsLong(flags.get()) : -1;
}

int write_flags(PyObject* set_debug, long flags) {
    Owned value = Owned::steal(PyLong_FromLong(flags));
    Owned done = value ? Owned::steal(PyObject_CallOneArg(set_debug, value.get())) : Owned();
    return done ? 0 : -1;
}

PyObject* saving_callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* callback = reinterpret_cast<SavingCallback*>(self);
    PyObject* phase = nullptr;
    PyObject* info = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "SavingCallback", 2, 2, &phase, &info)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "SavingCallback takes a phase and an info dict");
        }
        return nullptr;
    }
    if (PyUnicode_Check(phase) && PyUnicode_CompareWithASCIIString(phase, "start") == 0) {
        long flags = read_flags(callback->get_debug);
        if (flags == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        // An application that saves all garbage itself gets it as it asked.
        if ((flags & callback->save_all) == 0) {
            if (write_flags(callback->set_debug, flags | callback->save_all) < 0) {
                return nullptr;
            }
            callback->restore_flags = flags;
            callback->saving = true;
        }
    } else if (callback->saving) {
        callback->saving = false;
        if (write_flags(callback->set_debug, callback->restore_flags) < 0) {
            return nullptr;
        }
    } else {
        Py_RETURN_NONE; // a collection this callback did not save: nothing to hand on
    }
    return PyObject_CallFunctionObjArgs(callback->handler, phase, info, nullptr);
}

PyObject* saving_callback_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* handler = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "SavingCallback", 1, 1, &handler)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "SavingCallback(handler) takes one argument");
        }
        return nullptr;
    }
    if (!PyCallable_Check(handler)) {
        PyErr_SetString(PyExc_TypeError, "SavingCallback(handler): the handler must be callable");
        return nullptr;
    }
    Owned gc_module = Owned::steal(PyImport_ImportModule("gc"));
    Owned get_debug =
        gc_module ? Owned::steal(PyObject_GetAttrString(gc_module.get(), "get_debug")) : Owned();
    Owned set_debug =
        get_debug ? Owned::steal(PyObject_GetAttrString(gc_module.get(), "set_debug")) : Owned();
    Owned save_all = set_debug
                         ? Owned::steal(PyObject_GetAttrString(gc_module.get(), "DEBUG_SAVEALL"))
                         : Owned();
    long save_all_flag = save_all ? PyLong_AsLong(save_all.get()) : -1;
    if (save_all_flag == -1) {
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Owned made = Owned::steal(alloc(type, 0));
    if (!made) {
        return nullptr;
    }
    auto* callback = reinterpret_cast<SavingCallback*>(made.get());
    callback->handler = Owned::incref(handler).release();
    callback->get_debug = get_debug.release();
    callback->set_debug = set_debug.release();
    callback->save_all = save_all_flag;
    callback->restore_flags = 0;
    callback->saving = false;
    return made.release();
}

int saving_callback_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* callback = reinterpret_cast<SavingCallback*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(callback->handler);
    Py_VISIT(callback->get_debug);
    Py_VISIT(callback->set_debug);
    return 0;
}

int saving_callback_clear(PyObject* self) {
    auto* callback = reinterpret_cast<SavingCallback*>(self);
    Py_CLEAR(callback->handler);
    Py_CLEAR(callback->get_debug);
    Py_CLEAR(callback->set_debug);
    return 0;
}

void saving_callback_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    (void)saving_callback_clear(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyType_Slot saving_callback_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("SavingCallback(handler, /)\n--\n\n"
                       "A gc callback: each collection saves what it finds (DEBUG_SAVEALL) unless\n"
                       "the application does so itself, and handler(phase, info) is then called\n"
                       "at its start and its stop, with the application's flags set back.")},
    {Py_tp_new, reinterpret_cast<void*>(saving_callback_new)},
    {Py_tp_call, reinterpret_cast<void*>(saving_callback_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(saving_callback_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(saving_callback_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(saving_callback_dealloc)},
    {0, nullptr},
};

PyType_Spec saving_callback_spec = {
    "vantorel._collect.SavingCallback",
    sizeof(SavingCallback),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    saving_callback_slots,
};

int module_exec(PyObject* module) {
    Owned type = Owned::steal(PyType_FromModuleAndSpec(module, &saving_callback_spec, nullptr));
    if (!type) {
        return -1;
    }
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

PyMethodDef module_methods[] = {
    {"split_garbage", as_method(split_garbage), METH_FASTCALL,
     "split_garbage(found, root_type, is_root, /)\n--\n\n"
     "Clear the objects of `found` (a collection's garbage) except those reachable from\n"
     "the instances of `root_type` for which `is_root` is true; return those, in order."},
    {"native_function", as_method(native_function), METH_FASTCALL,
     "native_function(library, symbol, /)\n--\n\n"
     "The address and size of `symbol` in the loaded `library`, or None."},
    {"on_stack", as_method(on_stack), METH_FASTCALL,
     "on_stack(functions, bottom, /)\n--\n\n"
     "Whether the calling thread runs any of `functions` (native_function's pairs): True;\n"
     "False once its stack was read down to `bottom`; None when it could not be."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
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

} // namespace vantorel::collect

PyMODINIT_FUNC PyInit__collect() {
    return PyModuleDef_Init(&vantorel::collect::module_def);
}
