// Whisper's log-mel features in vired_tools._engine: one module function.
#ifndef VIRED_ENGINE_WHISPER_H
#define VIRED_ENGINE_WHISPER_H

#include <Python.h>

// whisper_log_mel(samples, n_mels, chunks, out=None) -> ndarray (chunks x n_mels x 3000, float32)
PyObject *vired_engine_whisper_log_mel(PyObject *module, PyObject *args, PyObject *kwargs);

// A braced PyMethodDef initializer without a trailing comma, so the method table that expands it
// supplies the separator. The function takes three arguments while PyCFunction takes two; casting
// through void (*)(void) avoids a mismatched-function-type warning. METH_VARARGS | METH_KEYWORDS
// is what makes the interpreter pass the third, kwargs, so the flags and the function's signature
// must change together.
#define VIRED_ENGINE_WHISPER_METHOD                                                                      \
    {"whisper_log_mel",                                                                                  \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(vired_engine_whisper_log_mel)),      \
     METH_VARARGS | METH_KEYWORDS,                                                                       \
     "whisper_log_mel(samples, n_mels, chunks, out=None): Whisper's log-mel features of `chunks` 30 s\n" \
     "chunks of a C-contiguous 1-D float32 buffer of 16 kHz samples, as a float32 array (chunks x\n"     \
     "n_mels x 3000), or written into `out` (then returned); the interpreter lock released"}

#endif  // VIRED_ENGINE_WHISPER_H
