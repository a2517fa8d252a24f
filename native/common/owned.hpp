// Ownership of Python references, spelled in the type.
//
// An `Owned` holds one strong reference and releases it when it goes out of
// scope. Borrowed references are plain `PyObject*` everywhere else. There are
// no implicit conversions: taking over a new reference is `Owned::steal`,
// adding one to a borrowed reference is `Owned::incref`, and handing the
// reference back to the interpreter is `release()`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef Py_GIL_DISABLED
#error                                                                                             \
    "The modules rely on the GIL: build them with a CPython 3.13 that has one, not a free-threaded build."
#endif

#include <utility>

namespace vantorel {

class Owned {
  public:
    Owned() noexcept = default;

    // Takes over a new reference (possibly null, meaning "an exception is set").
    [[nodiscard]] static Owned steal(PyObject* object) noexcept { return Owned(object); }

    // Adds a reference to a borrowed object (possibly null).
    [[nodiscard]] static Owned incref(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }

    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

    Owned& operator=(Owned&& other) noexcept {
        // Swap first, then drop the old object: its destructor may run Python
        // code that looks at this very slot.
        Owned old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }

    ~Owned() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }

    // Gives the reference to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    // Drops the reference now; the slot is cleared before the object goes.
    void reset() noexcept { Py_CLEAR(object_); }

    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    explicit Owned(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

// A process-wide record, constant-initialised and never destroyed: it outlives
// the interpreter's finalisation, so no destructor may run for it.
template <class T> union NeverDestroyed {
    T value;
    constexpr NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
};

} // namespace vantorel
