// Finding the compiled State core.
//
// Peer (bench/peer_python/table_pagination_py.py): the `x.value` reads and the
// setter calls (self.setTotalPages(...), set_range_label(...)) of _update_ui,
// made straight on the State core when there is one.
#include "state_access.hpp"

namespace table_pagination {

void find_state_core(ModuleState& st) {
    st.state_core = nullptr;
    Owned module = Owned::steal(PyImport_GetModule(st.str.vantorel__state.get()));
    if (!module) {
        PyErr_Clear(); // not loaded (or sys.modules unreadable): no fast path
        return;
    }
    // Only the real module: its dict is read directly, so no attribute hook runs.
    if (!PyModule_CheckExact(module.get())) {
        return;
    }
    PyObject* capsule = nullptr;
    int present = PyDict_GetItemRef(PyModule_GetDict(module.get()), st.str._C_API.get(), &capsule);
    Owned held = Owned::steal(capsule);
    if (present <= 0) {
        PyErr_Clear();
        return;
    }
    if (!PyCapsule_IsValid(held.get(), vantorel_state::state_api_capsule_name)) {
        return;
    }
    // The capsule points into the process-wide records of vantorel._state,
    // which outlive every State.
    st.state_core = static_cast<const vantorel_state::StateApi*>(
        PyCapsule_GetPointer(held.get(), vantorel_state::state_api_capsule_name));
}

} // namespace table_pagination
