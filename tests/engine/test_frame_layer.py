"""The frame layer's transform of any length, through the Kaldi kinds: a
frame whose length is no power of two (round_to_power_of_two=False) goes
through the mixed-radix transform, which must give the power spectrum that
NumPy's float64 transform gives, to the rounding of either."""

import numpy as np
import pytest
import soundfile
from support import EXAMPLE

from vired_tools import _engine


def kaldi_mel_filters(rate, length, bins, low, high):
    """Kaldi's triangular filters on its mel scale, bin-major, the Nyquist
    bin in none (NumPy's log: within a unit in the last place of the
    engine's)."""

    def mel(hz):
        return 1127.0 * np.log(1.0 + hz / 700.0)

    lo, hi = mel(low), mel(high)
    delta = (hi - lo) / (bins + 1)
    freqs = mel(rate / length * np.arange(length // 2))
    w = np.zeros((length // 2 + 1, bins))
    for b in range(bins):
        left, centre, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        inside = (freqs > left) & (freqs < right)
        rising = (freqs - left) / (centre - left)
        falling = (right - freqs) / (right - centre)
        w[: length // 2, b] = np.where(inside, np.where(freqs <= centre, rising, falling), 0.0)
    return w


# Lengths whose factors take every butterfly: 2, 3, 4, 5 and the generic one
# (11, 19, 29), even and odd; and a prime beyond the generic butterflies,
# 401, alone and as the half of 802 (the chirp convolution).
@pytest.mark.parametrize(
    ("rate", "frame_ms"),
    [
        (16000, 25.0),
        (22050, 25.0),
        (44100, 25.0),
        (8000, 30.0),
        (11025, 20.0),
        (48000, 25.0),
        (16000, 25.0625),
        (32000, 25.0625),
    ],
)
def test_any_length_power_spectrum_against_numpy(rate, frame_ms):
    samples, _ = soundfile.read(str(EXAMPLE), dtype="float64")
    x = samples[: 2 * rate] * 32768.0
    options = dict(
        sample_frequency=float(rate),
        frame_length_ms=frame_ms,
        round_to_power_of_two=False,
        window_type="rectangular",
        preemph_coeff=0.0,
        remove_dc_offset=False,
        use_log_fbank=False,
        use_power=True,
        num_mel_bins=23,
    )
    plan = _engine.KaldiPlan("fbank", **options)
    length = plan.window
    assert plan.fft_length == length and length & (length - 1) != 0
    got = np.frombuffer(plan.compute(x)).reshape(-1, plan.columns)
    frames = np.lib.stride_tricks.sliding_window_view(x, length)[:: plan.shift][: got.shape[0]]
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    expected = power @ kaldi_mel_filters(rate, length, 23, 20.0, rate / 2)
    # Both transforms are accurate to a few units of the float64 rounding of
    # the frame's largest bin; a filter's energy is compared at that scale.
    scale = power.max(axis=1, keepdims=True)
    assert (np.abs(got - expected) <= 1e-12 * scale).all()


HTK, KALDI, SLANEY = 0, 1, 2
IN_MEL, IN_HERTZ, IN_BINS = 0, 1, 2
NONE, UNIT_AREA = 0, 1


def layer_bank(scale, triangle, norm, filters, length, rate, low, high):
    data, empty = _engine.frame_mel_bank(scale, triangle, norm, filters, length, rate, low, high)
    return np.frombuffer(data).reshape(length // 2 + 1, filters), empty


# The design's cases: its defaults, small and large orders, edges at 0 Hz
# and at Nyquist, more filters than some bins hold (empty ones).
@pytest.mark.parametrize(
    ("fft_order", "filters", "rate", "upper", "lower"),
    [
        (512, 40, 16000, 6855.4976, 133.3333),
        (256, 24, 8000, 4000.0, 0.0),
        (2048, 80, 48000, 24000.0, 20.0),
        (64, 40, 16000, 8000.0, 0.0),
        (1024, 128, 44100, 11025.0, 300.0),
    ],
)
def test_rounded_edges_are_the_designs_bank_bit_for_bit(fft_order, filters, rate, upper, lower):
    import capi

    p = capi.lib._create_mel_filter_bank(fft_order, filters, rate, upper, lower)
    expected = np.array(capi.take_doubles(p, (fft_order // 2 + 1) * filters))
    got, empty = layer_bank(HTK, IN_BINS, UNIT_AREA, filters, fft_order, float(rate), lower, upper)
    assert np.array_equal(got.ravel(), expected)
    assert empty == int((expected.reshape(got.shape).max(axis=0) <= 0).sum())


def test_rounded_edges_past_nyquist_are_refused():
    with pytest.raises(ValueError, match="Nyquist"):
        layer_bank(HTK, IN_BINS, UNIT_AREA, 40, 512, 16000.0, 0.0, 9000.0)


@pytest.mark.parametrize(("rate", "length", "filters"), [(16000, 512, 23), (22050, 551, 80)])
def test_kaldis_bank_against_numpy(rate, length, filters):
    got, empty = layer_bank(KALDI, IN_MEL, NONE, filters, length, float(rate), 20.0, rate / 2)
    expected = kaldi_mel_filters(rate, length, filters, 20.0, rate / 2)
    # NumPy's log against the correctly rounded one: a unit in the last place.
    assert np.allclose(got, expected, rtol=1e-12, atol=1e-15) and empty == 0


@pytest.mark.parametrize(
    ("scale", "norm", "filters", "length", "rate", "high"),
    [
        (SLANEY, UNIT_AREA, 80, 400, 16000, 8000.0),
        (SLANEY, UNIT_AREA, 128, 400, 16000, 8000.0),
        (HTK, NONE, 40, 512, 16000, 8000.0),
        (HTK, UNIT_AREA, 64, 1024, 44100, 16000.0),
        (SLANEY, NONE, 40, 2048, 48000, 20000.0),
    ],
)
def test_hertz_triangles_against_transformers(scale, norm, filters, length, rate, high):
    audio_utils = pytest.importorskip("transformers.audio_utils")
    expected = audio_utils.mel_filter_bank(
        num_frequency_bins=length // 2 + 1,
        num_mel_filters=filters,
        min_frequency=0.0,
        max_frequency=high,
        sampling_rate=rate,
        norm="slaney" if norm == UNIT_AREA else None,
        mel_scale="slaney" if scale == SLANEY else "htk",
    )
    got, _ = layer_bank(scale, IN_HERTZ, norm, filters, length, float(rate), 0.0, high)
    # Their filters in float64 with NumPy's log and exp: a few units in the
    # last place of the largest weight.
    assert np.abs(got - expected).max() <= 1e-13 * np.abs(expected).max()


WINDOWS = ["povey", "hamming", "hanning", "rectangular", "blackman", "periodic hann"]


def layer_window(name, n, blackman=0.42):
    return np.frombuffer(_engine.frame_window(WINDOWS.index(name), n, blackman))


@pytest.mark.parametrize("n", [2, 3, 400, 512, 1103])
def test_the_hamming_window_is_the_designs_bit_for_bit(n):
    import capi

    expected = np.array(capi.take_doubles(capi.lib._precompute_hamming(n), n))
    assert np.array_equal(layer_window("hamming", n), expected)


def numpy_window(name, n, blackman):
    x = 2 * np.pi / (n - 1) * np.arange(n)
    if name == "povey":
        return (0.5 - 0.5 * np.cos(x)) ** 0.85
    if name == "hamming":
        return 0.54 - 0.46 * np.cos(x)
    if name == "hanning":
        return 0.5 - 0.5 * np.cos(x)
    if name == "rectangular":
        return np.ones(n)
    if name == "blackman":
        return blackman - 0.5 * np.cos(x) + (0.5 - blackman) * np.cos(2 * x)
    return np.hanning(n + 1)[:-1]  # periodic: the symmetric window of n + 1 without its last


@pytest.mark.parametrize("name", WINDOWS)
@pytest.mark.parametrize(("n", "blackman"), [(2, 0.42), (400, 0.42), (551, 0.3)])
def test_windows_against_numpy(name, n, blackman):
    # NumPy's cosine and power (and np.hanning's own form of the periodic
    # Hann) against the correctly rounded ones: a few units in the last place
    # of values of at most 1 (one is 2.2e-16 below 1 and 4.4e-16 above 0.5).
    got = layer_window(name, n, blackman)
    assert np.abs(got - numpy_window(name, n, blackman)).max() <= 1e-15
