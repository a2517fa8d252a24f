// The page arithmetic's operators, with a fast path for small exact ints.
//
// For two exact ints of one digit the result is computed here and is what
// the int type itself returns; every other operand goes through the
// interpreter's number and comparison protocols, overloads included.
#pragma once

#include "common/owned.hpp"

namespace vantorel::table_pagination::numbers {

inline bool small_int(PyObject* a) {
    return PyLong_CheckExact(a) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(a));
}

inline bool small_ints(PyObject* a, PyObject* b) {
    return small_int(a) && small_int(b);
}

inline Py_ssize_t value_of(PyObject* small) {
    return PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(small));
}

// Compact values stay below 2**30 in magnitude, so sums, differences and
// products of two of them fit a long long.
[[nodiscard]] inline Owned add(PyObject* a, PyObject* b) {
    if (small_ints(a, b)) {
        return Owned::steal(PyLong_FromLongLong(static_cast<long long>(value_of(a)) + value_of(b)));
    }
    return Owned::steal(PyNumber_Add(a, b));
}

[[nodiscard]] inline Owned subtract(PyObject* a, PyObject* b) {
    if (small_ints(a, b)) {
        return Owned::steal(PyLong_FromLongLong(static_cast<long long>(value_of(a)) - value_of(b)));
    }
    return Owned::steal(PyNumber_Subtract(a, b));
}

[[nodiscard]] inline Owned multiply(PyObject* a, PyObject* b) {
    if (small_ints(a, b)) {
        return Owned::steal(PyLong_FromLongLong(static_cast<long long>(value_of(a)) * value_of(b)));
    }
    return Owned::steal(PyNumber_Multiply(a, b));
}

// Rounds toward minus infinity, as `//` does; a zero divisor takes the
// protocol's path and its ZeroDivisionError.
[[nodiscard]] inline Owned floor_divide(PyObject* a, PyObject* b) {
    if (small_ints(a, b) && value_of(b) != 0) {
        long long dividend = value_of(a);
        long long divisor = value_of(b);
        long long quotient = dividend / divisor;
        if ((dividend % divisor != 0) && ((dividend < 0) != (divisor < 0))) {
            --quotient;
        }
        return Owned::steal(PyLong_FromLongLong(quotient));
    }
    return Owned::steal(PyNumber_FloorDivide(a, b));
}

// `left op right` for two small ints' values.
inline bool compare_values(Py_ssize_t left, Py_ssize_t right, int op) {
    switch (op) {
    case Py_LT:
        return left < right;
    case Py_LE:
        return left <= right;
    case Py_EQ:
        return left == right;
    case Py_NE:
        return left != right;
    case Py_GT:
        return left > right;
    default: // Py_GE
        return left >= right;
    }
}

// `a op b`: the comparison's own result object.
[[nodiscard]] inline Owned compare(PyObject* a, PyObject* b, int op) {
    if (small_ints(a, b)) {
        return Owned::incref(compare_values(value_of(a), value_of(b), op) ? Py_True : Py_False);
    }
    return Owned::steal(PyObject_RichCompare(a, b, op));
}

} // namespace vantorel::table_pagination::numbers
