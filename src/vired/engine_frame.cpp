// frame_mel_bank and frame_window: the frame layer's mel banks and windows
// (frame/), so that tests and tools can compare them with other definitions.
#include "engine_frame.h"

#include "frame/frame_mel.h"
#include "frame/frame_window.h"
#include "transform.h"

namespace fr = vired_detail::frame;

// Takes the selectors as plain numbers, checks them, and only then casts them to the bank's enums.
// The weights are built in a scratch array, which is freed on each return path, and copied into
// the bytearray handed back.
PyObject *vired_engine_frame_mel_bank(PyObject *, PyObject *args)
{
    unsigned int scale = 0, triangle = 0, norm = 0, filters = 0, length = 0;
    double rate = 0.0, low = 0.0, high = 0.0;
    if (!PyArg_ParseTuple(args, "IIIIIddd:frame_mel_bank", &scale, &triangle, &norm, &filters, &length, &rate,
                          &low, &high)) {
        return nullptr;
    }
    // Written as !(rate > 0.0) so that a NaN rate is refused along with zero and negative ones.
    // The unsigned format does no overflow check: -1 arrives as 4294967295 and fails the range
    // tests here.
    if (scale > 2 || triangle > 2 || norm > 1 || filters == 0 || filters > 65536 || length < 2 ||
        length > (1u << 24) || !(rate > 0.0)) {
        PyErr_SetString(
            PyExc_ValueError,
            "frame_mel_bank: scale 0-2, triangle 0-2, norm 0-1, 1 to 65536 filters, a length from 2 "
            "to 2^24 and a positive rate are needed");
        return nullptr;
    }
    // Widened before multiplying, because the largest accepted arguments give (2^23 + 1) * 65536 =
    // 549755879424 weights, which 32 bits cannot hold. An ordinary case: length 512 with 80
    // filters gives 257 * 80 = 20560.
    const uint64_t count = (static_cast<uint64_t>(length) / 2 + 1) * filters;
    vired_detail::HeapArray<double> w(vired_detail::alloc_array<double>(count));
    if (!w) return PyErr_NoMemory();
    fr::MelBank bank;
    bank.scale = static_cast<fr::MelScale>(scale);
    bank.triangle = static_cast<fr::Triangle>(triangle);
    bank.norm = static_cast<fr::MelNorm>(norm);
    bank.filters = filters;
    bank.length = length;
    bank.sample_rate = rate;
    bank.low = low;
    bank.high = high;
    uint32_t empty = 0;
    if (!bank.build(w.get(), &empty)) {
        PyErr_SetString(PyExc_ValueError, "frame_mel_bank: a weight would fall past the Nyquist bin");
        return nullptr;
    }
    PyObject *bytes = PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(w.get()),
                                                    static_cast<Py_ssize_t>(count * sizeof(double)));
    if (bytes == nullptr) return nullptr;
    // "N" hands over the reference to the bytearray, so it is not released here.
    return Py_BuildValue("(NI)", bytes, empty);
}

PyObject *vired_engine_frame_window(PyObject *, PyObject *args)
{
    unsigned int window = 0, n = 0;
    double blackman = 0.42;
    if (!PyArg_ParseTuple(args, "IId:frame_window", &window, &n, &blackman)) return nullptr;
    // The bound is the enum's last member; a window added after it needs this test and the message
    // changed too.
    if (window > static_cast<unsigned int>(fr::Window::kHannPeriodic) || n < 2 || n > (1u << 24)) {
        PyErr_SetString(PyExc_ValueError, "frame_window: a window 0-5 and 2 to 2^24 samples are needed");
        return nullptr;
    }
    vired_detail::HeapArray<double> w(vired_detail::alloc_array<double>(n));
    if (!w) return PyErr_NoMemory();
    fr::window_table(static_cast<fr::Window>(window), n, blackman, w.get());
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(w.get()),
                                         static_cast<Py_ssize_t>(n * sizeof(double)));
}
