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
