"""MFCCs straight from a file equal MFCCs of the doubles the reader yields."""

import ctypes
import os
import random
import wave

import capi
import numpy as np
import pytest
from wavefile import pcm, wave_bytes, write

RATE = 16000
# filter_bank_size, mfcc_size, fft_order, lower, upper, emphasis, window, shift
PARAMS = (40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def reader_doubles(path):
    """Every sample of the file, as the reader yields it."""
    info = capi.WAVE_INFO()
    fp = capi.wave_open(os.fsencode(path), ctypes.byref(info))
    assert fp
    try:
        dest = np.zeros(info.coNumSamples)
        assert (
            capi.wave_read_double(fp, ctypes.byref(info), capi.ptr(dest), 0, info.coNumSamples)
            == capi.CWAVE_SUCCESS
        )
    finally:
        capi.wave_close(fp)
    return dest, info.leSampleRate


def random_values(bits, n, seed):
    rng = random.Random(seed)
    low, high = (0, 2**bits - 1) if bits <= 8 else (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    return ([low, high] + [rng.randint(low, high) for _ in range(n - 2)])[:n]


def assert_file_equals_data(path, params=PARAMS):
    samples, rate = reader_doubles(path)
    before = open_fds()
    from_file = capi.mfcc_from_file(path, *params)
    assert open_fds() == before
    from_data = capi.mfcc_from_data(samples, rate, *params)
    assert from_file.rc == from_data.rc == capi.VIRED_SUCCESS
    assert (from_file.data_length, from_file.sample_rate) == (len(samples), rate)
    assert from_file.mfcc_length == from_data.mfcc_length
    assert same_bits(from_file.matrix, from_data.matrix)
    return from_file


@pytest.mark.parametrize("bits", [8, 12, 16, 20, 24, 32])
@pytest.mark.parametrize("count", [399, 400, 401, 4097, 9000])
def test_file_equals_data_for_every_width(tmp_path, bits, count):
    values = random_values(bits, count, bits * 100003 + count)
    path = write(tmp_path, "x.wav", wave_bytes(pcm(bits, values), bits=bits, sample_rate=RATE))
    assert_file_equals_data(path)


def test_sixteen_thousand_samples_give_a_hundred_frames(tmp_path):
    # A file from Python's own writer; the last frame reads samples 15840..15999 only.
    values = random_values(16, 16000, 7)
    path = tmp_path / "second.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm(16, values))
    result = assert_file_equals_data(path)
    assert result.mfcc_length == 100 and result.matrix.shape == (100, 13)


@pytest.mark.parametrize("count", [1, 2, 159])
def test_fewer_samples_than_one_shift_give_no_frames(tmp_path, count):
    path = write(tmp_path, "tiny.wav", wave_bytes(pcm(16, random_values(16, count, count))))
    result = assert_file_equals_data(path)
    assert (result.mfcc_length, result.data_length) == (0, count)


def test_truncated_file_is_analysed_over_the_samples_present(tmp_path):
    # Declares 20000 samples, holds 3000 and half of one more.
    values = random_values(16, 3000, 11)
    blob = wave_bytes(pcm(16, values) + b"\x01", data_size=40000, riff_size=40036)
    result = assert_file_equals_data(write(tmp_path, "cut.wav", blob))
    assert result.data_length == 3000


def test_upper_frequency_above_half_the_rate(tmp_path):
    path = write(tmp_path, "x.wav", wave_bytes(pcm(16, random_values(16, 1000, 3))))
    before = open_fds()
    params = PARAMS[:4] + (RATE / 2 + 0.5,) + PARAMS[5:]
    result = capi.mfcc_from_file(path, *params)
    assert open_fds() == before
    assert result.rc == capi.VIRED_FAILURE
    # The file was opened: its count and rate are reported; the matrix outputs stay.
    assert (result.data_length, result.sample_rate) == (1000, RATE)
    assert (result.ptr, result.mfcc_length) == (capi.UNSET_PTR, capi.UNSET_LENGTH)


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d / "missing.wav",
        lambda d: write(d, "stereo.wav", wave_bytes(pcm(16, [0] * 800), channels=2)),
        lambda d: write(d, "float.wav", wave_bytes(pcm(32, [0] * 800), bits=32, audio_format=3)),
        lambda d: write(d, "nibbles.wav", wave_bytes(b"\0" * 800, bits=4)),
        lambda d: write(d, "empty.wav", wave_bytes(b"", data_size=0)),
    ],
    ids=["missing", "stereo", "float", "4-bit", "no data"],
)
def test_refused_file_writes_no_output(tmp_path, make):
    path = make(tmp_path)
    before = open_fds()
    result = capi.mfcc_from_file(path, *PARAMS)
    assert open_fds() == before
    assert result.rc == capi.VIRED_FAILURE
    assert (result.data_length, result.sample_rate, result.ptr, result.mfcc_length) == (
        capi.UNSET_LENGTH,
        capi.UNSET_LENGTH,
        capi.UNSET_PTR,
        capi.UNSET_LENGTH,
    )
