// KaldiPlan: the Kaldi-compatible plans (vired/vired_kaldi.h) in the engine
// module. A plan is built once from keyword options with kaldi-native-fbank's
// names; compute() reads any C-contiguous 1-D buffer of float64, float32 or
// int16 where it lies and computes with the interpreter lock released, into
// a new bytearray or a writable float64 buffer of the caller's.
#include "engine_kaldi.h"

#include <stddef.h>
#include <string.h>

#include "vired/vired_kaldi.h"

namespace {

struct KaldiPlanObject {
    PyObject_HEAD vired_kaldi_plan *plan;
};

enum FieldType { kDouble, kCount, kFlag, kSeed, kWindow };

struct Field {
    const char *name;
    FieldType type;
    size_t offset;
};

#define VIRED_FIELD(name, type) {#name, type, offsetof(vired_kaldi_options, name)}
const Field kFields[] = {
    VIRED_FIELD(sample_frequency, kDouble), VIRED_FIELD(frame_length_ms, kDouble),
    VIRED_FIELD(frame_shift_ms, kDouble),   VIRED_FIELD(dither, kDouble),
    VIRED_FIELD(dither_seed, kSeed),        VIRED_FIELD(preemph_coeff, kDouble),
    VIRED_FIELD(remove_dc_offset, kFlag),   VIRED_FIELD(window_type, kWindow),
    VIRED_FIELD(blackman_coeff, kDouble),   VIRED_FIELD(round_to_power_of_two, kFlag),
    VIRED_FIELD(snip_edges, kFlag),         VIRED_FIELD(num_mel_bins, kCount),
    VIRED_FIELD(low_freq, kDouble),         VIRED_FIELD(high_freq, kDouble),
    VIRED_FIELD(use_energy, kFlag),         VIRED_FIELD(raw_energy, kFlag),
    VIRED_FIELD(energy_floor, kDouble),     VIRED_FIELD(htk_compat, kFlag),
    VIRED_FIELD(use_log_fbank, kFlag),      VIRED_FIELD(use_power, kFlag),
    VIRED_FIELD(num_ceps, kCount),          VIRED_FIELD(cepstral_lifter, kDouble),
};
#undef VIRED_FIELD

const char *const kWindows[] = {"povey", "hamming", "hanning", "rectangular", "blackman"};
constexpr int kWindowCount = 5;

// True, False, or NumPy's boolean scalar (numpy.bool_, numpy.bool in NumPy 2),
// known by its type's name: the module does not link NumPy.
bool is_boolean(PyObject *value)
{
    if (PyBool_Check(value)) return true;
    const char *name = Py_TYPE(value)->tp_name;
    return strcmp(name, "numpy.bool_") == 0 || strcmp(name, "numpy.bool") == 0;
}

// Stores `value` into the field; 0, or -1 with TypeError or ValueError set.
int set_field(vired_kaldi_options &o, const Field &f, PyObject *value)
{
    char *at = reinterpret_cast<char *>(&o) + f.offset;
    switch (f.type) {
    case kDouble: {
        // A bool is an int to Python, but True is no frequency or length.
        if ((!PyFloat_Check(value) && !PyLong_Check(value)) || PyBool_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s: a number is needed, not %.100s", f.name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        const double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kCount:
    case kSeed: {
        if (!PyLong_Check(value) || PyBool_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s: an integer is needed, not %.100s", f.name,
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (f.type == kCount) {
            if (overflow != 0 || v < 0 || v > 0xffffffffLL) {
                PyErr_Format(PyExc_ValueError, "%s: not a count from 0 to 2^32 - 1", f.name);
                return -1;
            }
            const uint32_t u = static_cast<uint32_t>(v);
            memcpy(at, &u, sizeof u);
            return 0;
        }
        const unsigned long long u = PyLong_AsUnsignedLongLong(value);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s: not an integer from 0 to 2^64 - 1", f.name);
            return -1;
        }
        const uint64_t s = u;
        memcpy(at, &s, sizeof s);
        return 0;
    }
    case kFlag: {
        // Only a boolean: any object has a truth value, and the string
        // "false" is true.
        if (!is_boolean(value)) {
            PyErr_Format(PyExc_TypeError, "%s: True or False is needed, not %R", f.name, value);
            return -1;
        }
        const int v = PyObject_IsTrue(value);
        if (v < 0) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kWindow: {
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "window_type: a name is needed, not %.100s",
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        for (int i = 0; i < kWindowCount; ++i) {
            if (PyUnicode_CompareWithASCIIString(value, kWindows[i]) == 0) {
                const uint32_t w = static_cast<uint32_t>(i);
                memcpy(at, &w, sizeof w);
                return 0;
            }
        }
        PyErr_Format(PyExc_ValueError,
                     "window_type: %R is not povey, hamming, hanning, rectangular or blackman", value);
        return -1;
    }
    }
    return 0;
}

PyObject *get_field(const vired_kaldi_options &o, const Field &f)
{
    const char *at = reinterpret_cast<const char *>(&o) + f.offset;
    switch (f.type) {
    case kDouble: {
        double v;
        memcpy(&v, at, sizeof v);
        return PyFloat_FromDouble(v);
    }
    case kCount: {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        return PyLong_FromUnsignedLong(v);
    }
    case kSeed: {
        uint64_t v;
        memcpy(&v, at, sizeof v);
        return PyLong_FromUnsignedLongLong(v);
    }
    case kFlag: {
        int v;
        memcpy(&v, at, sizeof v);
        return PyBool_FromLong(v);
    }
    case kWindow: {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        return PyUnicode_FromString(v < kWindowCount ? kWindows[v] : "");
    }
    }
    Py_RETURN_NONE;
}

// The exception for a status of the library.
PyObject *raise_status(int status)
{
    if (status == VIRED_KALDI_E_NO_MEMORY) return PyErr_NoMemory();
    const char *option = vired_kaldi_status_option(status);
    if (option[0] != '\0') {
        PyErr_Format(PyExc_ValueError, "%s: %s", option, vired_kaldi_strerror(status));
    } else {
        PyErr_SetString(PyExc_ValueError, vired_kaldi_strerror(status));
    }
    return nullptr;
}

int KaldiPlan_init(PyObject *self_obj, PyObject *args, PyObject *kwargs)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    // Another thread may be computing over the plan without the lock: a plan
    // is never replaced.
    if (self->plan != nullptr) {
        PyErr_SetString(PyExc_TypeError, "a KaldiPlan cannot be initialised twice");
        return -1;
    }
    const char *kind_name = "fbank";
    if (!PyArg_ParseTuple(args, "|s:KaldiPlan", &kind_name)) return -1;
    uint32_t kind;
    if (strcmp(kind_name, "fbank") == 0) {
        kind = VIRED_KALDI_FBANK;
    } else if (strcmp(kind_name, "mfcc") == 0) {
        kind = VIRED_KALDI_MFCC;
    } else {
        PyErr_Format(PyExc_ValueError, "kind: '%s' is neither 'fbank' nor 'mfcc'", kind_name);
        return -1;
    }
    vired_kaldi_options o;
    vired_kaldi_options_init(&o, kind);
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const Field *field = nullptr;
            for (const Field &f : kFields) {
                if (PyUnicode_CompareWithASCIIString(key, f.name) == 0) field = &f;
            }
            if (field == nullptr) {
                PyErr_Format(PyExc_TypeError, "KaldiPlan() got an unexpected keyword argument %R", key);
                return -1;
            }
            if (set_field(o, *field, value) < 0) return -1;
        }
    }
    vired_kaldi_plan *plan = nullptr;
    int status;
    Py_BEGIN_ALLOW_THREADS status = vired_kaldi_plan_create(&o, &plan);
    Py_END_ALLOW_THREADS if (status != VIRED_KALDI_OK)
    {
        raise_status(status);
        return -1;
    }
    self->plan = plan;
    return 0;
}

void KaldiPlan_dealloc(PyObject *self_obj)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    // A heap type: every instance holds a reference to it.
    PyTypeObject *type = Py_TYPE(self_obj);
    vired_kaldi_plan_free(self->plan);
    type->tp_free(self_obj);
    Py_DECREF(type);
}

bool ready(KaldiPlanObject *self)
{
    if (self->plan != nullptr) return true;
    PyErr_SetString(PyExc_ValueError, "the KaldiPlan was not initialised");
    return false;
}

PyObject *KaldiPlan_frames(PyObject *self_obj, PyObject *arg)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "a sample count cannot be negative");
        return nullptr;
    }
    return PyLong_FromSize_t(vired_kaldi_plan_frames(self->plan, static_cast<size_t>(n)));
}

// The sample format of a buffer's struct format ("d", "<f", "=h", ...), or -1.
int sample_format(const char *format)
{
    if (format == nullptr) return -1;
    char c = format[0];
    if (c == '@' || c == '=' || c == '<' || c == '>' || c == '!') {
        const bool little = c == '<';
        const bool big = c == '>' || c == '!';
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        if (little) return -1;
        (void)big;
#else
        if (big) return -1;
        (void)little;
#endif
        ++format;
        c = format[0];
    }
    if (c == '\0' || format[1] != '\0') return -1;
    switch (c) {
    case 'd': return VIRED_KALDI_FLOAT64;
    case 'f': return VIRED_KALDI_FLOAT32;
    case 'h': return VIRED_KALDI_INT16;
    default: return -1;
    }
}

PyObject *KaldiPlan_compute(PyObject *self_obj, PyObject *args, PyObject *kwargs)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    static const char *keywords[] = {"samples", "out", "threads", nullptr};
    PyObject *samples_obj = nullptr;
    PyObject *out_obj = Py_None;
    PyObject *threads_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:compute", const_cast<char **>(keywords),
                                     &samples_obj, &out_obj, &threads_obj)) {
        return nullptr;
    }
    uint32_t threads;
    if (!vired_engine_threads(threads_obj, &threads)) return nullptr;
    if (!ready(self)) return nullptr;

    Py_buffer in;
    if (PyObject_GetBuffer(samples_obj, &in, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    PyObject *result = nullptr;
    Py_buffer out{};
    bool have_out = false;
    const int format = sample_format(in.format);
    const size_t n = in.itemsize > 0 ? static_cast<size_t>(in.len / in.itemsize) : 0;
    const size_t rows = vired_kaldi_plan_frames(self->plan, n);
    const size_t columns = vired_kaldi_plan_columns(self->plan);
    double *dst = nullptr;
    int status;

    if (in.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "samples: a 1-D buffer is needed, not %d-D", in.ndim);
        goto done;
    }
    if (format < 0) {
        PyErr_Format(PyExc_TypeError,
                     "samples: float64, float32 or int16 samples are needed, not format '%s'",
                     in.format != nullptr ? in.format : "B");
        goto done;
    }
    if (columns != 0 && rows > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(double) / columns) {
        PyErr_NoMemory();
        goto done;
    }
    if (out_obj == Py_None) {
        result =
            PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * columns * sizeof(double)));
        if (result == nullptr) goto done;
        dst = reinterpret_cast<double *>(PyByteArray_AS_STRING(result));
    } else {
        if (PyObject_GetBuffer(out_obj, &out, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0)
            goto done;
        have_out = true;
        if (sample_format(out.format) != VIRED_KALDI_FLOAT64 ||
            static_cast<size_t>(out.len) != rows * columns * sizeof(double)) {
            PyErr_Format(PyExc_ValueError,
                         "out: a writable C-contiguous float64 buffer of %zu x %zu values is needed", rows,
                         columns);
            goto done;
        }
        dst = static_cast<double *>(out.buf);
        Py_INCREF(Py_None);
        result = Py_None;
    }
    Py_BEGIN_ALLOW_THREADS status = vired_kaldi_plan_compute_threads(
        self->plan, n != 0 ? in.buf : nullptr, format, n, threads, rows != 0 ? dst : nullptr);
    Py_END_ALLOW_THREADS if (status != VIRED_KALDI_OK)
    {
        Py_CLEAR(result);
        raise_status(status);
    }
done:
    if (have_out) PyBuffer_Release(&out);
    PyBuffer_Release(&in);
    return result;
}

PyObject *KaldiPlan_get_options(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    const vired_kaldi_options &o = *vired_kaldi_plan_options(self->plan);
    PyObject *dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const Field &f : kFields) {
        PyObject *v = get_field(o, f);
        if (v == nullptr || PyDict_SetItemString(dict, f.name, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return dict;
}

PyObject *KaldiPlan_get_kind(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    return PyUnicode_FromString(vired_kaldi_plan_options(self->plan)->kind == VIRED_KALDI_MFCC ? "mfcc"
                                                                                               : "fbank");
}

PyObject *KaldiPlan_get_columns(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    return PyLong_FromSize_t(vired_kaldi_plan_columns(self->plan));
}

PyObject *KaldiPlan_get_window(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    return PyLong_FromUnsignedLong(vired_kaldi_plan_window(self->plan));
}

PyObject *KaldiPlan_get_shift(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    return PyLong_FromUnsignedLong(vired_kaldi_plan_shift(self->plan));
}

PyObject *KaldiPlan_get_fft_length(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    return PyLong_FromUnsignedLong(vired_kaldi_plan_fft_length(self->plan));
}

PyMethodDef kMethods[] = {
    {"frames", KaldiPlan_frames, METH_O, "frames(n) -> rows that n samples give"},
    {"compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(KaldiPlan_compute)),
     METH_VARARGS | METH_KEYWORDS,
     "compute(samples, out=None, *, threads=None): the rows of a 1-D float64, float32 or int16 buffer, as a\n"
     "bytearray of float64 values (frames x columns, row-major), or written into `out` (then None); the\n"
     "frames split over `threads` threads (None: the library's choice), bit for bit one thread's"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"options", KaldiPlan_get_options, nullptr, "the options, by name", nullptr},
    {"kind", KaldiPlan_get_kind, nullptr, "'fbank' or 'mfcc'", nullptr},
    {"columns", KaldiPlan_get_columns, nullptr, "values per row", nullptr},
    {"window", KaldiPlan_get_window, nullptr, "samples per frame", nullptr},
    {"shift", KaldiPlan_get_shift, nullptr, "samples per shift", nullptr},
    {"fft_length", KaldiPlan_get_fft_length, nullptr, "transform length", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void *>(KaldiPlan_init)},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(KaldiPlan_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char *>("KaldiPlan(kind='fbank', **options): Kaldi-compatible features, with\n"
                                   "kaldi-native-fbank's option names and defaults (dither 0)")},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vired_tools._engine.KaldiPlan", sizeof(KaldiPlanObject), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

int vired_engine_add_kaldi(PyObject *module)
{
    PyObject *type = PyType_FromSpec(&kSpec);
    if (type == nullptr) return -1;
    if (PyModule_AddObject(module, "KaldiPlan", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}
