"""``vired batch``: every recording under the given paths, in parallel."""

from __future__ import annotations

import argparse
import dataclasses
import json
import multiprocessing
import os
import signal
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional, Sequence, Set,
                    Tuple, Union)

from vired_tools.cli.features import (FeatureChoice, add_feature_options, analyser, feature_choice,
                                      params_of)
from vired_tools.cli.errors import CliError, UsageError, report
from vired_tools.cli.flusher import Flusher
from vired_tools.cli.flusher import current as current_flusher
from vired_tools.cli.flusher import set_current as set_current_flusher
from vired_tools.cli.output import AUDIO_SUFFIXES, FORMATS, output_name, write_mfccs
from vired_tools.cli.params import (AnalysisOptions, ChannelChoice, add_analysis_options,
                                    analysis_options, channel_choice, whole_number)
from vired_tools.cli.progress import Progress
from vired_tools.cli.resume import Made, Resume, output_options
from vired_tools.cli.signals import (busy, exit_status, held, single_threaded_libraries,
                                     stop_requested, terminate_as_interrupt, worker_signals)
from vired_tools.cli.training import TrainingOptions, add_training_options, training_options
from vired_tools.compute import DATA_ROAD
from vired_tools.manifest import Record
from vired_tools.writers import (FEATURE_FORMATS, ArkWriter, H5Writer, MissingExtra,
                                 feature_writer, read_wav_scp, require_extra)

if TYPE_CHECKING:
    from numpy.typing import NDArray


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
    training: TrainingOptions = TrainingOptions()
    # Names the input in this run: one file may be listed under two keys.
    key: str = ""
    features: FeatureChoice = FeatureChoice()


def archived(fmt: str) -> bool:
    """Whether ``fmt`` is one archive for the whole run, which the parent
    process writes, rather than a file per input."""
    return fmt in FEATURE_FORMATS


@dataclass(frozen=True)
class Outcome:
    source: str
    size: int
    ok: bool
    reason: str = ""
    audio_seconds: float = 0.0
    road: str = ""
    made: Optional[Made] = None
    # What the library said about the file: its warnings, and the road it
    # took when that was not the module's own reader.
    notes: Tuple[str, ...] = ()
    # The features, for the parent to write into an archive.
    features: Optional[Any] = None
    key: str = ""


# The output folders made or found during the current task: most files of a
# corpus share their folder with the one before. Forgotten after each task, so
# that a folder removed between two runs (a Dask worker outlives a run) is
# made again.
_FOLDERS: Set[Path] = set()


def _make_folder(folder: Path) -> None:
    if folder not in _FOLDERS:
        folder.mkdir(parents=True, exist_ok=True)
        _FOLDERS.add(folder)


def run_job(job: Job) -> Outcome:
    """Analyse one file and write its output; every failure becomes the
    outcome's reason, so that one bad file never stops the others."""
    notes: List[str] = []
    try:
        result = analyser(job.features)(job.source, job.options, job.choice, notes.append, None)
        features = job.training.apply(result.mfccs)
        written: Optional[os.stat_result] = None
        if not archived(job.fmt):
            output = Path(job.output)
            _make_folder(output.parent)
            written = _write(features, output, job.fmt)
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
                   made=Made.of(features, result.sample_rate, result.params, written),
                   notes=warnings, features=features if archived(job.fmt) else None)


def _write(mfccs: NDArray[Any], output: Path, fmt: str) -> os.stat_result:
    flusher = current_flusher()
    if flusher is None:
        return write_mfccs(mfccs, output, fmt)
    return flusher.write(mfccs, output, fmt)


def run_chunk(jobs: Sequence[Job]) -> List[Outcome]:
    """Several files in one task: a short file takes about a millisecond, so
    a task per file would spend more time on the way there and back. Each
    output is flushed to the disk and renamed by a thread beside the
    analysis; the task ends when all its outputs are in place."""
    flusher = Flusher()
    set_current_flusher(flusher)
    outcomes: List[Outcome] = []
    try:
        with busy():
            for job in jobs:
                stop_requested()
                outcomes.append(run_job(job))
    finally:
        set_current_flusher(None)
        # The outputs in flight are finished or removed before a stop comes
        # through: a signal that cut the wait short would leave them behind.
        with held():
            failures = flusher.close()
        _FOLDERS.clear()
    stop_requested()
    for k, job in enumerate(jobs):
        error = failures.get(Path(job.output))
        if error is not None:
            outcomes[k] = Outcome(job.source, job.size, False,
                                  f"{error.filename or job.output}: {error.strerror or error}")
    return [dataclasses.replace(outcome, key=job.key) for outcome, job in zip(outcomes, jobs)]


# A task holds files up to this many bytes (about a minute of 16 kHz 16-bit
# audio, some tens of milliseconds of work) or this many files, whichever
# comes first; fewer when that would leave workers without a share.
CHUNK_BYTES = 2 << 20
CHUNK_FILES = 64


def chunks(jobs: Sequence[Job], workers: int) -> List[List[Job]]:
    """The jobs in order, cut into tasks of about equal bytes: at least
    eight per worker, so that the last ones to finish are short."""
    total = sum(max(job.size, 1) for job in jobs)
    limit = max(1, min(CHUNK_BYTES, total // (8 * max(workers, 1))))
    cut: List[List[Job]] = []
    current: List[Job] = []
    held = 0
    for job in jobs:
        if current and (held + max(job.size, 1) > limit or len(current) >= CHUNK_FILES):
            cut.append(current)
            current, held = [], 0
        current.append(job)
        held += max(job.size, 1)
    if current:
        cut.append(current)
    return cut


def find_files(inputs: Sequence[str], out_dir: Path, fmt: str,
               suffixes: Sequence[str] = AUDIO_SUFFIXES,
               listed: Sequence[Tuple[str, str]] = ()) -> List[Tuple[Path, Path]]:
    """(source, output) for each file given, and for each file under each
    folder given whose suffix is one of ``suffixes`` (lower case, compared
    without case); an output keeps its source's place relative to the
    folder it was found in. Sorted, so runs are repeatable. Then the
    (key, path) entries of ``listed`` (a wav.scp), in their order, each
    output named by its key. Two sources with one output name (a.wav and
    a.flac) are refused."""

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
    for key, listed_path in listed:
        pairs.append((Path(listed_path), out_dir / f"{key}.mfcc.{fmt}"))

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


def run_locally(jobs: Sequence[Job], workers: int, done: Callable[[Outcome], None],
                ordered: bool = False) -> None:
    """``ordered``: outcomes in the order of the jobs, rather than as they
    finish (an archive's entries come in the order planned, run after run)."""
    if workers <= 1 or len(jobs) <= 1:
        for task in chunks(jobs, 1):
            for outcome in run_chunk(task):
                done(outcome)
        return
    # Fresh interpreters rather than forks: nothing of the parent's state
    # (threads, open files) is inherited.
    context = multiprocessing.get_context("spawn")
    tasks = chunks(jobs, workers)
    single_threaded_libraries()
    # Ctrl-C reaches the whole process group: a worker still starting up, before
    # it ignores SIGINT, would die with a traceback of its own. The workers are
    # started with SIGINT ignored, which a new program inherits (and Python then
    # leaves as it is); the parent's own handler is back once they are started.
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    pool = None
    try:
        try:
            pool = context.Pool(min(workers, len(tasks)), initializer=worker_signals)
        finally:
            signal.signal(signal.SIGINT, handler)
        with pool:
            for outcomes in (pool.imap if ordered else pool.imap_unordered)(run_chunk, tasks):
                for outcome in outcomes:
                    done(outcome)
    finally:
        if pool is not None:
            pool.terminate()
        _reap_workers()


# How long a worker still alive after the pool is gone may take to finish the
# output it is writing before it is killed.
REAP_SECONDS = 5.0


def _reap_workers() -> None:
    """Stop every worker the pool left behind. When a run is interrupted, the
    pool may start a replacement for a worker that a signal ended, after its
    own stop has sent SIGTERM to the others; that one waits for work on a queue
    whose lock the stopping pool holds, and the interpreter's exit would wait
    for it forever."""
    stragglers = [worker for worker in multiprocessing.active_children()
                  if worker.is_alive()]
    for worker in stragglers:
        worker.terminate()
    for worker in stragglers:
        worker.join(REAP_SECONDS)
        if worker.is_alive():
            worker.kill()
            worker.join()


def run_on_cluster(address: str, jobs: Sequence[Job], done: Callable[[Outcome], None],
                   ordered: bool = False) -> None:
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
        threads = sum(client.nthreads().values()) or 1  # type: ignore[no-untyped-call]
        tasks = chunks(jobs, threads)
        futures = client.map(run_chunk, tasks, pure=False)
        task_of = {future.key: task for future, task in zip(futures, tasks)}
        index_of = {future.key: k for k, future in enumerate(futures)}
        waiting: Dict[int, List[Outcome]] = {}
        following = 0
        # Outcomes are counted as tasks finish, in the order they finish
        # (or held back until those of the earlier tasks are in, if ordered).
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            try:
                outcomes: List[Outcome] = future.result()
            except Exception as e:  # noqa: BLE001 - a lost worker fails its files only
                outcomes = [Outcome(job.source, job.size, False,
                                    f"{job.source}: the cluster failed: "
                                    f"{type(e).__name__}: {e}", key=job.key)
                            for job in task_of[future.key]]
            future.release()
            if not ordered:
                for outcome in outcomes:
                    done(outcome)
                continue
            waiting[index_of[future.key]] = outcomes
            while following in waiting:
                for outcome in waiting.pop(following):
                    done(outcome)
                following += 1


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
                    "(corpus/a/b.flac -> OUTDIR/a/b.mfcc.npy), and OUTDIR/manifest.jsonl "
                    "records each input. A file whose output that record shows was made "
                    "from it as it is now, with the same options, and is whole, is "
                    "skipped (never with --format ark or h5, whose archive is made anew), so "
                    "an interrupted run picks up where it stopped. A file "
                    "that cannot be analysed is reported and the others go on.",
        epilog="exit status: 0 when every file was done or up to date, 1 when any "
               "failed, 2 for a usage error, 130 when interrupted (Ctrl-C), 143 when "
               "stopped by SIGTERM.")
    parser.add_argument("inputs", nargs="*", metavar="INPUT",
                        help="A recording, or a folder searched at any depth for files "
                             "with the suffixes of --ext.")
    parser.add_argument("--scp", action="append", default=[], metavar="FILE",
                        help="A Kaldi wav.scp listing inputs, one 'key path' per line, "
                             "instead of or beside the INPUTs (may be given again); each "
                             "is written under its key (OUTDIR/KEY.mfcc.npy, or KEY in "
                             "an archive). Command entries ('cmd |') are refused: pipe a "
                             "decoded stream into 'vired -' instead.")
    parser.add_argument("-o", "--output-dir", required=True, type=Path, metavar="OUTDIR",
                        help="The folder that the outputs go to (made if missing).")
    parser.add_argument("--format", choices=FORMATS + FEATURE_FORMATS, default="npy",
                        help="Output format: a file per input, NumPy .npy, "
                             "comma-separated .csv or space-separated .txt; or one "
                             "archive for all: ark, a Kaldi archive OUTDIR/feats.ark "
                             "with its index OUTDIR/feats.scp (the [kaldi] extra), or "
                             "h5, one HDF5 file OUTDIR/feats.h5 (the [hdf5] extra), "
                             "each input under its key, the relative path without its "
                             "suffix. An archive is made anew on every run: every input "
                             "is analysed again, as with --force (default: %(default)s).")
    parser.add_argument("-j", "--jobs", type=whole_number(1), default=os.cpu_count() or 1, metavar="N",
                        help="Number of worker processes (default: the number of cores, "
                             "%(default)s here).")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="Run on the Dask distributed cluster whose scheduler is at "
                             "ADDRESS (e.g. tcp://10.0.0.5:8786) instead of local "
                             "processes; needs the [dask] extra, and paths that every "
                             "worker sees.")
    parser.add_argument("--force", action="store_true",
                        help="Analyse every file, also those whose output is up to date "
                             "(always so with --format ark or h5).")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="No progress bar; only failures and the summary.")
    parser.add_argument("--json", action="store_true",
                        help="Print the summary as one JSON object on standard output "
                             "(total, done, skipped, failed, the failures grouped by "
                             "reason, seconds, hours of audio) instead of the lines for "
                             "people.")
    parser.add_argument("--ext", type=_suffixes, default=AUDIO_SUFFIXES, metavar="LIST",
                        help="The suffixes looked for in folders, comma-separated, "
                             "without case (default: "
                             f"{','.join(s.lstrip('.') for s in AUDIO_SUFFIXES)}). "
                             "Files are read by their content; the suffix only picks "
                             "them out.")
    add_analysis_options(parser)
    add_feature_options(parser)
    add_training_options(parser)
    return parser


def _listed(scp_files: Sequence[str]) -> List[Tuple[str, str]]:
    """The (key, path) entries of the wav.scp files given with --scp."""
    entries: List[Tuple[str, str]] = []
    for scp in scp_files:
        try:
            listed = read_wav_scp(scp)
        except OSError as e:
            raise UsageError(f"{scp}: cannot read the list: {e.strerror or e}") from None
        except ValueError as e:
            raise UsageError(str(e)) from None
        for key, source in listed.items():
            parts = key.split("/")
            if key.startswith("/") or any(part in ("", ".", "..") for part in parts):
                raise UsageError(f"{scp}: key {key!r} is not a relative path of named "
                                 "parts, which an output is named by",
                                 ["Keys such as spk1/utt3 or spk1-utt3 are fine."])
            entries.append((key, source))
    return entries


def _plan(args: argparse.Namespace, resume: Resume) -> Tuple[List[Job], int]:
    pairs = find_files(args.inputs, args.output_dir, args.format, args.ext,
                       _listed(args.scp))
    options = analysis_options(args)
    choice = channel_choice(args)
    suffix = len(output_name(Path("x.wav"), args.format)) - 1
    training = training_options(args)
    features = feature_choice(args, options)
    if args.format == "ark":
        # Refused before anything is written or analysed.
        for source_path, output_path in pairs:
            key = os.path.relpath(output_path, args.output_dir)[:-suffix]
            if any(ch.isspace() for ch in key):
                raise UsageError(f"{source_path}: its key {key!r} holds whitespace, which "
                                 "a Kaldi archive cannot hold",
                                 ["Rename the file or its folder, or use --format h5."])
    if pairs:
        resume.open()
    top = os.path.abspath(args.output_dir)
    archive = archived(args.format)
    # The archive is rebuilt on every run, so nothing is skipped.
    force = args.force or archive
    if archive:
        archive_path = os.path.join(top, "feats.ark" if args.format == "ark" else "feats.h5")
    jobs: List[Job] = []
    skipped = 0
    for source_path, output_path in pairs:
        # Absolute before anything is sent out: a worker on another machine,
        # or in another folder, reads and writes the same files.
        source = os.path.abspath(source_path)
        output = os.path.abspath(output_path)
        key = os.path.relpath(output, top)[:-suffix]
        if archive:
            output = archive_path
        try:
            source_stat: Optional[os.stat_result] = os.stat(source)
        except OSError:
            source_stat = None  # analysed all the same, to say why it fails
        if resume.skip(source, output, key, source_stat, force):
            skipped += 1
            continue
        size = source_stat.st_size if source_stat is not None else 0
        jobs.append(Job(source, output, args.format, size, options, choice, training, key, features))
    return jobs, skipped


# A group of failures names at most this many files in the summary; the
# lines printed during the run name them all.
SHOWN_PER_REASON = 5


def _shown(path: str) -> str:
    """A path as the summary shows it: relative to the working folder when
    it is under it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def _bare_reason(outcome: Outcome, output: str) -> str:
    """The reason of a failure without the file it is about, so that files
    failing for the same reason fall in one group."""
    reason = outcome.reason
    for path in (outcome.source, output):
        if path and reason.startswith(f"{path}: "):
            reason = reason[len(path) + 2:]
            break
    return reason.replace(outcome.source, "FILE") if outcome.source else reason


def group_failures(failures: Iterable[Outcome],
                   outputs: Dict[str, str]) -> List[Tuple[str, List[str]]]:
    """(reason, the inputs that failed for it) for each reason, the most
    frequent first, then by reason; inputs sorted."""
    groups: Dict[str, List[str]] = {}
    for outcome in failures:
        reason = _bare_reason(outcome, outputs.get(outcome.key, ""))
        groups.setdefault(reason, []).append(outcome.source)
    return sorted(((reason, sorted(sources)) for reason, sources in groups.items()),
                  key=lambda group: (-len(group[1]), group[0]))


@dataclass
class Summary:
    total: int
    done: int
    skipped: int
    failures: List[Outcome]
    python_road: int
    seconds: float
    audio_seconds: float
    interrupted: bool = False

    def as_dict(self, outputs: Dict[str, str]) -> Dict[str, Any]:
        return {
            "total": self.total, "done": self.done, "skipped": self.skipped,
            "failed": len(self.failures),
            "failures": [{"reason": reason, "inputs": sources}
                         for reason, sources in group_failures(self.failures, outputs)],
            "read_by_vired_tools": self.python_road, "seconds": self.seconds,
            "hours_of_audio": self.audio_seconds / 3600, "interrupted": self.interrupted}

    def print(self, outputs: Dict[str, str], as_json: bool) -> None:
        if as_json:
            print(json.dumps(self.as_dict(outputs)))
            return
        total, failed = self.total, len(self.failures)
        read_here = f" ({self.python_road} read by vired_tools)" if self.python_road else ""
        print(f"vired batch: {total} file{'' if total == 1 else 's'}: {self.done} done"
              f"{read_here}, {self.skipped} skipped (up to date), {failed} failed")
        # Each failure had its own line during the run; here one line per reason.
        for reason, sources in group_failures(self.failures, outputs):
            names = ", ".join(_shown(source) for source in sources[:SHOWN_PER_REASON])
            more = len(sources) - SHOWN_PER_REASON
            if more > 0:
                names += f" and {more} more"
            print(f"  {len(sources)} failed: {reason}: {names}")


def batch(argv: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not args.inputs and not args.scp:
        parser.error("give the recordings: INPUT files or folders, or --scp FILE")
    resume = Resume(args.output_dir, output_options(args))
    with terminate_as_interrupt():
        try:
            status = _run(args, resume)
        finally:
            error = resume.close()
        if error is not None:
            status = max(status, report("vired batch", error))
        return status


def _open_writer(fmt: str, out_dir: Path) -> Union[ArkWriter, H5Writer]:
    try:
        return feature_writer(fmt, out_dir)
    except MissingExtra as e:
        raise UsageError(str(e)) from None
    except ValueError as e:
        raise UsageError(str(e)) from None
    except OSError as e:
        raise UsageError(f"{e.filename or out_dir}: cannot write the archive: "
                         f"{e.strerror or e}") from None


def _close_writer(writer: Union[ArkWriter, H5Writer]) -> None:
    try:
        writer.close()
    except OSError as e:
        raise CliError(f"{e.filename or out_name(writer)}: cannot finish the archive: "
                       f"{e.strerror or e}") from None


def out_name(writer: Union[ArkWriter, H5Writer]) -> str:
    return str(writer.ark_path if isinstance(writer, ArkWriter) else writer.path)


def _archive(writer: Union[ArkWriter, H5Writer], outcome: Outcome, resume: Resume,
             held_records: List[Record], attrs: Dict[str, Any]) -> Outcome:
    """Write an analysed input's features into the archive and hold its
    record; gives the outcome without its features (or failed, when the
    archive refuses the key)."""
    place: Optional[str] = None
    if outcome.ok and outcome.features is not None:
        key = outcome.key
        made = outcome.made
        assert made is not None
        try:
            place = writer.write(key, outcome.features, sample_rate=made.sample_rate,
                                 params=params_of(made.params),
                                 attrs=attrs)
            outcome = dataclasses.replace(outcome, features=None)
        except ValueError as e:
            outcome = dataclasses.replace(outcome, ok=False, features=None, made=None,
                                          reason=f"{outcome.source}: {e}")
        except OSError as e:
            # The writer has discarded the archive: the run cannot go on.
            raise CliError(f"{e.filename or out_name(writer)}: cannot write the archive: "
                           f"{e.strerror or e}") from None
    record = resume.record(outcome, place)
    if outcome.ok:
        held_records.append(record)
    else:
        resume.write(record)
    return outcome


def _run(args: argparse.Namespace, resume: Resume) -> int:
    jobs: List[Job] = []
    skipped = 0
    progress: Optional[Progress] = None
    outcomes: List[Outcome] = []
    started = time.monotonic()
    writer: Optional[Union[ArkWriter, H5Writer]] = None
    # With an archive, the records of what is in it wait for it to be in
    # place: an interrupted run leaves no record of features it discarded.
    held_records: List[Record] = []
    # What an HDF5 dataset carries besides its rate and parameters.
    attrs = {name: value for name, value in training_options(args).as_dict().items()
             if value is not None}

    def summary(interrupted: bool = False) -> None:
        failures = [o for o in outcomes if not o.ok]
        outputs = {key: planned[0] for key, planned in resume.planned.items()}
        Summary(len(jobs) + skipped, len(outcomes) - len(failures), skipped, failures,
                sum(1 for o in outcomes if o.road == DATA_ROAD), time.monotonic() - started,
                sum(o.audio_seconds for o in outcomes if o.ok),
                interrupted).print(outputs, args.json)

    try:
        try:
            if archived(args.format):
                try:
                    require_extra(args.format)
                except MissingExtra as e:
                    raise UsageError(str(e)) from None
            jobs, skipped = _plan(args, resume)
            if jobs and archived(args.format):
                writer = _open_writer(args.format, args.output_dir)
        except CliError as e:
            return report("vired batch", e)
        total = len(jobs) + skipped
        if total == 0:
            where = " ".join(args.inputs + args.scp)
            print(f"vired batch: found no recordings ({','.join(args.ext)}) in {where}",
                  file=sys.stderr if args.json else sys.stdout)
            if args.json:
                summary()
            return 0
        if resume.removed and not args.quiet:
            print(f"vired batch: removed {resume.removed} temporary "
                  f"file{'' if resume.removed == 1 else 's'} left by an interrupted run",
                  file=sys.stderr)

        if not args.quiet:
            progress = Progress(total, sum(job.size for job in jobs))
            for _ in range(skipped):
                progress.advance(0.0, 0, skipped=True)

        def tell(message: str) -> None:
            if progress is not None:
                progress.message(message)
            else:
                print(message, file=sys.stderr)

        def done(outcome: Outcome) -> None:
            if writer is not None:
                outcome = _archive(writer, outcome, resume, held_records, attrs)
            outcomes.append(outcome)
            if writer is None:
                resume.finished(outcome)
            for note in outcome.notes:
                tell(f"vired batch: {note}")
            if not outcome.ok:
                tell(f"vired batch: failed: {outcome.reason}")
            if progress is not None:
                progress.advance(outcome.audio_seconds, outcome.size)

        try:
            ordered = writer is not None
            if args.scheduler:
                run_on_cluster(args.scheduler, jobs, done, ordered)
            else:
                run_locally(jobs, args.jobs, done, ordered)
            if writer is not None:
                closing, writer = writer, None
                _close_writer(closing)
                for record in held_records:
                    resume.write(record)
        except CliError as e:
            return report("vired batch", e)
    except KeyboardInterrupt as e:
        if progress is not None:
            progress.interrupt()
        summary(interrupted=True)
        finished = sum(1 for o in outcomes if o.ok)
        print(f"vired batch: interrupted after {finished} of {len(jobs)} files; "
              f"run the same command again to go on", file=sys.stderr)
        return exit_status(e)
    finally:
        if writer is not None:
            # Not closed cleanly: nothing is left under the archive's names.
            writer.abort()

    summary()
    return 1 if any(not o.ok for o in outcomes) else 0
