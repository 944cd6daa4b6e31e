"""Where the coefficients go, and how they are written."""

from __future__ import annotations

import os
import secrets
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np

from vired_tools.cli.errors import UsageError

if TYPE_CHECKING:
    from numpy.typing import NDArray

FORMATS = ("npy", "csv", "txt")
# What ``vired batch`` looks for in a folder (compared without case), and what
# an output name drops: speech.flac becomes speech.mfcc.npy.
AUDIO_SUFFIXES = (".wav", ".flac", ".ogg", ".opus", ".mp3", ".aif", ".aiff", ".w64",
                  ".rf64", ".caf")
_DROPPED_SUFFIXES = AUDIO_SUFFIXES + (".wave", ".oga", ".aifc", ".au", ".snd")


def output_name(source: Path, fmt: str = "npy") -> str:
    """``speech.wav`` becomes ``speech.mfcc.npy``, ``speech.flac`` too; a
    name without an audio suffix keeps it whole (``take1`` -> ``take1.mfcc.npy``)."""
    stem = source.stem if source.suffix.lower() in _DROPPED_SUFFIXES else source.name
    return f"{stem}.mfcc.{fmt}"


def output_format(path: Path) -> str:
    fmt = path.suffix.lower().lstrip(".")
    if fmt not in FORMATS:
        raise UsageError(
            f"{path}: cannot tell the output format from the suffix "
            f"{path.suffix or '(none)'!r}",
            ["Use .npy (NumPy), .csv (comma-separated) or .txt (space-separated)."])
    return fmt


def _write_to(f: BinaryIO, mfccs: NDArray[Any], fmt: str) -> None:
    if fmt == "npy":
        np.save(f, mfccs, allow_pickle=False)
    else:
        # 17 significant digits give back every double exactly, 9 every float.
        digits = 9 if mfccs.dtype == np.float32 else 17
        np.savetxt(f, mfccs, fmt=f"%.{digits}g", delimiter="," if fmt == "csv" else " ")


def write_mfccs(mfccs: NDArray[Any], path: Path, fmt: str) -> None:
    """Write to a temporary file beside ``path``, then rename it into place:
    an interrupted run never leaves a partial file that looks finished."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}.part")
    # Created like any new file (mode 0666 less the umask), unlike mkstemp's 0600.
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            _write_to(f, mfccs, fmt)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
