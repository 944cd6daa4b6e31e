// The frame layer's tables in vired_tools._engine, for tests and tools.
#ifndef VIRED_ENGINE_FRAME_H
#define VIRED_ENGINE_FRAME_H

#include <Python.h>

// frame_mel_bank(scale, triangle, norm, filters, length, sample_rate, low, high) -> (bytearray, empty)
PyObject *vired_engine_frame_mel_bank(PyObject *module, PyObject *args);

// Expands to one braced PyMethodDef entry without a trailing comma, so the table that uses it
// supplies the comma. The numbers in the text are cast straight to the frame layer's enums, so
// they must stay in step with those enums and with the range checks in the function.
#define VIRED_ENGINE_FRAME_METHOD                                                                          \
    {"frame_mel_bank", vired_engine_frame_mel_bank, METH_VARARGS,                                          \
     "frame_mel_bank(scale, triangle, norm, filters, length, sample_rate, low, high): the frame layer's\n" \
     "mel filters as a bytearray of float64 weights, (length // 2 + 1) x filters bin-major, and the\n"     \
     "number of filters without a positive weight. scale: 0 HTK, 1 Kaldi, 2 Slaney; triangle: 0 in\n"      \
     "mel (Kaldi), 1 in Hz (librosa), 2 edges rounded to bins (vired's MFCC); norm: 0 none, 1 unit\n"      \
     "area. ValueError when a weight would fall past the Nyquist bin."}

// frame_window(window, n, blackman_coeff) -> bytearray
PyObject *vired_engine_frame_window(PyObject *module, PyObject *args);

// The same form as the entry above. The third argument is required by the function's format
// string, even for windows other than blackman, and the upper limit of 5 is checked there against
// kHannPeriodic.
#define VIRED_ENGINE_FRAME_WINDOW_METHOD                                                                  \
    {"frame_window", vired_engine_frame_window, METH_VARARGS,                                             \
     "frame_window(window, n, blackman_coeff): the frame layer's window of n samples as a bytearray of\n" \
     "float64 values. window: 0 povey, 1 hamming, 2 hanning, 3 rectangular, 4 blackman, 5 periodic Hann"}

#endif  // VIRED_ENGINE_FRAME_H
