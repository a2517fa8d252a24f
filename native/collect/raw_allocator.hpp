// The allocator of the collector's containers: the interpreter's raw allocator.
//
// The C++ library's own allocator reports an impossible size through
// std::__throw_bad_array_new_length, a function of the C++ library of recent
// compilers only; a module calling it would ask for that library version, and so
// for a recent Linux. This one asks for nothing but the interpreter. Running out
// of memory ends the process, as the C++ library's allocator does in code built
// without exceptions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

namespace vantorel::collect {

template <typename T> struct RawAllocator {
    using value_type = T;

    RawAllocator() = default;
    // Containers make the allocator of their nodes from the one they are given.
    template <typename U> explicit RawAllocator(const RawAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        void* memory =
            count <= PY_SSIZE_T_MAX / sizeof(T) ? PyMem_RawMalloc(count * sizeof(T)) : nullptr;
        if (memory == nullptr) {
            Py_FatalError("out of memory in the collector's native steps");
        }
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t) noexcept { PyMem_RawFree(memory); }

    friend bool operator==(const RawAllocator&, const RawAllocator&) noexcept { return true; }
};

template <typename T> using Vector = std::vector<T, RawAllocator<T>>;

using PointerSet = std::unordered_set<PyObject*, std::hash<PyObject*>, std::equal_to<PyObject*>,
                                      RawAllocator<PyObject*>>;

} // namespace vantorel::collect
