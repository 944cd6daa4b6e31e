/*
 * vired_tools._engine: the plan API for vired_tools, with the interpreter lock
 * released while frames are computed.
 *
 * Plan wraps a vired_plan (immutable, so any number of threads may compute
 * with one at once), WaveFile an open mono PCM WAVE file, Stream a stream over
 * a plan. Samples are read in place from any C-contiguous one-dimensional
 * buffer of float64, float32 or int16 (PCM, scaled by 2^-15 as a 16-bit WAVE
 * file is read); the buffer is held for the whole call, so NumPy will not
 * resize it, but a thread that writes into it meanwhile races with the
 * engine's reads: that is the caller's to avoid.
 *
 * Refusals raise ValueError with the engine's reason, prefixed by the
 * parameter it concerns; a WAVE header the reader refuses raises WaveError
 * (a ValueError) with .status and .reason; a file that cannot be opened
 * raises OSError from errno.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#define VIRED_BINDING_IMPORTS_NUMPY
#include "binding.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <dirent.h>

#include "crmath.h"
#include "engine_frame.h"
#include "engine_kaldi.h"
#include "engine_whisper.h"
#include "plan_impl.h"
#include "sample_scan.h"
#include "vired/vired.h"

namespace {

using vired_binding::Rows;
using vired_binding::Samples;
using vired_binding::without_gil;

// Created in moduleinit and raised by wave_new. This pointer keeps a reference of its own besides
// the module's, so deleting the module attribute does not leave it dangling.
PyObject *WaveError = nullptr;

// The parameter that a refusal of the plan concerns, as vired_tools names it.
const char *parameter_of(int status)
{
    // Null means that no single parameter is to blame. A status may name several, as "lower/upper"
    // does, when the refusal concerns their combination.
    switch (status) {
    case VIRED_E_RATE: return "sample_rate";
    case VIRED_E_FILTERS: return "filters";
    case VIRED_E_COEFFICIENTS: return "coefficients";
    case VIRED_E_FFT_ORDER: return "fft_order";
    case VIRED_E_EDGES: return "lower/upper";
    case VIRED_E_UPPER_ABOVE_NYQUIST: return "upper";
    case VIRED_E_EMPHASIS: return "emphasis";
    case VIRED_E_WINDOW_LENGTH:
    case VIRED_E_WINDOW_TOO_SHORT: return "window_length";
    case VIRED_E_WINDOW_SHIFT: return "window_shift";
    case VIRED_E_TABLES_TOO_LARGE: return "filters/coefficients/fft_order";
    case VIRED_E_KIND: return "kind";
    default: return nullptr;
    }
}

// Pairs this library's out-of-memory code, sentences and parameter names for the shared
// raise_status, as engine_kaldi.cpp does for its own statuses.
const vired_binding::StatusWords kWords = {VIRED_E_NO_MEMORY, vired_strerror, parameter_of};

PyObject *raise_status(int status) { return vired_binding::raise_status(kWords, status); }

// Anything that is neither float32 nor int16 is passed to the engine as float64.
int sample_format(const Samples &samples)
{
    switch (samples.type()) {
    case vired_binding::SampleType::kFloat32: return VIRED_FLOAT32;
    case vired_binding::SampleType::kInt16: return VIRED_INT16;
    default: return VIRED_FLOAT64;
    }
}

// The keyword form every plan-making call takes; each value is read by the
// option helpers, which name it when they refuse it.
int parse_params(PyObject *args, PyObject *kwds, vired_params *p)
{
    // Returns nonzero on success and 0 with an exception set. The names, the slots of v, the
    // format string and the conversions at the end all share one order, so a parameter added or
    // moved has to change in all four. Both plan_new and estimate read their arguments here.
    static const char *keywords[] = {"sample_rate",  "filters", "coefficients", "fft_order",
                                     "lower",        "upper",   "emphasis",     "window_length",
                                     "window_shift", "kind",    nullptr};
    // Borrowed references, valid while args and kwds are. The slots start null so that v[9] shows
    // whether kind was given.
    PyObject *v[10] = {};
    // Comes before the conversions, so that an omitted kind keeps the value set here.
    vired_params_init(p, 0);
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOOOOOOO|O", const_cast<char **>(keywords), &v[0], &v[1],
                                     &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9])) {
        return 0;
    }
    using vired_binding::to_count;
    using vired_binding::to_real;
    // The && chain stops at the first refused value, so no further conversion runs while its
    // exception is pending. to_count fills the integer members and to_real the floating-point
    // ones.
    return to_count(v[0], keywords[0], &p->sample_rate) && to_count(v[1], keywords[1], &p->filters) &&
           to_count(v[2], keywords[2], &p->coefficients) && to_count(v[3], keywords[3], &p->fft_order) &&
           to_real(v[4], keywords[4], &p->lower) && to_real(v[5], keywords[5], &p->upper) &&
           to_real(v[6], keywords[6], &p->emphasis) && to_real(v[7], keywords[7], &p->window_length) &&
           to_real(v[8], keywords[8], &p->window_shift) &&
           (v[9] == nullptr || to_count(v[9], keywords[9], &p->kind));
}

/* ---- Plan ------------------------------------------------------------------ */

struct PlanObject {
    // Set once in plan_new and not replaced afterwards, which is what lets several threads compute
    // with one Plan while the lock is released.
    PyObject_HEAD vired_plan *plan;
};

// The engine's plan is made before the Python object, so a Plan that exists has one; there is no
// separate init step, and the methods therefore do not test for null as those of KaldiPlan do.
PyObject *plan_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    vired_params p;
    if (!parse_params(args, kwds, &p)) return nullptr;
    vired_plan *plan = nullptr;
    // Tables for a long window take a while; other threads may run meanwhile.
    const int status = without_gil([&] { return vired_plan_create(&p, &plan); });
    if (status != VIRED_OK) return raise_status(status);
    PlanObject *self = reinterpret_cast<PlanObject *>(type->tp_alloc(type, 0));
    // No object has taken the plan over yet, so it is freed here by hand.
    if (self == nullptr) {
        vired_plan_free(plan);
        return nullptr;
    }
    self->plan = plan;
    return reinterpret_cast<PyObject *>(self);
}

// Plan is a static type, whose instances hold no reference to it, so unlike KaldiPlan_dealloc this
// releases none.
void plan_dealloc(PyObject *obj)
{
    vired_plan_free(reinterpret_cast<PlanObject *>(obj)->plan);
    Py_TYPE(obj)->tp_free(obj);
}

// Borrowed: the pointer lives as long as the Plan object. Callers must have checked the type, as
// "O!" does in stream_new.
const vired_plan *plan_of(PyObject *obj) { return reinterpret_cast<PlanObject *>(obj)->plan; }

PyObject *plan_frames(PyObject *self, PyObject *arg)
{
    size_t n = 0;
    if (!vired_binding::to_sample_count(arg, &n)) return nullptr;
    return PyLong_FromSize_t(vired_plan_frames(plan_of(self), n));
}

// Reads the thread count, takes the samples, sizes the output as frames x columns, and runs the
// engine on raw pointers. Because samples and rows are locals of this function, the buffers stay
// held until the lock has been taken back.
PyObject *plan_compute(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"samples", "out", "threads", nullptr};
    PyObject *samples_obj = nullptr;
    PyObject *out_obj = Py_None;
    PyObject *threads_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$O:compute", const_cast<char **>(keywords), &samples_obj,
                                     &out_obj, &threads_obj)) {
        return nullptr;
    }
    uint32_t threads = 0;
    if (!vired_binding::to_threads(threads_obj, &threads)) return nullptr;
    Samples samples;
    if (!samples.take(samples_obj)) return nullptr;
    const vired_plan *plan = plan_of(self);
    Rows rows;
    if (!rows.prepare(out_obj, vired_plan_frames(plan, samples.count()), vired_plan_columns(plan), &samples))
        return nullptr;
    const int status = without_gil([&] {
        return vired_plan_compute_threads(plan, samples.data(), sample_format(samples), samples.count(),
                                          threads, rows.data());
    });
    if (status != VIRED_OK) return raise_status(status);
    return rows.result();
}

// Declared ahead because plan_methods needs its address, while its body needs WaveFileType and
// open_file, which are defined further down.
PyObject *plan_compute_file(PyObject *self, PyObject *args, PyObject *kwds);

// One getter serves all the attributes: the closure pointer in plan_getset carries a small integer
// that picks the case. The numbers in the two places must agree; one without a case yields None.
PyObject *plan_get(PyObject *self, void *which)
{
    const vired_plan *plan = plan_of(self);
    const vired_params *p = vired_plan_params(plan);
    switch (reinterpret_cast<intptr_t>(which)) {
    case 0: return PyLong_FromSize_t(vired_plan_columns(plan));
    case 1: return PyLong_FromUnsignedLong(vired_plan_window(plan));
    case 2: return PyLong_FromUnsignedLong(vired_plan_shift(plan));
    case 3: return PyLong_FromUnsignedLong(p->fft_order);
    case 4: return PyFloat_FromDouble(p->upper);
    case 5: return PyLong_FromUnsignedLongLong(vired_plan_bytes(plan));
    case 6: return PyLong_FromUnsignedLong(p->sample_rate);
    case 7: return PyLong_FromUnsignedLong(p->kind);
    case 8: return PyFloat_FromDouble(p->lower);
    case 9: {
        // Filters narrower than a bin of the transform: every weight is 0,
        // so their energy is 0 and its log the floor, in every frame.
        const uint64_t bins = plan->layout.filters_n;
        // The weights lie bin by bin, one value per filter in each bin, so filter k in bin b is at
        // b * count + k. With 26 filters, filter 3 in bin 2 is at 2 * 26 + 3 = 55.
        const uint64_t count = p->filters;
        const double *w = plan->filters.get();
        size_t empty = 0;
        for (uint64_t k = 0; k < count; ++k) {
            bool zero = true;
            // Stops at the filter's first weight other than 0, so a full column is walked only for
            // filters that are zero up to their last bin. The table is scanned again on every
            // access to the attribute.
            for (uint64_t b = 0; b < bins && zero; ++b) zero = w[b * count + k] == 0.0;
            empty += zero ? 1 : 0;
        }
        return PyLong_FromSize_t(empty);
    }
    default: Py_RETURN_NONE;
    }
}

PyObject *plan_call_bytes(PyObject *self, PyObject *arg)
{
    // -1 is both the error return and a possible value, hence the PyErr_Occurred test. An integer
    // too large for Py_ssize_t raises OverflowError, while a negative one is counted as 0 samples.
    const Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromUnsignedLongLong(
        vired_plan_call_bytes(plan_of(self), static_cast<size_t>(n < 0 ? 0 : n)));
}

PyMethodDef plan_methods[] = {
    {"frames", plan_frames, METH_O, "frames(n): rows that n samples give"},
    {"compute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(plan_compute)),
     METH_VARARGS | METH_KEYWORDS,
     "compute(samples, out=None, *, threads=None): the rows of a 1-D float64, float32 or int16 buffer, "
     "as a float64 array (frames x columns), or written into `out` (then returned); the frames split "
     "over `threads` threads (None: threads_for's choice), bit for bit one thread's; other Python "
     "threads run meanwhile"},
    {"compute_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(plan_compute_file)),
     METH_VARARGS | METH_KEYWORDS,
     "compute_file(wave_file, out=None, *, threads=None): the rows of an open WaveFile, as compute() "
     "gives them"},
    {"call_bytes", plan_call_bytes, METH_O, "call_bytes(n): bytes one call over n samples allocates"},
    {nullptr, nullptr, 0, nullptr},
};

// The last column is the case number that plan_get switches on, not a real pointer.
PyGetSetDef plan_getset[] = {
    {"columns", plan_get, nullptr, "values per row", reinterpret_cast<void *>(0)},
    {"window", plan_get, nullptr, "samples per window", reinterpret_cast<void *>(1)},
    {"shift", plan_get, nullptr, "samples per shift", reinterpret_cast<void *>(2)},
    {"fft_order", plan_get, nullptr, "the transform's length, as resolved", reinterpret_cast<void *>(3)},
    {"upper", plan_get, nullptr, "the upper edge in Hz, as resolved", reinterpret_cast<void *>(4)},
    {"bytes", plan_get, nullptr, "bytes the plan's tables take", reinterpret_cast<void *>(5)},
    {"sample_rate", plan_get, nullptr, "Hz", reinterpret_cast<void *>(6)},
    {"kind", plan_get, nullptr, "0: MFCCs, 1: log filter energies", reinterpret_cast<void *>(7)},
    {"lower", plan_get, nullptr, "the lower edge in Hz", reinterpret_cast<void *>(8)},
    {"empty_filters", plan_get, nullptr, "filters whose weights are all 0 (narrower than a bin)",
     reinterpret_cast<void *>(9)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the header is set here; ready() fills in the rest at import. It stands this early because
// stream_new needs its address to check the argument's type.
PyTypeObject PlanType = {PyVarObject_HEAD_INIT(nullptr, 0)};

/* ---- WaveFile --------------------------------------------------------------- */

struct WaveFileObject {
    // Null once close() has run; open_file turns that into a ValueError.
    PyObject_HEAD vired_file *file;
    // Owned, and kept after close() so that the path can still be read.
    PyObject *path;  // bytes, as the file system takes it
    // Changed only with the interpreter lock held, just before it is released and just after it is
    // taken back, so a plain bool is enough.
    bool busy;       // a call reads it with the lock released
};

bool is_directory(const char *path)
{
    // opendir, not stat: stat is a symbol of glibc 2.33 and newer, and the
    // wheels are built for 2.31.
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

// Opens the file before making the object, so a WaveFile starts out with an open file. Failures
// are sorted into OSError, MemoryError and WaveError.
PyObject *wave_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"path", nullptr};
    PyObject *path = nullptr;
    // The converter accepts str, bytes and path-like objects and leaves a new bytes reference in
    // path. From here on each exit must either release it or pass it to the object.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&", const_cast<char **>(keywords), PyUnicode_FSConverter,
                                     &path)) {
        return nullptr;
    }
    vired_file *file = nullptr;
    int saved_errno = 0;
    // Points into the bytes object, which is immutable and held by path, so it may be read while
    // the lock is released.
    const char *name = PyBytes_AS_STRING(path);
    int status = without_gil([&] {
        const int opened = vired_file_open(name, &file);
        // Saved inside the lambda, because taking the lock back may run system calls that change
        // errno before it is read.
        saved_errno = errno;
        return opened;
    });
    if (status != VIRED_OK) {
        // A directory opens for reading on POSIX systems, and its first read
        // fails: the reader then finds no 'RIFF'. Say what the path is.
        if (status != VIRED_E_OPEN && status != VIRED_E_NO_MEMORY && is_directory(name)) {
            // Rewritten as a failed open, so the branch below raises IsADirectoryError, the
            // OSError subclass for EISDIR, instead of a complaint about the header.
            status = VIRED_E_OPEN;
            saved_errno = EISDIR;
        }
        if (status == VIRED_E_OPEN) {
            // is_directory and other calls may have changed errno since the open, and the next
            // call but one builds the exception from it.
            errno = saved_errno;
            PyObject *shown = PyUnicode_DecodeFSDefaultAndSize(name, PyBytes_GET_SIZE(path));
            // The exception shows the path as str; if decoding failed, the raw bytes are shown
            // instead.
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown != nullptr ? shown : path);
            Py_XDECREF(shown);
        } else if (status == VIRED_E_NO_MEMORY) {
            PyErr_NoMemory();
        } else {
            // str() of the error is the reason; .status and .reason say it again.
            PyObject *error = PyObject_CallFunction(WaveError, "s", vired_strerror(status));
            // If making the error or setting an attribute fails, the exception from that step is
            // left pending in place of WaveError, so the caller gets an exception either way.
            if (error != nullptr) {
                PyObject *code = PyLong_FromLong(status);
                PyObject *reason = PyUnicode_FromString(vired_strerror(status));
                if (code != nullptr && reason != nullptr &&
                    PyObject_SetAttrString(error, "status", code) == 0 &&
                    PyObject_SetAttrString(error, "reason", reason) == 0) {
                    // PyErr_SetObject takes its own reference, so error is released below in both
                    // cases.
                    PyErr_SetObject(WaveError, error);
                }
                Py_XDECREF(code);
                Py_XDECREF(reason);
                Py_DECREF(error);
            }
        }
        Py_DECREF(path);
        return nullptr;
    }
    WaveFileObject *self = reinterpret_cast<WaveFileObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        // No object owns the file or the path yet, so both are given up here.
        vired_file_close(file);
        Py_DECREF(path);
        return nullptr;
    }
    self->file = file;
    // Hands over the reference from the converter; wave_dealloc releases it.
    self->path = path;
    self->busy = false;
    return reinterpret_cast<PyObject *>(self);
}

void wave_dealloc(PyObject *obj)
{
    WaveFileObject *self = reinterpret_cast<WaveFileObject *>(obj);
    vired_file_close(self->file);
    Py_XDECREF(self->path);
    Py_TYPE(obj)->tp_free(obj);
}

// Returns the argument cast, as a borrowed reference, or null with ValueError set once the file is
// closed. It does not look at busy: callers that read or close the file test that themselves.
WaveFileObject *open_file(PyObject *obj)
{
    WaveFileObject *self = reinterpret_cast<WaveFileObject *>(obj);
    if (self->file == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the WAVE file is closed");
        return nullptr;
    }
    return self;
}

// Refused while busy, since compute_file would otherwise go on reading a file that has been
// released under it.
PyObject *wave_close(PyObject *obj, PyObject *)
{
    WaveFileObject *self = reinterpret_cast<WaveFileObject *>(obj);
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the WAVE file is being read by another thread");
        return nullptr;
    }
    vired_file_close(self->file);
    // Marks the object closed for open_file and keeps wave_dealloc from closing the same file a
    // second time.
    self->file = nullptr;
    Py_RETURN_NONE;
}

PyObject *wave_enter(PyObject *obj, PyObject *)
{
    if (open_file(obj) == nullptr) return nullptr;
    Py_INCREF(obj);
    return obj;
}

// The exception details passed by the with statement are not used. wave_close returns None, which
// is false, so an exception from the body carries on.
PyObject *wave_exit(PyObject *obj, PyObject *) { return wave_close(obj, nullptr); }

PyObject *wave_get(PyObject *obj, void *which)
{
    WaveFileObject *self = reinterpret_cast<WaveFileObject *>(obj);
    // Answered before the check for an open file, so that path still works after close(), while
    // the other attributes raise ValueError.
    if (reinterpret_cast<intptr_t>(which) == 4) {
        return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(self->path), PyBytes_GET_SIZE(self->path));
    }
    if (open_file(obj) == nullptr) return nullptr;
    switch (reinterpret_cast<intptr_t>(which)) {
    case 0: return PyLong_FromUnsignedLong(vired_file_rate(self->file));
    case 1: return PyLong_FromSize_t(vired_file_samples(self->file));
    case 2: return PyLong_FromUnsignedLongLong(vired_file_declared_samples(self->file));
    case 3: return PyLong_FromUnsignedLong(vired_file_bits(self->file));
    // The encoding is a set of flags: each attribute tests its own bit, so a file can be both
    // float and extensible.
    case 5: return PyBool_FromLong((vired_file_encoding(self->file) & VIRED_FILE_FLOAT) != 0);
    case 6: return PyBool_FromLong((vired_file_encoding(self->file) & VIRED_FILE_EXTENSIBLE) != 0);
    default: Py_RETURN_NONE;
    }
}

// __exit__ is METH_VARARGS because Python passes it three arguments, where close takes none.
PyMethodDef wave_methods[] = {
    {"close", wave_close, METH_NOARGS, "close(): release the file"},
    {"__enter__", wave_enter, METH_NOARGS, nullptr},
    {"__exit__", wave_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef wave_getset[] = {
    {"rate", wave_get, nullptr, "the header's sample rate, Hz", reinterpret_cast<void *>(0)},
    {"samples", wave_get, nullptr, "whole samples present in the file", reinterpret_cast<void *>(1)},
    {"declared_samples", wave_get, nullptr, "samples the data chunk declares", reinterpret_cast<void *>(2)},
    {"bits", wave_get, nullptr, "bits per sample", reinterpret_cast<void *>(3)},
    {"path", wave_get, nullptr, "the path it was opened with", reinterpret_cast<void *>(4)},
    {"float", wave_get, nullptr, "IEEE float samples (else integer PCM)", reinterpret_cast<void *>(5)},
    {"extensible", wave_get, nullptr, "a WAVE_FORMAT_EXTENSIBLE header", reinterpret_cast<void *>(6)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject WaveFileType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The counterpart of plan_compute for samples that stay in the file. It checks the file's type,
// that it is open and idle, and that its rate matches the plan's; only then is the output
// prepared, sized from the samples present and not from the number the header declares.
PyObject *plan_compute_file(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"wave_file", "out", "threads", nullptr};
    PyObject *arg = nullptr;
    PyObject *out_obj = Py_None;
    PyObject *threads_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$O:compute_file", const_cast<char **>(keywords), &arg,
                                     &out_obj, &threads_obj)) {
        return nullptr;
    }
    uint32_t threads = 0;
    if (!vired_binding::to_threads(threads_obj, &threads)) return nullptr;
    if (!PyObject_TypeCheck(arg, &WaveFileType)) {
        PyErr_SetString(PyExc_TypeError, "compute_file takes a WaveFile");
        return nullptr;
    }
    WaveFileObject *file = open_file(arg);
    if (file == nullptr) return nullptr;
    // The file has a single busy flag, so two computes over one WaveFile do not overlap: the
    // second raises instead of waiting. Separate WaveFile objects may be used at once.
    if (file->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the WAVE file is being read by another thread");
        return nullptr;
    }
    const vired_plan *plan = plan_of(self);
    // The plan's mel filters and its window in samples were made for one rate, so a file at
    // another rate is refused, not resampled.
    if (vired_plan_params(plan)->sample_rate != vired_file_rate(file->file))
        return raise_status(VIRED_E_RATE_MISMATCH);
    Rows rows;
    if (!rows.prepare(out_obj, vired_plan_frames(plan, vired_file_samples(file->file)),
                      vired_plan_columns(plan)))
        return nullptr;
    // Held by this object while the lock is released: close() and another
    // thread's read refuse meanwhile.
    Py_INCREF(arg);
    file->busy = true;
    const int status =
        without_gil([&] { return vired_plan_compute_file_threads(plan, file->file, threads, rows.data()); });
    // Cleared before the status is looked at, so that a failed read does not leave the file marked
    // as in use.
    file->busy = false;
    Py_DECREF(arg);
    if (status != VIRED_OK) return raise_status(status);
    return rows.result();
}

/* ---- Stream ---------------------------------------------------------------- */

struct StreamObject {
    // Owned; it carries state from one push to the next, so calls on one stream must not overlap.
    PyObject_HEAD vired_stream *stream;
    PyObject *plan;  // kept alive as long as the stream
    // Set by stream_rows while the lock is released and tested by idle_stream before push and
    // finish.
    bool busy;
};

PyObject *stream_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"plan", nullptr};
    PyObject *plan = nullptr;
    // "O!" checks the type, which makes the cast in plan_of valid. The reference is borrowed; the
    // stream takes its own below, once nothing more can fail.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", const_cast<char **>(keywords), &PlanType, &plan)) {
        return nullptr;
    }
    vired_stream *stream = nullptr;
    const int status = vired_stream_create(plan_of(plan), &stream);
    if (status != VIRED_OK) return raise_status(status);
    StreamObject *self = reinterpret_cast<StreamObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        vired_stream_free(stream);
        return nullptr;
    }
    Py_INCREF(plan);
    self->stream = stream;
    self->plan = plan;
    self->busy = false;
    return reinterpret_cast<PyObject *>(self);
}

void stream_dealloc(PyObject *obj)
{
    StreamObject *self = reinterpret_cast<StreamObject *>(obj);
    // Freed before the plan's reference is dropped, since that may be the last one and would free
    // the plan the stream was made from.
    vired_stream_free(self->stream);
    Py_XDECREF(self->plan);
    Py_TYPE(obj)->tp_free(obj);
}

// The guard for calls that change the stream. A second thread gets RuntimeError instead of
// waiting, as its samples would have no defined place in the order.
StreamObject *idle_stream(PyObject *obj)
{
    StreamObject *self = reinterpret_cast<StreamObject *>(obj);
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the stream is in use by another thread");
        return nullptr;
    }
    return self;
}

// The common part of push and finish: allocates as many rows as the engine announced, runs the
// call without the lock and checks the number that came back. With finish set, buf, format and n
// are not used.
PyObject *stream_rows(StreamObject *self, size_t capacity, const void *buf, int format, size_t n, bool finish)
{
    Rows out;
    if (!out.prepare(nullptr, capacity, vired_plan_columns(plan_of(self->plan)))) return nullptr;
    double *data = out.data();
    size_t rows = 0;
    self->busy = true;
    const int status = without_gil([&] {
        return finish ? vired_stream_finish(self->stream, data, &rows)
                      : vired_stream_push_as(self->stream, buf, format, n, data, &rows);
    });
    // Cleared ahead of the error returns, so that a refused push does not lock the stream for
    // good.
    self->busy = false;
    if (status != VIRED_OK) {
        // Given its own wording here, because the same status arises from a second finish() and
        // from samples pushed after the first.
        if (status == VIRED_E_FINISHED) {
            PyErr_SetString(PyExc_ValueError, finish ? "finish() was called already: the stream has ended"
                                                     : "samples after finish(): the stream has ended");
            return nullptr;
        }
        return raise_status(status);
    }
    if (rows != capacity) {
        // Never so: the engine completes exactly the rows it announced.
        PyErr_SetString(PyExc_SystemError, "the stream returned another number of rows than it announced");
        return nullptr;
    }
    return out.result();
}

PyObject *stream_push(PyObject *obj, PyObject *arg)
{
    StreamObject *self = idle_stream(obj);
    if (self == nullptr) return nullptr;
    Samples samples;
    if (!samples.take(arg)) return nullptr;
    // The number of rows depends on what the stream already holds as well as on this piece, so it
    // is asked for only after the idle check. A short piece may complete none, which gives an
    // array of no rows.
    const size_t capacity = vired_stream_capacity(self->stream, samples.count());
    return stream_rows(self, capacity, samples.data(), sample_format(samples), samples.count(), false);
}

PyObject *stream_finish(PyObject *obj, PyObject *)
{
    StreamObject *self = idle_stream(obj);
    if (self == nullptr) return nullptr;
    // vired_stream_pending gives the number of rows still owed, which sizes the output; the null
    // buffer and zero count only fill the places that push uses.
    return stream_rows(self, vired_stream_pending(self->stream), nullptr, VIRED_FLOAT64, 0, true);
}

PyObject *stream_get(PyObject *obj, void *which)
{
    StreamObject *self = reinterpret_cast<StreamObject *>(obj);
    switch (reinterpret_cast<intptr_t>(which)) {
    case 0: return PyLong_FromUnsignedLongLong(vired_stream_samples(self->stream));
    case 1: return PyLong_FromUnsignedLongLong(vired_stream_rows(self->stream));
    // A getter must return a new reference, so the count is raised; the stream keeps the one it
    // holds.
    default: Py_INCREF(self->plan); return self->plan;
    }
}

PyMethodDef stream_methods[] = {
    {"push", stream_push, METH_O, "push(samples): the rows the samples complete"},
    {"finish", stream_finish, METH_NOARGS, "finish(): the rows of the frames that reach past the end"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"samples", stream_get, nullptr, "samples accepted", reinterpret_cast<void *>(0)},
    {"rows", stream_get, nullptr, "rows returned", reinterpret_cast<void *>(1)},
    {"plan", stream_get, nullptr, "the stream's plan", reinterpret_cast<void *>(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject StreamType = {PyVarObject_HEAD_INIT(nullptr, 0)};

/* ---- the module --------------------------------------------------------------- */

PyObject *estimate(PyObject *, PyObject *args, PyObject *kwds)
{
    // Takes the same arguments as Plan and resolves them, but builds no tables: the sizes are
    // worked out from the layout alone, so even a very large configuration can be asked about
    // cheaply.
    vired_params p;
    if (!parse_params(args, kwds, &p)) return nullptr;
    vired_detail::Layout layout;
    const int status = vired_detail::resolve(p, vired_detail::Rules::kPlan, &layout);
    if (status != VIRED_OK) return raise_status(status);
    const vired_detail::Footprint f = vired_detail::footprint(layout);
    // "K" reads an unsigned long long from a variable argument list, where nothing is converted
    // for the caller, hence the casts. The last entry adds the plan's remaining tables to the
    // buffers of one call.
    return Py_BuildValue("{sKsKsK}", "filter bank", static_cast<unsigned long long>(f.filter_bank),
                         "DCT matrix", static_cast<unsigned long long>(f.dct), "per-frame buffers",
                         static_cast<unsigned long long>(f.tables + f.call));
}

PyObject *threads_for(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"frames", "threads", nullptr};
    Py_ssize_t frames = 0;
    PyObject *threads_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|O:threads_for", const_cast<char **>(keywords), &frames,
                                     &threads_obj)) {
        return nullptr;
    }
    // Tested before the cast to size_t, which would turn -1 into the largest possible count.
    if (frames < 0) {
        PyErr_SetString(PyExc_ValueError, "a frame count must not be negative");
        return nullptr;
    }
    uint32_t threads = 0;
    if (!vired_binding::to_threads(threads_obj, &threads)) return nullptr;
    return PyLong_FromUnsignedLong(vired_threads_for(static_cast<size_t>(frames), threads));
}

PyObject *first_unusable(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"samples", "limit", "threads", nullptr};
    PyObject *samples_obj = nullptr;
    double limit = 0.0;
    PyObject *threads_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|$O:first_unusable", const_cast<char **>(keywords),
                                     &samples_obj, &limit, &threads_obj)) {
        return nullptr;
    }
    uint32_t threads = 0;
    if (!vired_binding::to_threads(threads_obj, &threads)) return nullptr;
    Samples samples;
    if (!samples.take(samples_obj)) return nullptr;
    const size_t n = samples.count();
    // 16-bit integers cannot be NaN or infinite, and an empty signal has nothing to find. This
    // comes after the arguments are read, so a bad thread count or buffer still raises.
    if (samples.type() == vired_binding::SampleType::kInt16 || n == 0) Py_RETURN_NONE;
    const uint32_t used = vired_detail::scan_threads(threads, n);
    const size_t index = without_gil([&] {
        // int16 has already returned, so samples that are not float64 are read as float.
        return samples.type() == vired_binding::SampleType::kFloat64
                   ? vired_detail::first_unusable(static_cast<const double *>(samples.data()), n, limit, used)
                   : vired_detail::first_unusable(static_cast<const float *>(samples.data()), n, limit, used);
    });
    // The scan gives n, one past the last index, when it finds nothing; Python sees that as None,
    // so that index 0 stays a real answer.
    if (index == n) Py_RETURN_NONE;
    return PyLong_FromSize_t(index);
}

PyObject *strerror_(PyObject *, PyObject *arg)
{
    const long status = PyLong_AsLong(arg);
    // -1 may be a genuine status, so only a pending exception marks a failed conversion.
    if (status == -1 && PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(vired_strerror(static_cast<int>(status)));
}

PyMethodDef module_methods[] = {
    {"estimate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(estimate)),
     METH_VARARGS | METH_KEYWORDS,
     "estimate(sample_rate, ...): what a Plan of these parameters and one call over it would "
     "allocate, by part, in bytes (a dict), or ValueError"},
    {"first_unusable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(first_unusable)),
     METH_VARARGS | METH_KEYWORDS,
     "first_unusable(samples, limit, *, threads=None): the index of the first sample that is NaN, "
     "infinite or beyond limit in magnitude, or None (int16 samples never are); long signals are "
     "looked at on several threads (None: the library's choice, as for a compute)"},
    {"strerror", strerror_, METH_O, "strerror(status): the engine's sentence for a status"},
    {"threads_for", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(threads_for)),
     METH_VARARGS | METH_KEYWORDS,
     "threads_for(frames, threads=None): the threads a compute over that many frames runs on "
     "(None: VIRED_NUM_THREADS, else the usable processors, at least 4096 frames each)"},
    VIRED_ENGINE_WHISPER_METHOD,
    VIRED_ENGINE_FRAME_METHOD,
    VIRED_ENGINE_FRAME_WINDOW_METHOD,
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in C globals, here WaveError and the static
// types, so it does not support separate copies in sub-interpreters.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "vired_tools._engine",
    "The plan API, with the interpreter lock released.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Fills a static type at run time and finalises it; the fields have to be set before PyType_Ready,
// which reads them. Without Py_TPFLAGS_BASETYPE the types cannot be subclassed, so the
// constructors are not reached through a Python subclass with a layout of its own.
bool ready(PyTypeObject *type, const char *name, size_t size, destructor dealloc, newfunc make,
           PyMethodDef *methods, PyGetSetDef *getset, const char *doc)
{
    type->tp_name = name;
    type->tp_basicsize = static_cast<Py_ssize_t>(size);
    type->tp_dealloc = dealloc;
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_new = make;
    type->tp_methods = methods;
    type->tp_getset = getset;
    type->tp_doc = doc;
    return PyType_Ready(type) == 0;
}

// PyModule_AddObject takes a reference only when it succeeds. Raising the count first leaves the
// caller's own reference untouched either way, which matters for the static types, Py_True and
// WaveError.
bool add(PyObject *module, const char *name, PyObject *obj)
{
    Py_INCREF(obj);
    if (PyModule_AddObject(module, name, obj) < 0) {
        Py_DECREF(obj);
        return false;
    }
    return true;
}

PyObject *moduleinit()
{
    // Runs before anything else, since the array functions used for the output rows work only once
    // NumPy's C API has been imported into this module.
    if (vired_binding::import_numpy() < 0) return nullptr;
    if (!ready(&PlanType, "vired_tools._engine.Plan", sizeof(PlanObject), plan_dealloc, plan_new,
               plan_methods, plan_getset,
               "Plan(sample_rate, filters, coefficients, fft_order, lower, upper, emphasis, window_length, "
               "window_shift, kind=0): checked parameters and every table, shareable across threads. "
               "fft_order 0 and upper 0.0 are derived.") ||
        !ready(&WaveFileType, "vired_tools._engine.WaveFile", sizeof(WaveFileObject), wave_dealloc, wave_new,
               wave_methods, wave_getset, "WaveFile(path): an open mono PCM or IEEE float WAVE file") ||
        !ready(&StreamType, "vired_tools._engine.Stream", sizeof(StreamObject), stream_dealloc, stream_new,
               stream_methods, stream_getset, "Stream(plan): samples in pieces, rows out")) {
        return nullptr;
    }
    PyObject *module = PyModule_Create(&moduledef);
    if (module == nullptr) return nullptr;
    // Made before the chain below, which adds it to the module; wave_new relies on the pointer
    // being set.
    WaveError = PyErr_NewExceptionWithDoc(
        "vired_tools._engine.WaveError",
        "A WAVE file the reader refuses; .status is the engine's status, .reason its sentence.",
        PyExc_ValueError, nullptr);
    // The || chain stops at the first failure with its exception pending, so one release of the
    // module covers them all.
    if (WaveError == nullptr || !add(module, "WaveError", WaveError) ||
        !add(module, "Plan", reinterpret_cast<PyObject *>(&PlanType)) ||
        !add(module, "WaveFile", reinterpret_cast<PyObject *>(&WaveFileType)) ||
        !add(module, "Stream", reinterpret_cast<PyObject *>(&StreamType)) ||
        PyModule_AddStringConstant(module, "version", vired_version()) < 0 ||
        PyModule_AddIntConstant(module, "KIND_MFCC", VIRED_KIND_MFCC) < 0 ||
        PyModule_AddIntConstant(module, "KIND_FBANK", VIRED_KIND_FBANK) < 0 ||
        !add(module, "CORRECTLY_ROUNDED", vired_detail::crm::correctly_rounded() ? Py_True : Py_False) ||
        vired_engine_add_kaldi(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

// Python looks for PyInit_ followed by the last part of the module's name; that part is _engine,
// hence the two underscores.
PyMODINIT_FUNC PyInit__engine(void) { return moduleinit(); }
