"""Where the coefficients go, and how they are written."""

from __future__ import annotations

import functools
import io
import os
import secrets
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, NamedTuple, Optional, Tuple

import numpy as np

from vired_tools.cli.errors import UsageError
from vired_tools.cli.signals import held

if TYPE_CHECKING:
    from numpy.typing import NDArray

FORMATS = ("npy", "csv", "txt")
# What -o names standard output by.
STANDARD_OUTPUT = "-"
# What ``vired batch`` looks for in a folder (compared without case), and what
# an output name drops: speech.flac becomes speech.mfcc.npy.
AUDIO_SUFFIXES = (
    ".wav",
    ".flac",
    ".ogg",
    ".opus",
    ".mp3",
    ".aif",
    ".aiff",
    ".w64",
    ".rf64",
    ".caf",
)
# Every suffix of a container libsndfile reads is dropped (x.voc gives
# x.mfcc.npy), so that the name never depends on whether batch looks for it.
_DROPPED_SUFFIXES = AUDIO_SUFFIXES + (
    ".wave",
    ".oga",
    ".aifc",
    ".au",
    ".snd",
    ".voc",
    ".xi",
    ".gsm",
    ".sd2",
    ".sf",
    ".ircam",
    ".paf",
    ".svx",
    ".8svx",
    ".nist",
    ".sph",
    ".mat",
    ".mat4",
    ".mat5",
    ".pvf",
    ".htk",
    ".sds",
    ".avr",
    ".wve",
    ".mpc",
    ".mp2",
    ".mp1",
)


def output_name(source: Path, fmt: str = "npy", features: str = "mfcc") -> str:
    """``speech.wav`` becomes ``speech.mfcc.npy``, ``speech.flac`` too; a
    name without an audio suffix keeps it whole (``take1`` -> ``take1.mfcc.npy``).
    Other features name theirs: ``speech.fbank.npy``, ``speech.kaldi-fbank.npy``."""
    stem = source.stem if source.suffix.lower() in _DROPPED_SUFFIXES else source.name
    return keyed_name(stem, fmt, features)


def keyed_name(key: str, fmt: str, features: str = "mfcc") -> str:
    """The output of the input named ``key``: ``KEY.FEATURES.FORMAT``, so that
    the features of one recording in several kinds sit side by side."""
    return f"{key}.{features}.{fmt}"


def output_format(path: Path) -> str:
    fmt = path.suffix.lower().lstrip(".")
    if fmt not in FORMATS:
        raise UsageError(
            f"{path}: cannot tell the output format from the suffix {path.suffix or '(none)'!r}",
            ["Use .npy (NumPy), .csv (comma-separated) or .txt (space-separated)."],
        )
    return fmt


@functools.lru_cache(maxsize=64)
def npy_header(shape: Tuple[int, ...], descr: str) -> bytes:
    """The header np.save writes before an array of ``shape`` and dtype
    ``descr`` (e.g. '<f8'), C order."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": descr, "fortran_order": False, "shape": shape}
    )
    return buffer.getvalue()


def _write_to(f: BinaryIO, mfccs: NDArray[Any], fmt: str) -> None:
    if fmt == "npy":
        # The bytes np.save writes, with the header made once per shape: a
        # batch of short files writes thousands of them.
        matrix = np.ascontiguousarray(mfccs)
        f.write(npy_header(matrix.shape, matrix.dtype.str))
        f.write(matrix.reshape(-1).view(np.uint8).data)
    else:
        # 17 significant digits give back every double exactly, 9 every float.
        digits = 9 if mfccs.dtype == np.float32 else 17
        np.savetxt(f, mfccs, fmt=f"%.{digits}g", delimiter="," if fmt == "csv" else " ")


def temporary_name(path: Path) -> Path:
    """The hidden name a file is written under before it is renamed to
    ``path``; ``vired_tools.cli.resume.TEMPORARY`` matches exactly these."""
    return path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}.part")


class Unfinished(NamedTuple):
    """An output written under its temporary name, still open, not yet
    flushed to the disk nor renamed."""

    fd: int
    temporary: Path
    path: Path
    written: os.stat_result  # the size and modification time it will have


def _naming(error: OSError, path: Path) -> OSError:
    # The temporary name is ours; the user knows the file by its own.
    return OSError(error.errno, error.strerror, str(path))


def _discard(fd: Optional[int], temporary: Path) -> None:
    try:
        if fd is not None:
            os.close(fd)
    except OSError:
        pass
    try:
        os.unlink(temporary)
    except OSError:
        pass


def start_mfccs(mfccs: NDArray[Any], path: Path, fmt: str) -> Unfinished:
    """Write the coefficients to a temporary file beside ``path``; finish it
    with :func:`finish_mfccs`."""
    temporary = temporary_name(path)
    try:
        # Created like any new file (mode 0666 less the umask), unlike mkstemp's 0600.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as e:
        raise _naming(e, path) from None
    except BaseException:
        _discard(None, temporary)
        raise
    try:
        with os.fdopen(fd, "wb", closefd=False) as f:
            _write_to(f, mfccs, fmt)
        written = os.fstat(fd)
    except BaseException as e:
        _discard(fd, temporary)
        if isinstance(e, OSError):
            raise _naming(e, path) from None
        raise
    return Unfinished(fd, temporary, path, written)


def finish_mfccs(unfinished: Unfinished) -> None:
    """Flush the file to the disk, then rename it into place; on failure the
    temporary file is removed and the error names the output."""
    fd, temporary, path, _ = unfinished
    try:
        # Without it the rename may reach the disk before the data does.
        os.fsync(fd)
    except BaseException as e:
        _discard(fd, temporary)
        if isinstance(e, OSError):
            raise _naming(e, path) from None
        raise
    try:
        os.close(fd)
        os.replace(temporary, path)
    except OSError as e:
        _discard(None, temporary)
        raise _naming(e, path) from None


def write_to_standard_output(mfccs: NDArray[Any], fmt: str) -> None:
    """The coefficients on standard output, as bytes (npy is binary; csv
    and txt are the same bytes a file gets). A reader that stops early
    (``| head``) ends the writing: the rest is dropped, and the process
    does not fail again on its way out when the stream is flushed."""
    out = sys.stdout.buffer
    try:
        _write_to(out, mfccs, fmt)
        out.flush()
    except BrokenPipeError:
        # Whatever is still buffered must never reach the closed pipe.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)
        raise


def write_mfccs(mfccs: NDArray[Any], path: Path, fmt: str) -> os.stat_result:
    """Write to a temporary file beside ``path``, flush it to the disk, then
    rename it into place: an interrupted run, or a machine that loses power,
    never leaves a partial file that looks finished. Gives the file's
    status as written (its size and modification time).
    An error names ``path``, never the temporary name."""
    with held():
        unfinished = start_mfccs(mfccs, path, fmt)
        finish_mfccs(unfinished)
    return unfinished.written
