// The per-call record of the variables that renderUi shares with its inner
// functions.
//
// Each field is unbound (null) or holds a strong reference. The inner
// functions read a field when they run, so a function created before a field
// is bound still sees it once it is. The record and the functions form
// reference cycles, so the type takes part in cyclic garbage collection.
#pragma once

#include "module_records.hpp"

namespace vantorel::table_pagination {

enum class ScopeField { UpdateUi, GetTotalPage, Self, SetRangeLabel };

int render_scope_type_ready(ModuleRecords& rec);

// A new record with every field unbound, or null with an exception set.
[[nodiscard]] Owned render_scope_new();

// Binds a field that is still unbound; the record takes over `value`.
void render_scope_bind(PyObject* scope, ScopeField field, Owned value);

// A new reference to a bound field, or null with NameError naming the field.
[[nodiscard]] Owned render_scope_get(PyObject* scope, ScopeField field);

} // namespace vantorel::table_pagination
