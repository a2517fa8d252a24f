// TablePagination.__init__(self, parent=None, *args, **kwargs)
//
// Construction belongs to the serializer base: every keyword goes to
// Serializer.__init__, looked up afresh on each call; `parent` and any
// further positional arguments are dropped.
#include "entries.hpp"
#include "function.hpp"

#include <iterator>
#include <memory>

namespace table_pagination {

namespace {

// A call array for small calls on the stack, larger ones on the heap.
class CallArray {
  public:
    explicit CallArray(Py_ssize_t size)
        : heap_(size > inline_size ? std::make_unique<PyObject*[]>(size) : nullptr) {}
    PyObject** data() { return heap_ ? heap_.get() : inline_; }

  private:
    static constexpr Py_ssize_t inline_size = 16;
    PyObject* inline_[inline_size] = {};
    std::unique_ptr<PyObject*[]> heap_;
};

} // namespace

PyObject* init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
    const ModuleState::Strings& s = state().str;
    PyObject* const names[] = {s.self.get(), s.parent.get()};
    const Parameters params = {names, 2, true};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    // Which keywords name no parameter; on the stack for ordinary calls.
    bool inline_extra[16];
    std::unique_ptr<bool[]> heap_extra;
    bool* extra = inline_extra;
    if (nkw > static_cast<Py_ssize_t>(std::size(inline_extra))) {
        heap_extra = std::make_unique<bool[]>(nkw);
        extra = heap_extra.get();
    }
    PyObject* bound[2];
    if (bind_arguments(callable, params, args, nargsf, kwnames, bound, extra) < 0) {
        return nullptr;
    }
    PyObject* self = bound[0];

    Owned serializer = lookup_global(s.Serializer.get());
    if (!serializer) {
        return nullptr;
    }
    Owned serializer_init = Owned::steal(PyObject_GetAttr(serializer.get(), s.dunder_init.get()));
    if (!serializer_init) {
        return nullptr;
    }

    // The keywords that bound neither `self` nor `parent`, in their order.
    Py_ssize_t nforward = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        nforward += extra[k] ? 1 : 0;
    }
    CallArray call(1 + nforward);
    call.data()[0] = self;
    Owned forward_names;
    if (nforward == nkw) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            call.data()[1 + k] = args[nargs + k];
        }
        forward_names = Owned::incref(kwnames);
    } else if (nforward > 0) {
        forward_names = Owned::steal(PyTuple_New(nforward));
        if (!forward_names) {
            return nullptr;
        }
        Py_ssize_t out = 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (extra[k]) {
                PyObject* name = PyTuple_GET_ITEM(kwnames, k);
                PyTuple_SET_ITEM(forward_names.get(), out, Py_NewRef(name)); // the tuple owns it
                call.data()[1 + out] = args[nargs + k];
                ++out;
            }
        }
    }
    Owned result = Owned::steal(
        PyObject_Vectorcall(serializer_init.get(), call.data(), 1, forward_names.get()));
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace table_pagination
