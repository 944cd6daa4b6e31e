"""Sources of recordings: a path, '-' for standard input, or a binary file
object, opened as the seekable stream libsndfile needs, and a window of such a
stream that every seek stays inside."""

from __future__ import annotations

import io
import os
import stat
import sys
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, BinaryIO, Iterator, Optional, Union

from vired_tools.errors import STDIN, AudioError

# A path, '-' for standard input, or a binary file object.
Source = Union[str, "os.PathLike[str]", BinaryIO]

_FILE_KINDS = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
]


@dataclass(frozen=True)
class _Opened:
    name: str
    path: Optional[str]
    stream: BinaryIO


def _check_regular(path: str) -> None:
    """Refuse what is not a regular file before opening it: opening a FIFO
    blocks until a writer comes, and a device never ends."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise AudioError(f"{path}: no such file") from None
    except OSError as e:
        raise AudioError(f"{path}: cannot open: {e.strerror or e}") from None
    if stat.S_ISREG(mode):
        return
    kind = next((what for test, what in _FILE_KINDS if test(mode)), "not a regular file")
    hints = (
        []
        if stat.S_ISDIR(mode)
        else ["To read from a pipe or a device, give '-' and redirect it to standard input."]
    )
    raise AudioError(f"{path}: is {kind}, not an audio file", hints)


@contextmanager
def _open(source: Source) -> Iterator[_Opened]:
    """The source as a seekable binary stream (libsndfile must seek in some
    formats). Standard input and unseekable file objects are read whole into
    memory first."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(source)
        if path == "-":
            yield _Opened(STDIN, None, io.BytesIO(sys.stdin.buffer.read()))
            return
        _check_regular(path)
        try:
            f = open(path, "rb")
        except OSError as e:
            raise AudioError(f"{path}: cannot open: {e.strerror or e}") from None
        with f:
            yield _Opened(path, path, f)
        return
    if not hasattr(source, "read"):
        hint = (
            ": for the bytes of an audio file, give io.BytesIO(data)"
            if isinstance(source, (bytes, bytearray, memoryview))
            else ""
        )
        raise TypeError(
            f"source must be a path, '-' or a binary file object, not {type(source).__name__}{hint}"
        )
    name = getattr(source, "name", None)
    label = name if isinstance(name, str) else "<file object>"
    if not isinstance(source.read(0), bytes):
        raise TypeError(f"{label}: a file object must be opened in binary mode ('rb')")
    try:
        seekable = source.seekable() and source.tell() == 0
    except (AttributeError, OSError, ValueError):
        seekable = False
    stream = source if seekable else io.BytesIO(source.read())
    yield _Opened(label, None, stream)


class _Bounded:
    """A window ``[start, start + size)`` of a seekable stream, as libsndfile
    sees a file: every seek lands inside it. A damaged header sends
    libsndfile to offsets up to 2^63; the stream would raise inside a
    callback that cannot report it (a traceback on standard error, and the
    seek taken as done). Clamped to the end, the seek finds no more data,
    which libsndfile reports as it reports any short file. The position is
    kept here: libsndfile asks for it after every read."""

    def __init__(self, stream: BinaryIO, start: int = 0, size: Optional[int] = None) -> None:
        self._stream = stream
        self._start = start
        end = stream.seek(0, io.SEEK_END)
        self._size = max(0, end - start) if size is None else max(0, min(size, end - start))
        stream.seek(start)
        self._position = 0

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = (
            0 if whence == io.SEEK_SET else self._position if whence == io.SEEK_CUR else self._size
        )
        self._position = min(max(base + offset, 0), self._size)
        self._stream.seek(self._start + self._position)
        return self._position

    def tell(self) -> int:
        return self._position

    def read(self, count: int = -1) -> bytes:
        left = self._size - self._position
        data = self._stream.read(left if count < 0 else max(0, min(count, left)))
        self._position += len(data)
        return data

    def readinto(self, buffer: Any) -> int:
        # Straight into libsndfile's buffer; a stream without readinto raises
        # AttributeError, on which soundfile falls back to read.
        view = memoryview(buffer).cast("B")
        left = self._size - self._position
        part = view[:left] if left < len(view) else view
        got = int(self._stream.readinto(part) or 0)  # type: ignore[attr-defined]
        self._position += got
        return got
