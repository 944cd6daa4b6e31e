"""Writes the seed corpus of the fuzz targets: fuzz/corpus/wave and fuzz/corpus/data.

    python3 fuzz/make_seeds.py

The seeds are small and deterministic (a fixed random seed), and committed;
this script says how each was made. WAVE seeds are written by the tests' own
byte-level writer, so that each malformed seed differs from a good file in the
one field it names.
"""

import math
import random
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from wavefile import chunk, pcm, wave_bytes  # noqa: E402


def sine(n, bits, rate=16000, hz=440.0):
    if bits <= 8:
        return [int(127.5 + 127 * math.sin(2 * math.pi * hz * k / rate)) for k in range(n)]
    peak = 2 ** (bits - 1) - 1
    return [int(peak * 0.8 * math.sin(2 * math.pi * hz * k / rate)) for k in range(n)]


def analysis(filters, coefficients, fft_order):
    """The byte rate field from which fuzz_wave takes its filter and coefficient
    counts and its transform length (2 to 2048)."""
    return (filters - 1) | coefficients << 8 | (fft_order.bit_length() - 2) << 16


def framed(samples, window, shift):
    """Sample bytes that end in the window and the shift, in samples, which
    fuzz_wave reads from the input's last four bytes."""
    return samples + struct.pack("<HH", window, shift)


def wave_seeds():
    rng = random.Random(20240601)
    noise16 = [rng.randint(-32768, 32767) for _ in range(1200)]
    odd = chunk(b"LIST", b"odd")
    # The common analysis at 16 kHz: 40 filters, 13 coefficients, 512 points,
    # a 25 ms window every 10 ms. The other seeds keep the byte rate a plain
    # header has, which asks for one filter and a transform of 2 or 4 points:
    # the reader's work is the same, and the fuzzer tries many more of their
    # mutations a second.
    usual = {"byte_rate": analysis(40, 13, 512)}

    def speech(samples, window=400, shift=160):
        return framed(samples, window, shift)

    return {
        "pcm16.wav": wave_bytes(speech(pcm(16, sine(1600, 16))), **usual),
        "pcm8.wav": wave_bytes(speech(pcm(8, sine(900, 8))), bits=8),
        "pcm24.wav": wave_bytes(speech(pcm(24, sine(700, 24))), bits=24),
        "pcm32.wav": wave_bytes(speech(pcm(32, sine(700, 32))), bits=32),
        "pcm12.wav": wave_bytes(speech(pcm(12, sine(500, 12))), bits=12),
        "noise-8k.wav": wave_bytes(
            framed(pcm(16, noise16), 200, 80), sample_rate=8000, byte_rate=analysis(24, 12, 256)
        ),
        "data-first.wav": wave_bytes(speech(pcm(16, sine(600, 16))), order=("data", "fmt ")),
        "odd-chunk.wav": wave_bytes(
            speech(pcm(16, sine(600, 16))),
            order=("fmt ", "LIST", "data"),
            extra_chunks={"LIST": odd},
        ),
        "fmt18.wav": wave_bytes(speech(pcm(16, sine(400, 16))), fmt_extra=b"\0\0"),
        "one-sample.wav": wave_bytes(pcm(16, [0])),
        "riff-size-max.wav": wave_bytes(speech(pcm(16, sine(400, 16))), riff_size=0xFFFFFFFF),
        "data-size-claims-more.wav": wave_bytes(
            speech(pcm(16, sine(400, 16))), data_size=0x7FFFFFF0
        ),
        "rate-44100.wav": wave_bytes(
            framed(pcm(16, sine(3000, 16, 44100)), 1102, 441), sample_rate=44100
        ),
        # Any window and shift are 0 samples at a rate of 0: no frame.
        "rate-0.wav": wave_bytes(speech(pcm(16, sine(400, 16))), sample_rate=0, **usual),
        "stereo.wav": wave_bytes(pcm(16, sine(400, 16)), channels=2),
        "float.wav": wave_bytes(pcm(32, sine(400, 32)), audio_format=3, bits=32),
        # A block wider than the packed sample: 24 bits in 4 bytes, refused.
        "s24-in-4.wav": wave_bytes(
            b"".join(v.to_bytes(4, "little", signed=True) for v in sine(400, 24)),
            bits=24,
            block_align=4,
        ),
        "block-align-0.wav": wave_bytes(speech(pcm(16, sine(400, 16))), block_align=0),
        # Frames with gaps between them: the stream is repositioned before each.
        "gaps.wav": wave_bytes(framed(pcm(16, sine(1600, 16)), 100, 300)),
        "shift-equals-window.wav": wave_bytes(framed(pcm(16, sine(1600, 16)), 256, 256)),
        "window-longer-than-file.wav": wave_bytes(framed(pcm(16, sine(300, 16)), 5000, 64)),
        "window-longer-than-fft.wav": wave_bytes(
            framed(pcm(16, sine(1600, 16)), 700, 90), byte_rate=analysis(20, 10, 128)
        ),
    }


DATA_HEADER = "<IIIIdddddBI"


def data_seed(
    rate,
    fbs,
    mfcc,
    fft,
    lower,
    upper,
    emphasis,
    window,
    shift,
    samples=(),
    *,
    null_length=None,
    raw=False,
):
    flags = (1 if null_length is not None else 0) | (2 if raw else 0)
    head = struct.pack(
        DATA_HEADER,
        rate,
        fbs,
        mfcc,
        fft,
        lower,
        upper,
        emphasis,
        window,
        shift,
        flags,
        null_length or 0,
    )
    if raw:
        return head + struct.pack(f"<{len(samples)}d", *samples)
    return head + struct.pack(f"<{len(samples)}h", *samples)


def data_seeds():
    rng = random.Random(7)
    speechy = [int(8000 * math.sin(k / 7.0) + rng.randint(-500, 500)) for k in range(1600)]
    typical = (16000, 40, 13, 512, 133.3333, 6855.4976, 0.97, 0.025, 0.010)
    nan, inf = float("nan"), float("inf")
    return {
        "typical.bin": data_seed(*typical, speechy),
        "short-window.bin": data_seed(8000, 24, 12, 256, 0.0, 4000.0, 0.97, 0.016, 0.008, speechy),
        "window-longer-than-fft.bin": data_seed(
            16000, 20, 10, 128, 100.0, 8000.0, 0.5, 0.02, 0.01, speechy[:800]
        ),
        "no-coefficients.bin": data_seed(
            16000, 40, 0, 512, 0.0, 8000.0, 0.97, 0.025, 0.010, speechy
        ),
        "no-samples.bin": data_seed(*typical),
        "null-no-frames.bin": data_seed(*typical, null_length=0),
        "null-frames.bin": data_seed(*typical, null_length=1600),
        "raw-nan-inf.bin": data_seed(
            *typical, [nan, inf, -inf, 1e308, -0.0, 5e-324] * 100, raw=True
        ),
        "nan-window.bin": data_seed(
            16000, 40, 13, 512, 0.0, 8000.0, 0.97, nan, 0.010, speechy[:400]
        ),
        "negative-shift.bin": data_seed(
            16000, 40, 13, 512, 0.0, 8000.0, 0.97, 0.025, -0.01, speechy[:400]
        ),
        "huge-window.bin": data_seed(
            16000, 40, 13, 512, 0.0, 8000.0, 0.97, 1e9, 0.010, speechy[:400]
        ),
        "upper-above-nyquist.bin": data_seed(
            8000, 40, 13, 512, 0.0, 4000.5, 0.97, 0.025, 0.010, speechy[:400]
        ),
        "fft-not-power-of-two.bin": data_seed(
            16000, 40, 13, 500, 0.0, 8000.0, 0.97, 0.025, 0.010, speechy[:400]
        ),
        "max-counts.bin": data_seed(
            16000,
            0xFFFFFFFF,
            0xFFFFFFFF,
            0x80000000,
            0.0,
            8000.0,
            0.97,
            0.025,
            0.010,
            speechy[:400],
        ),
        "one-sample-window.bin": data_seed(
            16000, 4, 4, 2, 0.0, 8000.0, 0.97, 1 / 16000, 1 / 16000, speechy[:64]
        ),
    }


def main():
    for folder, seeds in (("wave", wave_seeds()), ("data", data_seeds())):
        target = HERE / "corpus" / folder
        target.mkdir(parents=True, exist_ok=True)
        for name, blob in seeds.items():
            (target / name).write_bytes(blob)
        print(f"{len(seeds)} seeds in {target.relative_to(HERE.parent)}")


if __name__ == "__main__":
    main()
