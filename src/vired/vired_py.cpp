/*
 * The Python module `vired`: two positional-only methods over the MFCC engine.
 *
 * Each method parses its arguments, runs the engine with the interpreter lock
 * held throughout, and lays a NumPy array over the engine's matrix without
 * copying it. The array owns the matrix through a capsule base whose
 * destructor hands it back to free(), the release the engine prescribes for it.
 *
 * Holding the lock keeps other Python code from running, not other threads
 * from writing the input: a contiguous float64 array is read in place, and a
 * NumPy operation in another thread releases the lock while it loops and may
 * write that same buffer while the engine reads it; the engine then sees the
 * new samples. Callers must not write the array while a call runs, or must
 * pass a copy.
 *
 * Built against NumPy 2 headers with NPY_TARGET_VERSION at the 1.19 C-API, so
 * that one binary imports under NumPy 1.x and 2.x alike.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>

#include <stdint.h>
#include <stdlib.h>

#include "vired_func.h"

// The test build (VIRED_FAULT_INJECTION) can make each allocation point of a
// call fail as if memory had run out; elsewhere FAULT_STEP() is 0 and the
// hook compiles to nothing.
#ifdef VIRED_FAULT_INJECTION
#include "vired_fault.h"
#define FAULT_STEP() vired_fault_step()
#else
#define FAULT_STEP() 0
#endif

namespace {

const char PARSE_ERROR[] = "Error while parsing the arguments";
const char MATRIX_CAPSULE_NAME[] = "vired.mfcc_matrix";

/*
 * The doc strings open with a text signature (name, parameters, "--", blank
 * line): the interpreter strips it from __doc__ and serves it to
 * inspect.signature, so the parameters show in help() and editors.
 */
const char COMPUTE_FROM_DATA_DOC[] =
    "compute_from_data($module, data_raw, sample_rate, filter_bank_size, mfcc_size, "
    "fft_order, lower_frequency, upper_frequency, emphasis_factor, window_length, "
    "window_shift, /)\n"
    "--\n"
    "\n"
    "Given the data from a mono PCM16 WAVE file, compute and return the MFCCs\n"
    ":param object data_raw: numpy 1D array of float values, one per sample\n"
    ":param uint sample_rate: the sample rate of the WAVE file\n"
    ":param uint filter_bank_size: the number of MFCC filters\n"
    ":param uint mfcc_size: the number of MFCCs\n"
    ":param uint fft_order: the order of the FFT\n"
    ":param float lower_frequency: cut below this frequency, in Hz\n"
    ":param float upper_frequency: cut above this frequency, in Hz\n"
    ":param float emphasis_factor: pre-amplify frames by this factor\n"
    ":param float window_length: MFCC window lenght, in s\n"
    ":param float window_shift: MFCC window shift, in s\n"
    ":rtype: tuple (mfccs, data_length, sample_rate)";

const char COMPUTE_FROM_FILE_DOC[] =
    "compute_from_file($module, audio_file_path, filter_bank_size, mfcc_size, fft_order, "
    "lower_frequency, upper_frequency, emphasis_factor, window_length, window_shift, /)\n"
    "--\n"
    "\n"
    "Given the path of the mono PCM16 WAVE file, compute and return the MFCCs\n"
    ":param string audio_file_path: the path of the audio file\n"
    ":param uint filter_bank_size: the number of MFCC filters\n"
    ":param uint mfcc_size: the number of MFCCs\n"
    ":param uint fft_order: the order of the FFT\n"
    ":param float lower_frequency: cut below this frequency, in Hz\n"
    ":param float upper_frequency: cut above this frequency, in Hz\n"
    ":param float emphasis_factor: pre-amplify frames by this factor\n"
    ":param float window_length: MFCC window lenght, in s\n"
    ":param float window_shift: MFCC window shift, in s\n"
    ":rtype: tuple (mfccs, data_length, sample_rate)";

void release_matrix(PyObject *capsule) noexcept { free(PyCapsule_GetPointer(capsule, MATRIX_CAPSULE_NAME)); }

#ifdef VIRED_FAULT_INJECTION
// A failing PyArray_SetBaseObject, which steals the base even then.
int set_base_object(PyArrayObject *array, PyObject *base) noexcept
{
    if (vired_fault_step()) {
        Py_DECREF(base);
        PyErr_NoMemory();
        return -1;
    }
    return PyArray_SetBaseObject(array, base);
}
#else
#define set_base_object PyArray_SetBaseObject
#endif

/*
 * (mfccs, data_length, sample_rate) over the engine's matrix, which this call
 * takes over whatever happens: on success the array owns it, on failure it has
 * been released once and the pending exception is returned as null.
 */
PyObject *build_result(double *mfcc_ptr, uint32_t mfcc_length, uint32_t mfcc_size, uint32_t data_length,
                       uint32_t sample_rate) noexcept
{
    // The matrix goes to a Python owner first, so that every later failure
    // releases it by dropping that owner, and none by hand. The engine hands
    // over a real (possibly zero-length) allocation even for an empty matrix,
    // so the capsule's pointer is never null.
    PyObject *owner =
        FAULT_STEP() ? PyErr_NoMemory() : PyCapsule_New(mfcc_ptr, MATRIX_CAPSULE_NAME, release_matrix);
    if (owner == nullptr) {
        free(mfcc_ptr);
        return nullptr;
    }

    PyObject *mfcc = nullptr;
    PyObject *length_obj = nullptr;
    PyObject *rate_obj = nullptr;
    PyObject *tuple = nullptr;
    npy_intp mfcc_dimensions[2] = {static_cast<npy_intp>(mfcc_length), static_cast<npy_intp>(mfcc_size)};

    mfcc = FAULT_STEP() ? PyErr_NoMemory()
                        : PyArray_New(&PyArray_Type, 2, mfcc_dimensions, NPY_DOUBLE, nullptr, mfcc_ptr, 0,
                                      NPY_ARRAY_CARRAY, nullptr);
    if (mfcc == nullptr) {
        goto done;
    }
    // The base reference is stolen even when setting it fails; the matrix
    // then went with it, and only the array is left to release.
    if (set_base_object(reinterpret_cast<PyArrayObject *>(mfcc), owner) < 0) {
        owner = nullptr;
        goto done;
    }
    owner = nullptr;
    mfcc = PyArray_Return(reinterpret_cast<PyArrayObject *>(mfcc));
    if (mfcc == nullptr) {
        goto done;
    }

    length_obj = FAULT_STEP() ? PyErr_NoMemory() : Py_BuildValue("I", data_length);
    if (length_obj == nullptr) {
        goto done;
    }
    rate_obj = FAULT_STEP() ? PyErr_NoMemory() : Py_BuildValue("I", sample_rate);
    if (rate_obj == nullptr) {
        goto done;
    }
    tuple = FAULT_STEP() ? PyErr_NoMemory() : PyTuple_New(3);
    if (tuple == nullptr) {
        goto done;
    }
    PyTuple_SET_ITEM(tuple, 0, mfcc);
    PyTuple_SET_ITEM(tuple, 1, length_obj);
    PyTuple_SET_ITEM(tuple, 2, rate_obj);
    mfcc = length_obj = rate_obj = nullptr;

done:
    Py_XDECREF(rate_obj);
    Py_XDECREF(length_obj);
    Py_XDECREF(mfcc);
    Py_XDECREF(owner);
    return tuple;
}

PyObject *compute_from_data(PyObject * /* self */, PyObject *args) noexcept
{
    PyObject *data_raw = nullptr;
    unsigned int sample_rate = 0;
    unsigned int filter_bank_size = 0;
    unsigned int mfcc_size = 0;
    unsigned int fft_order = 0;
    double lower_frequency = 0.0;
    double upper_frequency = 0.0;
    double emphasis_factor = 0.0;
    double window_length = 0.0;
    double window_shift = 0.0;

    // "I" takes any int modulo 2**32, by design: -1 arrives as 4294967295.
    if (!PyArg_ParseTuple(args, "OIIIIddddd", &data_raw, &sample_rate, &filter_bank_size, &mfcc_size,
                          &fft_order, &lower_frequency, &upper_frequency, &emphasis_factor, &window_length,
                          &window_shift)) {
        PyErr_SetString(PyExc_ValueError, PARSE_ERROR);
        return nullptr;
    }

    // A one-dimensional float64 array that is already contiguous, aligned and
    // writeable comes back as itself; anything else is converted or copied.
    // NumPy's own exception tells the caller what was wrong with the input.
    PyArrayObject *data = reinterpret_cast<PyArrayObject *>(
        FAULT_STEP()
            ? PyErr_NoMemory()
            : PyArray_FromAny(data_raw, PyArray_DescrFromType(NPY_DOUBLE), 1, 1, NPY_ARRAY_DEFAULT, nullptr));
    if (data == nullptr) {
        return nullptr;
    }

    // The engine counts samples in 32 bits; a longer input is taken modulo 2**32.
    const uint32_t data_length = static_cast<uint32_t>(PyArray_DIM(data, 0));
    double *data_ptr = static_cast<double *>(PyArray_DATA(data));
    double *mfcc_ptr = nullptr;
    uint32_t mfcc_length = 0;

    const int status = compute_mfcc_from_data(data_ptr, data_length, sample_rate, filter_bank_size, mfcc_size,
                                              fft_order, lower_frequency, upper_frequency, emphasis_factor,
                                              window_length, window_shift, &mfcc_ptr, &mfcc_length);
    Py_DECREF(data);

    if (status != VIRED_SUCCESS) {
        // The engine released its matrix itself; nothing is left to free.
        PyErr_SetString(PyExc_ValueError, "Error while calling compute_mfcc_from_data()");
        return nullptr;
    }
    return build_result(mfcc_ptr, mfcc_length, mfcc_size, data_length, sample_rate);
}

PyObject *compute_from_file(PyObject * /* self */, PyObject *args) noexcept
{
    const char *audio_file_path = nullptr;
    unsigned int filter_bank_size = 0;
    unsigned int mfcc_size = 0;
    unsigned int fft_order = 0;
    double lower_frequency = 0.0;
    double upper_frequency = 0.0;
    double emphasis_factor = 0.0;
    double window_length = 0.0;
    double window_shift = 0.0;

    // "s" yields the str's UTF-8 bytes, NUL-terminated, and refuses bytes
    // objects and embedded NULs; the buffer lives as long as `args`.
    if (!PyArg_ParseTuple(args, "sIIIddddd", &audio_file_path, &filter_bank_size, &mfcc_size, &fft_order,
                          &lower_frequency, &upper_frequency, &emphasis_factor, &window_length,
                          &window_shift)) {
        PyErr_SetString(PyExc_ValueError, PARSE_ERROR);
        return nullptr;
    }

    uint32_t data_length = 0;
    uint32_t sample_rate = 0;
    double *mfcc_ptr = nullptr;
    uint32_t mfcc_length = 0;

    const int status = compute_mfcc_from_file(
        audio_file_path, filter_bank_size, mfcc_size, fft_order, lower_frequency, upper_frequency,
        emphasis_factor, window_length, window_shift, &data_length, &sample_rate, &mfcc_ptr, &mfcc_length);
    if (status != VIRED_SUCCESS) {
        PyErr_SetString(PyExc_ValueError, "Error while calling compute_mfcc_from_file()");
        return nullptr;
    }
    return build_result(mfcc_ptr, mfcc_length, mfcc_size, data_length, sample_rate);
}

PyMethodDef vired_methods[] = {
    {"compute_from_data", compute_from_data, METH_VARARGS, COMPUTE_FROM_DATA_DOC},
    {"compute_from_file", compute_from_file, METH_VARARGS, COMPUTE_FROM_FILE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "vired",       // m_name
    "vired",       // m_doc
    -1,            // m_size: the NumPy API table is process-wide state
    vired_methods, // m_methods
    nullptr,       // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

PyObject *moduleinit() noexcept
{
    PyObject *module = PyModule_Create2(&moduledef, PYTHON_API_VERSION);
    if (module == nullptr) {
        return nullptr;
    }
    // NumPy's own import step (numpy._core, falling back to numpy.core for
    // NumPy 1.x, then the ABI, API and byte-order checks), with the failure
    // reported as the NumPy 1.x headers do and the new module released.
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

} // namespace

PyMODINIT_FUNC PyInit_vired(void) { return moduleinit(); }
