"""vired_tools.lhotse.ViredFbank against lhotse's own Fbank: agreement and
speed on one long signal.

The signal is bench/compare.py's speech-like audio (16 kHz), at full scale
1.0 as float32, the samples lhotse hands an extractor. lhotse's Fbank runs
as its users run it: ``Fbank().extract(samples, 16000)`` with torch's
default threads, and again with ``torch.set_num_threads(1)``. vired runs on
one thread. Each peer run is preceded and followed by a run of vired, and
the ratio is taken against the mean of those neighbours; the table gives the
median over the rounds and the range.

lhotse needs torch, which the project's tests do not install; run this in a
venv of your own (``pip install torch==<a CPU build> lhotse urllib3 lilcom``
beside vired's build on PYTHONPATH):

    python3 bench/lhotse_speed.py               # 600 s of audio, 5 rounds
    python3 bench/lhotse_speed.py --quick       # 30 s, 2 rounds

This prints figures and asserts nothing about them.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path
from typing import List, Tuple

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

from compare import make_speech  # noqa: E402


def timed(extractor: object, x: np.ndarray) -> float:
    start = time.perf_counter()
    extractor.extract(x, 16000)  # type: ignore[attr-defined]
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.rounds = 30.0, 2

    import lhotse
    import torch
    from lhotse import Fbank, Mfcc

    from vired_tools.lhotse import ViredFbank, ViredMfcc

    x = (make_speech(args.seconds) / 32768.0).astype(np.float32)
    threads = torch.get_num_threads()
    print(
        f"lhotse {lhotse.__version__}, torch {torch.__version__} ({threads} threads by "
        f"default), {args.seconds:g} s of audio at 16 kHz, {args.rounds} rounds"
    )
    for label, peer, ours in (("fbank", Fbank(), ViredFbank()), ("mfcc", Mfcc(), ViredMfcc())):
        a = peer.extract(x, 16000)
        b = ours.extract(x, 16000)
        d = np.abs(a.astype(np.float64) - b)
        print(f"{label}: {a.shape} largest difference {d.max():.2g}, median {np.median(d):.2g}")
        frames = a.shape[0]
        rows: List[Tuple[str, float, List[float]]] = []
        mine: List[float] = []
        for name, n in (
            (f"lhotse {label}, {threads} threads", threads),
            (f"lhotse {label}, 1 thread", 1),
        ):
            ratios: List[float] = []
            peer_times: List[float] = []
            for _ in range(args.rounds):
                torch.set_num_threads(n)
                before = timed(ours, x)
                t = timed(peer, x)
                after = timed(ours, x)
                torch.set_num_threads(threads)
                mine += [before, after]
                peer_times.append(t)
                ratios.append(t / ((before + after) / 2))
            rows.append((name, statistics.median(peer_times), ratios))
        print("| entry | µs per frame | × vired (neighbours) | range |")
        print("|---|---:|---:|---:|")
        for name, t, ratios in rows:
            print(
                f"| {name} | {t / frames * 1e6:.2f} | {statistics.median(ratios):.2f}× | "
                f"{min(ratios):.2f}–{max(ratios):.2f} |"
            )
        print(
            f"| vired_tools.lhotse (one thread) | {statistics.median(mine) / frames * 1e6:.2f} | 1.00× | |"
        )


if __name__ == "__main__":
    main()
