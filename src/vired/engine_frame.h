// The frame layer's tables in vired_tools._engine, for tests and tools: one
// module function.
#ifndef VIRED_ENGINE_FRAME_H
#define VIRED_ENGINE_FRAME_H

#include <Python.h>

// frame_mel_bank(scale, triangle, norm, filters, length, sample_rate, low, high) -> (bytearray, empty)
PyObject *vired_engine_frame_mel_bank(PyObject *module, PyObject *args);

#define VIRED_ENGINE_FRAME_METHOD                                                                          \
    {"frame_mel_bank", vired_engine_frame_mel_bank, METH_VARARGS,                                          \
     "frame_mel_bank(scale, triangle, norm, filters, length, sample_rate, low, high): the frame layer's\n" \
     "mel filters as a bytearray of float64 weights, (length // 2 + 1) x filters bin-major, and the\n"     \
     "number of filters without a positive weight. scale: 0 HTK, 1 Kaldi, 2 Slaney; triangle: 0 in\n"      \
     "mel (Kaldi), 1 in Hz (librosa), 2 edges rounded to bins (vired's MFCC); norm: 0 none, 1 unit\n"      \
     "area. ValueError when a weight would fall past the Nyquist bin."}

#endif  // VIRED_ENGINE_FRAME_H
