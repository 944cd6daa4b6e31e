"""``manifest.jsonl``: one JSON object per input of a batch, saying what was
made of it, from which version of the file, with which parameters.

A line is a :class:`Record`. The batch writes the lines as it goes, flushed
one by one, under a temporary name, and renames the file into place, flushed
to the disk and holding whole lines only, when the run ends; the next run reads it to tell which outputs are still up to date.
Lines that cannot be read (a run killed in the middle of one, a hand edit)
are passed over, so a damaged manifest costs work, never a wrong result.
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Union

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

    @property
    def columns(self) -> Optional[int]:
        """``coefficients`` by a name that fits every kind (filter energies,
        mel bins); the file keeps the field's name, which its readers know."""
        return self.coefficients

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
    the same folder (a rename does not cross file systems).

    The file holds whole lines only: a write that fails (a full disk) is cut
    back to the last whole line, the records not written are dropped, and
    the writer takes no more (``failed``); :meth:`close` then puts in place
    the records written before the failure. Should the cut fail as well,
    :meth:`close` removes the file instead."""

    def __init__(self, path: Path, temporary: Path, flush_seconds: float = 0.0) -> None:
        self.path = path
        self.temporary = temporary
        self.flush_seconds = flush_seconds
        # Mode 0666 less the umask, as any new file.
        self._fd: Optional[int] = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        self._lines: List[str] = []
        # The length of the file's whole lines: all of it, but after a cut.
        self._whole = 0
        self.failed = False
        self._cut = False
        self._flushed = -float("inf")

    def write(self, record: Record) -> None:
        """Raises OSError when the lines cannot be written; the records
        given after that are dropped."""
        assert self._fd is not None
        if self.failed:
            return
        self._lines.append(record.to_json() + "\n")
        # Flushed line by line, or every ``flush_seconds``: a run killed at
        # any moment leaves the records written until then, or a moment
        # before, for the next run to find (a record lost costs that file's
        # work again, never a wrong skip).
        now = time.monotonic()
        if now - self._flushed >= self.flush_seconds:
            self._flush()
            self._flushed = now

    def _flush(self) -> None:
        assert self._fd is not None
        # The records are ASCII (see Record.to_json).
        data = memoryview("".join(self._lines).encode("ascii"))
        self._lines.clear()
        done = 0
        try:
            while done < len(data):
                done += os.write(self._fd, data[done:])
        except OSError:
            self.failed = True
            try:
                os.ftruncate(self._fd, self._whole)
            except OSError:
                self._cut = True
            raise
        self._whole += done

    def close(self) -> None:
        """Put the manifest in place, on the disk. Raises OSError when the
        last lines could not be written (those written before are put in
        place), or the file could not be flushed (nothing is)."""
        fd = self._fd
        if fd is None:
            return
        unwritten: Optional[OSError] = None
        try:
            if self._lines and not self.failed:
                try:
                    self._flush()
                except OSError as e:
                    unwritten = e
            self._fd = None
            os.fsync(fd)
        except BaseException:
            self._fd = None
            os.close(fd)
            _remove(self.temporary)
            raise
        os.close(fd)
        if self._cut:
            # Its end may be half a line: it never takes the manifest's name.
            _remove(self.temporary)
        else:
            try:
                os.replace(self.temporary, self.path)
            except BaseException:
                _remove(self.temporary)
                raise
            sync_folder(self.path.parent)
        if unwritten is not None:
            raise unwritten

    def discard(self) -> None:
        """Remove the temporary file; the manifest in place, if any, stays."""
        fd, self._fd = self._fd, None
        try:
            if fd is not None:
                os.close(fd)
        except OSError:
            pass
        finally:
            _remove(self.temporary)


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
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
