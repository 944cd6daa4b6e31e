"""How vired_tools.mfcc scales over threads, next to processes.

N threads each analyse a signal of their own with vired_tools.mfcc (the engine
lets go of the interpreter lock while it computes); N processes do the same in
a pool started beforehand. Each figure is a rate in frames per second, and its
share is that rate over N times one thread's, measured in the same round right
before. The median of the rounds is printed; the machine's load average is
printed too, since threads cannot scale past the cores that are idle. Each
task is 15 minutes of audio by default (about 100 ms of analysis or more), so
that starting threads and tasks does not weigh in the figures.

    python3 bench/threads.py [--seconds 900] [--rounds 3] [--counts 1,2,4,8]
"""

from __future__ import annotations

import argparse
import concurrent.futures as futures
import os
import statistics
import time
from typing import Dict, List

import numpy as np

import vired_tools

RATE = 16000


_SIGNALS: Dict[int, np.ndarray] = {}
_SECONDS = [900.0]


def signal(k: int) -> np.ndarray:
    """Signal k, made once in each process, so that neither threads nor
    processes pay for moving samples: only the analysis is timed."""
    if k not in _SIGNALS:
        rng = np.random.default_rng(k)
        _SIGNALS[k] = rng.uniform(-0.5, 0.5, int(_SECONDS[0] * RATE))
    return _SIGNALS[k]


def set_seconds(seconds: float) -> None:
    _SECONDS[0] = seconds


def analyse(k: int) -> int:
    return vired_tools.mfcc(signal(k), RATE).mfccs.shape[0]


def timed(pool: futures.Executor, ks: List[int]) -> float:
    start = time.perf_counter()
    frames = sum(pool.map(analyse, ks))
    return frames / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=900.0, help="audio per signal")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--counts", default=f"1,2,4,{min(8, os.cpu_count() or 1)}")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    set_seconds(args.seconds)
    print(
        f"{args.seconds:g} s of 16 kHz audio per signal, speech defaults; "
        f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
        f"median of {args.rounds} rounds"
    )
    print(f"{'N':>3} {'threads frames/s':>17} {'share':>6} {'processes frames/s':>19} {'share':>6}")
    with futures.ThreadPoolExecutor(1) as one:
        for n in counts:
            signals = list(range(n))
            for k in signals:
                analyse(k)
            shares_t, shares_p, rates_t, rates_p = [], [], [], []
            with (
                futures.ThreadPoolExecutor(n) as threads,
                futures.ProcessPoolExecutor(
                    n, initializer=set_seconds, initargs=(args.seconds,)
                ) as processes,
            ):
                # The workers are up, and each has made every signal.
                list(processes.map(analyse, signals * n))
                for _ in range(args.rounds):
                    single = timed(one, signals[:1])
                    rate_t = timed(threads, signals)
                    rate_p = timed(processes, signals)
                    rates_t.append(rate_t)
                    rates_p.append(rate_p)
                    shares_t.append(rate_t / (n * single))
                    shares_p.append(rate_p / (n * single))
            print(
                f"{n:>3} {statistics.median(rates_t):17.0f} {statistics.median(shares_t):6.2f} "
                f"{statistics.median(rates_p):19.0f} {statistics.median(shares_p):6.2f}"
            )


if __name__ == "__main__":
    main()
