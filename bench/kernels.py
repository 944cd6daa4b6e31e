#!/usr/bin/env python3
"""The block kernels against the plain frame loop, one row per transform size.

For each transform size from 256 to 16,384 points (each at the sample rate
that takes it for a 25 ms window), every kernel variant the processor runs
(VIRED_KERNELS=avx512, avx2, sse2 and the default) is timed in fresh
processes against VIRED_KERNELS=plain: each timed process is run right
between two plain ones, and its ratio is its time per frame over the mean of
those two neighbours, so that load from other work on a shared machine
cancels. Every process's matrix is checked to equal the plain loop's bit for
bit. With --landed BUILD_TREE another build's default kernels (say main's)
are timed the same way, as "landed", with its time over this build's
default kernels' in a last column, and its matrices compared with this
build's.

    PYTHONPATH=build-dir python3 bench/kernels.py [--seconds 60] [--rounds 3]
        [--sizes 256,512,...] [--variants default,avx512,avx2,sse2] [--landed TREE]

A ratio below 1 is faster than the plain loop. This is a measurement: it
prints figures and asserts nothing about them, except that the bits agree.
"""

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys

# Transform size: the sample rate whose 25 ms window it takes (its window
# is longer than half the transform, so the transform is the default one).
SIZES = {
    256: 8000,
    512: 16000,
    1024: 22050,
    2048: 48000,
    4096: 96000,
    8192: 192000,
    16384: 384000,
}
VARIANTS = ("default", "avx512", "avx2", "sse2")
THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")

WORKER = r"""
import hashlib, importlib.util, json, sys, time
import numpy as np
tree, fft, rate, seconds, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
found = importlib.util.spec_from_file_location("vired", tree)
vired = importlib.util.module_from_spec(found)
found.loader.exec_module(vired)
rng = np.random.default_rng(fft)
x = rng.standard_normal(int(seconds * rate)) * 3000.0
args = (rate, 40, 13, fft, 0.0, rate / 2.0, 0.97, 0.025, 0.010)
vired.compute_from_data(x[: rate], *args)
best = None
for _ in range(repeats):
    t0 = time.perf_counter()
    m = vired.compute_from_data(x, *args)[0]
    t = (time.perf_counter() - t0) / m.shape[0]
    best = t if best is None else min(best, t)
print(json.dumps({"per_frame": best, "sha256": hashlib.sha256(m.tobytes()).hexdigest()}))
"""


def run(variant, fft, seconds, repeats, ours, landed):
    env = dict(os.environ)
    env.pop("VIRED_KERNELS", None)
    for name in THREAD_VARIABLES:
        env[name] = "1"
    tree = ours
    if variant == "landed":
        tree = landed
    elif variant != "default":
        env["VIRED_KERNELS"] = variant
    cmd = [
        sys.executable,
        "-c",
        WORKER,
        tree,
        str(fft),
        str(SIZES[fft]),
        str(seconds),
        str(repeats),
    ]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="audio per call")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--repeats", type=int, default=3, help="calls per process, the fastest kept"
    )
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    parser.add_argument("--variants", default=",".join(VARIANTS))
    parser.add_argument("--landed", default="", help="another build tree, timed as 'landed'")
    a = parser.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    for s in sizes:
        if s not in SIZES:
            parser.error("sizes are %s" % ", ".join(str(s) for s in SIZES))
    variants = a.variants.split(",")
    # The workers load this module and the landed one by their files, so
    # that each process runs the build it names whatever else is installed.
    import vired

    ours = vired.__file__
    landed = ""
    if a.landed:
        found = sorted(glob.glob(os.path.join(a.landed, "vired.cpython-*.so")))
        if not found:
            sys.exit("no vired module in %s" % a.landed)
        landed = found[0]
        variants.append("landed")
    print("this build: %s%s" % (ours, "; landed: " + landed if landed else ""))
    print("a variant the processor lacks runs the widest it has (see docs/kernels.md)")

    print("ratio of time per frame to VIRED_KERNELS=plain (median of %d rounds, range)" % a.rounds)
    heads = ["%-18s" % v for v in variants]
    if landed and "default" in variants:
        heads.append("landed / default")
    print("%6s %7s %10s  %s" % ("points", "rate", "plain µs", "  ".join(heads)))
    landed_differs = set()
    for fft in sizes:
        ratios = {v: [] for v in variants}
        plain_times = []
        for _ in range(a.rounds):
            before = run("plain", fft, a.seconds, a.repeats, ours, landed)
            plain_times.append(before["per_frame"])
            for v in variants:
                r = run(v, fft, a.seconds, a.repeats, ours, landed)
                after = run("plain", fft, a.seconds, a.repeats, ours, landed)
                plain_times.append(after["per_frame"])
                # The landed build may round differently (its own elementary
                # functions); this build's variants must agree exactly.
                if r["sha256"] != before["sha256"]:
                    if v != "landed":
                        sys.exit(
                            "%s at %d points: the matrix differs from the plain loop's" % (v, fft)
                        )
                    landed_differs.add(fft)
                ratios[v].append(r["per_frame"] / ((before["per_frame"] + after["per_frame"]) / 2))
                before = after
        cells = []
        for v in variants:
            rs = ratios[v]
            cells.append("%-18s" % ("%.2f (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs))))
        if landed and "default" in variants:
            # The landed build's time over this build's default, round by
            # round (both against the same plain neighbours).
            gains = [lr / dr for lr, dr in zip(ratios["landed"], ratios["default"])]
            cells.append("%.2f (%.2f-%.2f)" % (statistics.median(gains), min(gains), max(gains)))
        print(
            "%6d %7d %10.3f  %s"
            % (fft, SIZES[fft], statistics.median(plain_times) * 1e6, "  ".join(cells)),
            flush=True,
        )
    if landed:
        print(
            "landed matrices: %s"
            % (
                "identical to this build's at every size"
                if not landed_differs
                else "differ from this build's at %s points"
                % ", ".join(str(s) for s in sorted(landed_differs))
            )
        )


if __name__ == "__main__":
    main()
