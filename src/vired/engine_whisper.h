// Whisper's log-mel features in vired_tools._engine: one module function.
#ifndef VIRED_ENGINE_WHISPER_H
#define VIRED_ENGINE_WHISPER_H

#include <Python.h>

// whisper_log_mel(samples, n_mels, chunks) -> bytearray
PyObject *vired_engine_whisper_log_mel(PyObject *module, PyObject *args, PyObject *kwargs);

#define VIRED_ENGINE_WHISPER_METHOD                                                                        \
    {"whisper_log_mel",                                                                                    \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(vired_engine_whisper_log_mel)),        \
     METH_VARARGS | METH_KEYWORDS,                                                                         \
     "whisper_log_mel(samples, n_mels, chunks): Whisper's log-mel features of `chunks` 30 s chunks of a\n" \
     "C-contiguous 1-D float32 buffer of 16 kHz samples, as a bytearray of chunks x n_mels x 3000\n"       \
     "float32 values; computed with the interpreter lock released"}

#endif  // VIRED_ENGINE_WHISPER_H
