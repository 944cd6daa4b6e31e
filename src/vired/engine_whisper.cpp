// whisper_log_mel: the Whisper kind (whisper.h) for vired_tools.whisper. The
// samples are read where they lie, the lock released while the engine works.
#include "engine_whisper.h"

#include <string.h>

#include "whisper.h"

namespace {

namespace wh = vired_detail::whisper;

// A float32 buffer's struct format in this machine's byte order.
bool is_float32(const char *format)
{
    if (format == nullptr) return false;
    if (format[0] == '@' || format[0] == '=') ++format;
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    else if (format[0] == '<')
        ++format;
#endif
    return strcmp(format, "f") == 0;
}

}  // namespace

PyObject *vired_engine_whisper_log_mel(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"samples", "n_mels", "chunks", nullptr};
    PyObject *samples_obj = nullptr;
    Py_ssize_t n_mels = 0, chunks = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Onn:whisper_log_mel", const_cast<char **>(keywords),
                                     &samples_obj, &n_mels, &chunks)) {
        return nullptr;
    }
    if (n_mels < 1 || n_mels > static_cast<Py_ssize_t>(wh::kMaxMels)) {
        PyErr_Format(PyExc_ValueError, "n_mels: %zd is not from 1 to %u", n_mels, wh::kMaxMels);
        return nullptr;
    }
    if (chunks < 0) {
        PyErr_SetString(PyExc_ValueError, "chunks: cannot be negative");
        return nullptr;
    }
    Py_buffer in;
    if (PyObject_GetBuffer(samples_obj, &in, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    PyObject *result = nullptr;
    const uint64_t per_chunk = static_cast<uint64_t>(n_mels) * wh::kFrames * sizeof(float);
    if (in.ndim != 1 || !is_float32(in.format)) {
        PyErr_Format(PyExc_TypeError, "samples: a 1-D float32 buffer is needed, not %d-D format '%s'",
                     in.ndim, in.format != nullptr ? in.format : "B");
    } else if (static_cast<uint64_t>(chunks) > static_cast<uint64_t>(PY_SSIZE_T_MAX) / per_chunk) {
        PyErr_NoMemory();
    } else {
        result = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(chunks * per_chunk));
        if (result != nullptr) {
            float *dst = reinterpret_cast<float *>(PyByteArray_AS_STRING(result));
            const size_t n = static_cast<size_t>(in.len) / sizeof(float);
            int status;
            Py_BEGIN_ALLOW_THREADS status =
                wh::log_mel(static_cast<const float *>(in.buf), n, static_cast<uint32_t>(n_mels),
                            static_cast<size_t>(chunks), dst);
            Py_END_ALLOW_THREADS if (status != wh::kOk)
            {
                Py_CLEAR(result);
                PyErr_NoMemory();
            }
        }
    }
    PyBuffer_Release(&in);
    return result;
}
