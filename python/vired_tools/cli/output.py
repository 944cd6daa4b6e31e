"""Where the coefficients go, and how they are written."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vired_tools.cli.errors import UsageError
from vired_tools.cli.signals import held

# The library writes every format; these names stay importable from here.
from vired_tools.writers import FILE_FORMATS, finish_write, format_of, start_features, write_to
from vired_tools.writers import FORMATS as FORMAT_TABLE
from vired_tools.writers import Unfinished as Unfinished
from vired_tools.writers import npy_header as npy_header
from vired_tools.writers import temporary_name as temporary_name

if TYPE_CHECKING:
    from numpy.typing import NDArray

# The formats of a file per recording (see vired_tools.writers.FORMATS).
FORMATS = FILE_FORMATS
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
    fmt = format_of(path)
    if fmt is None:
        each = [
            f"{FORMAT_TABLE[f].suffixes[0]} ({FORMAT_TABLE[f].description.split(' .')[0]})"
            for f in FORMATS
        ]
        described = ", ".join(each[:-1]) + " or " + each[-1]
        raise UsageError(
            f"{path}: cannot tell the output format from the suffix {path.suffix or '(none)'!r}",
            [f"Use {described}."],
        )
    return fmt


def start_mfccs(mfccs: NDArray[Any], path: Path, fmt: str) -> Unfinished:
    """Write the features to a temporary file beside ``path``; finish it
    with :func:`finish_mfccs`."""
    return start_features(mfccs, path, fmt)


finish_mfccs = finish_write


def write_to_standard_output(mfccs: NDArray[Any], fmt: str) -> None:
    """The coefficients on standard output, as bytes (npy is binary; csv
    and txt are the same bytes a file gets). A reader that stops early
    (``| head``) ends the writing: the rest is dropped, and the process
    does not fail again on its way out when the stream is flushed."""
    out = sys.stdout.buffer
    try:
        write_to(out, mfccs, fmt)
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
