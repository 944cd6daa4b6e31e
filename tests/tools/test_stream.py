"""MfccStream: any chunking of a signal gives the rows of one call over it."""

import tracemalloc

import numpy as np
import pytest

import vired
from vired_tools import MfccStream

RATE = 16000
# 25 ms windows and 10 ms shifts: 400 and 160 samples.
WINDOW, SHIFT = 400, 160


def whole(signal, stream):
    return vired.compute_from_data(signal, stream.sample_rate, *stream.params)[0]


def streamed(stream, signal, plan):
    """Feed ``signal`` in chunks of the sizes ``plan`` yields, then finish."""
    rows, at = [], 0
    for size in plan:
        if at >= signal.size and size:
            break
        part = stream.accept(signal[at : at + size])
        assert part.shape[1] == stream.params.mfcc_size
        rows.append(part)
        at += size
    rows.append(stream.accept(signal[at:]))
    rows.append(stream.finish())
    return np.concatenate(rows)


def random_plan(rng, sizes):
    while True:
        yield int(rng.choice(sizes))


# Lengths around the boundaries that decide which frames exist and which are
# complete: below one shift, one window, windows plus a shift, and multiples.
LENGTHS = [
    0,
    1,
    SHIFT - 1,
    SHIFT,
    SHIFT + 1,
    WINDOW - 1,
    WINDOW,
    WINDOW + 1,
    WINDOW + SHIFT - 1,
    WINDOW + SHIFT,
    10 * SHIFT - 1,
    10 * SHIFT,
    10 * SHIFT + 1,
    3001,
]


@pytest.mark.parametrize("length", LENGTHS)
def test_chunk_plans_give_the_whole_call(length):
    rng = np.random.default_rng(length)
    signal = rng.uniform(-1, 1, length)
    plans = {
        "one sample at a time": iter(lambda: 1, None),
        "10 ms": iter(lambda: SHIFT, None),
        "shorter than a shift": iter(lambda: 37, None),
        "empty chunks between": iter([0, 5, 0, 0, 395, 0, 160] + [0, 161] * 100),
        "longer than the signal": iter([length + 1000]),
        "random": random_plan(rng, [0, 1, 2, 7, 159, 160, 161, 399, 400, 401, 1000]),
    }
    for name, plan in plans.items():
        stream = MfccStream(RATE)
        assert np.array_equal(streamed(stream, signal, plan), whole(signal, stream)), name


@pytest.mark.filterwarnings("ignore:fft_order=256 is shorter")
@pytest.mark.parametrize(
    "options",
    [
        {"window_length": 0.005, "window_shift": 0.010},  # window shorter than the shift
        {"window_length": 0.032, "window_shift": 0.032},  # no overlap
        {"window_length": 0.050, "window_shift": 0.001},  # many windows in flight
        {"window_length": 0.040, "fft_order": 256},  # window cut at the FFT length
        {"emphasis": 0.0, "filters": 26, "coefficients": 20, "lower": 300.0, "upper": 3400.0},
    ],
)
def test_other_framings_over_random_plans(options):
    rng = np.random.default_rng(7)
    for length in (0, 17, 799, 800, 801, 4321):
        signal = rng.uniform(-1, 1, length)
        for _ in range(5):
            stream = MfccStream(RATE, **options)
            got = streamed(stream, signal, random_plan(rng, [0, 1, 13, 80, 640, 2000]))
            assert np.array_equal(got, whole(signal, stream))


def test_other_rates_and_inputs():
    # 44.1 kHz takes a 2048-point FFT by default; list chunks are turned into
    # doubles as the module turns its input, float32 chunks widened exactly,
    # and int16 chunks are 16-bit PCM, scaled by 2^-15 as a 16-bit file is read.
    rate = 44100
    rng = np.random.default_rng(3)
    pcm = rng.integers(-2000, 2000, 9000).astype(np.int16)
    for signal, expected in [
        (pcm, pcm * 2.0**-15),
        (pcm * 2.0**-15, pcm * 2.0**-15),
        (pcm.astype(np.float32), pcm.astype(np.float64)),
    ]:
        stream = MfccStream(rate)
        assert stream.params.fft_order == 2048
        rows = [stream.accept(list(signal[:1000])), stream.accept(signal[1000:])]
        rows.append(stream.finish())
        whole = vired.compute_from_data(expected, rate, *stream.params)[0]
        assert np.array_equal(np.concatenate(rows), whole), signal.dtype


def test_rows_come_as_soon_as_a_frame_is_complete():
    stream = MfccStream(RATE)
    assert stream.accept(np.zeros(WINDOW - 1)).shape == (0, 13)
    assert stream.accept(np.zeros(1)).shape == (1, 13)  # frame 0's window is full
    assert stream.accept(np.zeros(SHIFT - 1)).shape == (0, 13)
    assert stream.accept(np.zeros(1)).shape == (1, 13)  # and frame 1's
    assert stream.accept(np.zeros(10 * SHIFT)).shape == (10, 13)
    # 400 + 11 * 160 = 2160 samples hold 13 whole shifts: frame 12 (from 1920)
    # reaches past the end.
    assert stream.finish().shape == (1, 13)
    assert stream.frames_returned == 13


def test_memory_stays_bounded_by_a_window_and_a_chunk():
    rng = np.random.default_rng(5)
    chunk = rng.uniform(-1, 1, SHIFT)
    stream = MfccStream(RATE)
    for _ in range(50):
        stream.accept(chunk)
    tracemalloc.start()
    try:
        # Ten minutes of audio, 10 ms at a time; its signal would be 77 MB.
        for _ in range(60_000):
            stream.accept(chunk)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert stream.samples_accepted == 60_050 * SHIFT
    assert peak < 64 * 1024


def test_refusals():
    stream = MfccStream(RATE)
    with pytest.raises(ValueError, match="channels-first"):
        stream.accept(np.zeros((2, 160)))
    stream.finish()
    with pytest.raises(ValueError, match="after finish"):
        stream.accept(np.zeros(160))
    with pytest.raises(ValueError, match="already"):
        stream.finish()
    with pytest.raises(ValueError, match="coefficients"):
        MfccStream(RATE, filters=10, coefficients=13)


def test_a_plan_beyond_memory_is_refused_before_any_table_is_built(monkeypatch):
    # As on a machine with 8 GB free: 2^26 bins by 40 filters would be a
    # 21 GB filter bank, and its runs of non-zero weights 4 GB more.
    monkeypatch.setattr("vired_tools.memory._available_memory", lambda: 8 << 30)
    with pytest.raises(ValueError, match=r"needs about .* GB \(filter bank: 25.8 GB\)"):
        MfccStream(RATE, fft_order=1 << 27)
    MfccStream(RATE, fft_order=1 << 20)
