"""``manifest.jsonl``: one JSON object per input of a batch, saying what was
made of it, from which version of the file, with which parameters.

A line is a :class:`Record`. The batch writes the lines as it goes, flushed
one by one, under a temporary name, and renames the file into place when the
run ends; the next run reads it to tell which outputs are still up to date.
Lines that cannot be read (a run killed in the middle of one, a hand edit)
are passed over, so a damaged manifest costs work, never a wrong result.
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import IO, Any, Dict, Iterable, Iterator, Optional, Union

MANIFEST = "manifest.jsonl"

STATUSES = ("done", "skipped", "failed")


@dataclass
class Record:
    """What a batch did with one input.

    ``size``, ``mtime_ns`` and ``mtime`` (seconds) are the input's, as it was
    when it was analysed; ``output_size``, ``output_mtime_ns`` and ``dtype``
    are the output's, so that a later run can tell an output that is still
    the one written from one that was emptied, cut short or replaced.
    ``options`` holds every option that changes the output (the analysis
    parameters as given, the channel choice, the format); ``params`` the
    analysis parameters the engine was called with, the upper cut-off
    settled for this file's sample rate.
    """

    input: str
    key: str
    output: str
    status: str
    error: Optional[str] = None
    frames: Optional[int] = None
    coefficients: Optional[int] = None
    duration: Optional[float] = None
    sample_rate: Optional[int] = None
    params: Optional[Dict[str, Any]] = None
    size: Optional[int] = None
    mtime_ns: Optional[int] = None
    mtime: Optional[float] = None
    output_size: Optional[int] = None
    output_mtime_ns: Optional[int] = None
    dtype: Optional[str] = None
    options: Dict[str, Any] = field(default_factory=dict)

    def to_json(self) -> str:
        # Floats are written as their shortest repr, which reads back to the
        # same double: a parameter compares equal after the round trip.
        # A batch writes a line per file, and the two nested objects are the
        # same from line to line: they are encoded once and spliced in.
        head = _ENCODE({name: getattr(self, name) for name in _HEAD})
        tail = _ENCODE({name: getattr(self, name) for name in _TAIL})
        return (
            f'{head[:-1]}, "params": {_fragment(self.params)}, {tail[1:-1]}, '
            f'"options": {_fragment(self.options)}}}'
        )

    @classmethod
    def from_dict(cls, data: Any) -> Optional["Record"]:
        """The record a parsed line holds, or None when it is not one."""
        if not isinstance(data, dict):
            return None
        try:
            record = cls(**{k: v for k, v in data.items() if k in _FIELDS})
        except TypeError:  # a required field missing
            return None
        if not (
            isinstance(record.input, str)
            and isinstance(record.output, str)
            and isinstance(record.key, str)
            and record.status in STATUSES
        ):
            return None
        return record


_FIELDS = tuple(f.name for f in fields(Record))
_HEAD = _FIELDS[: _FIELDS.index("params")]
_TAIL = _FIELDS[_FIELDS.index("params") + 1 : _FIELDS.index("options")]
assert _FIELDS[-1] == "options"
# ASCII escapes keep a file name that is not UTF-8 (held as lone surrogates)
# intact through the round trip; no NaN, so every reader of JSON takes a line.
_ENCODE = json.JSONEncoder(ensure_ascii=True, allow_nan=False, separators=(", ", ": ")).encode
_FRAGMENTS: Dict[Any, str] = {}


def _fragment(value: Optional[Dict[str, Any]]) -> str:
    """The JSON text of a small flat object, remembered by its items."""
    if not value:
        return _ENCODE(value)
    try:
        key = tuple(value.items())
        text = _FRAGMENTS.get(key)
    except TypeError:  # a value that cannot be a key (a list)
        return _ENCODE(value)
    if text is None:
        if len(_FRAGMENTS) > 256:
            _FRAGMENTS.clear()
        text = _FRAGMENTS[key] = _ENCODE(value)
    return text


def read_lines(lines: Iterable[str]) -> Iterator[Record]:
    for line in lines:
        try:
            record = Record.from_dict(json.loads(line))
        except ValueError:
            continue
        if record is not None:
            yield record


def read_manifest(path: Union[str, "os.PathLike[str]"]) -> Dict[str, Record]:
    """The records of a batch's manifest, by key.

    Parameters
    ----------
    path : str or os.PathLike
        The ``manifest.jsonl`` of a ``vired batch`` run.

    Returns
    -------
    dict of str to ManifestRecord
        One record per key (the name of an input in its run: its relative
        path without suffix, or its key in a wav.scp), empty when there is no
        manifest. A later line for the same key wins; lines that are not
        records are passed over.

    Examples
    --------
    >>> import os, tempfile
    >>> from vired_tools import ManifestRecord, read_manifest
    >>> folder = tempfile.mkdtemp()
    >>> path = os.path.join(folder, "manifest.jsonl")
    >>> read_manifest(path)
    {}
    >>> record = ManifestRecord(input="/data/a.wav", key="a", output="/feats/a.mfcc.npy",
    ...                         status="done", frames=556, coefficients=13)
    >>> with open(path, "w") as f:
    ...     _ = f.write(record.to_json() + "\\n")
    >>> read_manifest(path)["a"].frames
    556
    """
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return {record.key: record for record in read_lines(f)}
    except FileNotFoundError:
        return {}


class ManifestWriter:
    """Writes records to ``temporary`` as they come, each line flushed (or
    the lines of ``flush_seconds`` together), and renames the file to
    ``path`` at :meth:`close`. ``temporary`` must be in
    the same folder (a rename does not cross file systems)."""

    def __init__(self, path: Path, temporary: Path, flush_seconds: float = 0.0) -> None:
        self.path = path
        self.temporary = temporary
        self.flush_seconds = flush_seconds
        # Mode 0666 less the umask, as any new file.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        self.file: Optional[IO[str]] = os.fdopen(fd, "w", encoding="utf-8")
        self._flushed = -float("inf")

    def write(self, record: Record) -> None:
        assert self.file is not None
        self.file.write(record.to_json() + "\n")
        # Flushed line by line, or every ``flush_seconds``: a run killed at
        # any moment leaves the records written until then, or a moment
        # before, for the next run to find (a record lost costs that file's
        # work again, never a wrong skip).
        now = time.monotonic()
        if now - self._flushed >= self.flush_seconds:
            self.file.flush()
            self._flushed = now

    def close(self) -> None:
        """Put the manifest in place, on the disk."""
        if self.file is None:
            return
        f, self.file = self.file, None
        with f:
            f.flush()
            os.fsync(f.fileno())
        os.replace(self.temporary, self.path)
        sync_folder(self.path.parent)

    def discard(self) -> None:
        """Remove the temporary file; the manifest in place, if any, stays."""
        f, self.file = self.file, None
        try:
            if f is not None:
                f.close()
        except OSError:
            pass
        finally:
            try:
                os.unlink(self.temporary)
            except OSError:
                pass


def sync_folder(folder: Path) -> None:
    """Flush a folder's entries (the renames into it) to the disk."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a folder; the files themselves are
    finally:
        os.close(fd)
