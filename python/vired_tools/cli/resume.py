"""What a batch run keeps between runs: the output folder's manifest, the
test that an output is still up to date, and the clean-up after a run that
was killed."""

from __future__ import annotations

import argparse
import errno
import fcntl
import json
import os
import stat
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from vired_tools.cli.batch_jobs import Outcome
from vired_tools.cli.errors import CliError, UsageError
from vired_tools.cli.signals import held
from vired_tools.kinds import get as kind_record
from vired_tools.manifest import MANIFEST, ManifestWriter, Record, read_lines, sync_folder
from vired_tools.writers import FORMATS, TEMPORARY, format_of, temporary_name

# The hidden names that every output is written under before a rename,
# ``.NAME.PID.HEX.part``, are vired_tools.writers.TEMPORARY.

# Options of ``vired batch`` that choose which files are analysed, where, how
# fast or how verbosely, but not what an output holds. Every other option
# counts as a parameter of the output, so that an option added later is
# taken into account unless it is named here.
NOT_PARAMETERS = frozenset(
    {
        "inputs",
        "output_dir",
        "jobs",
        "scheduler",
        "force",
        "quiet",
        "ext",
        "json",
        "scp",
        "runner",
        "scheduler_timeout",
        "utt2spk",
    }
)


def output_options(args: argparse.Namespace) -> Dict[str, Any]:
    """Every option that changes the output, as it reads back from JSON."""
    chosen = {
        name: value for name, value in sorted(vars(args).items()) if name not in NOT_PARAMETERS
    }
    normalised: Dict[str, Any] = json.loads(json.dumps(chosen, default=str))
    return normalised


def _complete(path: str, record: Record, size: int) -> bool:
    """The format's own test that the output is whole (for .npy: the very
    header written for the shape and dtype recorded, and that many values)."""
    fmt = format_of(path)
    check = None if fmt is None else FORMATS[fmt].complete
    if check is None:
        return True
    if not (
        isinstance(record.frames, int)
        and isinstance(record.coefficients, int)
        and isinstance(record.dtype, str)
    ):
        return False
    try:
        kind = kind_record(record.options.get("features", "mfcc"))
    except ValueError:
        return False
    return check(path, kind.stored_shape(record.frames, record.coefficients), record.dtype, size)


def _same_input(
    record: Optional[Record],
    source: str,
    source_stat: Optional[os.stat_result],
    options: Dict[str, Any],
) -> bool:
    """The record says its features were made from this very input (its
    path, size and modification time to the nanosecond) with these options."""
    return (
        record is not None
        and record.status != "failed"
        and source_stat is not None
        and record.input == source
        and record.size == source_stat.st_size
        and record.mtime_ns == source_stat.st_mtime_ns
        and record.options == options
    )


def part_up_to_date(
    inputs: Sequence[Tuple[str, str, Optional[os.stat_result], Optional[Record]]],
    options: Dict[str, Any],
    ark: Path,
    index: Path,
) -> bool:
    """One part of an archive is as a finished run left it: each of its
    (key, source, status, record) inputs is recorded as made from this very
    input with these options into this archive, which has the size and
    modification time recorded, and the part's index lists exactly these
    keys, in order, at the places recorded."""
    try:
        made = ark.stat()
    except OSError:
        return False
    if not stat.S_ISREG(made.st_mode):
        return False
    inside = f"{os.path.abspath(ark)}:"
    expected = []
    for key, source, source_stat, record in inputs:
        if not _same_input(record, source, source_stat, options):
            return False
        assert record is not None
        if (
            record.key != key
            or not record.output.startswith(inside)
            or record.output_size != made.st_size
            or record.output_mtime_ns != made.st_mtime_ns
        ):
            return False
        expected.append(f"{key} {record.output}")
    try:
        with open(index, encoding="utf-8", errors="surrogateescape") as f:
            return f.read().splitlines() == expected
    except OSError:
        return False


def up_to_date(
    record: Optional[Record], source: str, source_stat: os.stat_result, options: Dict[str, Any]
) -> bool:
    """The record says its output was made from this very input (its path,
    size and modification time to the nanosecond) with these options, and
    the output is still whole: the size and modification time written, and
    for .npy a header of the shape and dtype written."""
    if not _same_input(record, source, source_stat, options):
        return False
    assert record is not None
    output = record.output
    try:
        made = os.stat(output)
    except OSError:
        return False
    if (
        not stat.S_ISREG(made.st_mode)
        or made.st_size != record.output_size
        or made.st_mtime_ns != record.output_mtime_ns
    ):
        return False
    return _complete(output, record, made.st_size)


def remove_temporaries(out_dir: Path) -> Tuple[int, List[Path]]:
    """Delete the temporary files that a killed run left under ``out_dir``
    (regular files named exactly as ``cli.output`` names them, nothing else),
    and give how many, with the manifests among them: those hold the records
    of what the killed run finished."""
    removed = 0
    manifests: List[Path] = []
    for root, _dirs, names in os.walk(out_dir):
        for name in names:
            if not TEMPORARY.fullmatch(name):
                continue
            path = Path(root) / name
            try:
                if not stat.S_ISREG(path.lstat().st_mode):
                    continue
                if root == str(out_dir) and name.startswith(f".{MANIFEST}."):
                    manifests.append(path)
                    continue
                path.unlink()
                removed += 1
            except OSError:
                continue
    return removed, manifests


class Resume:
    """The output folder of one run: locked against a second run writing
    into it at the same time, cleaned of a killed run's leftovers, with the
    previous records read and the new manifest open."""

    def __init__(self, out_dir: Path, options: Dict[str, Any]) -> None:
        self.out_dir = out_dir
        self.options = options
        self.previous: Dict[str, Record] = {}
        # The newest record of each key, for the parts of an archive.
        self.by_key: Dict[str, Record] = {}
        # By key, which names an input in a run (one file may be listed
        # under two keys): its output and its status when planned.
        self.planned: Dict[str, Tuple[str, Optional[os.stat_result]]] = {}
        self.folders: Set[str] = set()
        self.removed = 0
        self._lock: Optional[int] = None
        self.writer: Optional[ManifestWriter] = None
        # Whether a write of the manifest failed, an error the run reports.
        self._said = False

    def open(self) -> None:
        """UsageError when the folder cannot be made, locked or written."""
        where = self.out_dir
        try:
            where.mkdir(parents=True, exist_ok=True)
            self._lock = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
        except OSError as e:
            raise UsageError(f"{where}: cannot make the output folder: {e.strerror or e}") from None
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                self.release()
                raise UsageError(
                    f"{where}: another vired batch is writing to this folder",
                    ["Wait for it to finish, or give another -o folder."],
                ) from None
            # A file system without locks: go on unlocked.
        self.removed, manifests = remove_temporaries(where)
        path = where / MANIFEST
        sources = [path] + sorted(manifests, key=lambda p: p.stat().st_mtime_ns)
        for source in sources:
            # A killed run's manifest is newer than the last finished one.
            try:
                with open(source, encoding="utf-8", errors="replace") as f:
                    for record in read_lines(f):
                        self.previous[record.output] = record
                        if record.key:
                            self.by_key[record.key] = record
            except OSError:
                pass
        try:
            # A flush per record would cost a system call per file of the
            # corpus. A stop waits until the writer is known, which
            # removes its temporary file.
            with held():
                self.writer = ManifestWriter(path, temporary_name(path), flush_seconds=0.1)
        except OSError as e:
            self.release()
            raise UsageError(
                f"{where}: cannot write to the output folder: {e.strerror or e}"
            ) from None
        for manifest in manifests:
            try:
                manifest.unlink()
                self.removed += 1
            except OSError:
                pass

    def skip(
        self,
        source: str,
        output: str,
        key: str,
        source_stat: Optional[os.stat_result],
        force: bool = False,
    ) -> bool:
        """True, with its record kept as skipped, when the output of
        ``source`` is up to date (and ``force`` is not given)."""
        record = self.previous.get(output)
        if (
            force
            or source_stat is None
            or not up_to_date(record, source, source_stat, self.options)
        ):
            self.planned[key] = (output, source_stat)
            return False
        assert record is not None
        record.status = "skipped"
        record.key = key
        self._write(record)
        return True

    def skip_part(
        self,
        inputs: Sequence[Tuple[str, str, Optional[os.stat_result], Optional[Record]]],
        ark: Path,
        index: Path,
        force: bool = False,
    ) -> bool:
        """True, with the records of its inputs kept as skipped, when a
        part of an archive is up to date (see :func:`part_up_to_date`) and
        ``force`` is not given; otherwise every input of it is planned, to
        be written into it (``ark``) anew."""
        if force or not part_up_to_date(inputs, self.options, ark, index):
            for key, _source, source_stat, _record in inputs:
                self.planned[key] = (str(ark), source_stat)
            return False
        for _key, _source, _stat, record in inputs:
            assert record is not None
            record.status = "skipped"
            self._write(record)
        return True

    def finished(self, outcome: Outcome) -> None:
        """Record what became of a planned input."""
        self._write(self.record(outcome))

    def record(self, outcome: Outcome, output: Optional[str] = None) -> Record:
        """The record of a planned input, not yet written; ``output`` where
        the features went when that is not the planned output (a place in an
        archive)."""
        key = outcome.key
        planned, source_stat = self.planned[key]
        output = planned if output is None else output
        record = Record(
            input=outcome.source,
            key=key,
            output=output,
            status="done" if outcome.ok else "failed",
            error=None if outcome.ok else outcome.reason,
            options=self.options,
        )
        if source_stat is not None:
            record.size = source_stat.st_size
            record.mtime_ns = source_stat.st_mtime_ns
            record.mtime = source_stat.st_mtime
        made = outcome.made
        if outcome.ok and made is not None:
            record.frames = made.frames
            record.coefficients = made.coefficients
            record.duration = outcome.audio_seconds
            record.sample_rate = made.sample_rate
            record.params = made.params
            record.output_size = made.output_size
            record.output_mtime_ns = made.output_mtime_ns
            record.dtype = made.dtype
            if output == planned:
                self.folders.add(os.path.dirname(output))
        return record

    def write(self, record: Record) -> None:
        self._write(record)

    def _write(self, record: Record) -> None:
        assert self.writer is not None
        try:
            self.writer.write(record)
        except OSError as e:
            # Not a usage error: the disk is full, or gone.
            self._said = True
            raise CliError(
                f"{self.writer.path}: cannot write the manifest: {e.strerror or e}"
            ) from None

    def close(self, keep_previous: bool = False) -> Optional[CliError]:
        """Flush the renames of this run's outputs and put the manifest in
        place (also after an interruption: it then lists what was done).
        ``keep_previous``: the run's outputs did not replace the previous
        ones (an archive not put in place), so a previous manifest, which
        describes what is there, stays. Gives the error, if the manifest
        could not be put in place."""
        try:
            self.sweep()
            for folder in sorted(self.folders):
                sync_folder(Path(folder))
            if self.writer is not None:
                if keep_previous and self.writer.path.exists():
                    self.writer.discard()
                else:
                    self.writer.close()
        except OSError as e:
            assert self.writer is not None
            self.writer.discard()
            if self._said:
                # A write of the run failed on the same disk: that error was
                # the run's, and is said once.
                return None
            return CliError(f"{self.writer.path}: cannot write the manifest: {e.strerror or e}")
        finally:
            self.release()
        return None

    def sweep(self) -> int:
        """Remove the temporary files that workers of this run left beside
        its outputs, and give how many: a worker killed halfway through an
        output (the out-of-memory killer, a Dask worker lost, whose task
        runs again elsewhere) cannot remove its own. The folder is locked,
        and every worker of the run is done by now, so every such name
        there is a leftover, except this run's own manifest."""
        own = None if self.writer is None else self.writer.temporary.name
        removed = 0
        for folder in sorted({os.path.dirname(output) for output, _ in self.planned.values()}):
            try:
                entries = list(os.scandir(folder or "."))
            except OSError:
                continue
            for entry in entries:
                if entry.name == own or not TEMPORARY.fullmatch(entry.name):
                    continue
                try:
                    if entry.is_file(follow_symlinks=False):
                        os.unlink(entry.path)
                        removed += 1
                except OSError:
                    continue
        return removed

    def release(self) -> None:
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None
