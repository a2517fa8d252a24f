// TablePagination.__init__(self, parent=None, *args, **kwargs)
//
// Construction belongs to the serializer base: every keyword goes to
// Serializer.__init__, looked up afresh on each call; `parent` and any
// further positional arguments are dropped (kept on purpose, callers may rely
// on it: the frame is initialised by renderUi, with renderUi's `parent`).
//
// Peer (bench/peer_python/table_pagination_py.py): TablePagination.__init__.
#include "construction.hpp"

#include "function.hpp"

namespace vantorel::table_pagination {

namespace {

// An array for one call: on the stack for ordinary calls, from the
// interpreter's allocator for long keyword lists.
template <typename T> class CallBuffer {
  public:
    // Null with MemoryError set when the memory cannot be had.
    T* allocate(Py_ssize_t size) {
        if (size <= inline_size) {
            return inline_;
        }
        heap_ = PyMem_New(T, size);
        if (heap_ == nullptr) {
            PyErr_NoMemory();
        }
        return heap_;
    }
    CallBuffer() = default;
    CallBuffer(const CallBuffer&) = delete;
    CallBuffer& operator=(const CallBuffer&) = delete;
    ~CallBuffer() { PyMem_Free(heap_); }

  private:
    static constexpr Py_ssize_t inline_size = 16;
    T inline_[inline_size] = {};
    T* heap_ = nullptr;
};

} // namespace

PyObject* init_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
    const ModuleRecords::Strings& s = records().str;
    PyObject* const names[] = {s.self.get(), s.parent.get()};
    const Parameters params = {names, 2, true};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    // Which keywords name no parameter.
    CallBuffer<bool> extra_buffer;
    bool* extra = extra_buffer.allocate(nkw);
    if (extra == nullptr) {
        return nullptr;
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
    CallBuffer<PyObject*> call_buffer;
    PyObject** call = call_buffer.allocate(1 + nforward);
    if (call == nullptr) {
        return nullptr;
    }
    call[0] = self;
    Owned forward_names;
    if (nforward == nkw) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            call[1 + k] = args[nargs + k];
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
                call[1 + out] = args[nargs + k];
                ++out;
            }
        }
    }
    Owned result =
        Owned::steal(PyObject_Vectorcall(serializer_init.get(), call, 1, forward_names.get()));
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace vantorel::table_pagination
