"""The C ABI of the vired module, bound once with ctypes for every test.

The extension module is itself the shared library, so it is loaded from
``vired.__file__``. Every exported function is declared here once (argtypes and
restype) and is available under its C name::

    import capi
    table = capi._precompute_sin_table(8)        # POINTER(c_double), or null
    values = capi.take_doubles(table, 7)         # numpy copy; table is freed

Types and helpers:

- ``DP``: ``POINTER(c_double)``, the type of every ``double *`` argument and
  result. ``ptr(a)`` gives a float64 numpy array's data as a ``DP`` (keep the
  array alive while the call runs); ``None`` passes a null pointer.
- ``address(p)``: the integer address held by a pointer (``None`` when null).
- ``doubles(p, n)``: a numpy copy of ``n`` doubles at ``p``.
- ``take_doubles(p, n)``: the same, then releases ``p`` with libc's ``free``
  (returns ``None`` and frees nothing when ``p`` is null).
- ``free(p)``: libc's ``free``, the release function of every block the
  library hands out.
- ``SANITIZED``: the loaded library was built with a sanitizer (machine code
  and resident sizes then differ from the shipped build's).
- ``WAVE_INFO``: the reader's record as a ``ctypes.Structure``; ``FILE *`` is
  ``c_void_p``.
- ``mfcc_from_data(data, sample_rate, filter_bank_size, mfcc_size, fft_order,
  lower, upper, emphasis, window_length, window_shift, *, data_length=None,
  init_ptr=UNSET_PTR, init_length=UNSET_LENGTH)`` calls
  ``compute_mfcc_from_data`` and returns an ``MfccResult``:
  ``rc``; ``matrix`` (an ``(mfcc_length, mfcc_size)`` float64 copy, the C block
  freed) on success, else ``None``; ``mfcc_length`` and ``ptr`` (the address
  left in ``*mfcc_ptr``, ``None`` when null), so that a test sees whether each
  output still holds its initial value. ``data`` may be ``None`` (a null
  ``data_ptr``; then give ``data_length``). The initial values default to the
  recognisable ``UNSET_PTR`` / ``UNSET_LENGTH``, which a correct library never
  dereferences.
- ``mfcc_from_file(path, filter_bank_size, ...)`` does the same for
  ``compute_mfcc_from_file`` and also reports ``data_length`` and
  ``sample_rate`` (initially ``UNSET_LENGTH``).
- ``assert_same_bits(got, want)``: the two sequences of doubles are equal bit
  for bit (so -0.0 differs from 0.0 and a NaN equals the same NaN).
- ``isolated(function, *args, **kwargs)``: runs ``function(*args, **kwargs)`` in a forked child
  whose address space may grow by only ``ISOLATION_HEADROOM`` bytes, and
  returns its (picklable) result. A crash of the child fails the test instead
  of the test run, and a huge allocation fails quickly instead of succeeding on
  an overcommitting host, so that calls which must refuse oversized arguments
  can be made safely.

A name the loaded library does not define is simply missing from this module
(``MISSING`` lists them), so a test of it fails with AttributeError while the
others run.
"""

import ctypes
import os
import pickle
import resource
import signal
from collections import namedtuple
from ctypes import (
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_int,
    c_int8,
    c_int16,
    c_int32,
    c_uint8,
    c_uint16,
    c_uint32,
    c_void_p,
)

import numpy as np

import vired

LIBRARY_PATH = vired.__file__
lib = ctypes.CDLL(LIBRARY_PATH)
# The C library's functions as the process resolves them, which is how the
# module's own calloc is bound: when a sanitizer's runtime is preloaded, its
# malloc family stands in front of the C library's, and a block must go back
# to the free that belongs to the calloc that made it.
libc = ctypes.CDLL(None)

DP = POINTER(c_double)
U32P = POINTER(c_uint32)
FILEP = c_void_p

VIRED_SUCCESS = 0
VIRED_FAILURE = 1
CWAVE_SUCCESS = 0
CWAVE_FAILURE = 1

free = libc.free

# Built with a sanitizer: the module's machine code carries the checks, and the
# sanitizer's allocator keeps freed blocks in quarantine, so that neither the
# code's shape nor the resident size says what it does in the shipped build.
SANITIZED = any(hasattr(lib, name) for name in ("__asan_init", "__ubsan_handle_type_mismatch_v1"))
free.argtypes = [c_void_p]
free.restype = None


class WAVE_INFO(Structure):
    _fields_ = [
        ("leChunkSize", c_uint32),
        ("leSubchunkFmtSize", c_uint32),
        ("leAudioFormat", c_uint16),
        ("leNumChannels", c_uint16),
        ("leSampleRate", c_uint32),
        ("leByteRate", c_uint32),
        ("leBlockAlign", c_uint16),
        ("leBitsPerSample", c_uint16),
        ("leSubchunkDataSize", c_uint32),
        ("coNumSamples", c_uint32),
        ("coSubchunkDataStart", c_uint32),
        ("coBytesPerSample", c_uint32),
        ("coMaxDataPosition", c_uint32),
    ]


_D5 = [c_double] * 5

_SIGNATURES = {
    # engine entries and driver
    "compute_mfcc_from_data": (
        c_int,
        [DP, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32] + _D5 + [POINTER(DP), U32P],
    ),
    "compute_mfcc_from_file": (
        c_int,
        [c_char_p, c_uint32, c_uint32, c_uint32] + _D5 + [U32P, U32P, POINTER(DP), U32P],
    ),
    "_compute_mfcc": (
        c_int,
        [DP, FILEP, WAVE_INFO, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32]
        + _D5
        + [POINTER(DP), U32P],
    ),
    "_apply_emphasis": (c_int, [DP, c_uint32, c_double, DP]),
    "_precompute_hamming": (DP, [c_uint32]),
    "_apply_hamming": (c_int, [DP, c_uint32, DP]),
    "_min": (c_uint32, [c_uint32, c_uint32]),
    "_max": (c_uint32, [c_uint32, c_uint32]),
    # spectral transform
    "_precompute_sin_table": (DP, [c_uint32]),
    "fft": (c_int, [DP, DP, c_uint32, DP]),
    "rfft": (c_int, [DP, DP, c_uint32, DP, DP]),
    "_compute_power": (c_int, [DP, DP, c_uint32, DP, DP]),
    # mel filter bank and DCT
    "_hz2mel": (c_double, [c_double]),
    "_mel2hz": (c_double, [c_double]),
    "_round": (c_uint32, [c_double]),
    "_create_mel_filter_bank": (DP, [c_uint32, c_uint32, c_uint32, c_double, c_double]),
    "_create_dct_matrix": (DP, [c_uint32, c_uint32]),
    # WAVE reader
    "wave_open": (FILEP, [c_char_p, POINTER(WAVE_INFO)]),
    "wave_read_double": (c_int, [FILEP, POINTER(WAVE_INFO), DP, c_uint32, c_uint32]),
    "wave_close": (c_int, [FILEP]),
}

# The 24 byte-order functions, in their declaration order. Buffers are
# c_void_p so that bytes, ctypes arrays and raw (e.g. odd) addresses all pass.
_INT_TYPES = {
    "u8": c_uint8,
    "u16": c_uint16,
    "u32": c_uint32,
    "s8": c_int8,
    "s16": c_int16,
    "s32": c_int32,
}
BYTE_ORDER_READERS = [
    f"{order}_{kind}_to_cpu"
    for kind in ("u8", "u16", "u32", "s8", "s16", "s32")
    for order in ("le", "be")
]
BYTE_ORDER_WRITERS = [
    f"cpu_to_{order}_{kind}"
    for kind in ("u8", "u16", "u32", "s8", "s16", "s32")
    for order in ("le", "be")
]
for _name in BYTE_ORDER_READERS:
    _SIGNATURES[_name] = (_INT_TYPES[_name.split("_")[1]], [c_void_p])
for _name in BYTE_ORDER_WRITERS:
    _SIGNATURES[_name] = (None, [c_void_p, _INT_TYPES[_name.split("_")[3]]])

# Every name the library exports besides PyInit_vired.
EXPORTED_NAMES = sorted(_SIGNATURES)

MISSING = []
for _name, (_restype, _argtypes) in _SIGNATURES.items():
    try:
        _function = getattr(lib, _name)
    except AttributeError:
        MISSING.append(_name)
        continue
    _function.restype = _restype
    _function.argtypes = _argtypes
    globals()[_name] = _function
del _name, _restype, _argtypes, _function


def ptr(array):
    """A float64 C-contiguous numpy array's data as a double *."""
    if array is None:
        return None
    assert array.dtype == np.float64 and array.flags.c_contiguous
    return array.ctypes.data_as(DP)


def address(p):
    """The address a ctypes pointer holds, or None when it is null."""
    return ctypes.cast(p, c_void_p).value


def doubles(p, n):
    """A numpy copy of the n doubles at p."""
    if n == 0:
        return np.empty(0)
    return np.ctypeslib.as_array(p, shape=(n,)).copy()


def take_doubles(p, n):
    """A numpy copy of the n doubles at p, after which p is freed; None if p is null."""
    if not p:
        return None
    try:
        return doubles(p, n)
    finally:
        free(p)


UNSET_PTR = 0x5EED0000DEAD0
UNSET_LENGTH = 0xC0FFEE

MfccResult = namedtuple("MfccResult", "rc matrix mfcc_length ptr")
MfccFileResult = namedtuple("MfccFileResult", "rc matrix mfcc_length ptr data_length sample_rate")


def _out_ptr(initial):
    return ctypes.cast(c_void_p(initial), DP) if initial else DP()


def _collect(rc, out_ptr, out_length, mfcc_size, initial_ptr, initial_length):
    """Copy and free the matrix of a successful call; leave everything else be.

    A success that left either output as it was set yields no matrix (and
    frees nothing), so the test fails on the outputs instead of reading
    memory that is not the matrix."""
    p = address(out_ptr)
    matrix = None
    unwritten = p == initial_ptr or (
        initial_length == UNSET_LENGTH and out_length.value == UNSET_LENGTH
    )
    if rc == VIRED_SUCCESS and p is not None and not unwritten:
        rows = out_length.value
        matrix = doubles(out_ptr, rows * mfcc_size).reshape(rows, mfcc_size)
        free(out_ptr)
    return p, matrix


def mfcc_from_data(
    data,
    sample_rate,
    filter_bank_size,
    mfcc_size,
    fft_order,
    lower,
    upper,
    emphasis,
    window_length,
    window_shift,
    *,
    data_length=None,
    init_ptr=UNSET_PTR,
    init_length=UNSET_LENGTH,
):
    """Call compute_mfcc_from_data; see the module docstring."""
    if data is not None:
        data = np.ascontiguousarray(data, dtype=np.float64)
        if data_length is None:
            data_length = data.size
    out_ptr = _out_ptr(init_ptr)
    out_length = c_uint32(init_length)
    rc = compute_mfcc_from_data(
        ptr(data),
        data_length,
        sample_rate,
        filter_bank_size,
        mfcc_size,
        fft_order,
        lower,
        upper,
        emphasis,
        window_length,
        window_shift,
        ctypes.byref(out_ptr),
        ctypes.byref(out_length),
    )
    p, matrix = _collect(rc, out_ptr, out_length, mfcc_size, init_ptr, init_length)
    return MfccResult(rc, matrix, out_length.value, p)


def mfcc_from_file(
    path,
    filter_bank_size,
    mfcc_size,
    fft_order,
    lower,
    upper,
    emphasis,
    window_length,
    window_shift,
    *,
    init_ptr=UNSET_PTR,
    init_length=UNSET_LENGTH,
):
    """Call compute_mfcc_from_file; see the module docstring."""
    out_ptr = _out_ptr(init_ptr)
    out_length = c_uint32(init_length)
    data_length = c_uint32(UNSET_LENGTH)
    rate = c_uint32(UNSET_LENGTH)
    rc = compute_mfcc_from_file(
        str(path).encode(),
        filter_bank_size,
        mfcc_size,
        fft_order,
        lower,
        upper,
        emphasis,
        window_length,
        window_shift,
        ctypes.byref(data_length),
        ctypes.byref(rate),
        ctypes.byref(out_ptr),
        ctypes.byref(out_length),
    )
    p, matrix = _collect(rc, out_ptr, out_length, mfcc_size, init_ptr, init_length)
    return MfccFileResult(rc, matrix, out_length.value, p, data_length.value, rate.value)


def assert_same_bits(got, want):
    got = np.asarray(got, dtype=np.float64).ravel()
    want = np.asarray(want, dtype=np.float64).ravel()
    assert got.shape == want.shape, f"{got.shape} values, expected {want.shape}"
    differ = np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))
    if differ.size:
        k = differ[0]
        raise AssertionError(
            f"{differ.size} of {got.size} values differ; first at {k}: "
            f"{got[k]!r} ({got[k].hex()}) != {want[k]!r} ({want[k].hex()})"
        )


ISOLATION_HEADROOM = 1 << 30


def _address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def isolated(function, *args, **kwargs):
    """function(*args, **kwargs) in a forked child with a bounded address space; see above."""
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never return into the test runner
        try:
            os.close(readable)
            limit = _address_space() + ISOLATION_HEADROOM
            resource.setrlimit(
                resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1])
            )
            try:
                payload = pickle.dumps((True, function(*args, **kwargs)))
            except BaseException as error:  # reported to the parent as a failure
                payload = pickle.dumps((False, repr(error)))
            with os.fdopen(writable, "wb") as out:
                out.write(payload)
        finally:
            os._exit(0)
    os.close(writable)
    with os.fdopen(readable, "rb") as source:
        payload = source.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        raise AssertionError(
            f"the call crashed the process ({signal.Signals(os.WTERMSIG(status)).name})"
        )
    ok, result = pickle.loads(payload)
    if not ok:
        raise AssertionError(f"the call raised in the child: {result}")
    return result
