// Module-level name lookups and their cache.
//
// Peer (bench/peer_python/table_pagination_py.py): the module-level names the
// functions read when they run (useState, Stack, TextField, QWidget, ...),
// which a harness may replace in the module's globals.
#include "globals.hpp"
#include "module_records.hpp"

namespace vantorel::table_pagination {

namespace {

void empty(GlobalNameCache& cache) {
    // Each value is still in the dict being changed or in the other one, so
    // no finaliser runs here.
    for (int i = 0; i < cache.size; ++i) {
        cache.entries[i].name = nullptr;
        cache.entries[i].value.reset();
    }
    cache.size = 0;
}

bool all_keys_exact_str(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    ModuleRecords& rec = records();
    GlobalNameCache& cache = rec.globals;
    if (cache.spoiled || (dict != rec.namespace_dict.get() && dict != rec.builtins_dict.get())) {
        return 0;
    }
    empty(cache);
    bool foreign_key = (event == PyDict_EVENT_ADDED && !PyUnicode_CheckExact(key)) ||
                       // `key` is the dict copied from
                       (event == PyDict_EVENT_CLONED && !all_keys_exact_str(key)) ||
                       event == PyDict_EVENT_DEALLOCATED;
    if (foreign_key) {
        cache.spoiled = true;
        cache.enabled = false;
    }
    return 0;
}

// The first lookup looks at every key once, rather than the import.
void check_keys(GlobalNameCache& cache, const ModuleRecords& rec) {
    cache.checked = true;
    cache.enabled = !cache.spoiled && all_keys_exact_str(rec.namespace_dict.get()) &&
                    all_keys_exact_str(rec.builtins_dict.get());
}

} // namespace

void watch_globals(ModuleRecords& rec) {
    GlobalNameCache& cache = rec.globals;
    empty(cache);
    cache.enabled = cache.watching = cache.checked = false;
    if (cache.watcher < 0) {
        cache.watcher = PyDict_AddWatcher(on_dict_event);
        if (cache.watcher < 0) {
            PyErr_Clear(); // every watcher id is taken: lookups go to the dicts
            return;
        }
    }
    if (PyDict_Watch(cache.watcher, rec.namespace_dict.get()) < 0 ||
        PyDict_Watch(cache.watcher, rec.builtins_dict.get()) < 0) {
        PyErr_Clear();
        return;
    }
    cache.watching = true;
}

Owned lookup_global(PyObject* name) {
    ModuleRecords& rec = records();
    GlobalNameCache& cache = rec.globals;
    if (cache.watching && !cache.checked) {
        check_keys(cache, rec);
    }
    if (cache.enabled) {
        for (int i = 0; i < cache.size; ++i) {
            if (cache.entries[i].name == name) {
                return Owned::incref(cache.entries[i].value.get());
            }
        }
    }
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(rec.namespace_dict.get(), name, &found);
    if (present == 0) {
        present = PyDict_GetItemRef(rec.builtins_dict.get(), name, &found);
    }
    if (present < 0) {
        return Owned();
    }
    if (present == 0) {
        raise_name_error("name '%U' is not defined", name);
        return Owned();
    }
    Owned value = Owned::steal(found); // PyDict_GetItemRef gave a new reference
    // With exact str keys only, the lookup ran no code: nothing changed since
    // the cache was checked.
    if (cache.enabled && cache.size < GlobalNameCache::capacity) {
        GlobalNameCache::Entry& entry = cache.entries[cache.size++];
        entry.name = name;
        entry.value = Owned::incref(value.get());
    }
    return value;
}

} // namespace vantorel::table_pagination
