"""What MfccStream costs per frame against one call over the whole signal.

The signal is fed in chunks of 10 ms (one frame per call, the live case),
100 ms and 1 s. Each streamed run is timed with a whole-signal call right
before and right after it, and its ratio taken against the mean of those two
neighbours, so that load from other work on the machine cancels; the median
over the rounds is printed.

    python3 bench/stream.py [--minutes 10] [--rounds 5]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import vired
from vired_tools import MfccStream

RATE = 16000


def whole_call(signal: np.ndarray, stream: MfccStream) -> float:
    start = time.perf_counter()
    vired.compute_from_data(signal, RATE, *stream.params)
    return time.perf_counter() - start


def streamed(signal: np.ndarray, chunk: int) -> float:
    stream = MfccStream(RATE)
    start = time.perf_counter()
    for at in range(0, signal.size, chunk):
        stream.accept(signal[at : at + chunk])
    stream.finish()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    signal = rng.uniform(-0.5, 0.5, int(args.minutes * 60 * RATE))
    probe = MfccStream(RATE)
    frames = signal.size // probe.params.frame_shift(RATE)
    print(
        f"{args.minutes:g} min of 16 kHz audio, {frames} frames, 25 ms / 10 ms, "
        f"512-point FFT, 40 filters, 13 coefficients; median of {args.rounds} rounds"
    )
    print(f"{'chunk':>8} {'us/frame':>9} {'whole call us/frame':>20} {'x whole call':>13}")
    for chunk_ms in (10, 100, 1000):
        chunk = RATE * chunk_ms // 1000
        ratios, costs, neighbours = [], [], []
        for _ in range(args.rounds):
            before = whole_call(signal, probe)
            cost = streamed(signal, chunk)
            after = whole_call(signal, probe)
            ratios.append(cost / ((before + after) / 2))
            costs.append(cost)
            neighbours.append((before + after) / 2)
        print(
            f"{chunk_ms:>6}ms {statistics.median(costs) / frames * 1e6:9.2f} "
            f"{statistics.median(neighbours) / frames * 1e6:20.2f} "
            f"{statistics.median(ratios):12.2f}x"
        )


if __name__ == "__main__":
    main()
