// The keyword-name tuples of the component calls, built from their tables.
//
// Peer (bench/peer_python/table_pagination_py.py): the keyword names written
// in the calls of TablePagination.renderUi.
#include "component_calls.hpp"

namespace vantorel::table_pagination {

constinit NeverDestroyed<calls::KeywordNames> calls::keyword_names;

int init_keyword_names(const ModuleRecords& rec) {
    Owned* tuple = calls::keyword_names.value.tuples;
    for (std::span<const calls::Argument> table : calls::all) {
        std::size_t positional = calls::positional_count(table);
        *tuple = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(table.size() - positional)));
        if (!*tuple) {
            return -1;
        }
        for (std::size_t i = positional; i < table.size(); ++i) {
            PyObject* name = (rec.str.*table[i].keyword).get();
            // The tuple owns the new reference.
            PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i - positional),
                             Py_NewRef(name));
        }
        ++tuple;
    }
    return 0;
}

} // namespace vantorel::table_pagination
