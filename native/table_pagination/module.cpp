// Loading the module and creating the TablePagination class.
//
// The module is initialised in two phases. The create step refuses a second
// interpreter and hands back the module already loaded in this one; the exec
// step fills the process-wide records, runs the module's imports and its
// class statement.
//
// Peer (bench/peer_python/table_pagination_py.py): the module's imports and the
// `class TablePagination(QFrame, Component, Serializer)` statement with its
// signals pageChanged and rowsPerPageChanged.
#include "component_calls.hpp"
#include "construction.hpp"
#include "control_row.hpp"
#include "function.hpp"
#include "render.hpp"
#include "render_scope.hpp"
#include "state_access.hpp"

namespace vantorel::table_pagination {

namespace {

// Process-wide: the first interpreter that created the module, and the
// module of the last successful (or running) exec step.
bool interpreter_recorded = false;
int64_t recorded_interpreter = 0;
PyObject* loaded_module = nullptr; // strong reference while set

// ---- create ------------------------------------------------------------

// Copies one module-spec attribute to the module; a missing one is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, PyObject* from, PyObject* to,
                        bool skip_none) {
    PyObject* value = nullptr;
    int present = PyObject_GetOptionalAttr(spec, from, &value);
    if (present <= 0) {
        return present;
    }
    Owned owned = Owned::steal(value); // a new reference from the attribute read
    if (skip_none && value == Py_None) {
        return 0;
    }
    return PyObject_SetAttr(module, to, value);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!interpreter_recorded) {
        interpreter_recorded = true;
        recorded_interpreter = interpreter;
    } else if (interpreter != recorded_interpreter) {
        // Kept on purpose, callers may rely on it: the wording (and the lone
        // hyphen) of the message a Cython-built module gives.
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (loaded_module != nullptr) {
        return Py_NewRef(loaded_module);
    }
    // The strings of the records may not exist yet: use literals here.
    Owned name = Owned::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Owned module = Owned::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    struct {
        const char* from;
        const char* to;
        bool skip_none;
    } const copies[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const auto& copy : copies) {
        Owned from = Owned::steal(PyUnicode_InternFromString(copy.from));
        Owned to = Owned::steal(PyUnicode_InternFromString(copy.to));
        if (!from || !to ||
            copy_spec_attribute(spec, module.get(), from.get(), to.get(), copy.skip_none) < 0) {
            return nullptr;
        }
    }
    return module.release(); // the import system takes the new module
}

// ---- exec: imports ------------------------------------------------------

struct ImportRow {
    int level;
    Owned ModuleRecords::Strings::* module;
    std::initializer_list<Owned ModuleRecords::Strings::*> names;
};

using S = ModuleRecords::Strings;

const ImportRow import_rows[] = {
    {0, &S::typing, {&S::Optional}},
    {0, &S::PySide6_QtWidgets, {&S::QHBoxLayout, &S::QFrame, &S::QWidget}},
    {0, &S::PySide6_QtCore, {&S::Signal}},
    {0, &S::vantorel_hooks, {&S::State}},
    {0, &S::vantorel_hooks, {&S::useEffect, &S::useState}},
    {0, &S::vantorel_material_stack, {&S::Stack}},
    {0, &S::vantorel_material_typography, {&S::Typography}},
    {0, &S::vantorel_material_icon_button, {&S::IconButton}},
    {0, &S::vantorel_material_iconify, {&S::Iconify}},
    {0, &S::vantorel_material_textfield, {&S::TextField}},
    {0, &S::vantorel_material_menu_item, {&S::MenuItem}},
    {0, &S::vantorel_material_component, {&S::Component, &S::RenderContext}},
    {1, &S::_serializer, {&S::Serializer}},
};

// `from module import name` for one name of an imported module: the
// attribute, or else the submodule of that name in sys.modules.
Owned import_from(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    int present = PyObject_GetOptionalAttr(module, name, &value);
    if (present != 0) {
        return Owned::steal(value); // a new reference, or null with the error set
    }
    const S& s = records().str;
    Owned module_name = Owned::steal(PyObject_GetAttr(module, s.dunder_name.get()));
    if (!module_name) {
        PyErr_Clear();
    } else if (PyUnicode_Check(module_name.get())) {
        Owned full_name = Owned::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full_name) {
            return Owned();
        }
        PyObject* submodule = nullptr;
        if (PyMapping_GetOptionalItem(PySys_GetObject("modules"), full_name.get(), &submodule) !=
            0) {
            return Owned::steal(submodule); // a new reference, or null with the error set
        }
    }
    Owned file;
    PyObject* found_file = nullptr;
    if (PyObject_GetOptionalAttr(module, s.dunder_file.get(), &found_file) < 0) {
        PyErr_Clear();
    }
    file = Owned::steal(found_file); // a new reference or null
    Owned message = Owned::steal(
        file ? PyUnicode_FromFormat("cannot import name '%U' from '%S' (%S)", name,
                                    module_name ? module_name.get() : Py_None, file.get())
             : PyUnicode_FromFormat("cannot import name '%U' from '%S' (unknown location)", name,
                                    module_name ? module_name.get() : Py_None));
    if (!message) {
        return Owned();
    }
    PyErr_SetImportError(message.get(), module_name.get(), file.get());
    // As the statement's own error: the name asked for, which the interpreter's hint reads.
    Owned error = Owned::steal(PyErr_GetRaisedException());
    if (PyObject_SetAttrString(error.get(), "name_from", name) < 0) {
        return Owned();
    }
    PyErr_SetRaisedException(error.release());
    return Owned();
}

int run_imports(ModuleRecords& rec) {
    Owned locals = Owned::steal(PyDict_New());
    if (!locals) {
        return -1;
    }
    for (const ImportRow& row : import_rows) {
        Owned fromlist = Owned::steal(PyList_New(0));
        if (!fromlist) {
            return -1;
        }
        for (auto name : row.names) {
            if (PyList_Append(fromlist.get(), (rec.str.*name).get()) < 0) {
                return -1;
            }
        }
        Owned module = Owned::steal(
            PyImport_ImportModuleLevelObject((rec.str.*row.module).get(), rec.namespace_dict.get(),
                                             locals.get(), fromlist.get(), row.level));
        if (!module) {
            return -1;
        }
        for (auto name : row.names) {
            Owned value = import_from(module.get(), (rec.str.*name).get());
            if (!value ||
                PyDict_SetItem(rec.namespace_dict.get(), (rec.str.*name).get(), value.get()) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// ---- exec: the class statement --------------------------------------------

// Replaces bases that are not classes by what their __mro_entries__ give.
Owned resolve_bases(PyObject* declared, bool* replaced) {
    *replaced = false;
    Owned resolved = Owned::steal(PyList_New(0));
    if (!resolved) {
        return Owned();
    }
    Py_ssize_t count = PyTuple_GET_SIZE(declared);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* base = PyTuple_GET_ITEM(declared, i);
        PyObject* entries_method = nullptr;
        int has_entries = 0;
        if (!PyType_Check(base)) {
            has_entries = PyObject_GetOptionalAttr(base, records().str.dunder_mro_entries.get(),
                                                   &entries_method);
            if (has_entries < 0) {
                return Owned();
            }
        }
        if (has_entries == 0) {
            if (PyList_Append(resolved.get(), base) < 0) {
                return Owned();
            }
            continue;
        }
        Owned method = Owned::steal(entries_method); // a new reference from the attribute read
        Owned entries = Owned::steal(PyObject_CallOneArg(method.get(), declared));
        if (!entries) {
            return Owned();
        }
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return Owned();
        }
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
            return Owned();
        }
        *replaced = true;
    }
    if (!*replaced) {
        return Owned::incref(declared);
    }
    return Owned::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases, as a class statement chooses it.
PyObject* choose_metaclass(PyObject* bases) {
    Py_ssize_t count = PyTuple_GET_SIZE(bases);
    if (count == 0) {
        return reinterpret_cast<PyObject*>(&PyType_Type);
    }
    PyTypeObject* winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(
            PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(winner);
}

Owned make_signal() {
    Owned signal = lookup_global(records().str.Signal.get());
    if (!signal) {
        return Owned();
    }
    return Owned::steal(
        PyObject_CallOneArg(signal.get(), reinterpret_cast<PyObject*>(&PyLong_Type)));
}

int run_class_statement(ModuleRecords& rec) {
    const S& s = rec.str;
    Owned declared = Owned::steal(PyTuple_New(3));
    if (!declared) {
        return -1;
    }
    Py_ssize_t index = 0;
    for (PyObject* name : {s.QFrame.get(), s.Component.get(), s.Serializer.get()}) {
        Owned base = lookup_global(name);
        if (!base) {
            return -1;
        }
        PyTuple_SET_ITEM(declared.get(), index++, base.release()); // the tuple owns it
    }
    bool replaced = false;
    Owned bases = resolve_bases(declared.get(), &replaced);
    if (!bases) {
        return -1;
    }
    PyObject* metaclass = choose_metaclass(bases.get());
    if (metaclass == nullptr) {
        return -1;
    }
    Owned metaclass_owned = Owned::incref(metaclass); // keep it across the calls below

    PyObject* prepare = nullptr;
    if (PyObject_GetOptionalAttr(metaclass, s.dunder_prepare.get(), &prepare) < 0) {
        return -1;
    }
    Owned prepare_owned = Owned::steal(prepare); // a new reference or null
    Owned ns = prepare ? Owned::steal(PyObject_CallFunctionObjArgs(prepare, s.TablePagination.get(),
                                                                   bases.get(), nullptr))
                       : Owned::steal(PyDict_New());
    if (!ns) {
        return -1;
    }
    if (PyObject_SetItem(ns.get(), s.dunder_module.get(), s.module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), s.dunder_qualname.get(), s.TablePagination.get()) < 0) {
        return -1;
    }
    if (replaced && PyObject_SetItem(ns.get(), s.dunder_orig_bases.get(), declared.get()) < 0) {
        return -1;
    }
    for (PyObject* signal_name : {s.pageChanged.get(), s.rowsPerPageChanged.get()}) {
        Owned signal = make_signal();
        if (!signal || PyObject_SetItem(ns.get(), signal_name, signal.get()) < 0) {
            return -1;
        }
    }
    Owned init =
        function_new(FunctionId::Init, init_vectorcall, nullptr, rec.init_defaults.get(), nullptr);
    if (!init || PyObject_SetItem(ns.get(), s.dunder_init.get(), init.get()) < 0) {
        return -1;
    }
    Owned annotations = Owned::steal(PyDict_New());
    if (!annotations || PyDict_SetItem(annotations.get(), s.ctx.get(), s.RenderContext.get()) < 0 ||
        PyDict_SetItem(annotations.get(), s.parent.get(), s.text_Optional_QWidget.get()) < 0 ||
        PyDict_SetItem(annotations.get(), s.return_.get(), s.QWidget.get()) < 0) {
        return -1;
    }
    Owned render_ui = function_new(FunctionId::RenderUi, render_ui_vectorcall, nullptr,
                                   rec.render_defaults.get(), annotations.get());
    if (!render_ui || PyObject_SetItem(ns.get(), s.renderUi.get(), render_ui.get()) < 0) {
        return -1;
    }
    PyObject* call[] = {s.TablePagination.get(), bases.get(), ns.get()};
    Owned cls = Owned::steal(PyObject_Vectorcall(metaclass, call, 3, nullptr));
    if (!cls) {
        return -1;
    }
    function_set_defining_class(render_ui.get(), cls.get());
    return PyDict_SetItem(rec.namespace_dict.get(), s.TablePagination.get(), cls.get());
}

// ---- exec ---------------------------------------------------------------

int take_builtin(ModuleRecords& rec, Owned& slot, PyObject* name) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(rec.builtins_dict.get(), name, &found);
    if (present < 0) {
        return -1;
    }
    if (present == 0) {
        raise_name_error("name '%U' is not defined", name);
        return -1;
    }
    slot = Owned::steal(found); // a new reference, held for the life of the process
    return 0;
}

int exec_steps(PyObject* module) {
    ModuleRecords& rec = records();
    PyObject* ns = PyModule_GetDict(module);
    if (ns == nullptr) {
        return -1;
    }
    rec.namespace_dict = Owned::incref(ns);
    Owned builtins = Owned::steal(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return -1;
    }
    PyObject* builtins_dict = PyModule_GetDict(builtins.get());
    if (builtins_dict == nullptr) {
        return -1;
    }
    rec.builtins_dict = Owned::incref(builtins_dict);
    if (init_constants(rec) < 0) {
        return -1;
    }
    if (take_builtin(rec, rec.builtin_super, rec.str.super.get()) < 0 ||
        take_builtin(rec, rec.builtin_id, rec.str.id.get()) < 0 ||
        take_builtin(rec, rec.builtin_print, rec.str.print.get()) < 0) {
        return -1;
    }
    if (init_tuples(rec) < 0 || init_keyword_names(rec) < 0) {
        return -1;
    }
    if (!rec.render_scope_type && render_scope_type_ready(rec) < 0) {
        return -1;
    }
    if (!rec.function_type && function_type_ready(rec) < 0) {
        return -1;
    }
    if (run_imports(rec) < 0) {
        return -1;
    }
    find_state_core(rec);
    find_ancestor_walk(rec);
    if (run_class_statement(rec) < 0) {
        return -1;
    }
    // Only the names looked up from now on are kept: loading looks up each once.
    watch_globals(rec);
    return 0;
}

int module_exec(PyObject* module) {
    if (loaded_module != nullptr) {
        if (loaded_module == module) {
            return 0;
        }
        // Kept on purpose, callers may rely on it: a Cython-built module's message.
        PyErr_SetString(PyExc_RuntimeError, "Module 'table_pagination' has already been imported. "
                                            "Re-initialisation is not supported.");
        return -1;
    }
    loaded_module = Py_NewRef(module);
    if (exec_steps(module) < 0) {
        Py_CLEAR(loaded_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The process-wide records and every call into the toolkit rely on the GIL.
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "table_pagination",
    nullptr, // no docstring
    0,       // no per-module state: the records are process-wide
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace vantorel::table_pagination

PyMODINIT_FUNC PyInit_table_pagination() {
    return PyModuleDef_Init(&vantorel::table_pagination::module_def);
}
