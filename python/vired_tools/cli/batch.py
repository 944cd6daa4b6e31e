"""``vired batch``: every recording under the given paths, in parallel."""

from __future__ import annotations

import argparse
import multiprocessing
import os
import signal
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from vired_tools.cli.analysis import analyse
from vired_tools.cli.errors import CliError, UsageError, report
from vired_tools.cli.output import AUDIO_SUFFIXES, FORMATS, output_name, write_mfccs
from vired_tools.cli.params import (AnalysisOptions, ChannelChoice, add_analysis_options,
                                    analysis_options, channel_choice, whole_number)
from vired_tools.cli.progress import Progress
from vired_tools.compute import DATA_ROAD


@dataclass(frozen=True)
class Job:
    """One file to analyse; picklable, so that it can go to a worker process
    or to a machine of a cluster."""

    source: str
    output: str
    fmt: str
    size: int
    options: AnalysisOptions
    choice: ChannelChoice


@dataclass(frozen=True)
class Outcome:
    source: str
    size: int
    ok: bool
    reason: str = ""
    audio_seconds: float = 0.0
    road: str = ""
    # What the library said about the file: its warnings, and the road it
    # took when that was not the module's own reader.
    notes: Tuple[str, ...] = ()


def run_job(job: Job) -> Outcome:
    """Analyse one file and write its output; every failure becomes the
    outcome's reason, so that one bad file never stops the others."""
    notes: List[str] = []
    try:
        result = analyse(job.source, job.options, job.choice, note=notes.append)
        output = Path(job.output)
        output.parent.mkdir(parents=True, exist_ok=True)
        write_mfccs(result.mfccs, output, job.fmt)
    except CliError as e:
        return Outcome(job.source, job.size, False, e.describe())
    except OSError as e:
        return Outcome(job.source, job.size, False, f"{e.filename or job.source}: {e.strerror or e}")
    except Exception as e:  # noqa: BLE001 - reported, and the batch goes on
        return Outcome(job.source, job.size, False, f"{job.source}: {type(e).__name__}: {e}")
    # Which road each file took is counted in the summary; only the
    # warnings are worth a line of their own.
    warnings = tuple(n for n in notes if n.startswith("warning: "))
    return Outcome(job.source, job.size, True, audio_seconds=result.duration, road=result.road,
                   notes=warnings)


def find_files(inputs: Sequence[str], out_dir: Path, fmt: str,
               suffixes: Sequence[str] = AUDIO_SUFFIXES) -> List[Tuple[Path, Path]]:
    """(source, output) for each file given, and for each file under each
    folder given whose suffix is one of ``suffixes`` (lower case, compared
    without case); an output keeps its source's place relative to the
    folder it was found in. Sorted, so runs are repeatable. Two sources
    with one output name (a.wav and a.flac) are refused."""

    def unreadable(error: OSError) -> None:
        raise UsageError(f"{error.filename}: cannot list the folder: {error.strerror}")

    pairs: List[Tuple[Path, Path]] = []
    for given in inputs:
        top = Path(given)
        if top.is_dir():
            for root, dirs, names in os.walk(top, onerror=unreadable):
                dirs.sort()
                for name in sorted(names):
                    if name.startswith(".") or Path(name).suffix.lower() not in suffixes:
                        continue
                    relative = (Path(root) / name).relative_to(top)
                    pairs.append((top / relative,
                                  out_dir / relative.parent / output_name(relative, fmt)))
        elif top.exists():
            pairs.append((top, out_dir / output_name(top, fmt)))
        else:
            raise UsageError(f"{given}: no such file or folder")

    claimed: Dict[Path, Path] = {}
    unique: List[Tuple[Path, Path]] = []
    for source, output in pairs:
        earlier = claimed.setdefault(output, source)
        if earlier is source:
            unique.append((source, output))
        elif earlier.resolve() != source.resolve():
            raise UsageError(f"{earlier} and {source} would both be written to {output}",
                             ["Rename one of them, or give them in separate runs, with "
                              "different -o folders."])
    return unique


def _up_to_date(source: Path, output: Path) -> bool:
    try:
        return output.stat().st_mtime_ns > source.stat().st_mtime_ns
    except OSError:
        return False


def _ignore_interrupt() -> None:
    # Ctrl-C reaches the whole process group; the parent alone handles it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_locally(jobs: Sequence[Job], workers: int, done: Callable[[Outcome], None]) -> None:
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            done(run_job(job))
        return
    # Fresh interpreters rather than forks: nothing of the parent's state
    # (threads, open files) is inherited.
    context = multiprocessing.get_context("spawn")
    with context.Pool(min(workers, len(jobs)), initializer=_ignore_interrupt) as pool:
        for outcome in pool.imap_unordered(run_job, jobs):
            done(outcome)


def run_on_cluster(address: str, jobs: Sequence[Job], done: Callable[[Outcome], None]) -> None:
    """Spread the jobs over a Dask distributed cluster. The workers read and
    write the same paths, so inputs and outputs must be on storage that every
    worker sees at the same place (and vired must be installed there)."""
    try:
        from distributed import Client, as_completed
    except ImportError:
        raise UsageError("--scheduler needs Dask's distributed scheduler, which is not "
                         "installed",
                         ["Install it with: python3 -m pip install 'vired[dask]'"]) from None
    try:
        client = Client(address, timeout=30)  # type: ignore[no-untyped-call]
    except (OSError, TimeoutError, ValueError) as e:
        raise UsageError(f"cannot reach the Dask scheduler at {address}: {e}") from None
    with client:
        futures = client.map(run_job, jobs, pure=False)
        job_of = {future.key: job for future, job in zip(futures, jobs)}
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            try:
                outcome: Outcome = future.result()
            except Exception as e:  # noqa: BLE001 - a lost worker fails its file only
                job = job_of[future.key]
                outcome = Outcome(job.source, job.size, False,
                                  f"{job.source}: the cluster failed: {type(e).__name__}: {e}")
            future.release()
            done(outcome)


def _suffixes(text: str) -> Tuple[str, ...]:
    """An argparse type: "flac,WAV" -> (".flac", ".wav")."""
    names = [part.strip().lower().lstrip(".") for part in text.split(",")]
    if not all(names) or any("/" in name or name.isspace() for name in names):
        raise argparse.ArgumentTypeError(f"not a comma-separated list of suffixes: {text!r}")
    return tuple(f".{name}" for name in names)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vired batch",
        description="Compute the MFCCs of every recording among the INPUTs and under "
                    "the folders among them, in parallel, into OUTDIR. Outputs keep "
                    "the layout of the folders they were found in "
                    "(corpus/a/b.flac -> OUTDIR/a/b.mfcc.npy). A file whose output is "
                    "newer than it is skipped, so an interrupted run picks up where it "
                    "stopped. A file that cannot be analysed is reported and the "
                    "others go on.",
        epilog="exit status: 0 when every file was done or up to date, 1 when any "
               "failed, 2 for a usage error.")
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="A recording, or a folder searched at any depth for files "
                             "with the suffixes of --ext.")
    parser.add_argument("-o", "--output-dir", required=True, type=Path, metavar="OUTDIR",
                        help="The folder that the outputs go to (made if missing).")
    parser.add_argument("--format", choices=FORMATS, default="npy",
                        help="Output format: NumPy .npy, comma-separated .csv or "
                             "space-separated .txt (default: %(default)s).")
    parser.add_argument("-j", "--jobs", type=whole_number(1), default=os.cpu_count() or 1, metavar="N",
                        help="Number of worker processes (default: the number of cores, "
                             "%(default)s here).")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="Run on the Dask distributed cluster whose scheduler is at "
                             "ADDRESS (e.g. tcp://10.0.0.5:8786) instead of local "
                             "processes; needs the [dask] extra, and paths that every "
                             "worker sees.")
    parser.add_argument("--ext", type=_suffixes, default=AUDIO_SUFFIXES, metavar="LIST",
                        help="The suffixes looked for in folders, comma-separated, "
                             "without case (default: "
                             f"{','.join(s.lstrip('.') for s in AUDIO_SUFFIXES)}). "
                             "Files are read by their content; the suffix only picks "
                             "them out.")
    parser.add_argument("--force", action="store_true",
                        help="Analyse every file, also those whose output is up to date.")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="No progress bar; only failures and the summary.")
    add_analysis_options(parser)
    return parser


def _plan(args: argparse.Namespace) -> Tuple[List[Job], int]:
    pairs = find_files(args.inputs, args.output_dir, args.format, args.ext)
    options = analysis_options(args)
    choice = channel_choice(args)
    jobs: List[Job] = []
    skipped = 0
    for source, output in pairs:
        if not args.force and _up_to_date(source, output):
            skipped += 1
            continue
        try:
            size = source.stat().st_size
        except OSError:
            size = 0
        jobs.append(Job(str(source), str(output), args.format, size, options, choice))
    return jobs, skipped


def _summary(total: int, done: int, skipped: int, failures: Iterable[Outcome],
             python_road: int) -> None:
    failed = list(failures)
    read_here = f" ({python_road} read by vired_tools)" if python_road else ""
    print(f"vired batch: {total} file{'' if total == 1 else 's'}: {done} done{read_here}, {skipped} skipped "
          f"(up to date), {len(failed)} failed")
    for outcome in sorted(failed, key=lambda o: o.source):
        print(f"  failed: {outcome.reason}")


def batch(argv: Sequence[str]) -> int:
    args = _parser().parse_args(argv)
    try:
        jobs, skipped = _plan(args)
    except CliError as e:
        return report("vired batch", e)
    total = len(jobs) + skipped
    if total == 0:
        print(f"vired batch: found no recordings ({','.join(args.ext)}) in "
              f"{' '.join(args.inputs)}")
        return 0

    progress: Optional[Progress] = None
    if not args.quiet:
        progress = Progress(total, sum(job.size for job in jobs))
        for _ in range(skipped):
            progress.advance(0.0, 0, skipped=True)
    outcomes: List[Outcome] = []

    def tell(message: str) -> None:
        if progress is not None:
            progress.message(message)
        else:
            print(message, file=sys.stderr)

    def done(outcome: Outcome) -> None:
        outcomes.append(outcome)
        for note in outcome.notes:
            tell(f"vired batch: {note}")
        if not outcome.ok:
            tell(f"vired batch: failed: {outcome.reason}")
        if progress is not None:
            progress.advance(outcome.audio_seconds, outcome.size)

    try:
        if args.scheduler:
            run_on_cluster(args.scheduler, jobs, done)
        else:
            run_locally(jobs, args.jobs, done)
    except CliError as e:
        return report("vired batch", e)
    except KeyboardInterrupt:
        if progress is not None:
            progress.interrupt()
        finished = sum(1 for o in outcomes if o.ok)
        print(f"vired batch: interrupted after {finished} of {len(jobs)} files; "
              f"run the same command again to go on", file=sys.stderr)
        return 130

    failures = [o for o in outcomes if not o.ok]
    _summary(total, len(outcomes) - len(failures), skipped, failures,
             sum(1 for o in outcomes if o.road == DATA_ROAD))
    return 1 if failures else 0
