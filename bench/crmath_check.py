"""The engine's correctly rounded functions against mpmath on many arguments.

Builds the functions on their own (tools/crmath_harness.py), evaluates each
over COUNT random arguments (10^7 by default) drawn from the ranges the
engine passes and from the whole range of doubles, and compares every value
with mpmath's at 200 bits, rounded once (tests/crmath_model.py), on all cores.
Prints, per function, the arguments checked, the wrong ones (there must be
none) and the time per value of the function and of the C library's.

    python3 bench/crmath_check.py [--count N] [--functions log,sin,...]
"""

import argparse
import math
import os
import sys
import time
from multiprocessing import Pool
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
import crmath_harness  # noqa: E402
import crmath_model  # noqa: E402

MODEL = {
    "log": crmath_model.log,
    "log10": crmath_model.log10,
    "exp10": crmath_model.exp10,
    "sin": crmath_model.sin,
    "cos": crmath_model.cos,
    "pow": crmath_model.power,
}


def arguments(function, n, seed):
    rng = np.random.default_rng(seed)
    third = n // 3
    rest = n - 2 * third
    if function == "log":
        parts = [
            rng.uniform(1e-6, 1e5, third),
            rng.uniform(0.99, 1.01, third),
            np.ldexp(rng.uniform(1, 2, rest), rng.integers(-1074, 1024, rest)),
        ]
    elif function == "log10":
        parts = [
            rng.uniform(1, 31, third),
            rng.uniform(0.5, 2, third),
            np.ldexp(rng.uniform(1, 2, rest), rng.integers(-1000, 1000, rest)),
        ]
    elif function == "exp10":
        parts = [
            rng.uniform(-1, 3, third),
            rng.uniform(-10, 10, third),
            rng.uniform(-330, 310, rest),
        ]
    elif function == "pow":
        parts = [
            rng.uniform(0, 1, third),
            rng.uniform(0.99, 1, third),
            np.ldexp(rng.uniform(1, 2, rest), rng.integers(-1000, 0, rest)),
        ]
    else:
        # Near multiples of pi/2 below 2^20 (small reduced arguments with a
        # large low part of the reduction), and the tables' range.
        half = third // 2
        near = rng.integers(1, 600000, half) * (np.pi / 2) + rng.uniform(-0.05, 0.05, half)
        parts = [
            np.concatenate([rng.uniform(-7, 7, third - half), near]),
            rng.uniform(-5000, 5000, third),
            np.ldexp(rng.uniform(1, 2, rest), rng.integers(-30, 1024, rest))
            * rng.choice([-1, 1], rest),
        ]
    return np.concatenate(parts)


def check(job):
    function, xs, got = job
    f = MODEL[function]
    wrong = []
    for x, g in zip(xs.tolist(), got.tolist()):
        w = f(x, 0.85) if function == "pow" else f(x)
        if g != w and not (math.isnan(g) and math.isnan(w)):
            wrong.append((x, g, w))
    return len(xs), wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=10_000_000)
    parser.add_argument("--functions", default=",".join(crmath_harness.FUNCTIONS))
    a = parser.parse_args()
    exe = crmath_harness.build()
    chunk = 20_000
    with Pool(os.cpu_count()) as pool:
        for function in a.functions.split(","):
            xs = arguments(function, a.count, crmath_harness.FUNCTIONS.index(function) + 1)
            t0 = time.perf_counter()
            got = crmath_harness.evaluate(exe, function, xs, 0.85 if function == "pow" else None)
            ours = (time.perf_counter() - t0) / len(xs)
            libm = {"exp10": lambda v: np.power(10.0, v), "pow": lambda v: np.power(v, 0.85)}
            f = libm[function] if function in libm else getattr(np, function)
            t0 = time.perf_counter()
            f(xs)
            theirs = (time.perf_counter() - t0) / len(xs)
            jobs = [
                (function, xs[i : i + chunk], got[i : i + chunk]) for i in range(0, len(xs), chunk)
            ]
            checked, wrong = 0, []
            for n, w in pool.imap_unordered(check, jobs):
                checked += n
                wrong += w
            print(
                f"{function:6s} {checked:>11,} arguments, {len(wrong)} wrong; "
                f"{ours * 1e9:.0f} ns per value through the program (NumPy's: {theirs * 1e9:.1f} ns)"
            )
            for x, g, w in wrong[:10]:
                print(f"    {function}({x.hex()}) = {g.hex()}, correctly rounded {w.hex()}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
