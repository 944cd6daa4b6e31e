"""One input of ``vired batch`` and what became of it: the job, its outcome,
and the work a worker (a thread, a process or a machine of a cluster) does
for a run of jobs."""

from __future__ import annotations

import dataclasses
import functools
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Protocol, Sequence, Set, Tuple

from vired_tools.cli.errors import CliError
from vired_tools.cli.features import Analyser, FeatureChoice, analyser
from vired_tools.cli.flusher import Flusher
from vired_tools.cli.output import write_mfccs
from vired_tools.cli.params import AnalysisOptions, ChannelChoice
from vired_tools.cli.signals import held
from vired_tools.cli.training import TrainingOptions
from vired_tools.kinds import get as kind_record
from vired_tools.memory import share_memory
from vired_tools.writers import FEATURE_FORMATS

if TYPE_CHECKING:
    from numpy.typing import NDArray


def archived(fmt: str) -> bool:
    """Whether ``fmt`` is one archive for the whole run, which the parent
    writes, rather than a file per input."""
    return fmt in FEATURE_FORMATS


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
    # Names the input in this run (see ``batch_plan``).
    key: str = ""
    features: FeatureChoice = FeatureChoice()
    allow_high_rate: bool = False


@dataclass(frozen=True)
class Made:
    """What a worker wrote for one input, for its record."""

    frames: int
    coefficients: int
    sample_rate: int
    params: Dict[str, Any]
    dtype: str
    output_size: int
    output_mtime_ns: int

    @classmethod
    def of(
        cls,
        mfccs: Any,
        sample_rate: int,
        params: Any,
        written: Optional[os.stat_result],
        kind: str = "mfcc",
    ) -> "Made":
        """``written`` is None for features that go to an archive, which the
        parent writes; ``kind`` says how the shape is recorded."""
        frames, coefficients = kind_record(kind).recorded(mfccs.shape)
        size, mtime_ns = (0, 0) if written is None else (written.st_size, written.st_mtime_ns)
        return cls(
            frames,
            coefficients,
            sample_rate,
            dict(params._asdict()),
            mfccs.dtype.str,
            size,
            mtime_ns,
        )


@dataclass(frozen=True)
class Outcome:
    source: str
    size: int
    ok: bool
    reason: str = ""
    audio_seconds: float = 0.0
    road: str = ""
    made: Optional[Made] = None
    # What the library said about the file: its warnings.
    notes: Tuple[str, ...] = ()
    # The features, for the parent to write into an archive.
    features: Optional[Any] = None
    key: str = ""


def failed(job: Job, reason: str) -> Outcome:
    return Outcome(job.source, job.size, False, reason, key=job.key)


class Stop(Protocol):
    """What a worker asks between files: a threading or multiprocessing Event."""

    def is_set(self) -> bool: ...


def _write(
    mfccs: NDArray[Any], output: Path, fmt: str, flusher: Optional[Flusher]
) -> os.stat_result:
    if flusher is None:
        return write_mfccs(mfccs, output, fmt)
    return flusher.write(mfccs, output, fmt)


def run_job(
    job: Job,
    flusher: Optional[Flusher] = None,
    folders: Optional[Set[str]] = None,
    analyse: Optional[Analyser] = None,
) -> Outcome:
    """Analyse one file and write its output; every failure becomes the
    outcome's reason, so that one bad file never stops the others.
    ``folders``: the output folders made so far in this task (most files of
    a corpus share their folder with the one before); ``analyse``: the
    job's ``analyser``, made once for a task's jobs."""
    notes: List[str] = []
    try:
        if analyse is None:
            analyse = analyser(job.features, job.allow_high_rate)
        result = analyse(job.source, job.options, job.choice, notes.append, None)
        features = job.training.apply(result.features)
        written: Optional[os.stat_result] = None
        if not archived(job.fmt):
            folder = os.path.dirname(job.output)
            if folders is None or folder not in folders:
                Path(folder).mkdir(parents=True, exist_ok=True)
                if folders is not None:
                    folders.add(folder)
            written = _write(features, Path(job.output), job.fmt, flusher)
    except CliError as e:
        return failed(job, e.describe())
    except OSError as e:
        return failed(job, f"{e.filename or job.source}: {e.strerror or e}")
    except Exception as e:  # noqa: BLE001 - reported, and the batch goes on
        return failed(job, f"{job.source}: {type(e).__name__}: {e}")
    # Which road each file took is counted in the summary; only the
    # warnings are worth a line of their own.
    warnings = tuple(n for n in notes if n.startswith("warning: "))
    return Outcome(
        job.source,
        job.size,
        True,
        audio_seconds=result.duration,
        road=result.road,
        made=Made.of(features, result.sample_rate, result.params, written, job.features.kind),
        notes=warnings,
        features=features if archived(job.fmt) else None,
        key=job.key,
    )


# File systems whose fsync waits for no device.
_IN_MEMORY = frozenset({"tmpfs", "ramfs"})


@functools.lru_cache(maxsize=16)
def fsync_waits(folder: str) -> bool:
    """Whether an fsync under ``folder`` waits for a device: not on a file
    system held in memory, where a thread to wait beside the analysis would
    only take the interpreter lock from it."""
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as f:
            mounts = f.read().splitlines()
    except OSError:
        return True
    path = os.path.realpath(folder)
    found, waits = "", True
    for line in mounts:
        fields = line.split()
        if len(fields) < 3:
            continue
        point = fields[1].replace("\\040", " ")
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(found):
            found, waits = point, fields[2] not in _IN_MEMORY
    return waits


def run_chunk(
    jobs: Sequence[Job], stop: Optional[Stop] = None, flush_beside: bool = True, workers: int = 1
) -> List[Outcome]:
    """Several files in one task: a short file takes about a millisecond, so
    a task per file would spend more time on the way there and back.

    ``stop``, when set, ends the task before its next file: the outcomes
    are those of the files done. With ``flush_beside``, the outputs are
    flushed to the disk and renamed by a thread beside the analysis, several
    at a time: the fsync before each rename waits for the disk about as
    long as the analysis of a short file takes, and the two overlap (not
    on tmpfs, whose fsync waits for nothing). The
    task ends when all its outputs are in place, or removed. ``workers``:
    how many tasks run side by side on this machine, which share its memory."""
    share_memory(workers)
    flusher = (
        Flusher()
        if flush_beside
        and not archived(jobs[0].fmt)
        and fsync_waits(os.path.dirname(jobs[0].output))
        else None
    )
    folders: Set[str] = set()
    outcomes: List[Outcome] = []
    analyse: Optional[Analyser] = None
    chosen: Tuple[Any, bool] = (None, False)
    try:
        for job in jobs:
            if stop is not None and stop.is_set():
                break
            if analyse is None or job.features is not chosen[0] or job.allow_high_rate != chosen[1]:
                chosen = (job.features, job.allow_high_rate)
                analyse = analyser(*chosen)
            outcomes.append(run_job(job, flusher, folders, analyse))
    finally:
        failures: Dict[Path, OSError] = {}
        if flusher is not None:
            with held():
                failures = flusher.close()
    if failures:
        for k in range(len(outcomes)):
            error = failures.get(Path(jobs[k].output))
            if error is not None:
                outcomes[k] = failed(
                    jobs[k], f"{error.filename or jobs[k].output}: {error.strerror or error}"
                )
    return outcomes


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
    held_bytes = 0
    for job in jobs:
        if current and (held_bytes + max(job.size, 1) > limit or len(current) >= CHUNK_FILES):
            cut.append(current)
            current, held_bytes = [], 0
        current.append(job)
        held_bytes += max(job.size, 1)
    if current:
        cut.append(current)
    return cut


def replaced(outcome: Outcome, **changes: Any) -> Outcome:
    return dataclasses.replace(outcome, **changes)
