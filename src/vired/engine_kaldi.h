// The Kaldi-compatible plans of the engine module (vired_tools._engine).
#ifndef VIRED_ENGINE_KALDI_H
#define VIRED_ENGINE_KALDI_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Adds the type KaldiPlan to `module`. 0 on success; -1 with an exception set.
int vired_engine_add_kaldi(PyObject *module);

#endif  // VIRED_ENGINE_KALDI_H
