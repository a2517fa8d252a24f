// Finding the compiled State core.
//
// Peer (bench/peer_python/table_pagination_py.py): the `x.value` reads and the
// setter calls (self.setTotalPages(...), set_range_label(...)) of _update_ui,
// made straight on the State core when there is one.
#include "state_access.hpp"

namespace vantorel::table_pagination {

void find_state_core(ModuleRecords& rec) {
    rec.state_core = nullptr;
    Owned module = Owned::steal(PyImport_GetModule(rec.str.vantorel__state.get()));
    if (!module) {
        PyErr_Clear(); // not loaded (or sys.modules unreadable): no fast path
        return;
    }
    // Only the real module: its dict is read directly, so no attribute hook runs.
    if (!PyModule_CheckExact(module.get())) {
        return;
    }
    PyObject* capsule = nullptr;
    int present = PyDict_GetItemRef(PyModule_GetDict(module.get()), rec.str._C_API.get(), &capsule);
    Owned held = Owned::steal(capsule);
    if (present <= 0) {
        PyErr_Clear();
        return;
    }
    if (!PyCapsule_IsValid(held.get(), state::state_api_capsule_name)) {
        return;
    }
    // The capsule points into the process-wide records of vantorel._state,
    // which outlive every State.
    rec.state_core = static_cast<const state::StateApi*>(
        PyCapsule_GetPointer(held.get(), state::state_api_capsule_name));
}

} // namespace vantorel::table_pagination
