"""No reference or memory leaks from Python: each method and each error path,
thousands of times, with a flat block count and a flat resident size; and the
returned array releases its matrix exactly once, also when a view outlives it.

A leak of one object per call shows as thousands of blocks; a leaked matrix,
table or converted copy (each at least 40 KiB here) as far more than the
allowed resident growth. Under a sanitizer the resident size says nothing (its
quarantine keeps freed blocks), and with PYTHONMALLOC=malloc the interpreter
counts no blocks; there AddressSanitizer and the leak check do that work.
"""

import ctypes
import gc
import os
import sys

import capi
import numpy as np
import pytest
from wavefile import pcm, wave_bytes

import vired

RATE = 16000
# 1000 frames of 16 coefficients: a 125 KiB matrix per call.
PARAMS = (24, 16, 64, 0.0, 8000.0, 0.97, 0.004, 0.004)
CALLS = 3000
DATA_ERROR = "Error while calling compute_mfcc_from_data()"
FILE_ERROR = "Error while calling compute_mfcc_from_file()"
PARSE_ERROR = "Error while parsing the arguments"


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("leaks")
    samples = np.random.default_rng(4).uniform(-0.5, 0.5, 64000)
    wav = directory / "a.wav"
    wav.write_bytes(wave_bytes(pcm(16, [int(v * 32767) for v in samples])))
    broken = directory / "b.wav"
    broken.write_bytes(wave_bytes(pcm(16, [0] * 100), channels=2))
    return {
        "samples": samples,
        "list": samples[:8000].tolist(),
        "wav": str(wav),
        "broken": str(broken),
        "missing": str(directory / "missing.wav"),
    }


def expect(error, message):
    def call(function):
        try:
            function()
        except error as raised:
            assert message is None or str(raised) == message
        else:
            raise AssertionError("the call should have failed")

    return call


PATHS = {
    "array": lambda i: vired.compute_from_data(i["samples"], RATE, *PARAMS),
    "list": lambda i: vired.compute_from_data(i["list"], RATE, *PARAMS),
    "float32 copy": lambda i: vired.compute_from_data(
        i["samples"].astype(np.float32), RATE, *PARAMS
    ),
    "strided view": lambda i: vired.compute_from_data(i["samples"][::2], RATE, *PARAMS),
    "file": lambda i: vired.compute_from_file(i["wav"], *PARAMS),
    "data refused by the engine": lambda i: expect(ValueError, DATA_ERROR)(
        lambda: vired.compute_from_data(i["samples"], 8000, *PARAMS[:4], 4000.5, *PARAMS[5:])
    ),
    "data refused after its tables": lambda i: expect(ValueError, DATA_ERROR)(
        lambda: vired.compute_from_data(i["samples"], RATE, *PARAMS[:6], 0.0, PARAMS[7])
    ),
    "input not one-dimensional": lambda i: expect(ValueError, None)(
        lambda: vired.compute_from_data([i["list"][:10]] * 2, RATE, *PARAMS)
    ),
    "input not numbers": lambda i: expect(ValueError, None)(
        lambda: vired.compute_from_data(["x"] * 10, RATE, *PARAMS)
    ),
    "data arguments": lambda i: expect(ValueError, PARSE_ERROR)(
        lambda: vired.compute_from_data(i["samples"], float(RATE), *PARAMS)
    ),
    "file missing": lambda i: expect(ValueError, FILE_ERROR)(
        lambda: vired.compute_from_file(i["missing"], *PARAMS)
    ),
    "file not mono": lambda i: expect(ValueError, FILE_ERROR)(
        lambda: vired.compute_from_file(i["broken"], *PARAMS)
    ),
    "file refused by the engine": lambda i: expect(ValueError, FILE_ERROR)(
        lambda: vired.compute_from_file(i["wav"], *PARAMS[:4], 8000.5, *PARAMS[5:])
    ),
    "file arguments": lambda i: expect(ValueError, PARSE_ERROR)(
        lambda: vired.compute_from_file(i["wav"].encode(), *PARAMS)
    ),
}


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
def test_flat_over_thousands_of_calls(inputs, path):
    for _ in range(100):  # caches, free lists and the allocator's arenas settle
        path(inputs)
    gc.collect()
    blocks, resident = sys.getallocatedblocks(), resident_bytes()
    for _ in range(CALLS):
        path(inputs)
    gc.collect()
    drift_blocks = sys.getallocatedblocks() - blocks
    drift_bytes = resident_bytes() - resident
    print(f"drift over {CALLS} calls: {drift_blocks} blocks, {drift_bytes} bytes")
    assert drift_blocks < 30
    if not capi.SANITIZED:
        # One leaked matrix per call would be 375 MB.
        assert drift_bytes < 4 * 2**20


# ---- the matrix belongs to the array ------------------------------------------------


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def mapped_bytes():
    """Bytes in blocks that glibc's malloc holds as mappings of their own."""
    mallinfo2 = capi.libc.mallinfo2
    mallinfo2.restype = MallInfo2
    return mallinfo2().hblkhd


@pytest.mark.skipif(
    capi.SANITIZED or not hasattr(capi.libc, "mallinfo2"), reason="needs glibc's own allocator"
)
def test_the_matrix_is_released_once_with_its_last_view():
    # 64 MiB: above glibc's largest mapping threshold, so the matrix is a
    # mapping of its own and mallinfo2 sees it come and go.
    size_args = (2, 4096, 2, 0.0, 4000.0, 0.97, 0.0005, 0.0005)

    def run():
        before = mapped_bytes()
        mfccs = vired.compute_from_data(np.zeros(16384), RATE, *size_args)[0]
        matrix = mfccs.nbytes
        assert mapped_bytes() - before >= matrix
        view = mfccs[100:200, ::3]
        del mfccs
        gc.collect()
        held = mapped_bytes() - before
        view[:] = 1.0  # still the matrix's memory, still writable
        del view
        gc.collect()
        return matrix, held, mapped_bytes() - before

    matrix, held, after = capi.isolated(run)
    assert held >= matrix, "the matrix went while a view held it"
    assert after < matrix and after >= 0


def test_views_outlive_the_array():
    # Under AddressSanitizer a matrix released early makes the reads below a
    # use after free, and a second release a double free; both end the run.
    def run():
        mfccs = vired.compute_from_data(
            np.random.default_rng(1).uniform(-1, 1, 16000),
            RATE,
            40,
            13,
            512,
            0.0,
            8000.0,
            0.97,
            0.025,
            0.010,
        )[0]
        want = mfccs.copy()
        views = [mfccs[::2], mfccs.T, mfccs[5], mfccs.reshape(-1)]
        del mfccs
        gc.collect()
        same = [
            np.array_equal(v, w)
            for v, w in zip(views, [want[::2], want.T, want[5], want.reshape(-1)])
        ]
        del views[0]
        gc.collect()
        views.clear()
        gc.collect()
        return same

    assert capi.isolated(run) == [True] * 4
