#!/usr/bin/env python3
"""How close ``vired batch`` comes to the machine: hours of audio per second
over a corpus of short utterances, locally with 1, 4, 8 and all cores' jobs
(each runner: threads, processes and the default, auto) beside the ceiling
of a plain multiprocessing.Pool(J).map over the same files (compute_from_file
and np.save, nothing else; timed inside this process, and as a program of
its own, from start to exit, as the command is timed), and on a Dask cluster
of workers with ``--nthreads`` threads each, with the corpus and outputs on
tmpfs and on disk, against one process calling ``vired.compute_from_file``
alone.

    python3 bench/batch.py                  # 16,000 files of 3 s, as on a speech corpus
    python3 bench/batch.py --quick          # 600 files, jobs 1 and 2: a smoke run
    python3 bench/batch.py --rounds 5       # each batch run beside a ceiling run of its own

The corpus is made by the script: 3-second pieces of examples/speech.wav,
each from its own offset (16-bit mono 16 kHz WAVE files), in a folder on
disk and a copy on tmpfs. Each batch run is the command as a user runs it (a child process,
``-q``), timed from start to exit; its rate is set against the single-process
rate measured right before and right after it (the machine may be shared),
times the number of jobs. The cost of flushing each output to the disk
(fsync) is measured on its own, and so is a rerun where everything is up to
date. This is a measurement: it prints figures and asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import vired

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "speech.wav"
PARAMS = (40, 13, 512, 0.0, 8000.0, 0.97, 0.025, 0.010)


def make_corpus(folder: Path, files: int, seconds: float) -> float:
    """``files`` WAVE files of ``seconds`` each in ``folder`` (kept between
    runs of the same size); gives the hours of audio."""
    marker = folder / f".made-{files}-{seconds}"
    with wave.open(str(EXAMPLE), "rb") as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    length = int(seconds * rate)
    if not marker.exists():
        shutil.rmtree(folder, ignore_errors=True)
        for k in range(files):
            sub = folder / f"{k // 1000:03d}"
            sub.mkdir(parents=True, exist_ok=True)
            start = (k * 1009) % (len(samples) - length)
            with wave.open(str(sub / f"utt{k:05d}.wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes(samples[start : start + length].tobytes())
        marker.touch()
    return files * length / rate / 3600


def single_rate(paths: list[str], hours_each: float) -> float:
    """Hours of audio per second of one process calling compute_from_file."""
    start = time.perf_counter()
    for path in paths:
        vired.compute_from_file(path, *PARAMS)
    return len(paths) * hours_each / (time.perf_counter() - start)


def batch_command(corpus: Path, out: Path, *extra: str) -> list[str]:
    """The command as a user runs it, quietly."""
    return [sys.executable, "-m", "vired_tools", "batch", str(corpus), "-o", str(out), "-q", *extra]


def run_batch(corpus: Path, out: Path, *extra: str) -> float:
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run(batch_command(corpus, out, *extra), capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"vired batch failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return seconds


def _analyse_and_save(job: tuple[str, str]) -> None:
    path, target = job
    np.save(target, vired.compute_from_file(path, *PARAMS)[0])


def pool_seconds(source: Path, out: Path, jobs: int) -> float:
    """The ceiling: seconds of multiprocessing.Pool(jobs).map over the same
    files, each analysed by compute_from_file and saved with np.save (no
    planning, resume, manifest or summary)."""
    import multiprocessing

    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    files = sorted(str(p) for p in source.rglob("*.wav"))
    work = [(path, str(out / f"{k}.npy")) for k, path in enumerate(files)]
    start = time.perf_counter()
    with multiprocessing.Pool(jobs) as pool:
        pool.map(_analyse_and_save, work, chunksize=max(1, len(work) // (jobs * 16)))
    seconds = time.perf_counter() - start
    shutil.rmtree(out, ignore_errors=True)
    return seconds


# The ceiling as a program of its own: the same Pool(J).map, timed as the
# command is, from the interpreter's start to its exit (which adds starting
# Python, importing numpy and vired, and listing the files).
POOL_SCRIPT = """
import multiprocessing, os, sys
import numpy as np
import vired
PARAMS = %r


def work(job):
    np.save(job[1], vired.compute_from_file(job[0], *PARAMS)[0])


if __name__ == "__main__":
    source, out, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = sorted(
        os.path.join(root, name)
        for root, _, names in os.walk(source)
        for name in names
        if name.endswith(".wav")
    )
    work_list = [(path, os.path.join(out, f"{k}.npy")) for k, path in enumerate(files)]
    with multiprocessing.Pool(jobs) as pool:
        pool.map(work, work_list, chunksize=max(1, len(work_list) // (jobs * 16)))
""" % (PARAMS,)


def pool_script_seconds(source: Path, out: Path, jobs: int) -> float:
    """Seconds of the ceiling run as a program (POOL_SCRIPT), from start to exit."""
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    start = time.perf_counter()
    subprocess.run(
        [sys.executable, "-c", POOL_SCRIPT, str(source), str(out), str(jobs)], check=True
    )
    seconds = time.perf_counter() - start
    shutil.rmtree(out, ignore_errors=True)
    return seconds


def fsync_cost(folder: Path, count: int) -> tuple[float, float]:
    """Milliseconds per output written as the batch writes one (temporary
    file, rename), with and without the fsync before the rename."""
    from vired_tools.cli import output

    mfccs = vired.compute_from_file(str(EXAMPLE), *PARAMS)[0][:300]
    figures = []
    real_fsync = os.fsync
    for flush in (True, False):
        target = folder / f"fsync-{flush}"
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir(parents=True)
        if not flush:
            output.os.fsync = lambda fd: None  # type: ignore[attr-defined]
        try:
            start = time.perf_counter()
            for k in range(count):
                output.write_mfccs(mfccs, target / f"{k}.mfcc.npy", "npy")
            figures.append((time.perf_counter() - start) * 1000 / count)
        finally:
            output.os.fsync = real_fsync  # type: ignore[attr-defined]
        shutil.rmtree(target)
    return figures[0], figures[1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=16000)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each file")
    parser.add_argument(
        "--jobs", default=None, help="comma-separated job counts (default: 1,2,4,8 and the cores)"
    )
    parser.add_argument(
        "--disk",
        type=Path,
        default=None,
        help="folder on disk for the corpus and outputs "
        "(default: a temporary folder under /var/tmp)",
    )
    parser.add_argument(
        "--tmpfs",
        type=Path,
        default=Path("/dev/shm"),
        help="folder on tmpfs for outputs (default: %(default)s)",
    )
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask runs")
    parser.add_argument(
        "--nthreads", type=int, default=4, help="threads of each Dask worker (default: %(default)s)"
    )
    parser.add_argument(
        "--runners",
        default="threads,processes,auto",
        help="comma-separated --runner values (default: %(default)s)",
    )
    parser.add_argument(
        "--rounds",
        type=int,
        default=1,
        help="ceiling and batch runs alternated this many times for each J, runner and place; "
        "the median of their ratios is printed (default: %(default)s)",
    )
    parser.add_argument(
        "--places", default="tmpfs,disk", help="where the runs go (default: %(default)s)"
    )
    parser.add_argument("--no-rerun", action="store_true", help="skip the up-to-date rerun")
    parser.add_argument("--quick", action="store_true", help="600 files, jobs 1 and 2: a smoke run")
    args = parser.parse_args()
    cores = (
        len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    )
    runners = args.runners.split(",")
    if args.quick:
        args.files = min(args.files, 600)
        jobs = [1, 2]
    elif args.jobs:
        jobs = [int(j) for j in args.jobs.split(",")]
    else:
        jobs = sorted({j for j in (1, 4, 8) if j <= cores} | {cores})

    disk_root = (
        args.disk
        or Path(tempfile.gettempdir() if not Path("/var/tmp").is_dir() else "/var/tmp")
        / "vired-bench-batch"
    )
    disk_root.mkdir(parents=True, exist_ok=True)
    corpus = disk_root / "corpus"
    hours = make_corpus(corpus, args.files, args.seconds)
    tmpfs_root = args.tmpfs / "vired-bench-batch"
    tmpfs_root.mkdir(parents=True, exist_ok=True)
    make_corpus(tmpfs_root / "corpus", args.files, args.seconds)
    paths = sorted(str(p) for p in corpus.rglob("*.wav"))
    hours_each = hours / len(paths)
    sample = paths[: min(len(paths), 1500)]
    single_rate(sample, hours_each)  # into the page cache, and warm
    # (corpus, outputs) on each medium.
    places = {
        "tmpfs": (tmpfs_root / "corpus", tmpfs_root / "out"),
        "disk": (corpus, disk_root / "out"),
    }
    places = {name: places[name] for name in args.places.split(",")}

    print(
        f"corpus: {len(paths)} files of {args.seconds:g} s ({hours:.2f} h of audio), "
        f"{cores} cores, load average {os.getloadavg()[0]:.1f}"
    )
    write_fsync, write_plain = fsync_cost(disk_root, 500)
    print(
        f"one output written to disk: {write_fsync:.3f} ms with fsync, {write_plain:.3f} ms without"
    )

    def measured(*extra: str, place: str) -> tuple[float, float]:
        source, out = places[place]
        before = single_rate(sample, hours_each)
        seconds = run_batch(source, out, *extra)
        after = single_rate(sample, hours_each)
        return hours / seconds, statistics.mean([before, after])

    # share: the batch's rate over J x the single process's, measured right
    # before and after it; ceiling: over a plain Pool(J).map's rate on the
    # same files, timed inside this process (the pool's start, the map and
    # the pool's end), measured right before the runs of J jobs; script:
    # over the same Pool(J).map run as a program of its own and timed as the
    # command is, from start to exit.
    print(
        f"\n{'run':<30} {'files':<6} {'h/s':>7} {'1 process':>10} {'share':>7} "
        f"{'ceiling':>8} {'script':>7}"
    )
    for n in jobs:
        if args.rounds > 1:
            # Each batch run right after ceiling runs of its own: on a
            # shared machine they see about the same load.
            for runner in runners:
                for place in places:
                    ratios, script_ratios, rates, pools, scripts = [], [], [], [], []
                    for _ in range(args.rounds):
                        pool = hours / pool_seconds(*places[place], n)
                        script = hours / pool_script_seconds(*places[place], n)
                        rate = hours / run_batch(
                            *places[place], "--jobs", str(n), "--runner", runner
                        )
                        ratios.append(rate / pool)
                        script_ratios.append(rate / script)
                        rates.append(rate)
                        pools.append(pool)
                        scripts.append(script)
                    name = f"--jobs {n} --runner {runner}"
                    print(
                        f"{name:<30} {place:<6} {statistics.median(rates):7.2f} "
                        f"{'':>10} {'':>7} {statistics.median(ratios):8.0%} "
                        f"{statistics.median(script_ratios):7.0%}"
                        f"   (Pool({n}) {statistics.median(pools):.2f} h/s, as a program "
                        f"{statistics.median(scripts):.2f} h/s; ratios "
                        f"{min(ratios):.0%}-{max(ratios):.0%})",
                        flush=True,
                    )
            continue
        ceilings, scripts = {}, {}
        for place in places:
            ceilings[place] = hours / pool_seconds(*places[place], n)
            scripts[place] = hours / pool_script_seconds(*places[place], n)
            name = f"Pool({n}).map ceiling"
            print(f"{name:<30} {place:<6} {ceilings[place]:7.2f}", flush=True)
            name = f"Pool({n}).map as a program"
            print(f"{name:<30} {place:<6} {scripts[place]:7.2f}", flush=True)
        for runner in runners:
            for place in places:
                rate, single = measured("--jobs", str(n), "--runner", runner, place=place)
                share = rate / (n * single)
                name = f"--jobs {n} --runner {runner}"
                print(
                    f"{name:<30} {place:<6} {rate:7.2f} {single:10.3f} {share:7.0%} "
                    f"{rate / ceilings[place]:8.0%} {rate / scripts[place]:7.0%}",
                    flush=True,
                )

    # Everything up to date: the cost of reading the manifest and checking
    # each output, per file.
    if not args.no_rerun:
        out = disk_root / "out"
        subprocess.run(
            batch_command(corpus, out, "--jobs", str(cores)), check=True, capture_output=True
        )
        start = time.perf_counter()
        subprocess.run(batch_command(corpus, out), check=True, capture_output=True)
        rerun = time.perf_counter() - start
        print(
            f"\nrerun with every output up to date: {rerun:.2f} s "
            f"({rerun * 1e6 / len(paths):.0f} us per file)"
        )

    if not args.no_dask:
        try:
            from distributed import LocalCluster
        except ImportError:
            print("\nDask: distributed is not installed, skipped")
            return
        threads = max(1, args.nthreads)
        print(
            f"\n{'Dask cores':<11} {'workers x threads':<18} {'h/s':>7} "
            f"{'--jobs N h/s':>13} {'time ratio':>11}"
        )
        source, out = places["tmpfs"]
        for n in [j for j in jobs if j >= 4] or jobs:
            workers = max(1, n // threads)
            with LocalCluster(
                n_workers=workers,
                threads_per_worker=min(threads, n),
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
            ) as cluster:
                # The workers import vired on their first task: one warm-up run.
                run_batch(source, out, "--scheduler", cluster.scheduler_address)
                seconds = run_batch(source, out, "--scheduler", cluster.scheduler_address)
            local = run_batch(source, out, "--jobs", str(workers * min(threads, n)))
            shape = f"{workers} x {min(threads, n)}"
            print(
                f"{workers * min(threads, n):<11} {shape:<18} {hours / seconds:7.2f} "
                f"{hours / local:13.2f} {seconds / local:11.2f}",
                flush=True,
            )
    for _, out in places.values():
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
