"""The driver's fast frame loop against the straightforward one, bit for bit.

The driver plans its transform, sums each filter over its run of non-zero
weights and forms the coefficients in vector lanes. The reference here is the
plain frame loop, composed from the exported building blocks that keep the
straightforward code (_apply_emphasis, _apply_hamming, _compute_power, the
table builders) and the filter and DCT sums written out in Python floats,
which are IEEE doubles summed in the same ascending order.
"""

import math

import capi
import crmath_model as cr
import numpy as np
import pytest
from capi import assert_same_bits, ptr


def reference_mfcc(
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
):
    data = np.ascontiguousarray(data, dtype=np.float64)
    frame_length = math.floor(window_length * sample_rate)
    frame_shift = math.floor(window_shift * sample_rate)
    frames = len(data) // frame_shift if frame_shift else 0
    padded = max(frame_length, fft_order)
    bins = fft_order // 2 + 1

    filters = (
        capi.take_doubles(
            capi._create_mel_filter_bank(fft_order, filter_bank_size, sample_rate, upper, lower),
            bins * filter_bank_size,
        )
        .reshape(bins, filter_bank_size)
        .tolist()
    )
    s2dct = (
        capi.take_doubles(
            capi._create_dct_matrix(mfcc_size, filter_bank_size), mfcc_size * filter_bank_size
        )
        .reshape(mfcc_size, filter_bank_size)
        .tolist()
    )
    full = capi._precompute_sin_table(fft_order)
    half = capi._precompute_sin_table(fft_order // 2)
    hamming = capi._precompute_hamming(frame_length)
    prior = capi.c_double(0.0)
    rows = np.zeros((frames, mfcc_size))
    try:
        for f in range(frames):
            start = f * frame_shift
            frame = np.zeros(padded)
            chunk = data[start : start + frame_length]
            frame[: len(chunk)] = chunk
            power = np.zeros(bins)
            assert (
                capi._apply_emphasis(ptr(frame), frame_length, emphasis, capi.ctypes.byref(prior))
                == 0
            )
            assert capi._apply_hamming(ptr(frame), frame_length, hamming) == 0
            assert capi._compute_power(ptr(frame), ptr(power), fft_order, full, half) == 0
            power = power.tolist()
            logsp = []
            for j in range(filter_bank_size):
                acc = 0.0
                for i in range(bins):
                    acc += filters[i][j] * power[i]
                if acc < 1e-5:
                    acc = 1e-5
                logsp.append(cr.log(acc))
            for i in range(mfcc_size):
                acc = 0.0
                for j in range(filter_bank_size):
                    acc += s2dct[i][j] * logsp[j]
                rows[f, i] = acc / filter_bank_size
    finally:
        for table in (full, half, hamming):
            capi.free(table)
    # Every NaN of a result is the quiet NaN with the sign clear, whichever
    # NaN the operations left (test_nonfinite_bits).
    rows[np.isnan(rows)] = np.nan
    return rows


def compare(data, *params):
    got = capi.mfcc_from_data(data, *params)
    assert got.rc == capi.VIRED_SUCCESS, params
    want = reference_mfcc(data, *params)
    assert got.matrix.shape == want.shape
    assert_same_bits(got.matrix, want)


SPEECH = (16000, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)


@pytest.mark.parametrize(
    "params",
    [
        SPEECH,
        (16000, 40, 13, 256, 0.0, 8000.0, 0.97, 0.025, 0.010),  # window longer than the transform
        (8000, 23, 20, 2, 0.0, 4000.0, 0.5, 0.001, 0.0005),  # the shortest transform
        (8000, 26, 13, 4, 100.0, 3000.0, 0.97, 0.0005, 0.00025),  # window of four samples
        (44100, 64, 30, 4096, 20.0, 22050.0, 0.0, 0.05, 0.04),  # the longest, no emphasis
        (11025, 10, 12, 64, 300.0, 5512.5, -1.5, 0.0101, 0.02),  # shift longer than the window
        (16000, 40, 0, 512, 0.0, 8000.0, 0.97, 0.025, 0.010),  # no coefficients
        (16000, 3, 13, 512, 9000.0, 1000.0, 0.97, 0.025, 0.010),  # descending edges: no weights
    ],
    ids=[
        "speech",
        "long-window",
        "order-2",
        "order-4",
        "order-4096",
        "gaps",
        "no-mfcc",
        "empty-bank",
    ],
)
def test_fixed_setups_match_the_plain_loop(params):
    rng = np.random.default_rng(7)
    seconds = 0.09 if params[3] < 4096 else 0.3
    compare(rng.standard_normal(int(params[0] * seconds)), *params)


@pytest.mark.parametrize("seed", range(12))
def test_random_setups_match_the_plain_loop(seed):
    rng = np.random.default_rng(1000 + seed)
    rate = int(rng.choice([8000, 11025, 16000, 22050, 44100, 1000]))
    order = int(2 ** rng.integers(1, 13))
    filters = int(rng.integers(1, 48))
    window = float(rng.uniform(2.0 / rate, min(0.05, 4096 / rate)))
    shift = float(rng.uniform(1.0 / rate, 0.03))
    lower = float(rng.uniform(-50.0, rate / 4))
    upper = float(rng.uniform(lower, rate / 2))
    signal = rng.standard_normal(int(rng.integers(0, min(rate // 8, 12 * shift * rate + 50))))
    signal *= 10.0 ** rng.uniform(-4, 4)
    compare(
        signal,
        rate,
        filters,
        int(rng.integers(0, 24)),
        order,
        lower,
        upper,
        float(rng.uniform(-2, 2)),
        window,
        shift,
    )


@pytest.mark.parametrize("p", range(1, 13))
def test_every_order_matches_the_plain_loop(p):
    # Orders up to 16 take the scalar paths of the last two stages and of the
    # split step; longer ones run four groups and four bins per vector, with a
    # scalar tail of the split step.
    rate = 16000
    window = min(0.025, 2**p / rate * 1.5)
    signal = np.random.default_rng(p).standard_normal(rate // 10)
    compare(signal, rate, 40, 13, 2**p, 0.0, 8000.0, 0.97, window, window / 2)


@pytest.mark.parametrize(
    "filters, fft_order, upper",
    [
        (1, 512, 8000.0),
        (5, 512, 8000.0),
        (16, 512, 8000.0),
        (17, 512, 8000.0),
        (64, 512, 8000.0),
        (40, 32, 8000.0),
        (70, 128, 7900.0),
        (33, 4096, 8000.0),
    ],
)
def test_filter_counts_around_the_lanes_match_the_plain_loop(filters, fft_order, upper):
    # Filters run four to a vector and four vectors side by side, each group
    # over a run as long as the longest of its batch; a run near the top bin
    # is lengthened downwards. Coarse transforms leave many filters empty.
    signal = np.random.default_rng(filters).standard_normal(2400)
    compare(signal, 16000, filters, 13, fft_order, 0.0, upper, 0.97, 0.025, 0.010)


@pytest.mark.parametrize("coefficients", [1, 15, 16, 17, 33])
@pytest.mark.parametrize("window", [2, 9, 16, 17, 18, 400, 511])
def test_coefficient_and_window_counts_around_the_lanes(coefficients, window):
    # Coefficients run sixteen at a time; the window is conditioned eight
    # samples at a time after its first pair, with a scalar tail and an odd
    # last sample.
    signal = np.random.default_rng(window).standard_normal(1200)
    compare(signal, 16000, 24, coefficients, 512, 0.0, 8000.0, 0.97, window / 16000, 0.01)


@pytest.mark.parametrize("fft_order, k", [(64, 0), (64, 5), (64, 30), (64, 32), (8, 1), (8, 4)])
def test_one_overflowing_bin_is_found_wherever_it_lies(fft_order, k):
    # A tone at bin k of one window-long frame whose peak power overflows
    # while the neighbours (a fifth of it, through the Hamming window) do not:
    # an infinite bin reaches every filter through the zero weights, so a
    # missed test for it changes the filters that do not cover it. Bins 0 and
    # the Nyquist bin are tested apart from the vector lanes; 30 is in the
    # scalar tail after them, 5 in a vector.
    n = np.arange(fft_order * 4)
    peak = 2.0 if k in (0, fft_order // 2) else 1.0
    amplitude = 2.0 / peak * math.sqrt(3.0) * 1e154 / (0.54 * fft_order)
    signal = amplitude * np.cos(2 * np.pi * k * n / fft_order)
    window = fft_order / 16000
    compare(signal, 16000, 20, 13, fft_order, 0.0, 8000.0, 0.0, window, window)


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan, 1e200])
def test_non_finite_spectra_propagate_as_in_the_full_product(value):
    # An infinite bin reaches every filter through its zero weights
    # (0 * inf is NaN); 1e200 squares to infinity from a finite input.
    signal = np.random.default_rng(3).standard_normal(1600)
    signal[700] = value
    compare(signal, *SPEECH)


def test_tail_frames_and_silence():
    # Frames that run past the data, and energies floored at 1e-5.
    signal = np.zeros(1000)
    signal[990:] = 0.25
    compare(signal, *SPEECH)
