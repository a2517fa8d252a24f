// Reads of `value` and calls of a setter, taken straight to the compiled
// State core when the object is exactly its type, and the generic way for
// everything else. Both give what the generic protocol gives, exceptions
// included.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

// Takes the core's capsule from vantorel._state when that module is loaded;
// imports nothing and runs no code. Without it every read goes the generic way.
void find_state_core(ModuleRecords& rec);

// `property.value`
[[nodiscard]] inline Owned value_of(PyObject* property) {
    const ModuleRecords& rec = records();
    const state::StateApi* core = rec.state_core;
    if (core != nullptr && Py_TYPE(property) == core->type) {
        // The member slot of an immutable type that no subclass is involved
        // in: no descriptor or instance attribute can come first.
        if (PyObject* value = core->value(property)) {
            return Owned::incref(value);
        }
    }
    return Owned::steal(PyObject_GetAttr(property, rec.str.value.get()));
}

// `callable(argument)`
[[nodiscard]] inline Owned call_one(PyObject* callable, PyObject* argument) {
    const state::StateApi* core = records().state_core;
    if (PyMethod_Check(callable)) {
        // What the bound method's own call does, without its indirection.
        PyObject* args[] = {nullptr, PyMethod_Self(callable), argument};
        return Owned::steal(PyObject_Vectorcall(PyMethod_Function(callable), args + 1,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    // A bound State.set is exactly a builtin method (not one with a defining class).
    if (core != nullptr && PyCFunction_CheckExact(callable) &&
        PyCFunction_GetFunction(callable) == core->set) {
        PyObject* self = PyCFunction_GetSelf(callable);
        if (self != nullptr && Py_TYPE(self) == core->type) {
            // The checks and the function a call of the bound method makes.
            if (Py_EnterRecursiveCall(" while calling a Python object")) {
                return Owned();
            }
            Owned result = Owned::steal(core->set(self, argument));
            Py_LeaveRecursiveCall();
            return result;
        }
    }
    return Owned::steal(PyObject_CallOneArg(callable, argument));
}

} // namespace vantorel::table_pagination
