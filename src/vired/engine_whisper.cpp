// whisper_log_mel: the Whisper kind (whisper.h) for vired_tools.whisper,
// through the module's one binding layer: the samples read where they lie,
// a new float32 array or the caller's `out`, the lock released while the
// engine works.
#include "engine_whisper.h"

#include <stdint.h>

#include "binding.h"
#include "whisper.h"

namespace {

namespace wh = vired_detail::whisper;
using vired_binding::Rows;
using vired_binding::Samples;

}  // namespace

PyObject *vired_engine_whisper_log_mel(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"samples", "n_mels", "chunks", "out", nullptr};
    PyObject *samples_obj = nullptr, *mels_obj = nullptr, *chunks_obj = nullptr;
    PyObject *out_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:whisper_log_mel", const_cast<char **>(keywords),
                                     &samples_obj, &mels_obj, &chunks_obj, &out_obj)) {
        return nullptr;
    }
    uint32_t n_mels = 0;
    uint64_t chunks = 0;
    if (!vired_binding::to_count(mels_obj, "n_mels", &n_mels) ||
        !vired_binding::to_u64(chunks_obj, "chunks", &chunks))
        return nullptr;
    if (n_mels < 1 || n_mels > wh::kMaxMels) {
        PyErr_Format(PyExc_ValueError, "n_mels: %u is not from 1 to %u", n_mels, wh::kMaxMels);
        return nullptr;
    }
    Samples samples;
    if (!samples.take(samples_obj)) return nullptr;
    // Whisper's extractor rounds its input to float32 first: that is the
    // definition's input, and the only one taken here.
    if (samples.type() != vired_binding::SampleType::kFloat32) {
        PyErr_SetString(PyExc_TypeError, "samples: float32 samples are needed (Whisper's input)");
        return nullptr;
    }
    if (chunks > static_cast<uint64_t>(SIZE_MAX)) {
        PyErr_NoMemory();
        return nullptr;
    }
    const size_t dims[3] = {static_cast<size_t>(chunks), n_mels, wh::kFrames};
    Rows result;
    if (!result.prepare_array(out_obj, dims, 3, Rows::Element::kFloat32, &samples)) return nullptr;
    const int status = vired_binding::without_gil([&] {
        return wh::log_mel(static_cast<const float *>(samples.data()), samples.count(), n_mels,
                           static_cast<size_t>(chunks), result.floats());
    });
    if (status != wh::kOk) {
        if (status == wh::kNoMemory) return PyErr_NoMemory();
        PyErr_SetString(PyExc_ValueError, "whisper_log_mel: the engine refused the call");
        return nullptr;
    }
    return result.result();
}
