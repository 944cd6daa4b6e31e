"""Blocks of frames, one frame per vector lane, against the plain frame loop.

The driver computes frames in blocks of 8 (AVX-512), 4 (AVX2) or 2 lanes, or
one at a time (the plain loop); VIRED_KERNELS chooses one per call (a variant
the processor or the build lacks is narrowed to one it has, so on such a
machine the case repeats a narrower one). Every variant must give the bits of
the plain loop composed from the exported building blocks
(test_optimised.reference_mfcc) and of the independent model: blocks with
tails of every length, emphasis carried across block edges, non-finite and
overflowing bins in each lane, and files whose last windows run past the data.
"""

import math

import capi
import model
import numpy as np
import pytest
import wavefile
from capi import assert_same_bits
from test_optimised import SPEECH, reference_mfcc

VARIANTS = ["plain", "sse2", "avx2", "avx512"]


@pytest.fixture(params=VARIANTS)
def variant(request, monkeypatch):
    monkeypatch.setenv("VIRED_KERNELS", request.param)
    return request.param


def compare(data, params):
    got = capi.mfcc_from_data(data, *params)
    assert got.rc == capi.VIRED_SUCCESS, params
    want = reference_mfcc(data, *params)
    assert got.matrix.shape == want.shape
    assert_same_bits(got.matrix, want)
    return got.matrix


# A short window and shift keep the reference loop fast: 16 samples per window
# at 1000 Hz, shift 6 samples, a 16-point transform.
SMALL = (1000, 6, 5, 16, 0.0, 500.0, 0.97, 0.016, 0.006)


@pytest.mark.parametrize("frames", range(1, 18))
def test_every_tail_of_every_block_matches_the_plain_loop(variant, frames):
    # 1 to 17 frames: every tail of 1 to 7 frames after zero, one or two
    # whole blocks of 8, 4 and 2; the last windows run past the data.
    signal = np.random.default_rng(frames).standard_normal(frames * 6 + 3)
    compare(signal, SMALL)


@pytest.mark.parametrize("seconds", [0.25, 0.2525])
def test_speech_setup_matches_the_plain_loop_and_the_model(variant, seconds):
    # 25 and 25.25 frames of 10 ms: not a multiple of any block.
    signal = np.random.default_rng(5).standard_normal(int(16000 * seconds)) * 0.1
    got = compare(signal, SPEECH)
    want = model.compute_mfcc(signal.tolist(), *SPEECH)
    assert_same_bits(got, np.array(want))


@pytest.mark.parametrize(
    "params",
    [
        (16000, 40, 13, 256, 0.0, 8000.0, 0.97, 0.025, 0.010),  # window longer than the transform
        (8000, 23, 20, 2, 0.0, 4000.0, 0.5, 0.001, 0.0005),  # the shortest transform
        (8000, 26, 13, 4, 100.0, 3000.0, 0.97, 0.0005, 0.00025),  # window of four samples
        (8000, 10, 9, 8, 0.0, 4000.0, 0.97, 0.001, 0.0005),  # transform of 8: one span-4 stage
        (11025, 10, 12, 64, 300.0, 5512.5, -1.5, 0.0101, 0.02),  # shift longer than the window
        (16000, 40, 0, 512, 0.0, 8000.0, 0.97, 0.025, 0.010),  # no coefficients
        (16000, 3, 13, 512, 9000.0, 1000.0, 0.97, 0.025, 0.010),  # descending edges: no weights
        (
            16000,
            17,
            17,
            1024,
            20.0,
            7000.0,
            0.0,
            0.0251,
            0.0031,
        ),  # odd window, single stage left over
        (44100, 64, 30, 4096, 20.0, 22050.0, 0.9, 0.05, 0.02),  # the longest
        # Filters summed in groups of 8, each run padded to its group's
        # longest: 101 filters on 129 bins, some too narrow to hold a bin,
        # the top ones padded before their runs, the last group part empty.
        (16000, 101, 13, 256, 0.0, 8000.0, 0.97, 0.016, 0.010),
    ],
    ids=[
        "long-window",
        "order-2",
        "order-4",
        "order-8",
        "gaps",
        "no-mfcc",
        "empty-bank",
        "odd-window",
        "order-4096",
        "grouped-filters",
    ],
)
def test_setups_match_the_plain_loop(variant, params):
    rng = np.random.default_rng(11)
    seconds = 0.09 if params[3] < 4096 else 0.3
    compare(rng.standard_normal(int(params[0] * seconds)), params)


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan, 1e200, 1e-310])
@pytest.mark.parametrize("frame", range(9))
def test_special_values_in_each_lane_match_the_plain_loop(variant, value, frame):
    # One sample in the part of frame `frame` that no neighbour shares, so
    # that the special spectrum sits in one lane of the block (frame 8 in
    # the first lane of the second block of 8). An infinite or NaN bin must
    # reach every filter of its frame through the zero weights, and only of
    # its frame; 1e200 squares to an infinite bin from a finite sample;
    # 1e-310 is subnormal.
    signal = np.random.default_rng(frame).standard_normal(16000 // 10)
    signal[frame * 160 + 399 - 160 + 20] = value
    compare(signal, SPEECH)


@pytest.mark.parametrize("lanes_hit", [[0, 7], [1, 2, 3], list(range(12))])
def test_overflowing_bins_in_several_lanes(variant, lanes_hit):
    # Frames whose power overflows in one bin while their neighbours' does
    # not: a tone of amplitude near 1e154 (see test_optimised).
    fft_order = 64
    n = np.arange(fft_order)
    amplitude = math.sqrt(3.0) * 1e154 / (0.54 * fft_order) * 2.0
    frames = 12
    signal = np.random.default_rng(2).standard_normal(fft_order * frames)
    for f in lanes_hit:
        signal[f * fft_order : (f + 1) * fft_order] = amplitude * np.cos(
            2 * np.pi * 5 * n / fft_order
        )
    window = fft_order / 16000
    compare(signal, (16000, 20, 13, fft_order, 0.0, 8000.0, 0.0, window, window))


def test_emphasis_carries_across_block_edges(variant):
    # Each window's last raw sample differs from the sample before the next
    # window; a block must take it from its neighbour lane, and the first
    # lane from the previous block's last frame.
    signal = np.zeros(16000 // 5)
    signal[399::160] = 1.0
    compare(signal, SPEECH)


@pytest.mark.parametrize(
    "samples, shift",
    [(1000, 0.010), (1199, 0.010), (1601, 0.010), (2000, 0.031), (399, 0.010), (160, 0.010)],
)
def test_files_match_the_data_entry(variant, tmp_path, samples, shift):
    # The file road reads a run of windows per block (or each window alone
    # when windows leave gaps); the last windows run past the end of the file.
    values = np.random.default_rng(samples).integers(-32768, 32767, samples)
    path = wavefile.write(tmp_path, "x.wav", wavefile.wave_bytes(wavefile.pcm(16, values.tolist())))
    params = SPEECH[1:8] + (shift,)
    from_file = capi.mfcc_from_file(path, *params)
    assert from_file.rc == capi.VIRED_SUCCESS
    from_data = compare(values / 32768.0, (16000,) + params)
    assert_same_bits(from_file.matrix, from_data)


@pytest.mark.parametrize("p", range(1, 21))
def test_half_sine_table_is_the_full_one_decimated(p):
    # The plan takes the table for fft_order / 2 from every other entry of
    # the one for fft_order instead of calling sin again.
    m = 2**p
    full = capi.take_doubles(capi._precompute_sin_table(m), m - m // 4 + 1)
    h = m // 2
    half = capi.take_doubles(capi._precompute_sin_table(h), h - h // 4 + 1)
    shared = full[::2][: len(half)]
    # For m = 4 the half table has one entry past the full table's end.
    assert len(shared) == len(half) - (m == 4)
    assert_same_bits(half[: len(shared)], shared)


@pytest.mark.parametrize("fft_order", [256, 512, 1024, 2048, 4096, 8192, 16384])
def test_every_transform_size_matches_the_plain_loop(variant, fft_order):
    # The transform passes over the whole block for its widest stages, one,
    # two or three at a time, then finishes each group that fits the
    # first-level cache on its own: 256 to 16384 points take every mix of
    # those passes in 8, 4 and 2 lanes. Eleven frames: a block of 8 and a
    # tail of 3 in a narrower block. The window (five eighths of the
    # transform) leaves a zero tail.
    rate = 25 * fft_order
    params = (rate, 40, 13, fft_order, 0.0, rate / 2.0, 0.97, 0.025, 0.010)
    shift, window = fft_order // 4, fft_order * 5 // 8
    signal = np.random.default_rng(fft_order).standard_normal(9 * shift + window)
    assert compare(signal, params).shape[0] == 11


def test_the_wide_kernels_use_their_registers_and_never_fuse():
    # The 8- and 4-lane variants are compiled for AVX-512 and AVX2 in the
    # default build (a baseline build has neither); neither may contract a
    # multiply and an add, which would change the bits.
    import re
    import shutil
    import subprocess

    if shutil.which("objdump") is None:
        pytest.skip("objdump (binutils) is not installed")
    text = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", capi.LIBRARY_PATH],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    bodies = dict(
        re.findall(r"^[0-9a-f]+ <[^>]*(block[48])ERK[^>]*>:\n(.*?)(?=\n\n)", text, re.M | re.S)
    )
    if not bodies:
        pytest.skip("a baseline build: no wide block kernels")
    assert set(bodies) == {"block8", "block4"}
    assert "zmm" in bodies["block8"] and "ymm" in bodies["block4"]
    assert "zmm" not in bodies["block4"]
    for name, body in bodies.items():
        fused = re.findall(r"^\s*[0-9a-f]+:\s+(v?fn?m(?:add|sub)\w*)\s", body, re.M)
        assert fused == [], f"{name}: {sorted(set(fused))}"


def test_windows_too_long_for_blocks_take_the_plain_loop(variant):
    # Beyond 16384 samples of window or transform a call keeps one frame's
    # buffers: the plain loop, with the same bits.
    params = (1000000, 10, 5, 32768, 0.0, 500000.0, 0.97, 0.02, 0.01)
    compare(np.random.default_rng(4).standard_normal(50000), params)
