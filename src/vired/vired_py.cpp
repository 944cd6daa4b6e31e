// The Python module (being written).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static struct PyModuleDef moduledef = {PyModuleDef_HEAD_INIT, "vired", "vired", -1, nullptr,
                                       nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_vired(void) { return PyModule_Create(&moduledef); }
