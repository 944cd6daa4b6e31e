/*
 * What every binding function of vired_tools._engine does the same way:
 * take samples, read options, turn a status into an exception, release the
 * interpreter lock, and hand back rows.
 *
 *   Samples samples;                                   // any 1-D C-contiguous float64,
 *   if (!samples.take(obj)) return nullptr;            //   float32 or int16 buffer
 *   uint32_t bins;
 *   if (!to_count(value, "num_mel_bins", &bins)) ...   // ints and NumPy integers, not bools
 *   Rows rows;
 *   if (!rows.prepare(out_obj, frames, columns, &samples)) return nullptr;
 *   const int status = without_gil([&] { return compute(..., rows.data()); });
 *   if (status != OK) return raise_status(kWords, status);
 *   return rows.result();                              // a new ndarray, or `out` itself
 *
 * Every refusal names the parameter it concerns and says the same thing
 * whichever function refuses. Exactly one unit of a module defines
 * VIRED_BINDING_IMPORTS_NUMPY before including this header: the one that
 * calls import_numpy() at start-up; the others share its NumPy API table.
 */
#ifndef VIRED_BINDING_H
#define VIRED_BINDING_H

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vired_binding_ARRAY_API
#ifndef VIRED_BINDING_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace vired_binding {

/* ---- the interpreter lock --------------------------------------------------- */

// Releases the lock for its lifetime; nothing between may touch a Python
// object.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    PyThreadState *state_;
};

// f() with the lock released; its value (a status) once the lock is back.
template <class F>
auto without_gil(F &&f) -> decltype(f())
{
    GilReleased released;
    return f();
}

/* ---- statuses ---------------------------------------------------------------- */

// How a library's statuses read: its out-of-memory status, its sentence for
// a status and the parameter a status concerns (null or "" for none).
struct StatusWords {
    int no_memory;
    const char *(*reason)(int status);
    const char *(*parameter)(int status);
};

// MemoryError for the library's out-of-memory status, else ValueError
// "parameter: reason" (or the reason alone); returns null.
inline PyObject *raise_status(const StatusWords &words, int status)
{
    if (status == words.no_memory) return PyErr_NoMemory();
    const char *name = words.parameter != nullptr ? words.parameter(status) : nullptr;
    if (name != nullptr && name[0] != '\0') {
        PyErr_Format(PyExc_ValueError, "%s: %s", name, words.reason(status));
    } else {
        PyErr_SetString(PyExc_ValueError, words.reason(status));
    }
    return nullptr;
}

/* ---- options ------------------------------------------------------------------ */

// True, False or NumPy's boolean scalar.
inline bool is_boolean(PyObject *value) { return PyBool_Check(value) || PyArray_IsScalar(value, Bool); }

// A flag: only a boolean, since every object has a truth value (the string
// "false" is true) and 0 or 1 is as likely a misplaced count. False with
// TypeError set.
inline bool to_flag(PyObject *value, const char *name, int *out)
{
    if (!is_boolean(value)) {
        PyErr_Format(PyExc_TypeError, "%s: True or False is needed, not %R", name, value);
        return false;
    }
    const int v = PyObject_IsTrue(value);
    if (v < 0) return false;
    *out = v;
    return true;
}

// A whole number from anything with __index__ (int, NumPy's integers), but
// no boolean; its value as a long long, with `overflow` set past that range.
inline bool to_integer(PyObject *value, const char *name, long long *out, int *overflow)
{
    if (is_boolean(value) || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s: an integer is needed, not %.100s", name, Py_TYPE(value)->tp_name);
        return false;
    }
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr) return false;
    *overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(index, overflow);
    Py_DECREF(index);
    return !(*out == -1 && PyErr_Occurred());
}

// A count, 0 to 2^32 - 1.
inline bool to_count(PyObject *value, const char *name, uint32_t *out)
{
    long long v = 0;
    int overflow = 0;
    if (!to_integer(value, name, &v, &overflow)) return false;
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_ValueError, "%s: not a count from 0 to 2^32 - 1", name);
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The threads of one call: None (or absent) is 0, the library's choice; a
// count of at least 1 otherwise (more than a call can use is no error: a call
// starts no more than it has frames for, nor the library's limit).
inline bool to_threads(PyObject *value, uint32_t *threads)
{
    if (value == nullptr || value == Py_None) {
        *threads = 0;
        return true;
    }
    // True would be one thread, False none: a flag is not a count.
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "threads: an integer of at least 1, or None, is needed, not %.100s",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    PyObject *number = PyNumber_Index(value);
    if (number == nullptr) return false;
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (count == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && count < 1)) {
        PyErr_SetString(PyExc_ValueError, "threads: at least 1 is needed (None: the library's choice)");
        return false;
    }
    *threads = overflow > 0 || count > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(count);
    return true;
}

// A whole number from 0 to 2^64 - 1 (a seed).
inline bool to_u64(PyObject *value, const char *name, uint64_t *out)
{
    long long v = 0;
    int overflow = 0;
    if (!to_integer(value, name, &v, &overflow)) return false;
    PyObject *index = PyNumber_Index(value);
    if (index == nullptr) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s: not an integer from 0 to 2^64 - 1", name);
        return false;
    }
    *out = u;
    return true;
}

// A real number from anything with __float__ or __index__ (float, int,
// NumPy's floats and integers), but no boolean: True is no frequency.
inline bool to_real(PyObject *value, const char *name, double *out)
{
    if (!is_boolean(value)) {
        const double v = PyFloat_AsDouble(value);
        if (!(v == -1.0 && PyErr_Occurred())) {
            *out = v;
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_TypeError, "%s: a number is needed, not %.100s", name, Py_TYPE(value)->tp_name);
    return false;
}

// A number of samples (frames(n)): anything with __index__, not negative.
inline bool to_sample_count(PyObject *value, size_t *out)
{
    const Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "a sample count must not be negative");
        return false;
    }
    *out = static_cast<size_t>(n);
    return true;
}

/* ---- samples ------------------------------------------------------------------ */

enum class SampleType { kFloat64, kFloat32, kInt16 };

// A buffer's struct format ("d", "=f", "<h", ...) without its byte-order
// mark, or null when the mark says the other order.
inline const char *native_code(const char *format)
{
    const char *f = format != nullptr ? format : "B";
    switch (*f) {
    case '@':
    case '=': return f + 1;
    case '<': return PY_LITTLE_ENDIAN ? f + 1 : nullptr;
    case '>':
    case '!': return PY_LITTLE_ENDIAN ? nullptr : f + 1;
    default: return f;
    }
}

// A held, C-contiguous, one-dimensional buffer of samples in native byte
// order, read where it lies for the whole call (an exporter such as NumPy
// will not resize it meanwhile).
class Samples {
public:
    Samples() = default;
    Samples(const Samples &) = delete;
    Samples &operator=(const Samples &) = delete;
    ~Samples()
    {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with TypeError (not a buffer, another type or byte order) or
    // ValueError (not one-dimensional, not C-contiguous) set.
    bool take(PyObject *obj, const char *name = "samples")
    {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "%s: a buffer of float64, float32 or int16 samples (a NumPy array) is needed, not "
                         "%.100s",
                         name, Py_TYPE(obj)->tp_name);
            return false;
        }
        held_ = true;
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%s: one-dimensional samples are needed, not %d-dimensional", name,
                         view_.ndim);
            return false;
        }
        const char *given = view_.format != nullptr ? view_.format : "B";
        const char *f = native_code(given);
        if (f == nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%s: samples in native byte order are needed, not '%s' (%s-endian): pass "
                         "x.astype(x.dtype.newbyteorder('='))",
                         name, given, PY_LITTLE_ENDIAN ? "big" : "little");
            return false;
        }
        if (strcmp(f, "d") == 0 && view_.itemsize == 8) {
            type_ = SampleType::kFloat64;
        } else if (strcmp(f, "f") == 0 && view_.itemsize == 4) {
            type_ = SampleType::kFloat32;
        } else if (strcmp(f, "h") == 0 && view_.itemsize == 2) {
            type_ = SampleType::kInt16;
        } else {
            PyErr_Format(PyExc_TypeError, "%s: float64, float32 or int16 samples are needed, not format '%s'",
                         name, given);
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyErr_Format(PyExc_ValueError,
                         "%s: the samples are not C-contiguous (a strided view): pass "
                         "numpy.ascontiguousarray(x)",
                         name);
            return false;
        }
        count_ = static_cast<size_t>(view_.shape != nullptr ? view_.shape[0] : view_.len / view_.itemsize);
        return true;
    }

    SampleType type() const { return type_; }
    size_t count() const { return count_; }
    const void *data() const { return view_.buf; }
    const char *begin() const { return static_cast<const char *>(view_.buf); }
    const char *end() const { return begin() + view_.len; }

private:
    Py_buffer view_{};
    bool held_ = false;
    SampleType type_ = SampleType::kFloat64;
    size_t count_ = 0;
};

/* ---- rows out ------------------------------------------------------------------ */

// Where a compute writes its rows x columns float64 values: a new
// C-contiguous ndarray of that shape, or the caller's `out`, any writable
// C-contiguous float64 buffer of exactly that many values (a NumPy array of
// that shape, say), which the call then returns.
class Rows {
public:
    Rows() = default;
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;
    ~Rows()
    {
        if (held_) PyBuffer_Release(&view_);
        Py_XDECREF(result_);
    }

    // `out` is null or None for a new array; `input`, when given, must not
    // share memory with `out` (the engine would read rows it has written).
    bool prepare(PyObject *out, size_t rows, size_t columns, const Samples *input = nullptr)
    {
        const size_t dims[2] = {rows, columns};
        return prepare_array(out, dims, 2, Element::kFloat64, input);
    }

    // The same for any shape (up to 3 dimensions) of float64 or float32.
    enum class Element { kFloat64, kFloat32 };
    bool prepare_array(PyObject *out, const size_t *dims, int ndim, Element element,
                       const Samples *input = nullptr)
    {
        const bool single = element == Element::kFloat32;
        const size_t item = single ? sizeof(float) : sizeof(double);
        size_t count = 1;
        for (int d = 0; d < ndim; ++d) {
            if (dims[d] != 0 && count > static_cast<size_t>(PY_SSIZE_T_MAX) / item / dims[d]) {
                PyErr_NoMemory();
                return false;
            }
            count *= dims[d];
        }
        if (out == nullptr || out == Py_None) {
            npy_intp shape[3] = {0, 0, 0};
            for (int d = 0; d < ndim; ++d) shape[d] = static_cast<npy_intp>(dims[d]);
            result_ = PyArray_SimpleNew(ndim, shape, single ? NPY_FLOAT32 : NPY_DOUBLE);
            if (result_ == nullptr) return false;
            data_ = PyArray_DATA(reinterpret_cast<PyArrayObject *>(result_));
            return true;
        }
        const bool got = PyObject_GetBuffer(out, &view_, PyBUF_RECORDS) == 0;
        held_ = got;
        const char *f = got ? native_code(view_.format) : nullptr;
        if (f == nullptr || strcmp(f, single ? "f" : "d") != 0 ||
            static_cast<size_t>(view_.itemsize) != item || !PyBuffer_IsContiguous(&view_, 'C') ||
            static_cast<size_t>(view_.len) != count * item) {
            // A read-only or strided buffer, or none: the same words for each.
            if (!got && PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            PyErr_Clear();
            char shape[96];
            int at = 0;
            for (int d = 0; d < ndim && at < static_cast<int>(sizeof shape); ++d)
                at += snprintf(shape + at, sizeof shape - static_cast<size_t>(at), d == 0 ? "%zu" : " x %zu",
                               dims[d]);
            PyErr_Format(PyExc_ValueError, "out: a writable C-contiguous %s buffer of %s values is needed",
                         single ? "float32" : "float64", shape);
            return false;
        }
        const char *at = static_cast<const char *>(view_.buf);
        if (input != nullptr && view_.len != 0 && input->count() != 0 && at < input->end() &&
            input->begin() < at + view_.len) {
            PyErr_SetString(PyExc_ValueError, "out: shares memory with the samples; give another buffer");
            return false;
        }
        data_ = view_.buf;
        Py_INCREF(out);
        result_ = out;
        return true;
    }

    double *data() const { return static_cast<double *>(data_); }
    float *floats() const { return static_cast<float *>(data_); }
    // The new array or `out` (a new reference); the rows hold nothing after.
    PyObject *result()
    {
        PyObject *r = result_;
        result_ = nullptr;
        return r;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    PyObject *result_ = nullptr;
    void *data_ = nullptr;
};

#ifdef VIRED_BINDING_IMPORTS_NUMPY
// NumPy's C API for every unit of the module; -1 with ImportError set.
inline int import_numpy() { return _import_array(); }
#endif

}  // namespace vired_binding

#endif  // VIRED_BINDING_H
