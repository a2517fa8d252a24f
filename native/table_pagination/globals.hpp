// Module-level names at run time: the module's namespace first, then the
// builtins, with a cache that spares both dict lookups while neither changes.
#pragma once

#include "common/owned.hpp"

namespace vantorel::table_pagination {

struct ModuleRecords;

// What lookup_global has found, kept only while neither dict changes: the
// interpreter reports every change to a dict watcher, which empties the cache
// before the change is made. A key that is not an exact str may run code
// whenever a name is looked up, so the first such key turns the cache off for
// good, and every lookup goes to the dicts again.
struct GlobalNameCache {
    static constexpr int capacity = 16;
    struct Entry {
        PyObject* name = nullptr; // an interned str of the records, compared by identity
        Owned value;
    };
    Entry entries[capacity];
    int size = 0;
    int watcher = -1;      // the dict watcher's id once added
    bool watching = false; // both dicts are watched
    bool checked = false;  // their keys were looked at (on the first lookup)
    bool spoiled = false;  // a key that is not an exact str was seen
    bool enabled = false;
};

// Watches the records' namespace and builtins dicts once the module is
// loaded; the first lookup then turns the cache on when every key of both is
// an exact str. Never fails: without a free watcher the cache stays off.
void watch_globals(ModuleRecords& rec);

// Returns a new reference, or null with NameError set.
[[nodiscard]] Owned lookup_global(PyObject* name);

} // namespace vantorel::table_pagination
