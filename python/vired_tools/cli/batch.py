"""``vired batch``: every recording under the given paths, in parallel.

The pieces, each in a module of its own: which inputs and under which keys
(``batch_plan``), one input's work (``batch_jobs``), running the jobs here
(``batch_local``) or on a Dask cluster (``batch_dask``), the archive of a
run (``batch_archive``), what a run keeps for the next one (``resume``),
and its summary (``batch_summary``)."""

from __future__ import annotations

import argparse
import math
import signal
import sys
import time
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple, Union

from vired_tools._command import is_the_command
from vired_tools.cli.batch_archive import Archive, PartedArchive
from vired_tools.cli.batch_data import DataRun, add_data_options, finish, prepare
from vired_tools.cli.batch_jobs import Outcome, archived
from vired_tools.cli.batch_local import RUNNERS, run_locally, usable_cores
from vired_tools.cli.batch_plan import plan
from vired_tools.cli.batch_summary import Summary, Tally
from vired_tools.cli.errors import CliError, UsageError, report
from vired_tools.cli.features import add_feature_options, add_high_rate_option
from vired_tools.cli.output import AUDIO_SUFFIXES, FORMATS
from vired_tools.cli.params import add_analysis_options, whole_number
from vired_tools.cli.parser import Parser
from vired_tools.cli.progress import Progress
from vired_tools.cli.resume import Resume, output_options
from vired_tools.cli.signals import exit_status, held, terminate_as_interrupt
from vired_tools.cli.training import add_training_options, training_options
from vired_tools.kinds import get as kind_record
from vired_tools.writers import FEATURE_FORMATS, KALDI_COMPRESSION, MissingExtra, require_extra


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
    return value


def _suffixes(text: str) -> Tuple[str, ...]:
    """An argparse type: "flac,WAV" -> (".flac", ".wav")."""
    names = [part.strip().lower().lstrip(".") for part in text.split(",")]
    if not all(names) or any("/" in name or name.isspace() for name in names):
        raise argparse.ArgumentTypeError(f"not a comma-separated list of suffixes: {text!r}")
    return tuple(f".{name}" for name in names)


def _parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog="vired batch",
        short_usage="vired batch [OPTIONS] INPUT... -o OUTDIR",
        description="Compute the MFCCs of every recording among the INPUTs and under "
        "the folders among them, in parallel, into OUTDIR. Outputs keep "
        "the layout of the folders they were found in "
        "(corpus/a/b.flac -> OUTDIR/a/b.mfcc.npy), and OUTDIR/manifest.jsonl "
        "records each input. A file whose output that record shows was made "
        "from it as it is now, with the same options, and is whole, is "
        "skipped (with --format ark, a part of the archive whose every input "
        "is so; never with --format h5, whose file is made anew), so "
        "an interrupted run picks up where it stopped. A file "
        "that cannot be analysed is reported and the others go on.",
        epilog="exit status: 0 when every file was done or up to date, 1 when any "
        "failed, 2 for a usage error, 130 when interrupted (Ctrl-C), 143 when "
        "stopped by SIGTERM.",
    )
    parser.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="A recording, or a folder searched at any depth for files with the suffixes of --ext.",
    )
    parser.add_argument(
        "--scp",
        action="append",
        default=[],
        metavar="FILE",
        help="A Kaldi wav.scp listing inputs, one 'key path' per line, "
        "instead of or beside the INPUTs (may be given again); each "
        "is written under its key (OUTDIR/KEY.mfcc.npy, or KEY in "
        "an archive). Command entries ('cmd |') run only with --run-pipes.",
    )
    parser.add_argument(
        "-o",
        "--output-dir",
        required=True,
        type=Path,
        metavar="OUTDIR",
        help="The folder that the outputs go to (made if missing).",
    )
    parser.add_argument(
        "--format",
        choices=FORMATS + FEATURE_FORMATS,
        default="npy",
        help="Output format: a file per input, NumPy .npy, "
        "comma-separated .csv or space-separated .txt; or archives: "
        "ark, Kaldi archives in -j parts, OUTDIR/feats.1.ark ... "
        "feats.J.ark, each with its index feats.N.scp, and the merged "
        "index OUTDIR/feats.scp with utt2num_frames and utt2dur (the "
        "[kaldi] extra; a rerun redoes only the parts not finished or "
        "changed), or h5, one HDF5 file OUTDIR/feats.h5 (the [hdf5] "
        "extra; made anew on every run, as with --force), "
        "each input under its key, the relative path without its "
        "suffix, in Kaldi's order (sorted by the bytes of the "
        "keys) (default: %(default)s).",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=whole_number(1),
        default=usable_cores(),
        metavar="N",
        help="Number of files analysed at once, and of the parts of a "
        "Kaldi archive: the same keys and -j give the same parts (default: "
        "the number of cores this process may use, %(default)s here).",
    )
    parser.add_argument(
        "--compress",
        action="store_true",
        help="With --format ark, store Kaldi's compressed matrices, as "
        "copy-feats --compress does (its default method: 8 bits a value "
        "between each column's quartiles; about a quarter of float32).",
    )
    parser.add_argument(
        "--runner",
        choices=RUNNERS,
        default="auto",
        help="What the jobs run on: threads of this process, or worker "
        "processes; auto takes one thread for -j 1 and processes for more "
        "(the engine lets threads compute side by side, but the rest of "
        "each file's work, in Python, lets only one at a time go on) "
        "(default: %(default)s).",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="Run on the Dask distributed cluster whose scheduler is at "
        "ADDRESS (e.g. tcp://10.0.0.5:8786) instead of local "
        "processes; needs the [dask] extra, and paths that every "
        "worker sees.",
    )
    parser.add_argument(
        "--scheduler-timeout",
        type=_seconds,
        default=30.0,
        metavar="S",
        help="How long to wait for the scheduler to answer, for a first "
        "worker, and for a worker when all are gone, before "
        "giving up with exit status 1 (default: %(default)g).",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="Analyse every file, also those whose output is up to date "
        "(always so with --format ark or h5).",
    )
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="No progress bar; only failures and the summary."
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="Print the summary as one JSON object on standard output "
        "(total, done, skipped, failed, the failures grouped by "
        "reason, seconds, hours of audio) instead of the lines for "
        "people.",
    )
    parser.add_argument(
        "--ext",
        type=_suffixes,
        default=AUDIO_SUFFIXES,
        metavar="LIST",
        help="The suffixes looked for in folders, comma-separated, "
        "without case (default: "
        f"{','.join(s.lstrip('.') for s in AUDIO_SUFFIXES)}). "
        "Files are read by their content; the suffix only picks "
        "them out.",
    )
    parser.add_argument(
        "--utt2spk",
        metavar="FILE",
        help="A Kaldi utt2spk file ('utterance speaker' lines): refused "
        "before any work unless it names each input's key once and "
        "no other.",
    )
    add_data_options(parser)
    add_analysis_options(parser)
    add_high_rate_option(parser)
    add_feature_options(parser)
    add_training_options(parser)
    return parser


def batch(argv: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not args.inputs and not args.scp:
        parser.error("give the recordings: INPUT files or folders, or --scp FILE")
    if args.dtype is None:
        # What the output holds is settled before it counts for resuming.
        args.dtype = kind_record(args.features).archive_dtype if args.format == "ark" else "float64"
    resume = Resume(args.output_dir, output_options(args))
    with terminate_as_interrupt():
        kept: List[bool] = [False]
        try:
            status = _run(args, resume, kept)
        finally:
            # A stop waits until the manifest is in place.
            with held():
                error = resume.close(keep_previous=kept[0])
        if error is not None:
            status = max(status, report("vired batch", error))
    if is_the_command():
        # The work is done and its status known: a stop that comes while
        # the interpreter shuts down (when Python's handlers are gone) must
        # not turn it into a death by signal.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    return status


def _run(args: argparse.Namespace, resume: Resume, kept: List[bool]) -> int:
    """``kept[0]`` is set while the previous manifest is the one that
    describes the folder: until the plan is whole, and while an archive
    is not yet in place."""
    jobs: List[Any] = []
    skipped = 0
    progress: Optional[Progress] = None
    tally = Tally()
    started = time.monotonic()
    archive: Optional[Union[Archive, PartedArchive]] = None
    client = None
    planned = False
    data: Optional[DataRun] = None

    def summary(interrupted: bool = False) -> None:
        # The outputs of the failures alone: what their reasons may name.
        outputs = {
            o.key: resume.planned[o.key][0] for o in tally.failures if o.key in resume.planned
        }
        Summary(
            len(jobs) + skipped + (0 if data is None else len(data.failures)),
            tally.done,
            skipped,
            tally.failures,
            tally.python_road,
            time.monotonic() - started,
            tally.audio_seconds,
            interrupted,
        ).print(outputs, args.json)

    try:
        try:
            if args.compress and args.format != "ark":
                raise UsageError(
                    f"--compress stores Kaldi's compressed matrices: it needs --format ark, "
                    f"not {args.format}"
                )
            if archived(args.format):
                try:
                    require_extra(args.format)
                except MissingExtra as e:
                    raise UsageError(str(e)) from None
            if args.scheduler is not None:
                # The cluster answers before anything is written.
                from vired_tools.cli.batch_dask import connect

                client = connect(args.scheduler, args.scheduler_timeout)
            # Until the plan is whole, the new manifest holds only part of
            # what the previous one says: a stop then keeps the previous one.
            kept[0] = True
            data = prepare(args)
            jobs, skipped, layout = plan(args, resume, data)
            planned = True
            kept[0] = False
            if layout is not None:
                # Each part's records are written when it is in place; until
                # the first is, the folder is as the previous run left it,
                # and a stop keeps its manifest.
                archive = PartedArchive(
                    layout, resume, KALDI_COMPRESSION if args.compress else None
                )
                kept[0] = True
            elif jobs and archived(args.format):
                attrs = {
                    name: value
                    for name, value in training_options(args).as_dict().items()
                    if value is not None
                }
                # Its temporary files are removed by the abort below: a
                # stop waits until it is known there.
                with held():
                    archive = Archive(
                        args.format, args.output_dir, resume, attrs, jobs[0].features.kind
                    )
                    kept[0] = True
        except CliError as e:
            if client is not None:
                client.close()
            return report("vired batch", e)
        failures = [] if data is None else data.failures
        total = len(jobs) + skipped + len(failures)
        if total == 0:
            if client is not None:
                client.close()
            where = " ".join(args.inputs + args.scp)
            print(
                f"vired batch: found no recordings ({','.join(args.ext)}) in {where}",
                file=sys.stderr if args.json else sys.stdout,
            )
            if args.json:
                summary()
            return 0
        if resume.removed and not args.quiet:
            print(
                f"vired batch: removed {resume.removed} temporary "
                f"file{'' if resume.removed == 1 else 's'} left by an interrupted run",
                file=sys.stderr,
            )

        if not args.quiet:
            progress = Progress(total, sum(job.size for job in jobs))
            for _ in range(skipped):
                progress.advance(0.0, 0, skipped=True)
        if data is not None and not args.quiet:
            for note in data.notes:
                print(f"vired batch: {note}", file=sys.stderr)

        def tell(message: str) -> None:
            if progress is not None:
                progress.message(message)
            else:
                print(message, file=sys.stderr)

        def done(outcome: Outcome) -> None:
            # Counted and recorded together: a signal waits until both are.
            with held():
                if archive is not None:
                    outcome = archive.add(outcome)
                    if isinstance(archive, PartedArchive) and archive.done:
                        kept[0] = False
                else:
                    resume.finished(outcome)
                tally.add(outcome)
            for note in outcome.notes:
                tell(f"vired batch: {note}")
            if not outcome.ok:
                tell(f"vired batch: failed: {outcome.reason}")
            if progress is not None:
                progress.advance(outcome.audio_seconds, outcome.size)

        def done_all(outcomes: Sequence[Outcome]) -> None:
            # A task's outcomes, one by one as they came.
            for outcome in outcomes:
                done(outcome)

        try:
            for outcome in failures:
                done(outcome)
            ordered = archive is not None
            if client is not None:
                from vired_tools.cli.batch_dask import run_on_cluster

                run_on_cluster(client, jobs, done, ordered, args.scheduler_timeout)
            else:
                run_locally(jobs, args.jobs, done_all, ordered, args.runner)
            if archive is not None:
                # A stop waits for the archive's last writes: raised in a
                # callback of the HDF5 library, it would come back as that
                # library's error, and fail the run.
                with held():
                    if isinstance(archive, PartedArchive):
                        archive.close(None if data is None else data.durations)
                    else:
                        archive.close()
                    kept[0] = False
            finish(data, args, resume)
        except CliError as e:
            return report("vired batch", e)
    except KeyboardInterrupt as e:
        if progress is not None:
            progress.interrupt()
        if not planned:
            print("vired batch: interrupted before any file was analysed", file=sys.stderr)
            return exit_status(e)
        discarded = 0
        if archive is not None:
            # The features went with the unfinished archive (or its
            # unfinished parts): they are neither recorded nor counted.
            discarded = tally.forget(archive.unrecorded())
        summary(interrupted=True)
        finished = tally.done
        print(
            f"vired batch: interrupted after {finished} of {len(jobs)} files; "
            f"run the same command again to go on",
            file=sys.stderr,
        )
        if discarded:
            print(
                f"vired batch: the features of {discarded} "
                f"file{'' if discarded == 1 else 's'} went with the unfinished archive"
                + (" parts" if isinstance(archive, PartedArchive) else ""),
                file=sys.stderr,
            )
        return exit_status(e)
    finally:
        if archive is not None:
            with held():
                archive.abort()
        if data is not None:
            data.close()

    # Every file is done and in place: a stop that comes now waits until the
    # summary says so.
    with held():
        summary()
        return 1 if tally.failures else 0
