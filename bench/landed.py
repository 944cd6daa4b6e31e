"""This build of the engine against another (the landed one), in one process.

Both modules are loaded side by side and called alternately on the same
speech-like signal (bench/compare.py's), each run of the other build between
two runs of this one; the ratio is its time over the mean of those
neighbours, so that load from other work on a shared machine cancels. Every
pair of matrices is checked to be equal bit for bit.

    python3 bench/landed.py OTHER_BUILD_TREE [--minutes 10,60] [--rounds 7] [--rate 48000]

Run it with this build on the path (PYTHONPATH=build-dir). VIRED_KERNELS
(plain, sse2, avx2, avx512) chooses this build's variant.
"""

import argparse
import glob
import importlib.util
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the signal, the setup and the variant's name)


def load(tree):
    found = sorted(glob.glob(os.path.join(tree, "vired.cpython-*.so")))
    if not found:
        sys.exit("no vired module in %s" % tree)
    found_module = importlib.util.spec_from_file_location("vired", found[0])
    module = importlib.util.module_from_spec(found_module)
    found_module.loader.exec_module(module)
    sys.modules.pop("vired", None)
    return module, found[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", help="build tree of the other vired module")
    parser.add_argument("--minutes", default="10,60")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument(
        "--rate",
        type=int,
        default=compare.RATE,
        help="sample rate in Hz: the setup of bench/compare.py's rate table at that rate "
        "(25 ms window, 10 ms shift, the smallest transform that holds the window)",
    )
    parser.add_argument(
        "--bits-may-differ",
        action="store_true",
        help="count the values that differ instead of stopping (a build whose "
        "functions round differently)",
    )
    a = parser.parse_args()
    compare.use_rate(a.rate)
    import vired as ours

    other, other_path = load(a.other)
    args = (
        compare.RATE,
        compare.FILTERS,
        compare.COEFFICIENTS,
        compare.FFT_ORDER,
        compare.LOWER_HZ,
        compare.UPPER_HZ,
        compare.EMPHASIS,
        compare.WINDOW_S,
        compare.SHIFT_S,
    )
    lengths = [int(float(m) * 60) for m in a.minutes.split(",")]
    signal = compare.make_speech(max(lengths))
    print("this build: %s; the other: %s" % (ours.__file__, other_path))
    print(
        "%g kHz, %d-point transform; kernels: %s; load average %.2f at the start"
        % (compare.RATE / 1000, compare.FFT_ORDER, compare.kernel_variant(), os.getloadavg()[0])
    )
    for seconds in lengths:
        x = np.ascontiguousarray(signal[: seconds * compare.RATE], dtype=np.float64) * 2.0**-15
        frames = len(x) // int(compare.SHIFT_S * compare.RATE)
        ours.compute_from_data(x[: 2 * compare.RATE], *args)
        other.compute_from_data(x[: 2 * compare.RATE], *args)
        mine, theirs, ratios = [], [], []
        for _ in range(a.rounds):
            t0 = time.perf_counter()
            m1 = ours.compute_from_data(x, *args)[0]
            t1 = time.perf_counter()
            m2 = other.compute_from_data(x, *args)[0]
            t2 = time.perf_counter()
            ours.compute_from_data(x, *args)
            t3 = time.perf_counter()
            differ = int(np.count_nonzero(m1.view(np.uint64) != m2.view(np.uint64)))
            if differ and not a.bits_may_differ:
                sys.exit("the two builds' matrices differ")
            del m1, m2
            neighbours = ((t1 - t0) + (t3 - t2)) / 2
            mine.append(neighbours / frames)
            theirs.append((t2 - t1) / frames)
            ratios.append((t2 - t1) / neighbours)
        print(
            "%3d min: this %.2f µs per frame, the other %.2f; the other takes %.2f× "
            "(range %.2f–%.2f over %d rounds); %s"
            % (
                seconds // 60,
                statistics.median(mine) * 1e6,
                statistics.median(theirs) * 1e6,
                statistics.median(ratios),
                min(ratios),
                max(ratios),
                a.rounds,
                "matrices identical" if not differ else "%d values differ" % differ,
            )
        )
    print("load average %.2f at the end" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
