/* Runs a callable n times with callgrind collecting only the loop.
 *
 * loop(f, n, label=None): with a label, callgrind's counters are zeroed,
 * collection is switched on for the n calls of f() (or n steps of f when it
 * is an iterator) and off again, and the
 * counts are dumped under that label. Without a label (a warm-up) nothing
 * is collected. Outside valgrind the client requests do nothing.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *loop(PyObject *module, PyObject *args) {
    PyObject *callable;
    Py_ssize_t n;
    const char *label = NULL;
    if (!PyArg_ParseTuple(args, "On|z", &callable, &n, &label)) {
        return NULL;
    }
    if (label != NULL) {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
    }
    int step = PyIter_Check(callable);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *result = step ? PyIter_Next(callable) : PyObject_CallNoArgs(callable);
        if (result == NULL) {
            if (step && !PyErr_Occurred()) {
                PyErr_SetString(PyExc_RuntimeError, "the operations ran out");
            }
            if (label != NULL) {
                CALLGRIND_TOGGLE_COLLECT;
            }
            return NULL;
        }
        Py_DECREF(result);
    }
    if (label != NULL) {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(label);
    }
    Py_RETURN_NONE;
}

static PyObject *running_on_valgrind(PyObject *module, PyObject *unused) {
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

static PyMethodDef methods[] = {
    {"loop", loop, METH_VARARGS, "loop(f, n, label=None)"},
    {"running_on_valgrind", running_on_valgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "cgloop", NULL, 0, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_cgloop(void) {
    return PyModuleDef_Init(&module_def);
}
