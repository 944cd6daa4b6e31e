"""Every allocation of a call failed in turn, in the fault-injection build.

The build made with -DVIRED_FAULT_INJECTION=ON routes the module's own
calloc, malloc, realloc, free and fopen through a counting shim and marks each
allocation point of the Python result. A "step" is one of those; arming step n
makes it fail as if memory had run out. Each entry point is run with n = 1, 2,
... until the armed step is no longer reached, and every failed run must end
exactly as the module's contract says for the step that failed:

- an engine allocation: VIRED_FAILURE, or the fixed ValueError in Python; the
  outputs untouched before the matrix is allocated, and from the matrix on the
  frame count written and the matrix pointer null;
- the file's stream: as a file that cannot be opened, no output written;
- an allocation point of the Python result (the input conversion, the capsule,
  the array, its base, the two ints, the tuple): MemoryError;

and afterwards no stream is open and no block of the module is left live.
The last, unfailed run must give the same result as a call without the shim
armed. The sites reached are written to $VIRED_HARDENING_REPORT (JSON) when it
is set.
"""

import ctypes
import gc
import json
import os
import shutil
import subprocess
import sys
from ctypes import POINTER, byref, c_int, c_int64, c_size_t, c_uint64

import capi
import numpy as np
import pytest
from wavefile import chunk, pcm, wave_bytes, write

import vired

try:
    _fault = capi.lib.vired_fault_fail_at
except AttributeError:
    _fault = None

pytestmark = pytest.mark.skipif(
    _fault is None, reason="needs the -DVIRED_FAULT_INJECTION=ON build of the module"
)

HEAP, PYTHON, STREAM = 0, 1, 2
DATA_ERROR = "Error while calling compute_mfcc_from_data()"
FILE_ERROR = "Error while calling compute_mfcc_from_file()"
RATE = 16000
# filter_bank_size, mfcc_size, fft_order, lower, upper, emphasis, window, shift
PARAMS = (40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)


class Shim:
    """The shim's control functions, bound through the module's handle."""

    def __init__(self, lib):
        self.lib = lib
        lib.vired_fault_fail_at.argtypes = [c_uint64]
        for name in ("steps", "allocations"):
            getattr(lib, "vired_fault_" + name).restype = c_uint64
        lib.vired_fault_live.restype = c_int64
        lib.vired_fault_step_info.argtypes = [
            c_uint64,
            POINTER(c_int),
            POINTER(c_uint64),
            POINTER(c_size_t),
        ]
        lib.vired_fault_failed_trace.argtypes = [POINTER(c_size_t), c_int]

    def arm(self, n):
        self.lib.vired_fault_reset()
        self.lib.vired_fault_fail_at(n)

    def failed(self):
        return bool(self.lib.vired_fault_failed())

    def steps(self):
        return self.lib.vired_fault_steps()

    def live(self):
        return self.lib.vired_fault_live()

    def step(self, k):
        """(kind, bytes asked for, return address) of step k of the last run."""
        kind, size, caller = c_int(), c_uint64(), c_size_t()
        assert self.lib.vired_fault_step_info(k, byref(kind), byref(size), byref(caller))
        return kind.value, size.value, caller.value

    def trace(self):
        frames = (c_size_t * 16)()
        return list(frames[: self.lib.vired_fault_failed_trace(frames, 16)])


shim = Shim(capi.lib) if _fault is not None else None


def module_base():
    """Load address of the module, from the mapping of its first page."""
    path = os.path.realpath(vired.__file__)
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and os.path.realpath(fields[5]) == path and int(fields[2], 16) == 0:
                return int(fields[0].split("-")[0], 16)
    raise RuntimeError("the module is not mapped")


def in_module(address, base=[]):
    if not base:
        base.append(module_base())
        base.append(base[0] + os.path.getsize(vired.__file__) + (64 << 20))
    return base[0] <= address < base[1]


# Sites reached over the whole module: call sites (return addresses in the
# module, as offsets) and call paths (the module's frames of each failed step).
SITES = {}
PATHS = set()
RUNS = {"failed runs": 0}


@pytest.fixture(scope="module", autouse=True)
def report():
    yield
    target = os.environ.get("VIRED_HARDENING_REPORT")
    if not target or not SITES:
        return
    base = module_base()
    names = {}
    if shutil.which("addr2line"):
        # -i lists the inlined calls innermost first; the last pair is the
        # function the call site is written in.
        for offset in SITES:
            lines = subprocess.run(
                [
                    "addr2line",
                    "-f",
                    "-i",
                    "-C",
                    "-e",
                    os.path.realpath(vired.__file__),
                    hex(offset - 1),
                ],
                capture_output=True,
                text=True,
            ).stdout.splitlines()
            if len(lines) >= 2:
                chain = [
                    f"{function_name(lines[i])} {os.path.basename(lines[i + 1])}"
                    for i in range(0, len(lines) - 1, 2)
                ]
                names[offset] = " <- ".join(chain)
    with open(target, "w") as out:
        json.dump(
            {
                "sites": len(SITES),
                "call_paths": len(PATHS),
                "failed_runs": RUNS["failed runs"],
                "by_site": {
                    hex(o): {"kinds": sorted(SITES[o]), "where": names.get(o, "?")}
                    for o in sorted(SITES)
                },
                "load_base": hex(base),
            },
            out,
            indent=1,
        )


def function_name(demangled):
    """A demangled name without its parameter list."""
    depth = 0
    for i in range(len(demangled) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(demangled[i], 0)
        if depth == 0 and demangled[i] == "(":
            return demangled[:i]
    return demangled


def note_failure(n):
    kind, _, caller = shim.step(n)
    base = module_base()
    if in_module(caller):
        SITES.setdefault(caller - base, set()).add(("heap", "python", "stream")[kind])
    PATHS.add(tuple(f - base for f in shim.trace() if in_module(f)))
    RUNS["failed runs"] += 1
    return kind


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def sweep(call, check_failure):
    """Runs call() with step 1, 2, ... failing until no step fails.

    check_failure(n, kind, outcome) judges each failed run; returns the outcome
    of the last run, in which the armed step was never reached.
    """
    for n in range(1, 10_000):
        gc.collect()  # earlier results that still hold a matrix go first
        fds, live = open_fds(), shim.live()
        shim.arm(n)
        outcome = call()
        reached = shim.failed()
        kind = note_failure(n) if reached else None
        shim.lib.vired_fault_fail_at(0)  # disarmed, the run's log kept
        assert open_fds() == fds, f"step {n}: a stream was left open"
        if not reached:
            return outcome, live
        check_failure(n, kind, outcome)
        gc.collect()
        assert shim.live() == live, f"step {n}: {shim.live() - live} blocks left live"
    raise AssertionError("the call never stopped allocating")


def matrix_step(mfcc_length, mfcc_size):
    """The step that allocated the matrix in the last (unfailed) run."""
    want = mfcc_length * mfcc_size * 8
    found = [
        k for k in range(1, shim.steps() + 1) if shim.step(k)[0] == HEAP and shim.step(k)[1] == want
    ]
    assert found, f"no allocation of {want} bytes"
    return found[0]


# ---- the C entries -------------------------------------------------------------------


def signal(n, seed=5):
    return np.random.default_rng(seed).uniform(-1, 1, n)


DATA_CASES = {
    "100 frames": (signal(16000), RATE, PARAMS),
    "window longer than the transform": (
        signal(4000),
        RATE,
        (24, 12, 256) + PARAMS[3:6] + (0.05, 0.01),
    ),
    "no coefficients": (signal(1600), RATE, (40, 0) + PARAMS[2:]),
    "fewer samples than a shift": (signal(100), RATE, PARAMS),
    "null data, no frames": (None, RATE, PARAMS),
    "upper edge above half the rate": (signal(1600), 8000, PARAMS),
}


@pytest.mark.parametrize("data, rate, params", DATA_CASES.values(), ids=DATA_CASES.keys())
def test_compute_mfcc_from_data(data, rate, params):
    baseline = capi.mfcc_from_data(data, rate, *params, data_length=0 if data is None else None)
    boundary = []

    def check(n, kind, got):
        assert kind == HEAP
        assert got.rc == capi.VIRED_FAILURE and got.matrix is None
        before_matrix = (got.ptr, got.mfcc_length) == (capi.UNSET_PTR, capi.UNSET_LENGTH)
        if not before_matrix:
            # From the matrix on: the frame count stays written, the pointer null.
            assert (got.ptr, got.mfcc_length) == (None, baseline.mfcc_length)
            boundary.append(n)
        else:
            assert not boundary, f"step {n} left the outputs untouched after step {boundary[0]}"

    last, live = sweep(
        lambda: capi.mfcc_from_data(data, rate, *params, data_length=0 if data is None else None),
        check,
    )
    assert last.rc == baseline.rc and last.mfcc_length == baseline.mfcc_length
    if baseline.rc == capi.VIRED_SUCCESS:
        capi.assert_same_bits(last.matrix, baseline.matrix)
        # Only the matrix, which the caller freed with libc's free, was left.
        assert shim.live() == live + 1
        if baseline.mfcc_length * params[1]:
            assert boundary and boundary[0] == matrix_step(baseline.mfcc_length, params[1])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("alloc")
    rng = np.random.default_rng(7)
    values16 = [int(v) for v in rng.integers(-32768, 32768, 16000)]
    values8 = [int(v) for v in rng.integers(0, 256, 3000)]
    odd = chunk(b"LIST", b"abc")
    return {
        "16-bit, 100 frames": write(directory, "a.wav", wave_bytes(pcm(16, values16))),
        "8-bit after an odd chunk": write(
            directory,
            "b.wav",
            wave_bytes(
                pcm(8, values8), bits=8, order=("fmt ", "LIST", "data"), extra_chunks={"LIST": odd}
            ),
        ),
        "fewer samples than a shift": write(directory, "c.wav", wave_bytes(pcm(16, values16[:50]))),
        "upper edge above half the rate": write(
            directory, "d.wav", wave_bytes(pcm(16, values16[:800]), sample_rate=8000)
        ),
        "not a WAVE file": write(directory, "e.wav", b"RIFX" + bytes(40)),
        "missing": directory / "missing.wav",
    }


FILE_CASES = [
    "16-bit, 100 frames",
    "8-bit after an odd chunk",
    "fewer samples than a shift",
    "upper edge above half the rate",
    "not a WAVE file",
    "missing",
]


@pytest.mark.parametrize("name", FILE_CASES)
def test_compute_mfcc_from_file(files, name):
    path = files[name]
    baseline = capi.mfcc_from_file(path, *PARAMS)
    boundary = []

    def check(n, kind, got):
        assert got.rc == capi.VIRED_FAILURE and got.matrix is None
        outputs = (got.ptr, got.mfcc_length, got.data_length, got.sample_rate)
        if kind == STREAM:
            # As a file that cannot be opened: none of the four outputs written.
            assert outputs == (
                capi.UNSET_PTR,
                capi.UNSET_LENGTH,
                capi.UNSET_LENGTH,
                capi.UNSET_LENGTH,
            )
            return
        assert kind == HEAP
        # The file was opened: its sample count and rate are reported whatever
        # failed afterwards.
        assert (got.data_length, got.sample_rate) == (baseline.data_length, baseline.sample_rate)
        if (got.ptr, got.mfcc_length) != (capi.UNSET_PTR, capi.UNSET_LENGTH):
            assert (got.ptr, got.mfcc_length) == (None, baseline.mfcc_length)
            boundary.append(n)
        else:
            assert not boundary, f"step {n} left the outputs untouched after step {boundary[0]}"

    last, live = sweep(lambda: capi.mfcc_from_file(path, *PARAMS), check)
    assert last.rc == baseline.rc
    if baseline.rc != capi.VIRED_SUCCESS:
        assert last[1:] == baseline[1:]  # the same outputs written, the same left alone
    else:
        capi.assert_same_bits(last.matrix, baseline.matrix)
        assert (last.data_length, last.sample_rate, last.mfcc_length) == (
            baseline.data_length,
            baseline.sample_rate,
            baseline.mfcc_length,
        )
        assert shim.live() == live + 1
        if baseline.mfcc_length:
            assert boundary and boundary[0] == matrix_step(baseline.mfcc_length, PARAMS[1])


def test_wave_open_and_wave_read_double(files):
    path = os.fsencode(files["16-bit, 100 frames"])

    def opened():
        info = capi.WAVE_INFO()
        fp = capi.wave_open(path, byref(info))
        fields = bytes(info)
        if fp:
            capi.wave_close(fp)
        return bool(fp), fields

    def check_open(n, kind, got):
        assert kind == STREAM and got == (False, bytes(ctypes.sizeof(capi.WAVE_INFO)))

    assert sweep(opened, check_open)[0][0]

    info = capi.WAVE_INFO()
    fp = capi.wave_open(path, byref(info))
    try:

        def read():
            dest = np.full(5000, 7.0)
            rc = capi.wave_read_double(fp, byref(info), capi.ptr(dest), 100, 5000)
            return rc, dest

        def check_read(n, kind, got):
            rc, dest = got
            # The batch buffer: refused before anything is written to dest.
            assert kind == HEAP and rc == capi.CWAVE_FAILURE and (dest == 7.0).all()

        (rc, dest), _ = sweep(read, check_read)
        assert rc == capi.CWAVE_SUCCESS and not (dest == 7.0).any()
    finally:
        capi.wave_close(fp)


# ---- the Python methods --------------------------------------------------------------


def outcome_of(call):
    try:
        return call()
    except (ValueError, MemoryError) as error:
        return error


def check_python(message):
    def check(n, kind, got):
        if kind == PYTHON:
            assert type(got) is MemoryError, f"step {n}: {got!r}"
        else:
            assert type(got) is ValueError and str(got) == message, f"step {n}: {got!r}"

    return check


def assert_released(holder):
    """The array in holder[0] owns the matrix: exactly one block goes, with
    the last reference (the holder is emptied, so that it holds none)."""
    gc.collect()
    held = shim.live()
    view = holder.pop()[0][1:]
    gc.collect()
    assert shim.live() == held, "the matrix was released while a view held it"
    del view
    gc.collect()
    assert shim.live() == held - 1


METHOD_CASES = {
    "array": lambda: (signal(16000), RATE) + PARAMS,
    "list": lambda: (list(signal(1600)), RATE) + PARAMS,
    "empty": lambda: (np.zeros(0), RATE) + PARAMS,
    "refused": lambda: (signal(1600), 8000) + PARAMS,
}


def sweep_method(call, message):
    """Sweeps a Python method; the last run must give what an unarmed call gives."""
    baseline = outcome_of(call)
    last, _ = sweep(lambda: outcome_of(call), check_python(message))
    if isinstance(baseline, Exception):
        assert type(last) is type(baseline) and str(last) == str(baseline)
        return
    assert last[1:] == baseline[1:]
    capi.assert_same_bits(last[0], baseline[0])
    holder = [last]
    del baseline, last
    assert_released(holder)


@pytest.mark.parametrize("make_args", METHOD_CASES.values(), ids=METHOD_CASES.keys())
def test_compute_from_data(make_args):
    args = make_args()
    sweep_method(lambda: vired.compute_from_data(*args), DATA_ERROR)


@pytest.mark.parametrize(
    "name",
    [
        "16-bit, 100 frames",
        "fewer samples than a shift",
        "upper edge above half the rate",
        "missing",
    ],
)
def test_compute_from_file(files, name):
    path = str(files[name])
    sweep_method(lambda: vired.compute_from_file(path, *PARAMS), FILE_ERROR)


def test_failed_python_steps_leak_nothing():
    # Each allocation point of the result failed many times over: a reference
    # kept or dropped once too often on that path shows as drifting blocks.
    args = (signal(1600), RATE) + PARAMS
    shim.arm(0)
    vired.compute_from_data(*args)
    python_steps = [k for k in range(1, shim.steps() + 1) if shim.step(k)[0] == PYTHON]
    assert python_steps
    for n in python_steps:

        def run(times):
            for _ in range(times):
                shim.arm(n)
                with pytest.raises(MemoryError):
                    vired.compute_from_data(*args)
            shim.lib.vired_fault_reset()

        run(50)
        gc.collect()
        blocks, live = sys.getallocatedblocks(), shim.live()
        run(500)
        gc.collect()
        assert shim.live() == live
        # With PYTHONMALLOC=malloc the interpreter counts no blocks at all.
        assert sys.getallocatedblocks() - blocks < 20, f"step {n}"
