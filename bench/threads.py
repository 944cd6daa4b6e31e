"""How vired_tools.mfcc scales over threads: one long call on J threads, and
N calls side by side on threads and on processes.

One call: half an hour of audio (--call-seconds) analysed with threads=J and
with threads=1, alternately in each round; the speed-up is one thread's time
over J threads', its share that over J (the aim is 0.6 at J = min(8, cores)),
for the design's MFCC and fbank and the Kaldi fbank through vired_tools (whose
look at the samples for NaN and infinities runs on the same threads), and for
the engine's plan alone.

Side by side: N threads each analyse a signal of their own with vired_tools.mfcc (the engine
lets go of the interpreter lock while it computes); N processes do the same in
a pool started beforehand. Each figure is a rate in frames per second, and its
share is that rate over N times one thread's, measured in the same round right
before. The median of the rounds is printed; the machine's load average is
printed too, since threads cannot scale past the cores that are idle. Each
task is 15 minutes of audio by default (about 100 ms of analysis or more), so
that starting threads and tasks does not weigh in the figures.

    python3 bench/threads.py [--seconds 900] [--call-seconds 1800] [--rounds 3]
                             [--counts 1,2,4,8]
"""

from __future__ import annotations

import argparse
import concurrent.futures as futures
import os
import statistics
import time
from typing import Dict, List

# As the vired command does: NumPy's BLAS pool at one thread. Its threads
# spin while they wait, and on a shared machine they would take the cores
# that the engine's threads are measured on. Set before NumPy is loaded.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import vired_tools  # noqa: E402
import vired_tools.options  # noqa: E402
import vired_tools.plans  # noqa: E402
from vired_tools import kaldi  # noqa: E402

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
    # One engine thread per call: the calls themselves are side by side.
    return vired_tools.mfcc(signal(k), RATE, threads=1).mfccs.shape[0]


_PLAN = vired_tools.plans.plan_for(vired_tools.options.resolve(RATE), RATE)

ONE_CALL = {
    "engine mfcc": lambda x, j: _PLAN.compute(x, threads=j),
    "mfcc": lambda x, j: vired_tools.mfcc(x, RATE, threads=j),
    "fbank": lambda x, j: vired_tools.fbank(x, RATE, threads=j),
    "kaldi-fbank": lambda x, j: kaldi.fbank(x, RATE, num_mel_bins=80, threads=j),
}


def one_call(seconds: float, counts: List[int], rounds: int) -> None:
    """One call over `seconds` of audio on J threads against one thread."""
    x = np.random.default_rng(1).uniform(-0.5, 0.5, int(seconds * RATE))
    print(f"one call over {seconds:g} s of 16 kHz audio; median of {rounds} rounds")
    print(
        f"{'kind':<12} {'J':>3} {'1 thread ms':>12} {'J threads ms':>13} {'speed-up':>9} {'share':>6}"
    )
    for kind, compute in ONE_CALL.items():
        compute(x, 1)
        for j in counts:
            if j == 1:
                continue
            compute(x, j)
            ones, manys = [], []
            for _ in range(rounds):
                start = time.perf_counter()
                compute(x, 1)
                ones.append(time.perf_counter() - start)
                start = time.perf_counter()
                compute(x, j)
                manys.append(time.perf_counter() - start)
            speedups = [a / b for a, b in zip(ones, manys)]
            speedup = statistics.median(speedups)
            print(
                f"{kind:<12} {j:>3} {1e3 * statistics.median(ones):12.1f} "
                f"{1e3 * statistics.median(manys):13.1f} {speedup:9.2f} {speedup / j:6.2f}"
            )


def timed(pool: futures.Executor, ks: List[int]) -> float:
    start = time.perf_counter()
    frames = sum(pool.map(analyse, ks))
    return frames / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=900.0, help="audio per signal")
    parser.add_argument("--call-seconds", type=float, default=1800.0, help="audio of the one call")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-side-by-side", action="store_true")
    parser.add_argument("--counts", default=f"1,2,4,{min(8, len(os.sched_getaffinity(0)))}")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    print(
        f"load average {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} usable cores "
        f"of {os.cpu_count()}"
    )
    one_call(args.call_seconds, counts, args.rounds)
    if args.skip_side_by_side:
        return
    print()
    set_seconds(args.seconds)
    print(
        f"side by side: {args.seconds:g} s of 16 kHz audio per signal, speech defaults, "
        f"one engine thread per call; median of {args.rounds} rounds"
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
