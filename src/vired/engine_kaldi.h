// Kaldi-compatible features in vired_tools._engine: adds their types to the
// module. Returns 0, or -1 with a Python exception set.
#ifndef VIRED_ENGINE_KALDI_H
#define VIRED_ENGINE_KALDI_H

#include <Python.h>
#include <stdint.h>

int vired_engine_add_kaldi(PyObject *module);

// A compute's `threads` keyword (engine_py.cpp): None or absent is 0, the
// library's choice; otherwise an integer (not a bool) of at least 1. False
// with a Python exception set.
bool vired_engine_threads(PyObject *value, uint32_t *threads);

#endif  // VIRED_ENGINE_KALDI_H
