// KaldiPlan: the Kaldi-compatible plans (vired/vired_kaldi.h) in the engine
// module. A plan is built once from keyword options with kaldi-native-fbank's
// names; compute() reads any C-contiguous 1-D buffer of float64, float32 or
// int16 where it lies and computes with the interpreter lock released, into
// a new float64 array or a writable float64 buffer of the caller's, through
// the module's shared binding helpers (binding.h).
#include "engine_kaldi.h"

#include "binding.h"

#include <stddef.h>
#include <string.h>

#include "vired/vired_kaldi.h"

namespace {

using vired_binding::Rows;
using vired_binding::Samples;
using vired_binding::without_gil;

// Python allocates the object zeroed, so plan is null until KaldiPlan_init succeeds; from then on
// the object owns it and frees it in KaldiPlan_dealloc.
struct KaldiPlanObject {
    PyObject_HEAD vired_kaldi_plan *plan;
};

// Selects both the Python conversion and the C type copied in set_field and get_field: double,
// uint32_t, int, uint64_t, and for a window a uint32_t index into kWindows.
enum FieldType { kDouble, kCount, kFlag, kSeed, kWindow };

// One option: its Python keyword, how it is converted, and its byte offset in vired_kaldi_options.
// Parsing and the options getter both walk the same table, so a new option needs just one entry.
struct Field {
    const char *name;
    FieldType type;
    size_t offset;
};

// The member's name doubles as the Python keyword, so the two cannot drift apart. The type is not
// checked against the member: a kind of the wrong width would make memcpy write over a
// neighbouring member or fill only part of this one.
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

// A name's position is the number stored in window_type, so reordering the list would change which
// window a name selects. kWindowCount has to grow with it.
const char *const kWindows[] = {"povey", "hamming", "hanning", "rectangular", "blackman"};
constexpr int kWindowCount = 5;

// Stores `value` into the field; 0, or -1 with TypeError or ValueError set.
int set_field(vired_kaldi_options &o, const Field &f, PyObject *value)
{
    // The member is reached by its byte offset and written with memcpy from a local of the exact
    // type. The local is copied only after its conversion succeeded, so a refused value leaves the
    // option as it was.
    char *at = reinterpret_cast<char *>(&o) + f.offset;
    switch (f.type) {
    case kDouble: {
        double v;
        if (!vired_binding::to_real(value, f.name, &v)) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kCount: {
        uint32_t v;
        if (!vired_binding::to_count(value, f.name, &v)) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kSeed: {
        uint64_t v;
        if (!vired_binding::to_u64(value, f.name, &v)) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kFlag: {
        int v;
        if (!vired_binding::to_flag(value, f.name, &v)) return -1;
        memcpy(at, &v, sizeof v);
        return 0;
    }
    case kWindow: {
        // The comparison below requires a str object, so other types are turned away first.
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

// The inverse of set_field: reads the member by the same type and offset and returns a new
// reference, or null with an exception set.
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
        // An index outside the table gives an empty name instead of a read past the end of
        // kWindows.
        return PyUnicode_FromString(v < kWindowCount ? kWindows[v] : "");
    }
    }
    Py_RETURN_NONE;
}

// What the shared raise_status needs to turn this library's statuses into exceptions: the
// out-of-memory code, the function giving the sentence, and the one naming the option concerned.
const vired_binding::StatusWords kWords = {VIRED_KALDI_E_NO_MEMORY, vired_kaldi_strerror,
                                           vired_kaldi_status_option};

PyObject *raise_status(int status) { return vired_binding::raise_status(kWords, status); }

// Works in a fixed order: the kind from the positional argument, that kind's defaults, the
// keywords over them, then the plan. The options live in a local, so a refusal at any step leaves
// the object without a plan, and init may be called again.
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
    // Has to come after the kind is known and before the keywords are read: it takes the kind, and
    // run later it would overwrite what the caller asked for.
    vired_kaldi_options_init(&o, kind);
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // A keyword is looked up by a linear search of the 22 entries; one that matches none
            // is refused with TypeError rather than ignored, so a misspelt option cannot silently
            // leave its default in force.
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
    // No Python object is touched inside: the options were copied out of the keywords into o, so
    // building the tables can go on while other Python threads run.
    const int status = without_gil([&] { return vired_kaldi_plan_create(&o, &plan); });
    if (status != VIRED_KALDI_OK) {
        raise_status(status);
        return -1;
    }
    self->plan = plan;
    return 0;
}

// Also runs for an object whose init failed or was never called, in which case plan is null. The
// type is read before tp_free, since the object's memory may not be used afterwards.
void KaldiPlan_dealloc(PyObject *self_obj)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    // A heap type: every instance holds a reference to it.
    PyTypeObject *type = Py_TYPE(self_obj);
    vired_kaldi_plan_free(self->plan);
    type->tp_free(self_obj);
    Py_DECREF(type);
}

// Needed because creation and initialisation are separate steps: KaldiPlan.__new__(KaldiPlan)
// yields an object without a plan. The methods and getters call this before they hand the plan to
// the library.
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
    size_t n = 0;
    if (!vired_binding::to_sample_count(arg, &n)) return nullptr;
    return PyLong_FromSize_t(vired_kaldi_plan_frames(self->plan, n));
}

// Maps the binding's sample type to the library's constant; whatever is neither float32 nor int16
// is passed as float64.
int sample_format(const Samples &samples)
{
    switch (samples.type()) {
    case vired_binding::SampleType::kFloat32: return VIRED_KALDI_FLOAT32;
    case vired_binding::SampleType::kInt16: return VIRED_KALDI_INT16;
    default: return VIRED_KALDI_FLOAT64;
    }
}

// Checks the thread count and the plan, takes the sample buffer, sizes the output from the sample
// count, then computes without the lock. The Samples and Rows locals outlive the computation, so
// the memory they stand for stays held until it ends.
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
    uint32_t threads = 0;
    if (!vired_binding::to_threads(threads_obj, &threads)) return nullptr;
    if (!ready(self)) return nullptr;
    Samples samples;
    if (!samples.take(samples_obj)) return nullptr;
    const size_t n = samples.count();
    const size_t frames = vired_kaldi_plan_frames(self->plan, n);
    Rows rows;
    // Done while the lock is still held, because making or checking the output array uses Python
    // objects; the lambda below works on raw pointers only.
    if (!rows.prepare(out_obj, frames, vired_kaldi_plan_columns(self->plan), &samples)) return nullptr;
    const int status = without_gil([&] {
        // With no samples, or no frames to write, a null pointer is passed with the zero count, so
        // the library is not given a pointer from an empty buffer.
        return vired_kaldi_plan_compute_threads(self->plan, n != 0 ? samples.data() : nullptr,
                                                sample_format(samples), n, threads,
                                                frames != 0 ? rows.data() : nullptr);
    });
    if (status != VIRED_KALDI_OK) return raise_status(status);
    return rows.result();
}

// Builds a new dict on each access, in the order of kFields, from the options the plan itself
// holds; changing the dict does not affect the plan.
PyObject *KaldiPlan_get_options(PyObject *self_obj, void *)
{
    KaldiPlanObject *self = reinterpret_cast<KaldiPlanObject *>(self_obj);
    if (!ready(self)) return nullptr;
    const vired_kaldi_options &o = *vired_kaldi_plan_options(self->plan);
    PyObject *dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const Field &f : kFields) {
        PyObject *v = get_field(o, f);
        // PyDict_SetItemString takes its own reference, so v is released on both paths; XDECREF is
        // used here because v is null when get_field was what failed.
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

// compute takes three arguments, which METH_KEYWORDS tells Python to pass; the double cast only
// fits the function into the table's two-argument pointer type. Changing the flags without the
// signature would break the call.
PyMethodDef kMethods[] = {
    {"frames", KaldiPlan_frames, METH_O, "frames(n) -> rows that n samples give"},
    {"compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(KaldiPlan_compute)),
     METH_VARARGS | METH_KEYWORDS,
     "compute(samples, out=None, *, threads=None): the rows of a 1-D float64, float32 or int16 buffer, as a\n"
     "float64 array (frames x columns), or written into `out` (then returned); the frames split over\n"
     "`threads` threads (None: the library's choice), bit for bit one thread's"},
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

// PyType_GenericNew gives zeroed memory, which is what makes plan start out null for the checks in
// KaldiPlan_init and ready.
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

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass KaldiPlan.
PyType_Spec kSpec = {
    "vired_tools._engine.KaldiPlan", sizeof(KaldiPlanObject), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

// PyModule_AddObject takes over the type's reference only when it succeeds; on failure it is still
// owned here and has to be released.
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
