"""``vired batch --format ark|h5``: the archives of a run, written by the
main process alone, their entries in the order of the keys.

``h5`` is one file for the run (:class:`Archive`), made anew by every run.
``ark`` is cut into parts, as Kaldi's ``make_fbank.sh`` cuts its jobs
(:class:`ArkParts`): the keys in Kaldi's order, split into ``-j`` runs of
about equal counts, part N in ``feats.N.ark`` with its own index
``feats.N.scp``; the merged ``feats.scp`` lists them all, in order.
:class:`PartedArchive` writes each part under its temporary name and puts it
in place as soon as its last input is in, so a stop loses only the parts
unfinished; a part whose inputs and archive are as recorded is left alone.

The records of what is in an archive (or a part) wait for it to be in place:
a run that is interrupted or fails leaves no record of features it
discarded.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import (
    Any,
    BinaryIO,
    Callable,
    Dict,
    Iterable,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
    Union,
)

from vired_tools.cli.batch_jobs import Outcome, replaced
from vired_tools.cli.errors import CliError, UsageError
from vired_tools.cli.resume import Resume
from vired_tools.kinds import get as kind_record
from vired_tools.manifest import Record
from vired_tools.writers import (
    ArkWriter,
    H5Writer,
    MissingExtra,
    feature_writer,
    finish_write,
    start_write,
)

Writer = Union[ArkWriter, H5Writer]


def _name(writer: Writer) -> str:
    return str(writer.ark_path if isinstance(writer, ArkWriter) else writer.path)


def _failure(writer: Writer, doing: str, e: BaseException) -> CliError:
    if isinstance(e, OSError):
        return CliError(
            f"{e.filename or _name(writer)}: cannot {doing} the archive: {e.strerror or e}"
        )
    # h5py reports a full disk as its own errors, not always an OSError.
    return CliError(f"{_name(writer)}: cannot {doing} the archive: {e}")


def _opened(make: Callable[[], Writer], where: Path, disk: Type[CliError]) -> Writer:
    """``make()``, its failures as the command's: a missing extra or a path
    the format cannot name as a usage error, a failure of the disk as
    ``disk`` naming the file."""
    try:
        return make()
    except (MissingExtra, ValueError) as e:
        raise UsageError(str(e)) from None
    except OSError as e:
        raise disk(f"{e.filename or where}: cannot write the archive: {e.strerror or e}") from None


class Archive:
    """The run's archive and the records held back until it is in place."""

    def __init__(
        self,
        fmt: str,
        out_dir: Path,
        resume: Resume,
        attrs: Dict[str, Any],
        kind: str = "mfcc",
    ) -> None:
        # The kind of every input's features: it reads their parameters back.
        self.kind = kind_record(kind)
        # Opened before any work: a folder it cannot be written in is a usage error.
        self.writer: Optional[Writer] = _opened(
            lambda: feature_writer(fmt, out_dir), out_dir, UsageError
        )
        self.resume = resume
        # What an HDF5 dataset carries besides its rate and parameters.
        self.attrs = attrs
        self.held: List[Record] = []
        self.held_outcomes: List[Outcome] = []
        self.in_place = False

    def add(self, outcome: Outcome) -> Outcome:
        """Write an analysed input's features into the archive and hold its
        record; gives the outcome without its features (or failed, when the
        archive refuses the key)."""
        writer = self.writer
        assert writer is not None
        place: Optional[str] = None
        if outcome.ok and outcome.features is not None:
            made = outcome.made
            assert made is not None
            try:
                place = writer.write(
                    outcome.key,
                    outcome.features,
                    sample_rate=made.sample_rate,
                    params=self.kind.params_of(made.params),
                    attrs=self.attrs,
                )
                outcome = replaced(outcome, features=None)
            except ValueError as e:
                outcome = replaced(
                    outcome, ok=False, features=None, made=None, reason=f"{outcome.source}: {e}"
                )
            except Exception as e:  # noqa: BLE001 - the writer has discarded the archive
                self.writer = None
                raise _failure(writer, "write", e) from None
        record = self.resume.record(outcome, place)
        if outcome.ok:
            self.held.append(record)
            self.held_outcomes.append(outcome)
        else:
            self.resume.write(record)
        return outcome

    def unrecorded(self) -> List[Outcome]:
        """The inputs done whose features went with an archive not put in place."""
        return [] if self.in_place else list(self.held_outcomes)

    def close(self) -> None:
        """Put the archive in place, then record what is in it."""
        writer, self.writer = self.writer, None
        if writer is None:
            return
        try:
            writer.close()
        except Exception as e:  # noqa: BLE001 - close discards what it could not finish
            raise _failure(writer, "finish", e) from None
        self.in_place = True
        for record in self.held:
            self.resume.write(record)

    def abort(self) -> None:
        """Not closed cleanly: nothing is left under the archive's names."""
        writer, self.writer = self.writer, None
        if writer is not None:
            writer.abort()


# The files of the parts (feats.N.ark, feats.N.scp), which a run with
# fewer parts than the one before removes.
_PART_NAME = re.compile(r"feats\.([1-9][0-9]*)\.(ark|scp)")


@dataclass(frozen=True)
class Part:
    """One part of a Kaldi archive: its number (from 1), its keys in Kaldi's
    order, its archive and its index."""

    number: int
    keys: Tuple[str, ...]
    ark: Path
    index: Path


class ArkParts:
    """The parts of a run's Kaldi archive: ``keys`` (in Kaldi's order) split
    into ``jobs`` runs of about equal counts (fewer, when there are fewer
    keys), as Kaldi's ``split_data.sh`` splits a data directory: the same
    keys and the same ``-j`` give the same parts."""

    def __init__(self, out_dir: Path, keys: Sequence[str], jobs: int) -> None:
        self.out_dir = out_dir
        count = max(1, min(jobs, len(keys)))
        top = Path(os.path.abspath(out_dir))
        self.parts: List[Part] = []
        self.part_of: Dict[str, int] = {}
        for k in range(count):
            mine = tuple(keys[k * len(keys) // count : (k + 1) * len(keys) // count])
            number = k + 1
            self.parts.append(
                Part(number, mine, top / f"feats.{number}.ark", top / f"feats.{number}.scp")
            )
            for key in mine:
                self.part_of[key] = k
        self.index = top / "feats.scp"
        # The parts skipped as up to date (by position).
        self.skipped: Set[int] = set()

    def ark_of(self, key: str) -> str:
        return str(self.parts[self.part_of[key]].ark)


def _replace_text(path: Path, text: str) -> None:
    """Write ``text`` to ``path`` under the writers' temporary name, unless
    the file holds it already (a finished run over a finished output
    rewrites nothing)."""
    data = text.encode("utf-8", "surrogateescape")
    try:
        if path.is_file() and path.read_bytes() == data:
            return
    except OSError:
        pass

    def write(f: BinaryIO) -> None:
        f.write(data)

    finish_write(start_write(path, write))


class PartedArchive:
    """The parts of a run's Kaldi archive, each written as its inputs come
    in (in the order of the keys), put in place when its last one has, and
    its records written then; the merged index, ``utt2num_frames`` and
    ``utt2dur`` when every part is."""

    def __init__(
        self,
        layout: ArkParts,
        resume: Resume,
        compression_method: Optional[int] = None,
    ) -> None:
        self.layout = layout
        self.resume = resume
        self.compression_method = compression_method
        self.writers: Dict[int, ArkWriter] = {}
        self.count: Dict[int, int] = {}
        self.last: Dict[int, bytes] = {}
        self.held: Dict[int, List[Tuple[Record, Outcome]]] = {}
        # Parts that lost an input's features (delivered out of order after
        # a stop): discarded at the end, as any part unfinished.
        self.broken: Set[int] = set()
        self.done: Set[int] = set()
        self._index_gone = False

    def _writer(self, k: int) -> ArkWriter:
        writer = self.writers.get(k)
        if writer is None:
            part = self.layout.parts[k]
            # Opened mid-run: a disk that fails it fails the run (exit 1).
            opened = _opened(
                lambda: ArkWriter(
                    self.layout.out_dir,
                    name=part.ark.stem,
                    compression_method=self.compression_method,
                ),
                part.ark,
                CliError,
            )
            assert isinstance(opened, ArkWriter)
            writer = self.writers[k] = opened
        return writer

    def _break(self, k: int) -> None:
        self.broken.add(k)
        writer = self.writers.pop(k, None)
        if writer is not None:
            writer.abort()

    def add(self, outcome: Outcome) -> Outcome:
        """Write an analysed input's features into its part and hold its
        record; gives the outcome without its features (or failed, when the
        archive refuses the key)."""
        k = self.layout.part_of[outcome.key]
        place: Optional[str] = None
        if outcome.ok and outcome.features is not None and k not in self.broken:
            order = outcome.key.encode("utf-8", "surrogateescape")
            if k in self.last and order <= self.last[k]:
                # Only after a stop, when what finished after a file that
                # did not is handed over: this part cannot be finished.
                self._break(k)
            else:
                writer = self._writer(k)
                made = outcome.made
                assert made is not None
                try:
                    place = writer.write(outcome.key, outcome.features)
                except ValueError as e:
                    outcome = replaced(
                        outcome, ok=False, made=None, reason=f"{outcome.source}: {e}"
                    )
                except Exception as e:  # noqa: BLE001 - the writer has discarded the part
                    self.writers.pop(k, None)
                    raise _failure(writer, "write", e) from None
                else:
                    self.last[k] = order
        outcome = replaced(outcome, features=None)
        record = self.resume.record(outcome, place)
        if outcome.ok:
            self.held.setdefault(k, []).append((record, outcome))
        else:
            self.resume.write(record)
        self.count[k] = self.count.get(k, 0) + 1
        if self.count[k] == len(self.layout.parts[k].keys) and k not in self.broken:
            self._finish(k)
        return outcome

    def _finish(self, k: int) -> None:
        """Put part ``k`` in place, then record what is in it."""
        if not self._index_gone:
            # The merged index may point into the part replaced: it goes
            # first, and comes back whole when every part is in place.
            try:
                os.unlink(self.layout.index)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise CliError(
                    f"{self.layout.index}: cannot replace it: {e.strerror or e}"
                ) from None
            self._index_gone = True
        # A part whose every input failed is an empty archive: the one
        # there before would otherwise be taken for it.
        writer = self._writer(k)
        del self.writers[k]
        try:
            writer.close()
            made = os.stat(writer.ark_path)
        except Exception as e:  # noqa: BLE001 - close discards what it could not finish
            raise _failure(writer, "finish", e) from None
        self.done.add(k)
        for record, _ in self.held.pop(k, []):
            record.output_size = made.st_size
            record.output_mtime_ns = made.st_mtime_ns
            self.resume.write(record)
            # For the lengths that go beside the merged index.
            self.resume.by_key[record.key] = record

    def unrecorded(self) -> List[Outcome]:
        """The inputs done whose features went with a part not put in place."""
        return [outcome for held in self.held.values() for _, outcome in held]

    def close(self, durations: Optional[Dict[str, float]] = None) -> None:
        """Every part in place: write the merged index, ``utt2num_frames`` and
        ``utt2dur`` (each only if it changed), and remove the parts of an
        earlier run cut into more. ``durations``: seconds by key where the
        run knows them better than its records (staged segments)."""
        layout = self.layout
        unfinished = [
            p.number
            for k, p in enumerate(layout.parts)
            if k not in self.done and k not in layout.skipped
        ]
        if unfinished:
            raise CliError(
                f"{layout.index}: parts {unfinished} of the archive were not finished; "
                "run the same command again"
            )
        try:
            index: List[str] = []
            for part in layout.parts:
                with open(part.index, encoding="utf-8", errors="surrogateescape") as f:
                    index.append(f.read())
            _replace_text(layout.index, "".join(index))
            frames, seconds = self._lengths(durations or {})
            out = layout.index.parent
            _replace_text(out / "utt2num_frames", "".join(f"{k} {n}\n" for k, n in frames))
            # Six significant digits, as Kaldi's tools print a float.
            _replace_text(out / "utt2dur", "".join(f"{k} {s:g}\n" for k, s in seconds))
            self._remove_stale()
        except OSError as e:
            raise CliError(f"{e.filename or layout.index}: {e.strerror or e}") from None

    def _lengths(
        self, durations: Dict[str, float]
    ) -> Tuple[List[Tuple[str, int]], List[Tuple[str, float]]]:
        """(key, frames) and (key, seconds) of every input in the archive, in
        its order, from this run's records and those kept."""
        records = self.resume.by_key
        frames: List[Tuple[str, int]] = []
        seconds: List[Tuple[str, float]] = []
        for part in self.layout.parts:
            for key in self._keys_in(part):
                record = records.get(key)
                if record is None or not isinstance(record.frames, int):
                    continue
                frames.append((key, record.frames))
                seconds.append((key, durations.get(key, float(record.duration or 0.0))))
        return frames, seconds

    def _keys_in(self, part: Part) -> Iterable[str]:
        with open(part.index, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                yield line.split(" ", 1)[0]

    def _remove_stale(self) -> None:
        count = len(self.layout.parts)
        for entry in os.scandir(self.layout.index.parent):
            found = _PART_NAME.fullmatch(entry.name)
            if found and int(found.group(1)) > count and entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)

    def abort(self) -> None:
        """Not finished: the parts unfinished leave nothing under their names."""
        writers, self.writers = self.writers, {}
        for writer in writers.values():
            writer.abort()
