"""Checks a dump of clib_check against the Python module built from the same sources.

    python3 tests/clib/compare_dump.py DUMP [--max-ulps N]

Every record of the dump is recomputed with the module: "read" records with the
module's own exported reader (wave_open, wave_read_double) and must match bit
for bit; "mfcc_file" and "mfcc_data" records with vired.compute_from_file and
vired.compute_from_data, and may differ by at most N units in the last place
(default 0: bit for bit), which is room for a host whose C library rounds sin,
cos, log or pow differently. The reader involves no C library arithmetic, so it
gets no such room. Prints what it compared and the largest difference; exits 1
when anything differs by more than allowed.
"""

import argparse
import ctypes
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import capi  # noqa: E402  (the module's C ABI, bound once)

import vired  # noqa: E402


def records(path):
    """(kind, fields, values as float64) for each record of the dump."""
    with open(path) as dump:
        lines = dump.read().split("\n")
    i = 0
    while i < len(lines) and lines[i]:
        head = lines[i].split()
        assert head[0] == "@", f"line {i + 1}: a record header expected, got {lines[i]!r}"
        kind, fields = head[1], head[2:]
        count = int(fields[1])
        bits = np.array([int(v, 16) for v in lines[i + 1 : i + 1 + count]], dtype=np.uint64)
        assert bits.size == count, f"line {i + 1}: {count} values announced, {bits.size} present"
        yield kind, fields, bits.view(np.float64)
        i += 1 + count


def module_samples(path):
    header = capi.WAVE_INFO()
    stream = capi.wave_open(path.encode(), ctypes.byref(header))
    assert stream, f"{path}: the module's reader refuses it"
    try:
        samples = np.zeros(header.coNumSamples)
        rc = capi.wave_read_double(
            stream, ctypes.byref(header), capi.ptr(samples), 0, header.coNumSamples
        )
        assert rc == capi.CWAVE_SUCCESS
    finally:
        capi.wave_close(stream)
    return samples, header.leSampleRate


def ulps(got, want):
    """Units in the last place between two float64 arrays, element by element
    (0 for the same bits; a NaN against anything else counts as 2^63)."""

    def ordered(a):
        i = a.view(np.int64)
        return np.where(i < 0, np.int64(-(2**63)) - i, i)  # monotonic in the value

    a, b = ordered(got), ordered(want)
    distance = np.abs(a.astype(object) - b.astype(object)).astype(np.float64)
    same = got.view(np.uint64) == want.view(np.uint64)
    nan = np.isnan(got) | np.isnan(want)
    return np.where(same, 0.0, np.where(nan, 2.0**63, distance))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("dump")
    parser.add_argument("--max-ulps", type=int, default=0)
    args = parser.parse_args()

    worst = {"read": 0.0, "mfcc": 0.0}
    counts = {"read": 0, "mfcc": 0}
    failed = []
    for kind, fields, got in records(args.dump):
        path = fields[0]
        samples, rate = module_samples(path)
        if kind == "read":
            assert int(fields[2]) == rate, f"{path}: rate {fields[2]}, the module reads {rate}"
            want, family, allowed = samples, "read", 0
        else:
            n_filters, n_mfcc, fft_order = (int(v) for v in fields[2:5])
            lower, upper, emphasis, window_length, window_shift = (
                float.fromhex(v) for v in fields[5:10]
            )
            params = (
                n_filters,
                n_mfcc,
                fft_order,
                lower,
                upper,
                emphasis,
                window_length,
                window_shift,
            )
            if kind == "mfcc_file":
                want, data_length, sample_rate = vired.compute_from_file(path, *params)
                reported = tuple(int(v) for v in fields[10:13])
                assert reported == (want.shape[0], data_length, sample_rate), (
                    f"{path}: frames, length, rate {reported}, the module gives "
                    f"{(want.shape[0], data_length, sample_rate)}"
                )
            else:
                want = vired.compute_from_data(samples, rate, *params)[0]
                assert int(fields[10]) == want.shape[0]
            want, family, allowed = want.ravel(), "mfcc", args.max_ulps
        label = f"{kind} {os.path.basename(path)} {' '.join(fields[2:10])}".rstrip()
        if got.size != want.size:
            failed.append(f"{label}: {got.size} values, the module gives {want.size}")
            continue
        distance = ulps(got, want)
        far = int(np.count_nonzero(distance))
        largest = float(distance.max()) if distance.size else 0.0
        counts[family] += got.size
        worst[family] = max(worst[family], largest)
        if largest > allowed:
            k = int(np.argmax(distance))
            failed.append(
                f"{label}: {far} of {got.size} values differ, by up to {largest:.0f} "
                f"ulps (allowed {allowed}); first worst at {k}: {got[k].hex()} != "
                f"{want[k].hex()}"
            )
        elif far:
            print(f"{label}: {far} of {got.size} values within {largest:.0f} ulps")

    print(
        f"reader: {counts['read']} samples, largest difference {worst['read']:.0f} ulps; "
        f"MFCCs: {counts['mfcc']} values, largest difference {worst['mfcc']:.0f} ulps "
        f"(allowed {args.max_ulps})"
    )
    for line in failed:
        print("DIFFERS:", line)
    return 1 if failed or counts["mfcc"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
