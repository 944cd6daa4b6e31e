"""Samples that are NaN or infinite: the same bits on every road and variant.

A NaN or infinite sample makes NaNs in the transform (inf - inf, 0 * inf, a
NaN operand), and two NaNs that meet in an addition or a product leave one of
them, by operand order: IEEE fixes every finite and infinite result whatever
the order of a commutative operation, but not the sign or payload of a NaN,
and the compiler orders the operands of commutative operations as it likes
(the plain loop's own AVX2 and baseline clones disagreed on such frames).
So every NaN of a result is the one quiet NaN with the sign clear, and the
block variants (8, 4 and 2 lanes), the plain loop, the whole call and the
stream under any chunking agree bit for bit, NaN included.
"""

import numpy as np
import pytest

from vired_tools import _engine

VARIANTS = ["plain", "sse2", "avx2", "avx512"]
QUIET_NAN = np.float64("nan").view(np.uint64)

# Rates and transforms from 256 to 16384 points, the window close to the
# transform (a zero tail below it, none at 256 points), ten-millisecond
# shifts: tens of frames, so that whole blocks and tails of every width occur.
SETUPS = [
    (16000, 256, 0.016, 0.010),
    (16000, 512, 0.025, 0.010),
    (22050, 1024, 0.025, 0.010),
    (48000, 2048, 0.025, 0.010),
    (96000, 4096, 0.025, 0.010),
    (48000, 8192, 0.150, 0.020),
    (96000, 16384, 0.150, 0.020),
]


def plan(monkeypatch, variant, rate, fft_order, window, shift, kind):
    monkeypatch.setenv("VIRED_KERNELS", variant)
    return _engine.Plan(rate, 40, 13, fft_order, 0.0, rate / 2.0, 0.97, window, shift, kind)


def hostile(rate, window, shift, seed):
    """Noise with NaNs of both signs and of payloads of their own (one
    signalling), and infinities of both signs, several to a frame in some
    frames (their differences and products make NaNs of their own) and none
    in others."""
    rng = np.random.default_rng(seed)
    n = int(rate * (window + 28 * shift))
    signal = rng.standard_normal(n)
    payload = np.array([0x7FF8_0000_DEAD_BEEF, 0xFFF4_0000_0000_0001], dtype=np.uint64).view(
        np.float64
    )
    specials = np.concatenate([[np.nan, -np.nan, np.inf, -np.inf], payload])
    # In the first 40% of the signal: the frames of the rest stay finite.
    where = rng.choice(n * 2 // 5, size=24, replace=False)
    signal[where] = rng.choice(specials, size=where.size)
    # Both infinities side by side: the emphasis forms inf - inf.
    at = n // 4
    signal[at : at + 2] = [np.inf, np.inf]
    signal[at + 7] = -np.inf
    return signal


def chunked(p, signal, sizes):
    stream = _engine.Stream(p)
    rows, start, k = [], 0, 0
    while start < signal.size:
        size = sizes[k % len(sizes)]
        rows.append(stream.push(signal[start : start + size]))
        start += size
        k += 1
    rows.append(stream.finish())
    return np.vstack(rows)


def assert_bits(got, want, what):
    assert got.shape == want.shape, what
    differ = np.argwhere(got.view(np.uint64) != want.view(np.uint64))
    if differ.size:
        r, c = differ[0]
        raise AssertionError(
            f"{what}: {len(differ)} values differ, first at row {r} column {c}: "
            f"{got[r, c]!r} ({got[r, c].hex()}) != {want[r, c]!r} ({want[r, c].hex()})"
        )


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("kind", [_engine.KIND_MFCC, _engine.KIND_FBANK], ids=["mfcc", "fbank"])
@pytest.mark.parametrize("setup", SETUPS, ids=[f"{s[0]}Hz-{s[1]}" for s in SETUPS])
def test_nonfinite_samples_give_the_same_bits_everywhere(monkeypatch, variant, kind, setup):
    rate, fft_order, window, shift = setup
    signal = hostile(rate, window, shift, seed=fft_order + kind)
    reference = plan(monkeypatch, "plain", rate, fft_order, window, shift, kind).compute(signal)
    p = plan(monkeypatch, variant, rate, fft_order, window, shift, kind)
    whole = p.compute(signal)
    # Some rows are NaN, some not: the case is what it means to be.
    nan_rows = np.isnan(whole).any(axis=1)
    assert nan_rows.any() and not nan_rows.all()
    assert_bits(whole, reference, f"{variant} against plain")
    nans = whole[np.isnan(whole)].view(np.uint64)
    assert (nans == QUIET_NAN).all(), f"NaNs {sorted({hex(v) for v in nans})}"
    # A frame at a time, a few frames at a time (tails of 1 to 7 frames),
    # uneven chunks, one chunk.
    frame_shift, frame_window = p.shift, p.window
    chunkings = [
        [frame_shift],
        [3 * frame_shift + 1, 5 * frame_shift - 1],
        [1, frame_window + 17, 7 * frame_shift, 2],
        [signal.size],
    ]
    for sizes in chunkings:
        assert_bits(chunked(p, signal, sizes), whole, f"{variant} stream in chunks of {sizes}")
