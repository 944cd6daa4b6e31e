"""The array functions (vector lanes) against the scalar functions, bit for bit.

log_array, sin_array and cos_array must give the scalar correctly rounded
functions' values (which bench/crmath_check.py compares with mpmath). This
builds both on their own (tools/crmath_harness.py) and compares them on COUNT
random arguments per function (10^8 by default), drawn from the ranges the
engine passes (filter energies, table angles, with small and huge values and
the arguments off the fast path mixed in), and on the table of hard cases;
both in the build as it runs here and with VIRED_KERNELS=sse2 (no lanes).

    python3 bench/crmath_lanes.py [--count N] [--jobs 4]
"""

import argparse
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import crmath_harness  # noqa: E402

HARD_CASES = ROOT / "tests" / "data" / "crmath_hard_cases.tsv"
CHUNK = 5_000_000


def arguments(function, n, seed):
    rng = np.random.default_rng(seed)
    if function == "log":
        parts = [
            # filter energies: a wide span of magnitudes, and near 1
            np.exp(rng.uniform(-30, 45, n - n // 4 - n // 100)),
            rng.uniform(0.99, 1.01, n // 4),
            np.ldexp(rng.uniform(-2, 2, n // 100), rng.integers(-1074, 1024, n // 100)),
        ]
    else:
        near = n // 4
        wide = n // 100
        parts = [
            rng.uniform(-7, 7, n // 4),
            rng.integers(1, 600000, near) * (np.pi / 2) + rng.uniform(-0.05, 0.05, near),
            rng.uniform(-5000, 5000, n - 2 * (n // 4) - near - wide),
            np.ldexp(rng.uniform(1, 2, n // 4), rng.integers(-30, 20, n // 4))
            * rng.choice([-1, 1], n // 4),
            np.ldexp(rng.uniform(-2, 2, wide), rng.integers(-1074, 1024, wide)),
        ]
    xs = np.concatenate(parts)
    rng.shuffle(xs)
    return xs


def differing(exe, array_function, xs, env):
    got = crmath_harness.evaluate(exe, array_function, xs, env=env)
    want = crmath_harness.evaluate(exe, crmath_harness.ARRAY_FUNCTIONS[array_function], xs, env=env)
    bad = np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))
    return [(float(xs[i]).hex(), float(got[i]).hex(), float(want[i]).hex()) for i in bad]


def check_chunk(exe, array_function, count, start, env):
    function = crmath_harness.ARRAY_FUNCTIONS[array_function]
    seed = start + crmath_harness.FUNCTIONS.index(function)
    xs = arguments(function, min(CHUNK, count - start), seed)
    return differing(exe, array_function, xs, env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100_000_000)
    parser.add_argument("--jobs", type=int, default=4)
    a = parser.parse_args()
    exe = crmath_harness.build()
    rows = [
        line.split("\t") for line in HARD_CASES.read_text().splitlines() if not line.startswith("#")
    ]
    for env, label in ((None, "as built"), ({"VIRED_KERNELS": "sse2"}, "VIRED_KERNELS=sse2")):
        count = a.count if env is None else a.count // 10
        for array_function, function in crmath_harness.ARRAY_FUNCTIONS.items():
            t0 = time.perf_counter()
            seeds = range(0, count, CHUNK)
            with ThreadPoolExecutor(a.jobs) as pool:
                results = pool.map(partial(check_chunk, exe, array_function, count, env=env), seeds)
                bad = [b for r in results for b in r]
            hard = np.array(
                [np.uint64(int(x, 16)).view(np.float64) for f, x, _, _, _ in rows if f == function]
            )
            bad_hard = differing(exe, array_function, hard, env)
            print(
                f"{label}: {array_function:9s} {count:>11,} random arguments, {len(bad)} differ "
                f"from {function}; {len(hard)} hard cases, {len(bad_hard)} differ "
                f"({time.perf_counter() - t0:.0f} s)"
            )
            for x, g, w in (bad + bad_hard)[:10]:
                print(f"    {array_function}({x}) = {g}, {function} gives {w}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
