// Kaldi-compatible features in vired_tools._engine: adds their types to the
// module. Returns 0, or -1 with a Python exception set.
#ifndef VIRED_ENGINE_KALDI_H
#define VIRED_ENGINE_KALDI_H

#include <Python.h>

int vired_engine_add_kaldi(PyObject *module);

#endif  // VIRED_ENGINE_KALDI_H
