// The per-call record of the variables renderUi shares with its inner
// functions (see render_scope.hpp).
//
// Peer (bench/peer_python/table_pagination_py.py): the closure of
// TablePagination.renderUi, the cells self, get_total_page, _update_ui and
// set_range_label that its inner functions read.
#include "render_scope.hpp"

namespace vantorel::table_pagination {

namespace {

struct RenderScope {
    PyObject_HEAD
    PyObject* fields[4]; // indexed by ScopeField, in record order
};

RenderScope* as_scope(PyObject* object) {
    return reinterpret_cast<RenderScope*>(object);
}

PyObject* field_name(ScopeField field) {
    const ModuleRecords::Strings& s = records().str;
    switch (field) {
    case ScopeField::UpdateUi:
        return s._update_ui.get();
    case ScopeField::GetTotalPage:
        return s.get_total_page.get();
    case ScopeField::Self:
        return s.self.get();
    case ScopeField::SetRangeLabel:
        return s.set_range_label.get();
    }
    return nullptr;
}

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* field : as_scope(self)->fields) {
        Py_VISIT(field);
    }
    return 0;
}

int scope_clear(PyObject* self) {
    for (PyObject*& field : as_scope(self)->fields) {
        Py_CLEAR(field);
    }
    return 0;
}

void scope_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    scope_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyType_Slot scope_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
    {0, nullptr},
};

PyType_Spec scope_spec = {
    "vantorel.material.table_pagination.table_pagination.RenderScope",
    sizeof(RenderScope),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    scope_slots,
};

} // namespace

int render_scope_type_ready(ModuleRecords& rec) {
    rec.render_scope_type = Owned::steal(PyType_FromSpec(&scope_spec));
    return rec.render_scope_type ? 0 : -1;
}

Owned render_scope_new() {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(records().render_scope_type.get());
    RenderScope* scope = PyObject_GC_New(RenderScope, type);
    if (scope == nullptr) {
        return Owned();
    }
    for (PyObject*& field : scope->fields) {
        field = nullptr;
    }
    PyObject_GC_Track(scope);
    return Owned::steal(reinterpret_cast<PyObject*>(scope)); // the new object's only reference
}

void render_scope_bind(PyObject* scope, ScopeField field, Owned value) {
    // The record owns the new value; were the field bound already, its old
    // value would be dropped after the new one is in place.
    Py_XSETREF(as_scope(scope)->fields[static_cast<int>(field)], value.release());
}

Owned render_scope_get(PyObject* scope, ScopeField field) {
    PyObject* value = as_scope(scope)->fields[static_cast<int>(field)];
    if (value == nullptr) {
        raise_name_error("cannot access free variable '%U' where it is not associated with a value "
                         "in enclosing scope",
                         field_name(field));
        return Owned();
    }
    return Owned::incref(value);
}

} // namespace vantorel::table_pagination
