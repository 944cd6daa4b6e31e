"""Kaldi data directories: ``wav.scp`` (files and commands), ``segments``,
``utt2spk``, and the CMVN statistics of ``compute-cmvn-stats``.

A recipe's ``data/train`` lists its recordings in ``wav.scp`` (``key path``,
or ``key command |`` whose standard output is the recording), may cut them
into utterances with ``segments`` (``utterance recording start end``, in
seconds), and names each utterance's speaker in ``utt2spk``. This module
reads them as Kaldi's tools do and gives each utterance's samples:

>>> from vired_tools import kaldi, kaldi_data                  # doctest: +SKIP
>>> data = kaldi_data.DataDir("data/train", run_pipes=True)      # doctest: +SKIP
>>> for utt, samples, rate, _ in data.utterances():              # doctest: +SKIP
...     feats = kaldi.fbank(samples[:, 0] * kaldi.KALDI_SCALE, rate)

A command entry is a shell command, run with ``/bin/sh -c`` as Kaldi runs
it: only when the caller asks (``run_pipes=True``); otherwise reading the
list raises :class:`CommandsRefused`. Its standard output is read whole and
decoded by libsndfile (WAVE, as Kaldi's tools want, or any format libsndfile
reads); a command that exits non-zero or writes nothing fails its entry with
the exit status and the last line of its standard error.
"""

from __future__ import annotations

import io
import os
import subprocess
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

StrPath = Union[str, "os.PathLike[str]"]

__all__ = [
    "CommandsRefused",
    "DataDir",
    "EntryError",
    "Recording",
    "Segment",
    "SegmentError",
    "accumulate_cmvn",
    "cmvn_stats",
    "decode",
    "read_segments",
    "read_utt2spk",
    "read_wav_scp",
    "segment_samples",
    "write_cmvn",
]

# The flag that lets commands run, named in the refusal.
RUN_PIPES_FLAG = "--run-pipes"

# extract-segments' defaults: an end past the recording by less than this is
# cut to the recording's end (by more, the segment is refused), and a
# segment of this length or less is dropped.
MAX_OVERSHOOT = 0.5
MIN_SEGMENT_LENGTH = 0.1

# How many bytes of a failing command's standard error are kept for its
# last line.
STDERR_KEPT = 64 * 1024


@dataclass(frozen=True)
class Recording:
    """One ``wav.scp`` entry: a file, or a shell command (``is_command``)
    whose standard output is the recording (``source`` without its ``|``)."""

    key: str
    source: str
    is_command: bool = False


class CommandsRefused(ValueError):
    """A ``wav.scp`` holds command entries and the caller did not ask for
    them to run."""

    def __init__(self, path: str, commands: int, first: str) -> None:
        self.path, self.commands = path, commands
        one = commands == 1
        super().__init__(
            f"{path}: {commands} entr{'y is a command' if one else 'ies are commands'} "
            f"({'' if one else 'the first: '}{first!r}), which run{'s' if one else ''} only "
            f"with {RUN_PIPES_FLAG}: {'it is a shell command' if one else 'they are shell commands'}, "
            "run as written"
        )


class EntryError(Exception):
    """One recording could not be had (a failing command, an unreadable
    file); the others go on."""

    def __init__(self, key: str, message: str) -> None:
        self.key = key
        super().__init__(message)


class SegmentError(ValueError):
    """A segment that cannot be cut from its recording, named."""


def _lines(path: StrPath) -> List[str]:
    # Paths are bytes on Linux: undecodable ones pass through as surrogates.
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def read_wav_scp(path: StrPath, *, run_pipes: bool = False) -> Dict[str, Recording]:
    """The recordings of a Kaldi ``wav.scp``, in file order.

    Parameters
    ----------
    path : str or os.PathLike
        ``key path`` or ``key command |`` lines.
    run_pipes : bool, default False
        Accept command entries (they run later, in :func:`decode`).

    Returns
    -------
    dict of str to Recording

    Raises
    ------
    CommandsRefused
        For command entries without ``run_pipes``, with their count.
    ValueError
        Naming the line: a blank line, one without a path, a repeated key,
        standard input (``-``) or an archive offset (``a.ark:12``).
    """
    name = os.fspath(path)
    entries: Dict[str, Recording] = {}
    commands: List[str] = []
    for number, raw in enumerate(_lines(path), 1):
        line = raw.strip()
        where = f"{name}:{number}"
        fields = line.split(None, 1)
        if len(fields) != 2:
            what = "blank line" if not line else f"{line!r} has no path"
            raise ValueError(f"{where}: {what}; each line must be 'key path' or 'key command |'")
        key, source = fields[0], fields[1].strip()
        if key in entries:
            raise ValueError(f"{where}: key {key!r} is listed twice")
        if source.endswith("|"):
            command = source[:-1].strip()
            if not command:
                raise ValueError(f"{where}: {key} is an empty command")
            commands.append(source)
            entries[key] = Recording(key, command, True)
            continue
        if source == "-":
            raise ValueError(f"{where}: {key} is read from standard input; give a file")
        if not os.path.exists(source) and _is_offset(source):
            raise ValueError(
                f"{where}: {key} is an archive entry ({source!r}); give a recording's file"
            )
        entries[key] = Recording(key, source)
    if commands and not run_pipes:
        raise CommandsRefused(name, len(commands), commands[0])
    return entries


def _is_offset(source: str) -> bool:
    head, sep, tail = source.rpartition(":")
    return bool(sep and head and tail.isdigit())


def _last_line(data: bytes) -> str:
    lines = [line for line in data.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def run_command(recording: Recording) -> bytes:
    """The standard output of a command entry, run through ``/bin/sh -c``
    as Kaldi's ``popen`` runs it.

    Raises
    ------
    EntryError
        With the exit status (or the signal) and the last line of standard
        error, when the command fails or writes nothing.
    """
    with subprocess.Popen(
        ["/bin/sh", "-c", recording.source],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as proc:
        out, err = proc.communicate()
    status = proc.returncode
    said = _last_line(err[-STDERR_KEPT:])
    said = f": {said}" if said else ""
    if status != 0:
        how = f"was killed by signal {-status}" if status < 0 else f"exited with status {status}"
        raise EntryError(recording.key, f"{recording.key}: the command {how}{said}")
    if not out:
        raise EntryError(recording.key, f"{recording.key}: the command wrote nothing{said}")
    return out


class Decoded(NamedTuple):
    """A recording's samples (frames x channels, float64 at full scale 1.0,
    as ``soundfile.read`` gives them), its rate, and libsndfile's subtype."""

    samples: "NDArray[np.float64]"
    rate: int
    subtype: str


def decode(recording: Recording) -> Decoded:
    """Read one recording: the file, or the command's output.

    Raises
    ------
    EntryError
        For a failing command, or a file or stream that libsndfile cannot
        read.
    """
    import soundfile  # type: ignore[import-untyped]

    what: Any = recording.source
    if recording.is_command:
        what = io.BytesIO(run_command(recording))
    try:
        with soundfile.SoundFile(what) as f:
            samples = f.read(dtype="float64", always_2d=True)
            return Decoded(samples, int(f.samplerate), str(f.subtype))
    except (soundfile.LibsndfileError, RuntimeError, OSError) as e:
        where = "the command's output" if recording.is_command else recording.source
        reason = getattr(e, "strerror", None) or str(e)
        raise EntryError(recording.key, f"{recording.key}: cannot read {where}: {reason}") from None


class Segment(NamedTuple):
    """One line of ``segments``: seconds, ``end`` -1 for the recording's
    end; ``channel`` from an optional fifth field (None: a mono recording)."""

    utterance: str
    recording: str
    start: float
    end: float
    channel: Optional[int] = None


def read_segments(path: StrPath) -> List[Segment]:
    """A Kaldi ``segments`` file, in its order.

    Raises
    ------
    ValueError
        Naming the line: not 4 or 5 fields, a time that is no number, a
        negative start, an end not after the start (but -1), a bad channel,
        or an utterance listed twice.
    """
    name = os.fspath(path)
    found: List[Segment] = []
    seen: Dict[str, int] = {}
    for number, raw in enumerate(_lines(path), 1):
        fields = raw.split()
        where = f"{name}:{number}"
        if len(fields) not in (4, 5):
            raise ValueError(f"{where}: {raw!r} is not 'utterance recording start end [channel]'")
        utt, rec = fields[0], fields[1]
        try:
            start, end = float(fields[2]), float(fields[3])
        except ValueError:
            raise ValueError(
                f"{where}: {utt}: the start and end are no numbers of seconds"
            ) from None
        if not (np.isfinite(start) and np.isfinite(end)):
            raise ValueError(f"{where}: {utt}: the start and end must be finite")
        if start < 0 or (end != -1.0 and end <= start):
            raise ValueError(
                f"{where}: {utt}: empty or invalid segment ({fields[2]} to {fields[3]}); "
                "the end is after the start, or -1 for the recording's end"
            )
        channel: Optional[int] = None
        if len(fields) == 5:
            if not fields[4].isdigit():
                raise ValueError(f"{where}: {utt}: channel {fields[4]!r} is not a count from 0")
            channel = int(fields[4])
        if utt in seen:
            raise ValueError(f"{where}: utterance {utt!r} is listed twice (line {seen[utt]})")
        seen[utt] = number
        found.append(Segment(utt, rec, start, end, channel))
    return found


def segment_samples(segment: Segment, frames: int, rate: int) -> Optional[Tuple[int, int]]:
    """The samples ``[first, stop)`` of ``segment`` in a recording of
    ``frames`` samples at ``rate``, by extract-segments' rule: a time's
    sample is ``int(seconds * rate)``, truncated toward zero (not rounded:
    1.00005 s at 16 kHz is sample 16000); an end of -1 is the recording's
    end; an end past the recording by less than 0.5 s is cut to it.

    Returns
    -------
    (first, stop), or None
        None for a segment of 0.1 s or less, which extract-segments drops.

    Raises
    ------
    SegmentError
        Naming the segment, when it starts at or after the recording's end,
        or ends 0.5 s or more past it.

    Examples
    --------
    >>> from vired_tools.kaldi_data import Segment, segment_samples
    >>> segment_samples(Segment("utt1", "rec1", 1.5, -1), 48000, 16000)
    (24000, 48000)
    >>> segment_samples(Segment("utt2", "rec1", 0.0, 2.01), 24000, 8000)
    (0, 16079)
    """
    first = int(segment.start * rate)
    stop = frames if segment.end == -1.0 else int(segment.end * rate)
    seconds = frames / rate
    if first >= frames:
        raise SegmentError(
            f"segment {segment.utterance}: starts at {segment.start:g} s, at or after the "
            f"end of recording {segment.recording} ({seconds:g} s)"
        )
    if stop > frames:
        if stop >= frames + int(MAX_OVERSHOOT * rate):
            raise SegmentError(
                f"segment {segment.utterance}: ends at {segment.end:g} s, past the end of "
                f"recording {segment.recording} ({seconds:g} s) by {MAX_OVERSHOOT:g} s or more"
            )
        stop = frames
    if stop <= first + int(MIN_SEGMENT_LENGTH * rate):
        return None
    return first, stop


def read_utt2spk(path: StrPath) -> Dict[str, str]:
    """Kaldi's ``utt2spk``: ``utterance speaker`` lines.

    Raises
    ------
    ValueError
        Naming the line: not two fields, or an utterance listed twice.
    """
    name = os.fspath(path)
    speakers: Dict[str, str] = {}
    for number, line in enumerate(_lines(path), 1):
        fields = line.split()
        if len(fields) != 2:
            raise ValueError(f"{name}:{number}: {line!r} is not 'utterance speaker'")
        if fields[0] in speakers:
            raise ValueError(f"{name}:{number}: utterance {fields[0]!r} is listed twice")
        speakers[fields[0]] = fields[1]
    return speakers


class Utterance(NamedTuple):
    """One utterance: its samples (frames x channels, as :class:`Decoded`),
    rate, and libsndfile's subtype of the recording it was cut from."""

    key: str
    samples: "NDArray[np.float64]"
    rate: int
    subtype: str


class DataDir:
    """The recordings and utterances of a Kaldi data directory.

    Parameters
    ----------
    wav_scp : str or os.PathLike
        The ``wav.scp`` (or a data directory holding one; its ``segments``
        is then taken unless ``segments`` is given).
    segments : str or os.PathLike, optional
        Cut the recordings into these utterances.
    run_pipes : bool, default False
        Run the command entries (see :func:`read_wav_scp`).

    Raises
    ------
    CommandsRefused, ValueError
        As :func:`read_wav_scp` and :func:`read_segments`; and for a segment
        of a recording that ``wav.scp`` does not list, naming it.
    """

    def __init__(
        self,
        wav_scp: StrPath,
        segments: Optional[StrPath] = None,
        *,
        run_pipes: bool = False,
    ) -> None:
        if os.path.isdir(wav_scp):
            folder = os.fspath(wav_scp)
            wav_scp = os.path.join(folder, "wav.scp")
            if segments is None and os.path.exists(os.path.join(folder, "segments")):
                segments = os.path.join(folder, "segments")
        recordings = read_wav_scp(wav_scp, run_pipes=run_pipes)
        found = None if segments is None else read_segments(segments)
        self.recordings: Dict[str, Recording] = {}
        self.segments: Optional[List[Segment]] = None
        self._take(recordings, found, f"{os.fspath(segments or '')}: ")

    @classmethod
    def of(
        cls, recordings: Mapping[str, Recording], segments: Optional[Sequence[Segment]] = None
    ) -> "DataDir":
        """A data directory of recordings and segments already read (as
        from several wav.scp files).

        Raises
        ------
        ValueError
            For a segment of a recording not among ``recordings``.
        """
        data = cls.__new__(cls)
        data._take(recordings, segments, "")
        return data

    def _take(
        self,
        recordings: Mapping[str, Recording],
        segments: Optional[Sequence[Segment]],
        where: str,
    ) -> None:
        self.recordings = dict(recordings)
        self.segments = None if segments is None else list(segments)
        for seg in self.segments or ():
            if seg.recording not in self.recordings:
                raise ValueError(
                    f"{where}segment {seg.utterance}: recording {seg.recording!r} "
                    "is in no wav.scp given"
                )

    @property
    def keys(self) -> List[str]:
        """The utterances' keys: the segments', or the recordings'."""
        if self.segments is not None:
            return [seg.utterance for seg in self.segments]
        return list(self.recordings)

    @property
    def commands(self) -> int:
        return sum(1 for r in self.recordings.values() if r.is_command)

    def by_recording(self) -> List[Tuple[Recording, List[Segment]]]:
        """Each recording that has utterances, with its segments in file
        order (with no segments file, one whole-recording segment each)."""
        if self.segments is None:
            return [(r, [Segment(r.key, r.key, 0.0, -1.0)]) for r in self.recordings.values()]
        grouped: Dict[str, List[Segment]] = {}
        for seg in self.segments:
            grouped.setdefault(seg.recording, []).append(seg)
        return [(self.recordings[key], segs) for key, segs in grouped.items()]

    def utterances(
        self, on_error: Optional[Callable[[EntryError], None]] = None
    ) -> Iterator[Utterance]:
        """Each utterance's samples, each recording decoded once for all
        its segments. A recording that cannot be had, or a segment outside
        its recording, raises :class:`EntryError` (whose ``key`` is the
        recording's or the utterance's); with ``on_error``, it goes there
        and the others go on."""
        for recording, segments in self.by_recording():
            yield from cut(recording, segments, on_error)


def _raise(error: EntryError) -> None:
    raise error


def cut(
    recording: Recording,
    segments: Sequence[Segment],
    on_error: Optional[Callable[[EntryError], None]] = None,
) -> Iterator[Utterance]:
    """The utterances of one recording, decoded once. A recording that
    cannot be had fails all its segments: ``on_error`` hears it once, with
    the recording's key (without ``on_error``, it is raised); a segment
    outside the recording fails that segment alone, with its key."""
    fail = _raise if on_error is None else on_error
    try:
        decoded = decode(recording)
    except EntryError as e:
        fail(e)
        return
    frames, channels = decoded.samples.shape
    for seg in segments:
        try:
            span = segment_samples(seg, frames, decoded.rate)
        except SegmentError as e:
            fail(EntryError(seg.utterance, str(e)))
            continue
        if span is None:
            continue
        samples = decoded.samples[span[0] : span[1]]
        if seg.channel is not None:
            if seg.channel >= channels:
                fail(
                    EntryError(
                        seg.utterance,
                        f"segment {seg.utterance}: channel {seg.channel} of recording "
                        f"{seg.recording}, which has {channels}",
                    )
                )
                continue
            samples = samples[:, seg.channel : seg.channel + 1]
        yield Utterance(seg.utterance, samples, decoded.rate, decoded.subtype)


def cmvn_stats(features: "NDArray[Any]") -> "NDArray[np.float64]":
    """compute-cmvn-stats' statistics of one matrix (frames x D): a 2 x
    (D+1) double matrix, the sums of each column and the frame count, then
    the sums of squares and 0.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools.kaldi_data import cmvn_stats
    >>> cmvn_stats(np.array([[1.0, 2.0], [3.0, 4.0]]))
    array([[ 4.,  6.,  2.],
           [10., 20.,  0.]])
    """
    feats = np.asarray(features, dtype=np.float64)
    if feats.ndim != 2:
        raise ValueError(f"features: a frames x columns matrix is needed, not {feats.ndim}-D")
    stats = np.zeros((2, feats.shape[1] + 1), dtype=np.float64)
    stats[0, :-1] = feats.sum(axis=0)
    stats[1, :-1] = np.square(feats).sum(axis=0)
    stats[0, -1] = feats.shape[0]
    return stats


def accumulate_cmvn(
    features: Iterable[Tuple[str, "NDArray[Any]"]],
    utt2spk: Optional[Mapping[str, str]] = None,
) -> Dict[str, "NDArray[np.float64]"]:
    """The statistics per speaker (``compute-cmvn-stats --spk2utt``) or,
    without ``utt2spk``, per utterance, from ``(utterance, matrix)`` pairs.

    Raises
    ------
    ValueError
        For an utterance that ``utt2spk`` has no speaker for, or matrices
        of one speaker with different column counts.
    """
    totals: Dict[str, NDArray[np.float64]] = {}
    for utt, matrix in features:
        if utt2spk is None:
            spk = utt
        elif utt in utt2spk:
            spk = utt2spk[utt]
        else:
            raise ValueError(f"utterance {utt!r} has no speaker in utt2spk")
        stats = cmvn_stats(matrix)
        if spk in totals:
            if totals[spk].shape != stats.shape:
                raise ValueError(
                    f"speaker {spk}: utterance {utt!r} has {stats.shape[1] - 1} columns, "
                    f"the speaker's others {totals[spk].shape[1] - 1}"
                )
            totals[spk] += stats
        else:
            totals[spk] = stats
    return totals


def write_cmvn(out_dir: StrPath, stats: Mapping[str, "NDArray[np.float64]"]) -> Tuple[str, str]:
    """Write ``out_dir/cmvn.ark`` and ``cmvn.scp``, keyed in Kaldi's order
    (the bytes of the keys), as double matrices; gives their paths."""
    from vired_tools.writers import ArkWriter

    with ArkWriter(out_dir, name="cmvn") as ark:
        for key in sorted(stats, key=lambda k: k.encode("utf-8", "surrogateescape")):
            ark.write(key, np.asarray(stats[key], dtype=np.float64))
    return str(ark.ark_path), str(ark.scp_path)
