"""Sine tables, the complex and real FFT, and the power spectrum."""

import math

import capi
import crmath_model as cr
import model
import numpy as np
import pytest

EPS = np.finfo(np.float64).eps
SENTINEL = 12345.678


def table_size(m):
    return (m - m // 4 + 1) & 0xFFFFFFFF


def lib_table(m):
    """The library's sine table for length m, as a numpy copy."""
    table = capi._precompute_sin_table(m)
    assert table, f"no table for m = {m}"
    return capi.take_doubles(table, table_size(m))


def run_fft(x, y, m=None):
    x = np.array(x, dtype=np.float64)
    y = np.array(y, dtype=np.float64)
    m = x.size if m is None else m
    table = lib_table(m)
    assert capi.fft(capi.ptr(x), capi.ptr(y), m, capi.ptr(table)) == 0
    return x, y


def run_rfft(x, y=None, extra=0):
    """rfft of the real samples x; y starts as NaN, with `extra` sentinels past m."""
    m = len(x)
    x = np.concatenate([np.asarray(x, dtype=np.float64), np.full(extra, SENTINEL)])
    y = np.concatenate(
        [
            np.full(m, np.nan) if y is None else np.asarray(y, dtype=np.float64),
            np.full(extra, SENTINEL),
        ]
    )
    full, half = lib_table(m), lib_table(m // 2)
    assert capi.rfft(capi.ptr(x), capi.ptr(y), m, capi.ptr(full), capi.ptr(half)) == 0
    return x, y


def run_power(frame, extra=0):
    n = len(frame)
    frame = np.concatenate([np.asarray(frame, dtype=np.float64), np.full(extra, SENTINEL)])
    power = np.full(n // 2 + 1 + extra, SENTINEL)
    full, half = lib_table(n), lib_table(n // 2)
    rc = capi._compute_power(capi.ptr(frame), capi.ptr(power), n, capi.ptr(full), capi.ptr(half))
    assert rc == capi.VIRED_SUCCESS
    return frame, power


# ---- sine tables -------------------------------------------------------------


@pytest.mark.parametrize(
    "m, expected",
    [
        (0, [0.0]),
        (1, [0.0, cr.sin(1.0 * (2 * math.pi / 1))]),
        (2, [0.0, 0.0, cr.sin(2.0 * (2 * math.pi / 2))]),  # entry 1, sin(pi), is forced to 0
        (4, [0.0, 1.0, 0.0, -1.0]),
    ],
)
def test_small_tables(m, expected):
    capi.assert_same_bits(lib_table(m), expected)


def test_table_of_8_holds_three_quarters_of_a_turn():
    table = lib_table(8)
    half = math.sqrt(0.5)
    np.testing.assert_allclose(table, [0, half, 1, half, 0, -half, -1], rtol=0, atol=2 * EPS)
    # Entries 0 and m/2 are exact +0.0, entry m/4 exactly 1 (the twiddle -i is exact).
    capi.assert_same_bits(table[[0, 2, 4, 6]], [0.0, 1.0, 0.0, -1.0])


@pytest.mark.parametrize("m", [256, 512, 1024, 4096])
def test_power_of_two_tables_have_exact_zeros_and_quarter_points(m):
    table = lib_table(m)
    assert table.size == 3 * m // 4 + 1
    capi.assert_same_bits(table[[0, m // 4, m // 2, 3 * m // 4]], [0.0, 1.0, 0.0, -1.0])


@pytest.mark.parametrize("m", list(range(0, 70)) + [100, 255, 257, 1000, 1023, 1024, 2048, 3000])
def test_tables_match_the_model(m):
    capi.assert_same_bits(lib_table(m), model.sin_table(m))


# ---- fft worked values -------------------------------------------------------


def test_fft_of_length_0_and_1_changes_nothing():
    for m in (0, 1):
        x, y = run_fft([2.5, SENTINEL], [-1.5, SENTINEL], m=m)
        capi.assert_same_bits(x, [2.5, SENTINEL])
        capi.assert_same_bits(y, [-1.5, SENTINEL])


@pytest.mark.parametrize(
    "x, y, want_x, want_y",
    [
        ([1, 2], [3, 4], [3, -1], [7, -1]),
        ([1, 2, 3, 4], [0, 0, 0, 0], [10, -2, -2, -2], [0, 2, 0, -2]),
        ([1, 0, 0, 0, 0, 0, 0, 0], [0] * 8, [1] * 8, [0] * 8),
        ([1] * 8, [0] * 8, [8, 0, 0, 0, 0, 0, 0, 0], [0] * 8),
    ],
)
def test_fft_worked_values(x, y, want_x, want_y):
    got_x, got_y = run_fft(x, y)
    np.testing.assert_array_equal(got_x, want_x)
    np.testing.assert_array_equal(got_y, want_y)


def test_fft_of_a_shifted_impulse_has_the_forward_sign():
    got_x, got_y = run_fft([0, 1, 0, 0, 0, 0, 0, 0], [0] * 8)
    k = np.arange(8)
    # Each output is one table entry moved by butterflies of exact zeros.
    np.testing.assert_allclose(got_x, np.cos(2 * np.pi * k / 8), rtol=0, atol=2 * EPS)
    np.testing.assert_allclose(got_y, -np.sin(2 * np.pi * k / 8), rtol=0, atol=2 * EPS)
    assert got_y[2] == -1.0 and got_x[2] == 0.0


# ---- rfft worked values ------------------------------------------------------


def test_rfft_of_two_ignores_what_y_held():
    x, y = run_rfft([3, 5], y=[np.inf, np.nan])
    capi.assert_same_bits(x, [8, -2])
    capi.assert_same_bits(y, [0.0, 0.0])


def test_rfft_of_four_equals_the_complex_transform():
    x, y = run_rfft([1, 2, 3, 4])
    np.testing.assert_array_equal(x, [10, -2, -2, -2])
    np.testing.assert_array_equal(y, [0, 2, 0, -2])


def test_rfft_of_a_constant_signs_its_zeros():
    x, y = run_rfft([1.0] * 8)
    capi.assert_same_bits(x, [8, 0, 0, 0, 0, 0, 0, 0])
    # The mirror negates the upper half's +0.0 into -0.0 below the middle.
    capi.assert_same_bits(y, [0.0, -0.0, -0.0, -0.0, 0.0, 0.0, 0.0, 0.0])


@pytest.mark.parametrize("m", [2, 4, 8, 64])
def test_rfft_touches_nothing_past_m(m):
    rng = np.random.default_rng(m)
    x, y = run_rfft(rng.standard_normal(m), extra=5)
    capi.assert_same_bits(x[m:], [SENTINEL] * 5)
    capi.assert_same_bits(y[m:], [SENTINEL] * 5)
    assert y[0] == 0.0 and y[m // 2] == 0.0


# ---- power spectrum ----------------------------------------------------------


@pytest.mark.parametrize(
    "frame, want",
    [
        ([3, 5], [64, 4]),
        ([1, -1, 1, -1, 1, -1, 1, -1], [0, 0, 0, 0, 64]),
    ],
)
def test_power_worked_values(frame, want):
    _, power = run_power(frame)
    np.testing.assert_array_equal(power, want)


def test_power_of_a_cosine_lies_in_one_bin():
    _, power = run_power(np.cos(2 * np.pi * np.arange(8) / 8))
    assert power[1] == 16.0
    assert np.all(np.abs(np.delete(power, 1)) < 1e-30)


def test_power_leaves_the_spectrum_in_the_frame_and_nothing_else_touched():
    rng = np.random.default_rng(7)
    samples = rng.standard_normal(512)
    frame, power = run_power(samples, extra=3)
    x, _ = run_rfft(samples)
    capi.assert_same_bits(frame[:512], x)
    capi.assert_same_bits(frame[512:], [SENTINEL] * 3)
    assert power.size == 257 + 3
    capi.assert_same_bits(power[257:], [SENTINEL] * 3)


# ---- against numpy, and bit for bit against the model ------------------------

# A radix-2 transform with twiddles accurate to an ulp or two has a relative
# (L2) error that grows like eps * log2(m); measured here it stays near
# 0.25 eps * log2(m). 2 eps * log2(m) leaves room for other inputs while still
# catching any wrong twiddle, sign or permutation, which give errors of order 1.


def relative_error(got, want):
    return np.linalg.norm(got - want) / max(np.linalg.norm(want), np.finfo(float).tiny)


@pytest.mark.parametrize("p", range(0, 13))
def test_fft_agrees_with_numpy(p):
    m = 1 << p
    rng = np.random.default_rng(100 + p)
    x, y = rng.standard_normal(m), rng.standard_normal(m)
    got_x, got_y = run_fft(x, y)
    assert relative_error(got_x + 1j * got_y, np.fft.fft(x + 1j * y)) <= 2 * EPS * max(p, 1)


@pytest.mark.parametrize("p", range(1, 13))
def test_rfft_agrees_with_numpy(p):
    m = 1 << p
    rng = np.random.default_rng(200 + p)
    x = rng.uniform(-1, 1, m)
    got_x, got_y = run_rfft(x)
    assert relative_error(got_x + 1j * got_y, np.fft.fft(x)) <= 2 * EPS * p
    _, power = run_power(x)
    assert relative_error(power, np.abs(np.fft.rfft(x)) ** 2) <= 4 * EPS * p


@pytest.mark.parametrize("p", range(0, 11))
def test_fft_matches_the_model(p):
    m = 1 << p
    rng = np.random.default_rng(300 + p)
    x, y = rng.standard_normal(m) * 1e3, rng.standard_normal(m)
    want_x, want_y = list(x), list(y)
    model.fft(want_x, want_y, m, model.sin_table(m))
    got_x, got_y = run_fft(x, y)
    capi.assert_same_bits(got_x, want_x)
    capi.assert_same_bits(got_y, want_y)


@pytest.mark.parametrize("p", range(1, 11))
def test_rfft_and_power_match_the_model(p):
    m = 1 << p
    rng = np.random.default_rng(400 + p)
    x = rng.uniform(-1, 1, m)
    want_x, want_y = list(x), [0.0] * m
    model.rfft(want_x, want_y, m, model.sin_table(m), model.sin_table(m // 2))
    got_x, got_y = run_rfft(x)
    capi.assert_same_bits(got_x, want_x)
    capi.assert_same_bits(got_y, want_y)
    frame = list(x)
    want_power = model.compute_power(frame, m, model.sin_table(m), model.sin_table(m // 2))
    got_frame, got_power = run_power(x)
    capi.assert_same_bits(got_power, want_power)
    capi.assert_same_bits(got_frame, frame)
