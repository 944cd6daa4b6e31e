"""The MFCC driver over samples in memory: framing, conditioning, outputs, refusals."""

import ctypes
import math

import capi
import crmath_model as cr
import model
import numpy as np
import pytest

UNSET = (capi.UNSET_PTR, capi.UNSET_LENGTH)

# 16 kHz, 40 filters up to Nyquist, 13 coefficients, 512-point FFT,
# 25 ms windows (400 samples) every 10 ms (160 samples).
BASE = dict(
    sample_rate=16000,
    filter_bank_size=40,
    mfcc_size=13,
    fft_order=512,
    lower=0.0,
    upper=8000.0,
    emphasis=0.97,
    window_length=0.025,
    window_shift=0.010,
)


def mfcc(data, **changes):
    """compute_mfcc_from_data over BASE with some parameters changed."""
    p = {**BASE, **changes}
    extra = {k: p.pop(k) for k in ("data_length", "init_ptr", "init_length") if k in p}
    return capi.mfcc_from_data(
        data,
        p["sample_rate"],
        p["filter_bank_size"],
        p["mfcc_size"],
        p["fft_order"],
        p["lower"],
        p["upper"],
        p["emphasis"],
        p["window_length"],
        p["window_shift"],
        **extra,
    )


def expected(data, **changes):
    """The model's matrix for the same call (None where the call must fail)."""
    p = {**BASE, **changes}
    rows = model.compute_mfcc(
        data,
        p["sample_rate"],
        p["filter_bank_size"],
        p["mfcc_size"],
        p["fft_order"],
        p["lower"],
        p["upper"],
        p["emphasis"],
        p["window_length"],
        p["window_shift"],
        data_length=p.get("data_length"),
    )
    if rows is None:
        return None
    return np.array(rows, dtype=np.float64).reshape(len(rows), p["mfcc_size"])


def succeeded(result, rows=None):
    assert result.rc == capi.VIRED_SUCCESS
    assert result.ptr is not None and result.ptr != capi.UNSET_PTR
    if rows is not None:
        assert result.mfcc_length == rows
    return result.matrix


@pytest.fixture(scope="module")
def second():
    """One second of a random signal at 16 kHz: 100 frames of 400 samples every 160."""
    return np.random.default_rng(42).uniform(-1.0, 1.0, 16000)


# ---- small helpers ---------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b",
    [(0, 0), (0, 1), (1, 0), (7, 7), (4294967295, 0), (4294967295, 4294967294), (2**31, 2**31 - 1)],
)
def test_min_max(a, b):
    assert capi._min(a, b) == min(a, b)
    assert capi._max(a, b) == max(a, b)


@pytest.mark.parametrize("n", [2, 3, 4, 5, 275, 400, 1024, 15434])
def test_hamming_coefficients(n):
    got = capi.take_doubles(capi._precompute_hamming(n), n)
    capi.assert_same_bits(got, model.precompute_hamming(n))
    # Symmetric: both ends are 0.54 - 0.46; the middle of an odd window is 1.
    assert got[0] == 0.54 - 0.46
    np.testing.assert_allclose(got, got[::-1], rtol=0, atol=1e-15)
    if n % 2:
        assert abs(got[n // 2] - 1.0) <= 1e-15


def test_hamming_spans_only_the_frame_length():
    frame = np.array([2.0, 3.0, 5.0, 7.0])
    coefficients = np.array([0.5, 0.25, -1.0, 99.0])
    assert capi._apply_hamming(capi.ptr(frame), 3, capi.ptr(coefficients)) == capi.VIRED_SUCCESS
    capi.assert_same_bits(frame, [1.0, 0.75, -5.0, 7.0])


def emphasise(values, length, factor, prior):
    frame = np.array(values, dtype=np.float64)
    carried = ctypes.c_double(prior)
    rc = capi._apply_emphasis(capi.ptr(frame), length, factor, ctypes.byref(carried))
    assert rc == capi.VIRED_SUCCESS
    return frame, carried.value


def test_emphasis_uses_raw_values_and_returns_the_raw_last():
    frame, prior = emphasise([1.0, 2.0, 4.0, 8.0, 99.0], 4, 0.5, 3.0)
    capi.assert_same_bits(frame, [1.0 - 1.5, 2.0 - 0.5, 4.0 - 1.0, 8.0 - 2.0, 99.0])
    assert prior == 8.0


def test_emphasis_of_one_value():
    frame, prior = emphasise([5.0, 6.0], 1, 2.0, -1.0)
    capi.assert_same_bits(frame, [7.0, 6.0])
    assert prior == 5.0


def test_emphasis_matches_the_model():
    rng = np.random.default_rng(3)
    for length in (2, 3, 160, 400, 1001):
        values = rng.standard_normal(length)
        factor, prior = float(rng.uniform(-1, 2)), float(rng.standard_normal())
        frame, carried = emphasise(values, length, factor, prior)
        want = list(values)
        want_prior = model.apply_emphasis(want, length, factor, prior)
        capi.assert_same_bits(frame, want)
        assert carried == want_prior


# ---- framing ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "data_length, frames",
    [
        (16000, 100),
        (16159, 100),
        (16160, 101),
        (160, 1),
        (159, 0),
        (1, 0),
        (0, 0),
        (100 * 160 + 400, 102),
    ],
)
def test_frames_are_counted_from_the_shift_alone(data_length, frames):
    result = mfcc(np.ones(data_length), mfcc_size=2)
    assert succeeded(result, frames).shape == (frames, 2)


def test_frames_of_windows_longer_than_the_signal():
    # 100 samples, 400-sample windows every 16 samples: six frames, all past the end
    data = np.random.default_rng(1).standard_normal(100)
    got = succeeded(mfcc(data, window_shift=0.001), 6)
    capi.assert_same_bits(got, expected(data, window_shift=0.001))


def test_a_shift_below_one_sample_gives_no_frames():
    assert succeeded(mfcc(np.ones(1000), window_shift=0.5 / 16000), 0).shape == (0, 13)


def test_no_data_at_all_gives_an_empty_matrix():
    succeeded(mfcc(np.empty(0)), 0)
    # a null data pointer is never read when there is no frame
    succeeded(mfcc(None, data_length=159), 0)


def test_no_coefficients_is_a_success():
    assert succeeded(mfcc(np.ones(1600), mfcc_size=0), 10).shape == (10, 0)


@pytest.mark.parametrize(
    "rate, window, floored, rounded",
    [
        (22050, 0.7, 15434, 15435),  # 0.7 * 22050 is 15434.999999999998
        (11025, 0.025, 275, 276),  # 275.625
    ],
)
def test_window_length_is_rounded_down(rate, window, floored, rounded):
    data = np.random.default_rng(rate).standard_normal(3 * 220)
    common = dict(sample_rate=rate, upper=rate / 2, fft_order=64, window_shift=0.01)
    got = succeeded(mfcc(data, window_length=window, **common))
    same = succeeded(mfcc(data, window_length=(floored + 0.5) / rate, **common))
    other = succeeded(mfcc(data, window_length=(rounded + 0.2) / rate, **common))
    capi.assert_same_bits(got, same)
    assert not np.array_equal(got, other)


def test_window_shift_is_rounded_down():
    # a shift of 15434 samples fits twice in 30868; 15435 would fit once
    result = mfcc(
        np.zeros(30868),
        sample_rate=22050,
        upper=11025.0,
        fft_order=64,
        window_length=0.001,
        window_shift=0.7,
    )
    succeeded(result, 2)


def test_matches_the_model_on_a_realistic_call(second):
    capi.assert_same_bits(succeeded(mfcc(second), 100), expected(second))


def test_the_driver_behind_the_entry(second):
    # the data entry is the driver with no file and an all-zero record
    out_ptr, out_length = capi.DP(), ctypes.c_uint32(0)
    rc = capi._compute_mfcc(
        capi.ptr(second),
        None,
        capi.WAVE_INFO(),
        second.size,
        16000,
        40,
        13,
        512,
        0.0,
        8000.0,
        0.97,
        0.025,
        0.010,
        ctypes.byref(out_ptr),
        ctypes.byref(out_length),
    )
    assert (rc, out_length.value) == (capi.VIRED_SUCCESS, 100)
    got = capi.take_doubles(out_ptr, 100 * 13).reshape(100, 13)
    capi.assert_same_bits(got, succeeded(mfcc(second)))


def random_calls(count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        rate = int(rng.choice([8000, 11025, 16000, 22050, 44100]))
        fft_order = 1 << int(rng.integers(1, 11))
        frame_length = int(rng.integers(2, int(1.5 * fft_order) + 3))
        frame_shift = int(rng.integers(1, 2 * frame_length + 1))
        frames = int(rng.integers(1, 9))
        upper = rate / 2 if rng.random() < 0.3 else float(rng.uniform(100, rate / 2))
        lower = float(rng.uniform(0, upper)) if rng.random() < 0.9 else upper + 10
        signal = rng.uniform(-1, 1, frames * frame_shift + int(rng.integers(0, frame_shift)))
        if rng.random() < 0.3:
            signal = np.round(signal * 32767) / 32768  # what a 16-bit file yields
        if rng.random() < 0.2:
            signal[: signal.size // 2] = 0.0
        yield (
            signal,
            dict(
                sample_rate=rate,
                filter_bank_size=int(rng.integers(1, 41)),
                mfcc_size=int(rng.integers(0, 21)),
                fft_order=fft_order,
                lower=lower,
                upper=upper,
                emphasis=float(rng.choice([0.0, 0.97, rng.uniform(-1, 1.5)])),
                window_length=(frame_length + float(rng.uniform(0.05, 0.95))) / rate,
                window_shift=(frame_shift + float(rng.uniform(0.05, 0.95))) / rate,
            ),
        )


RANDOM_CALLS = list(random_calls(60, 2024))


@pytest.mark.parametrize("case", range(len(RANDOM_CALLS)))
def test_matches_the_model_on_random_calls(case):
    data, params = RANDOM_CALLS[case]
    want = expected(data, **params)
    capi.assert_same_bits(succeeded(mfcc(data, **params), want.shape[0]), want)


@pytest.mark.parametrize("p", range(1, 12))
def test_every_order_with_windows_around_it(p):
    # windows shorter than, equal to and longer than the transform, odd and even
    fft_order = 1 << p
    rng = np.random.default_rng(p)
    for frame_length in sorted({2, 3, max(2, fft_order - 1), fft_order, fft_order + 1}):
        shift = max(1, frame_length // 2)
        data = rng.uniform(-1, 1, 3 * shift + shift // 2)
        params = dict(
            fft_order=fft_order,
            sample_rate=8000,
            upper=4000.0,
            filter_bank_size=12,
            window_length=(frame_length + 0.5) / 8000,
            window_shift=(shift + 0.5) / 8000,
        )
        capi.assert_same_bits(succeeded(mfcc(data, **params), 3), expected(data, **params))


# ---- pre-emphasis across frames, and the spectrum's reach ----------------------


def test_last_frame_starts_from_a_zero_prior(second):
    # Frame 98 runs past the end, so frame 99 (samples 15840..15999, then
    # zeros) is computed exactly as the only frame of those 160 samples.
    full = succeeded(mfcc(second), 100)
    tail = succeeded(mfcc(second[15840:]), 1)
    capi.assert_same_bits(full[99], tail[0])


def test_first_frame_starts_from_a_zero_prior(second):
    capi.assert_same_bits(succeeded(mfcc(second))[0], succeeded(mfcc(second[:400]))[0])


def test_the_prior_is_the_last_sample_of_the_previous_window(second):
    # Frame 1 (samples 160..559) carries in sample 399, the end of frame 0's
    # window. Sample 159, just before frame 1, lies in no later window and
    # must change nothing after frame 0.
    changed = second.copy()
    changed[159] += 0.5
    before, after = succeeded(mfcc(second)), succeeded(mfcc(changed))
    assert not np.array_equal(before[0], after[0])
    capi.assert_same_bits(after[1:], before[1:])


def test_samples_between_windows_take_no_part(second):
    # 400-sample windows every 500 samples: samples 400..499 of each period
    # are in no window; the emphasis carries sample 399 into frame 1, not 499.
    changed = second.copy()
    changed.reshape(-1, 500)[:, 400:] = 7.0
    shift = 500 / 16000
    capi.assert_same_bits(
        succeeded(mfcc(changed, window_shift=shift), 32),
        succeeded(mfcc(second, window_shift=shift), 32),
    )


@pytest.mark.parametrize("fft_order, reaches", [(256, False), (512, True)])
def test_only_fft_order_windowed_samples_reach_the_spectrum(second, fft_order, reaches):
    # one 400-sample frame: with a 256-point transform samples 256..399 are
    # emphasised and windowed but never transformed
    changed = second[:400].copy()
    changed[256:] = -changed[256:]
    one = dict(fft_order=fft_order, window_shift=0.025)
    before, after = succeeded(mfcc(second[:400], **one), 1), succeeded(mfcc(changed, **one), 1)
    assert np.array_equal(before, after) != reaches


def test_a_nan_stays_in_the_frames_that_hold_it(second):
    # The floor is a strict less-than, so a NaN energy is not raised to 1e-5.
    # Sample 100 lies only in frame 0's window and is never carried as a prior.
    changed = second.copy()
    changed[100] = math.nan
    before, after = succeeded(mfcc(second)), succeeded(mfcc(changed))
    assert np.isnan(after[0]).all()
    capi.assert_same_bits(after[1:], before[1:])


def test_an_overflowing_bin_reaches_every_filter():
    # A tone whose one bin overflows to inf: every filter's sum over all bins
    # meets 0 * inf = NaN, not only the filters that cover the tone.
    tone = np.cos(2 * np.pi * 200 / 512 * np.arange(400)) * 1e152
    one = dict(window_shift=0.025)
    got = succeeded(mfcc(tone, **one), 1)
    assert np.isnan(got).all()
    capi.assert_same_bits(got, expected(tone, **one))


def test_silence_floors_every_filter_energy():
    got = succeeded(mfcc(np.zeros(480)), 3)
    capi.assert_same_bits(got, expected(np.zeros(480)))
    s2dct = capi.take_doubles(capi._create_dct_matrix(13, 40), 13 * 40).reshape(13, 40)
    floor = cr.log(1e-5)
    assert floor == -11.512925464970229
    # each row is a 40-term sum; bound its rounding by 40 ulps of the largest term
    want = s2dct.sum(axis=1) * floor / 40
    np.testing.assert_allclose(
        got, np.broadcast_to(want, got.shape), rtol=0, atol=40 * np.finfo(float).eps * abs(floor)
    )
    assert np.all(got == got[0])


# ---- outputs on failure ------------------------------------------------------------


@pytest.mark.parametrize("upper, ok", [(5512.5, True), (5512.6, False)])
def test_upper_frequency_may_equal_half_the_rate(upper, ok):
    result = mfcc(np.ones(2000), sample_rate=11025, upper=upper)
    if ok:
        succeeded(result, 2000 // 110)
    else:
        assert (result.rc, result.ptr, result.mfcc_length) == (capi.VIRED_FAILURE, *UNSET)


def test_a_failure_after_the_matrix_leaves_the_row_count_and_a_null_matrix():
    # A null data pointer with samples to read: the all-zero record declares
    # none, so the first frame's read is refused after the matrix existed.
    result = mfcc(None, data_length=1600)
    assert (result.rc, result.ptr, result.mfcc_length) == (capi.VIRED_FAILURE, None, 10)


@pytest.mark.parametrize("initial", [(0, 0), (capi.UNSET_PTR, 12345)])
def test_a_success_writes_both_outputs(initial):
    result = mfcc(np.ones(480), init_ptr=initial[0], init_length=initial[1])
    succeeded(result, 3)


# Every refusal below happens before anything is allocated, leaving both
# outputs as the caller set them. The calls run in a forked child with a
# bounded address space: a library that does not refuse them may crash or ask
# for tens of gigabytes.
REFUSED = {
    **{f"fft_order={n}": dict(fft_order=n) for n in (0, 1, 3, 6, 1000, 2**32 - 1)},
    "no filters": dict(filter_bank_size=0),
    **{
        f"window_length={v}": dict(window_length=v)
        for v in (-0.025, -1e-300, math.nan, math.inf, -math.inf, 1e10)
    },
    **{
        f"window_shift={v}": dict(window_shift=v)
        for v in (-0.01, -1e-300, math.nan, math.inf, -math.inf, 1e10)
    },
    # 2^18 s at 16384 Hz is exactly 2^32 samples
    "window 2^32 samples": dict(sample_rate=16384, window_length=2.0**18),
    "shift 2^32 samples": dict(sample_rate=16384, window_shift=2.0**18),
    # (2^19 + 1) bins x 8192 filters is 2^32 + 8192 elements, 8192 after a wrap
    "filter matrix over 32 bits": dict(fft_order=2**20, filter_bank_size=8192),
    "DCT matrix of 2^32": dict(mfcc_size=2**31, filter_bank_size=2),
    "DCT matrix over 2^32": dict(mfcc_size=2**32 - 1, filter_bank_size=3),
    "window of 0 samples": dict(window_length=0.0),
    "window of 1 sample": dict(window_length=1.5 / 16000),
}


@pytest.mark.parametrize("changes", REFUSED.values(), ids=REFUSED.keys())
def test_refusals_leave_both_outputs(changes):
    result = capi.isolated(mfcc, np.zeros(1600), **changes)
    assert (result.rc, result.ptr, result.mfcc_length) == (capi.VIRED_FAILURE, *UNSET)


@pytest.mark.parametrize("window_length", [0.0, 1.5 / 16000])
def test_a_short_window_without_frames_is_a_success(window_length):
    succeeded(capi.isolated(mfcc, np.zeros(100), window_length=window_length), 0)


def test_a_shift_just_below_2_32_samples_is_accepted():
    # 2^32 - 0.5 samples: floored to 4294967295, which fits; no frame fits in 1600
    result = capi.isolated(mfcc, np.zeros(1600), sample_rate=16384, window_shift=2.0**18 - 2.0**-15)
    succeeded(result, 0)


def test_a_window_just_below_2_32_samples_is_not_refused():
    # 4294967295 samples fit in 32 bits; the call may only fail where the
    # tables for such a window cannot be allocated, after the row count is out
    result = capi.isolated(
        mfcc, np.zeros(1600), sample_rate=16384, window_length=2.0**18 - 2.0**-15, window_shift=1.0
    )
    assert result.mfcc_length == 0
    assert result.ptr != capi.UNSET_PTR


@pytest.mark.parametrize("window_length", [0.025, 0.5])
def test_no_frames_allocate_nothing_the_size_of_a_window(window_length):
    # At 2^32 - 1 Hz a 25 ms window is 107 million samples (860 MB a table)
    # and a 0.5 s one 2^31; with no frame to analyse neither the window nor
    # the frame buffer may be built, or the child's 1 GiB of headroom runs out.
    result = capi.isolated(
        mfcc, np.zeros(1000), sample_rate=4294967295, window_length=window_length
    )
    succeeded(result, 0)
