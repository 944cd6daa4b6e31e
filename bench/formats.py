#!/usr/bin/env python3
"""Batch throughput over FLAC beside WAVE, in hours of audio per second.

One deterministic corpus of 16 kHz, 16-bit speech-like audio is written twice
into a temporary folder: as WAVE (which the module reads itself, frame by
frame) and as FLAC (decoded by libsndfile, handed over as an array). Both hold
the same samples, so both give the same coefficients; the difference is the
decoding. ``vired batch`` runs over each folder as a user runs it (a
subprocess, ``--force -q``), WAVE before and after each FLAC run, and the
FLAC figure is given as a ratio to the mean of its two WAVE neighbours, so a
machine that slows down or speeds up between runs does not skew the ratio.

    python3 bench/formats.py              # 40 files x 90 s (1 h), 3 rounds
    python3 bench/formats.py --quick      # 8 files x 15 s, 1 round: a smoke run

Options: --files N, --seconds S, --rounds R, --jobs J (default: 1 and the
number of cores). This is a measurement: it prints figures, asserts nothing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

RATE = 16000
SEED = 20251221


def speech_like(seconds, seed):
    """Noise shaped by a slow syllable-rate envelope, as 16-bit integers."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 4 * t + rng.uniform(0, 6)) ** 2
    tone = np.sin(2 * np.pi * rng.uniform(100, 250) * t)
    signal = envelope * (0.3 * tone + 0.1 * rng.standard_normal(n))
    return np.clip(np.round(signal * 32767), -32768, 32767).astype("<i2")


def write_corpus(root, files, seconds):
    import soundfile

    wav_dir, flac_dir = root / "wav", root / "flac"
    wav_dir.mkdir()
    flac_dir.mkdir()
    for k in range(files):
        samples = speech_like(seconds, SEED + k)
        with wave.open(str(wav_dir / f"f{k:03d}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(samples.tobytes())
        soundfile.write(flac_dir / f"f{k:03d}.flac", samples, RATE, subtype="PCM_16")
    return wav_dir, flac_dir


def run_batch(folder, out, jobs):
    start = time.perf_counter()
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "vired_tools",
            "batch",
            str(folder),
            "-o",
            str(out),
            "--force",
            "-q",
            "--jobs",
            str(jobs),
        ],
        capture_output=True,
        text=True,
    )
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"vired batch failed on {folder}:\n{done.stdout}{done.stderr}")
    return seconds


def size_of(folder):
    return sum(p.stat().st_size for p in folder.iterdir())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--seconds", type=float, default=90.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, action="append")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.files, args.seconds, args.rounds = 8, 15.0, 1
    jobs_list = args.jobs or sorted({1, os.cpu_count() or 1})
    hours = args.files * args.seconds / 3600

    import soundfile

    print(
        f"vired batch over {args.files} files x {args.seconds:g} s = {hours:.3f} h of "
        f"16 kHz 16-bit mono; libsndfile {soundfile.__libsndfile_version__}, "
        f"{args.rounds} round(s), median"
    )
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        wav_dir, flac_dir = write_corpus(root, args.files, args.seconds)
        print(f"WAVE {size_of(wav_dir) / 1e6:.1f} MB, FLAC {size_of(flac_dir) / 1e6:.1f} MB")
        print(f"{'jobs':>4}  {'WAVE h/s':>9}  {'FLAC h/s':>9}  {'FLAC / WAVE':>11}")
        for jobs in jobs_list:
            run_batch(wav_dir, root / "warm", jobs)
            wav_times, flac_times, ratios = [], [], []
            before = run_batch(wav_dir, root / "out-wav", jobs)
            for _ in range(args.rounds):
                flac = run_batch(flac_dir, root / "out-flac", jobs)
                after = run_batch(wav_dir, root / "out-wav", jobs)
                wav_times += [before, after]
                flac_times.append(flac)
                # Throughput ratio: WAVE time over FLAC time.
                ratios.append(0.5 * (before + after) / flac)
                before = after
            wav_rate = hours / statistics.median(wav_times)
            flac_rate = hours / statistics.median(flac_times)
            print(
                f"{jobs:>4}  {wav_rate:>9.2f}  {flac_rate:>9.2f}  "
                f"{statistics.median(ratios):>11.2f}"
            )
        same = all(
            np.array_equal(
                np.load(root / "out-wav" / f"f{k:03d}.mfcc.npy"),
                np.load(root / "out-flac" / f"f{k:03d}.mfcc.npy"),
            )
            for k in range(args.files)
        )
        print(f"FLAC outputs equal the WAVE outputs bit for bit: {same}")


if __name__ == "__main__":
    main()
