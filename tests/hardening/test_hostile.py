"""Hostile WAVE headers and arguments at their edges: analysed or refused, never a crash.

Every case runs in a forked child with a bounded address space and an alarm
(capi.isolated), so that a crash, a runaway allocation or a hang fails the
test instead of the run. A file is either analysed, with a matrix of finite
coefficients (a file's samples lie in [-1, 1] and every filter energy is
floored) and no more samples than its bytes can hold, or refused with the
fixed ValueError; the C entry then leaves its outputs as its contract says,
and no stream stays open.

The analysis parameters are scaled to the sample rate the header declares (a
window of at most 1024 samples), as a caller that read the header would pick
them: with a fixed window in seconds, a header declaring 2^32 - 1 Hz makes the
driver allocate a 107-million-sample window, which one case below shows is
bounded by the address space, not by the file.
"""

import ctypes
import os
import random
import signal
import struct

import capi
import numpy as np
import pytest
from wavefile import chunk, pcm, wave_bytes

import vired

FILE_ERROR = "Error while calling compute_mfcc_from_file()"
DATA_ERROR = "Error while calling compute_mfcc_from_data()"
RATE = 16000
# filter_bank_size, mfcc_size, fft_order, lower, upper, emphasis, window, shift
PARAMS = (40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)
SECONDS_PER_BATCH = 240

VALUES = [int(v) for v in np.random.default_rng(11).integers(-32768, 32768, 400)]
VALID = wave_bytes(pcm(16, VALUES))  # 44 header bytes, then 400 samples
HEADER_LENGTH = 44


def params_for(rate):
    upper = min(6855.4976, 0.5 * rate)
    lower = 133.3333 if upper > 133.3333 else 0.0
    window = min(0.025, 1024.0 / rate) if rate else 0.025
    shift = min(0.010, 256.0 / rate) if rate else 0.010
    return (40, 13, 512, lower, upper, 0.97, window, shift)


def declared_rate(path):
    info = capi.WAVE_INFO()
    fp = capi.wave_open(os.fsencode(path), ctypes.byref(info))
    if fp:
        capi.wave_close(fp)
    return info.leSampleRate if fp else None


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def analyse_files(directory, blobs):
    """In the child: each blob through both file entries; a list of outcomes."""
    signal.alarm(SECONDS_PER_BATCH)
    path = os.path.join(directory, "case.wav")
    outcomes = []
    for index, blob in enumerate(blobs):
        with open(path, "wb") as out:
            out.write(blob)
        fds = open_fds()
        rate = declared_rate(path)
        params = params_for(rate or 0)
        try:
            mfccs, data_length, sample_rate = vired.compute_from_file(path, *params)
        except ValueError as error:
            assert str(error) == FILE_ERROR, (index, str(error))
            outcome = "refused"
        else:
            assert rate is not None and sample_rate == rate, index
            assert data_length <= len(blob), index
            assert mfccs.shape[1] == 13 and np.isfinite(mfccs).all(), index
            outcome = "analysed"
        got = capi.mfcc_from_file(path, *params)
        assert open_fds() == fds, f"case {index} left a stream open"
        if outcome == "analysed":
            assert got.rc == capi.VIRED_SUCCESS and got.matrix.shape == mfccs.shape, index
            capi.assert_same_bits(got.matrix, mfccs)
        else:
            assert got.rc == capi.VIRED_FAILURE and got.matrix is None, index
            if rate is None:  # refused at open: nothing written
                assert got[2:] == (
                    capi.UNSET_LENGTH,
                    capi.UNSET_PTR,
                    capi.UNSET_LENGTH,
                    capi.UNSET_LENGTH,
                ), index
            else:  # opened: the file's count and rate reported whatever failed after
                assert got.sample_rate == rate, index
                assert (got.ptr, got.mfcc_length) == (
                    capi.UNSET_PTR,
                    capi.UNSET_LENGTH,
                ) or got.ptr is None, index
        outcomes.append(outcome)
    return outcomes


def run_files(tmp_path, blobs, batch=500):
    outcomes = []
    for start in range(0, len(blobs), batch):
        outcomes += capi.isolated(analyse_files, str(tmp_path), blobs[start : start + batch])
    return outcomes


def test_the_valid_file_is_analysed(tmp_path):
    assert run_files(tmp_path, [VALID]) == ["analysed"]


def u32(value):
    return struct.pack("<I", value)


def replace(blob, offset, data):
    return blob[:offset] + data + blob[offset + len(data) :]


LIST = {"LIST": chunk(b"LIST", b"")}
SIZES = {
    # Sizes that wrap a 32-bit offset: the chunk walk and the data end must be
    # formed in 64 bits, or they land back inside the header.
    "RIFF size 2^32 - 1": wave_bytes(pcm(16, VALUES), riff_size=0xFFFFFFFF),
    "RIFF size 2^32 - 8": wave_bytes(pcm(16, VALUES), riff_size=0xFFFFFFF8),
    "RIFF size 0": wave_bytes(pcm(16, VALUES), riff_size=0),
    "RIFF size 4": wave_bytes(pcm(16, VALUES), riff_size=4),
    "fmt size 2^32 - 1": wave_bytes(pcm(16, VALUES), fmt_size=0xFFFFFFFF),
    "fmt size 0": wave_bytes(pcm(16, VALUES), fmt_size=0),
    "fmt size 15": wave_bytes(pcm(16, VALUES), fmt_size=15),
    "data size 2^32 - 1": wave_bytes(pcm(16, VALUES), data_size=0xFFFFFFFF),
    "data size 2^32 - 2": wave_bytes(pcm(16, VALUES), data_size=0xFFFFFFFE),
    "data size 0": wave_bytes(pcm(16, VALUES), data_size=0),
    "data size 1": wave_bytes(pcm(16, VALUES), data_size=1),
    "chunk of size 0 before data": wave_bytes(
        pcm(16, VALUES), order=("fmt ", "LIST", "data"), extra_chunks=LIST
    ),
    **{
        f"chunk of size {size:#x} before data": wave_bytes(
            pcm(16, VALUES),
            order=("fmt ", "LIST", "data"),
            extra_chunks={"LIST": b"LIST" + u32(size)},
        )
        for size in (0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFDC, 0x7FFFFFFF)
    },
    "chunk of size 2^32 - 1 before fmt": wave_bytes(
        pcm(16, VALUES),
        order=("LIST", "fmt ", "data"),
        extra_chunks={"LIST": b"LIST" + u32(0xFFFFFFFF)},
    ),
    "no chunks at all": b"RIFF" + u32(4) + b"WAVE",
    "bits per sample 0": wave_bytes(pcm(16, VALUES), bits=0, block_align=2),
    "bits per sample 65535": wave_bytes(pcm(16, VALUES), bits=65535, block_align=2, byte_rate=0),
    "sample rate 0": wave_bytes(pcm(16, VALUES), sample_rate=0),
    "sample rate 1": wave_bytes(pcm(16, VALUES), sample_rate=1),
    "sample rate 2^32 - 1": wave_bytes(pcm(16, VALUES), sample_rate=0xFFFFFFFF, byte_rate=0),
}


def test_sizes_at_the_edges(tmp_path):
    outcomes = dict(zip(SIZES, run_files(tmp_path, list(SIZES.values()))))
    # What the design fixes: the walk stops at once on a RIFF size of 0, runs
    # through the file on 2^32 - 1, and no file opens without a fmt chunk of
    # 16 bytes or more or with an empty data chunk.
    for name in (
        "RIFF size 0",
        "RIFF size 4",
        "fmt size 0",
        "fmt size 15",
        "data size 0",
        "no chunks at all",
    ):
        assert outcomes[name] == "refused", name
    for name in ("RIFF size 2^32 - 1", "chunk of size 0 before data", "sample rate 0"):
        assert outcomes[name] == "analysed", name


def test_every_header_byte_set_to_00_and_ff(tmp_path):
    blobs = [
        replace(VALID, offset, bytes([value]))
        for offset in range(HEADER_LENGTH)
        for value in (0x00, 0xFF)
    ]
    outcomes = run_files(tmp_path, blobs)
    # The marks and chunk ids are compared byte for byte.
    for offset in list(range(0, 4)) + list(range(8, 16)) + list(range(36, 40)):
        assert outcomes[2 * offset] == outcomes[2 * offset + 1] == "refused", offset


def test_truncated_at_every_offset(tmp_path):
    outcomes = run_files(tmp_path, [VALID[:cut] for cut in range(len(VALID) + 1)])
    assert set(outcomes[:HEADER_LENGTH]) == {"refused"}
    assert outcomes[-1] == "analysed"


def mutations(count, seed):
    """Seeded damage to the valid file: bytes, whole fields, cuts and splices."""
    rng = random.Random(seed)
    specials = [0, 1, 2, 15, 16, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF, len(VALID)]
    blobs = []
    for _ in range(count):
        blob = bytearray(VALID)
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            at = rng.randrange(HEADER_LENGTH if rng.random() < 0.8 else len(blob) or 1)
            if kind < 0.4:
                blob[at : at + 1] = bytes([rng.randrange(256)])
            elif kind < 0.7:
                blob[at : at + 4] = u32(
                    rng.choice(specials) if rng.random() < 0.7 else rng.getrandbits(32)
                )
            elif kind < 0.8:
                del blob[at : at + rng.randint(1, 8)]
            elif kind < 0.9:
                blob[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                blob = blob[: rng.randrange(len(blob) + 1)]
        blobs.append(bytes(blob))
    return blobs


def test_seeded_mutations(tmp_path):
    outcomes = run_files(tmp_path, mutations(3000, seed=20240601))
    # Both outcomes occur: the mutations reach past the refusals.
    assert {"analysed", "refused"} <= set(outcomes)


def test_a_huge_declared_rate_with_a_fixed_window_is_bounded(tmp_path):
    # 25 ms at 4294967295 Hz is a window of 107374182 samples: its tables take
    # 860 MB each, so in an address space of 1 GiB more the call is refused.
    path = tmp_path / "fast.wav"
    path.write_bytes(SIZES["sample rate 2^32 - 1"])

    def call():
        signal.alarm(SECONDS_PER_BATCH)
        try:
            vired.compute_from_file(str(path), 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)
        except ValueError as error:
            return str(error)
        return "analysed"

    assert capi.isolated(call) in (FILE_ERROR, "analysed")


# ---- arguments at their edges ----------------------------------------------------

COUNT_EDGES = [0, 1, 2, 2**31, 2**32 - 1, -1]
SECONDS_EDGES = [
    0.0,
    1.0,
    -1.0,
    -0.025,
    float("nan"),
    float("inf"),
    float("-inf"),
    2.0**32,
    1e308,
    5e-324,
]
FREQUENCY_EDGES = [0.0, -1.0, float("nan"), float("inf"), float("-inf"), 1e308, 8000.0, 8000.5]
DATA_NAMES = [
    "sample_rate",
    "filter_bank_size",
    "mfcc_size",
    "fft_order",
    "lower_frequency",
    "upper_frequency",
    "emphasis_factor",
    "window_length",
    "window_shift",
]
EDGES = {
    "sample_rate": COUNT_EDGES,
    "filter_bank_size": COUNT_EDGES,
    "mfcc_size": COUNT_EDGES,
    "fft_order": COUNT_EDGES,
    "lower_frequency": FREQUENCY_EDGES,
    "upper_frequency": FREQUENCY_EDGES,
    "emphasis_factor": SECONDS_EDGES,
    "window_length": SECONDS_EDGES,
    "window_shift": SECONDS_EDGES,
}


def call_with_edges(name, values, samples, path):
    """In the child: one argument through its edge values, in both methods."""
    signal.alarm(SECONDS_PER_BATCH)
    outcomes = []
    for value in values:
        args = dict(zip(DATA_NAMES, (RATE,) + PARAMS))
        args[name] = value
        for entry, error_message in (("data", DATA_ERROR), ("file", FILE_ERROR)):
            if entry == "file" and name == "sample_rate":
                continue  # the file's own rate
            try:
                if entry == "data":
                    mfccs, length, rate = vired.compute_from_data(samples, *args.values())
                    assert (length, rate) == (len(samples), args["sample_rate"] % 2**32)
                else:
                    mfccs, length, rate = vired.compute_from_file(path, *list(args.values())[1:])
            except ValueError as error:
                assert str(error) == error_message, (entry, value, str(error))
                outcomes.append("refused")
            else:
                assert mfccs.ndim == 2 and mfccs.shape[1] == args["mfcc_size"] % 2**32
                outcomes.append("analysed")
    return outcomes


@pytest.mark.parametrize("name", DATA_NAMES)
def test_argument_edges(tmp_path, name):
    samples = np.random.default_rng(2).uniform(-1, 1, 1600)
    path = tmp_path / "x.wav"
    path.write_bytes(wave_bytes(pcm(16, [int(v * 32767) for v in samples])))
    outcomes = capi.isolated(call_with_edges, name, EDGES[name], samples, str(path))
    assert set(outcomes) <= {"analysed", "refused"}


@pytest.mark.parametrize(
    "samples",
    [
        [],
        [0.25],
        [0.25, -0.25],
        [float("nan")] * 1600,
        [float("inf"), float("-inf")] * 800,
        [1e308] * 1600,
    ],
    ids=["none", "one", "two", "NaN", "infinities", "huge"],
)
def test_sample_edges(samples):
    def call():
        mfccs, length, rate = vired.compute_from_data(np.array(samples, dtype=float), RATE, *PARAMS)
        return mfccs.shape, length

    shape, length = capi.isolated(call)
    assert length == len(samples) and shape == (len(samples) // 160, 13)
