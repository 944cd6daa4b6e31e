"""Mel scale, bin rounding, the triangular filter matrix and the DCT matrix."""

import math

import capi
import crmath_model as cr
import model
import numpy as np
import pytest


def filter_bank(fft_order, filter_bank_size, sample_rate, upper, lower):
    """The library's filter matrix as an array of shape (bins, filters), or None."""
    p = capi._create_mel_filter_bank(fft_order, filter_bank_size, sample_rate, upper, lower)
    bins = fft_order // 2 + 1
    values = capi.take_doubles(p, bins * filter_bank_size)
    return None if values is None else values.reshape(bins, filter_bank_size)


def dct(mfcc_size, filter_bank_size):
    p = capi._create_dct_matrix(mfcc_size, filter_bank_size)
    values = capi.take_doubles(p, mfcc_size * filter_bank_size)
    return None if values is None else values.reshape(mfcc_size, filter_bank_size)


# ---- scalars -----------------------------------------------------------------


@pytest.mark.parametrize(
    "x, want",
    [
        (-0.3, 0),
        (-0.0, 0),
        (0.0, 0),
        (0.49, 0),
        (0.5, 1),
        (1.5, 2),
        (2.5, 3),
        (3.5, 4),
        (3.4999999, 3),
        (-math.inf, 0),
        (math.nan, 0),
        (math.inf, 0),
        (4294967294.4, 4294967294),
        (257.0, 257),
        # the largest double below 0.5: x + 0.5 rounds to 1.0 before the floor
        (0.49999999999999994, 1),
    ],
)
def test_round(x, want):
    assert capi._round(x) == want


def test_mel_scale_fixed_points():
    assert capi._hz2mel(0.0) == 0.0
    assert capi._mel2hz(0.0) == 0.0
    assert capi._hz2mel(700.0) == 2595.0 * cr.log10(2.0)


def test_mel_scale_matches_the_model():
    rng = np.random.default_rng(5)
    for f in np.concatenate([rng.uniform(0, 24000, 200), rng.uniform(-699, 0, 20)]):
        capi.assert_same_bits(capi._hz2mel(f), model.hz2mel(f))
    for m in rng.uniform(-1000, 4000, 200):
        capi.assert_same_bits(capi._mel2hz(m), model.mel2hz(m))


# ---- filter matrix: the worked examples --------------------------------------


def test_filters_at_16k_with_512_bins():
    fb = filter_bank(512, 40, 16000, 8000.0, 0.0)
    assert fb.shape == (257, 40)
    # filter 0: bins (0, 1, 3) over 3 x 31.25 Hz; the falling side is exactly half the peak
    assert fb[1, 0] == 2.0 / 93.75
    assert fb[2, 0] == fb[1, 0] / 2
    assert np.count_nonzero(fb[:, 0]) == 2
    # filter 1: bins (1, 3, 5)
    np.testing.assert_array_equal(fb[[1, 2, 3, 4, 5], 1], [0.0, 0.008, 0.016, 0.008, 0.0])
    # last filter: bins (224, 239, 256), peak 2 / 1000 Hz
    assert fb[239, 39] == 0.002
    assert fb[224, 39] == 0.0 and fb[225, 39] > 0.0 and fb[255, 39] > 0.0
    # the Nyquist bin is a right foot and stays empty
    assert not fb[256].any()
    assert np.flatnonzero(fb.any(axis=1)).max() == 255
    capi.assert_same_bits(fb, model.mel_filter_bank(512, 40, 16000, 8000.0, 0.0))


def test_filters_at_16k_with_64_bins():
    fb = filter_bank(64, 40, 16000, 8000.0, 0.0)
    # bins (0,0,0), (0,0,1), (1,1,1), (1,1,1) give nothing; (0,1,1) only its peak
    assert not fb[:, [0, 1, 3, 4]].any()
    assert fb[1, 2] == 0.008
    assert np.count_nonzero(fb[:, 2]) == 1
    capi.assert_same_bits(fb, model.mel_filter_bank(64, 40, 16000, 8000.0, 0.0))


def test_each_filter_has_unit_area_in_hz():
    args = (1024, 24, 44100, 22050.0, 60.0)
    fb = filter_bank(*args)
    bins, step = model.filter_bins(*args)
    proper = [k for k, (left, center, right) in enumerate(bins) if left < center < right]
    assert len(proper) > 20
    # A triangle sampled at whole bins with its peak on a bin sums to exactly
    # height * width / 2; only the rounding of a few dozen additions remains.
    np.testing.assert_allclose(fb[:, proper].sum(axis=0) * step, 1.0, rtol=1e-13)


@pytest.mark.parametrize(
    "upper, lower",
    [(1000.0, 4000.0), (3000.0, 3000.0), (0.0, 0.0)],
    ids=["descending", "equal", "zero"],
)
def test_degenerate_edges_give_an_all_zero_full_matrix(upper, lower):
    fb = filter_bank(512, 40, 16000, upper, lower)
    assert fb.shape == (257, 40)
    capi.assert_same_bits(fb, np.zeros((257, 40)))


def test_no_filters_give_an_empty_matrix_not_a_failure():
    p = capi._create_mel_filter_bank(512, 0, 16000, 8000.0, 0.0)
    assert p
    capi.free(p)


# ---- filter matrix: against the model ---------------------------------------


def random_banks(count, seed):
    rng = np.random.default_rng(seed)
    rates = [8000, 11025, 16000, 22050, 44100, 48000, 96000]
    for _ in range(count):
        rate = int(rng.choice(rates))
        fft_order = 1 << int(rng.integers(1, 12))
        size = int(rng.integers(1, 90))
        nyquist = rate / 2
        upper = nyquist if rng.random() < 0.3 else float(rng.uniform(0, nyquist))
        lower = float(rng.uniform(0, upper if rng.random() < 0.9 else nyquist))
        yield fft_order, size, rate, upper, lower


@pytest.mark.parametrize("args", list(random_banks(60, 11)), ids=str)
def test_filters_match_the_model(args):
    capi.assert_same_bits(filter_bank(*args), model.mel_filter_bank(*args))


@pytest.mark.parametrize(
    "args",
    [
        (6, 3, 16000, 8000.0, 0.0),
        (100, 20, 16000, 8000.0, 100.0),
        (400, 26, 16000, 8000.0, 0.0),
        (1000, 40, 22050, 11025.0, 300.0),
        (2, 5, 8000, 4000.0, 0.0),
        (512, 40, 16000, 8000.0, -100.0),  # a negative edge becomes bin 0
        (512, 10, 16000, 8000.0, -700.0),  # log10(0): every edge is NaN, so bin 0
    ],
    ids=str,
)
def test_even_orders_and_odd_edges_match_the_model(args):
    capi.assert_same_bits(filter_bank(*args), model.mel_filter_bank(*args))


# ---- filter matrix: never a write outside it ----------------------------------


def built_or_refused(args):
    p = capi._create_mel_filter_bank(*args)
    if not p:
        return None
    return capi.take_doubles(p, (args[0] // 2 + 1) * args[1])


@pytest.mark.parametrize(
    "args",
    [
        (512, 40, 16000, 16000.0, 0.0),  # upper at the full rate
        (64, 10, 16000, 1e6, 100.0),
        (3, 8, 16000, 8000.0, 7999.99999999999),  # odd order: a peak rounds onto bin 2 of 0..1
        (7, 2, 44100, 22050.0, 22049.99999999999),
        (5, 40, 11025, 5512.5, 5512.49999999999),
    ],
    ids=str,
)
def test_arguments_that_would_write_outside_are_refused(args):
    assert model.mel_filter_bank(*args) is None  # the case really does reach past the matrix
    assert capi.isolated(built_or_refused, args) is None


@pytest.mark.parametrize(
    "args", [(7, 4, 16000, 8000.0, 0.0), (9, 20, 11025, 5512.5, 50.0)], ids=str
)
def test_odd_orders_that_stay_inside_are_refused_or_exact(args):
    got = capi.isolated(built_or_refused, args)
    if got is not None:
        capi.assert_same_bits(got, model.mel_filter_bank(*args))


# ---- DCT matrix --------------------------------------------------------------


def test_dct_two_by_two():
    m = dct(2, 2)
    capi.assert_same_bits(m[0], [0.5, 1.0])
    capi.assert_same_bits(m[1], [cr.cos(0.5 * (math.pi / 2)) * 0.5, cr.cos(1.5 * (math.pi / 2))])
    np.testing.assert_allclose(m[1], [0.353553, -0.707107], atol=1e-6)


def test_dct_first_row_halves_only_column_zero():
    m = dct(13, 40)
    capi.assert_same_bits(m[0], [0.5] + [1.0] * 39)


@pytest.mark.parametrize("mfcc_size, filter_bank_size", [(0, 40), (13, 0), (0, 0)])
def test_empty_dct_is_not_a_failure(mfcc_size, filter_bank_size):
    p = capi._create_dct_matrix(mfcc_size, filter_bank_size)
    assert p
    capi.free(p)


@pytest.mark.parametrize(
    "mfcc_size, filter_bank_size", [(1, 1), (13, 40), (20, 26), (40, 40), (60, 23), (3, 128)]
)
def test_dct_matches_the_model(mfcc_size, filter_bank_size):
    capi.assert_same_bits(
        dct(mfcc_size, filter_bank_size), model.dct_matrix(mfcc_size, filter_bank_size)
    )
