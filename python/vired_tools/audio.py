"""Recordings in: every container and codec that libsndfile reads, as doubles.

Decoding is libsndfile's (through soundfile), resampling is soxr's; nothing
here decodes or resamples by itself. libsndfile's float64 decode of integer
PCM gives exactly the doubles the module's own reader gives (x / 2^(bits-1),
and (x - 128) / 128 for unsigned 8-bit samples), so a file read here and
handed to the module as an array yields the same bits as the module reading
the file itself.
"""

from __future__ import annotations

import io
import os
import stat
import sys
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO, Iterator, Optional, Tuple, Union, cast

import numpy as np
# Neither ships type information; what they return is typed where it is used.
import soundfile  # type: ignore[import-untyped]
import soxr  # type: ignore[import-untyped]

from vired_tools.errors import AudioError, ChannelError
from vired_tools.options import check_sample_rate, whole_number
from vired_tools.wavefile import (MAX_BITS, MIN_BITS, WaveHeader, is_wave, not_wave, read_header, unreadable,
                                  wide_blocks_error)

if TYPE_CHECKING:
    from numpy.typing import NDArray

# A path, '-' for standard input, or a binary file object.
Source = Union[str, "os.PathLike[str]", BinaryIO]

# soxr's "very high quality": 28-bit precision, linear phase, a pass band to
# 95% of the lower rate's Nyquist frequency. Its error stays below the
# resolution of any integer recording (24 bits and under), so resampling adds
# nothing a listener or a recogniser could tell from the source; the cost over
# "HQ" (20 bits, below 24-bit resolution) is small next to decoding.
RESAMPLE_QUALITY = "VHQ"

_FILE_KINDS = [
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
]


@dataclass(frozen=True)
class AudioInfo:
    """What a source holds, before its samples are read."""

    # The path as given, '<stdin>' or the file object's name: for messages.
    name: str
    # e.g. "WAVE (PCM, 16-bit, mono, 16000 Hz)" or "FLAC (PCM_16, 2 channels, 44100 Hz)".
    format: str
    sample_rate: int
    channels: int
    frames: int
    # The header as the module's reader walks it, for a WAVE file whose header
    # that walk accepts; None otherwise.
    wave: Optional[WaveHeader]
    # The file's path, when the source is a regular file named by a path.
    path: Optional[str]

    @property
    def module_reads_it(self) -> bool:
        """Whether ``vired.compute_from_file`` reads this source itself: a
        mono integer-PCM WAVE file named by a path that is valid UTF-8 (the
        module takes the path as UTF-8; a name of other bytes, kept by Python
        as surrogate escapes, cannot be handed over)."""
        if self.path is None or self.wave is None or not self.wave.module_reads_it:
            return False
        try:
            self.path.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True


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
    hints = ([] if stat.S_ISDIR(mode) else
             ["To read from a pipe or a device, give '-' and redirect it to standard input."])
    raise AudioError(f"{path}: is {kind}, not an audio file", hints)


@contextmanager
def _open(source: Source) -> Iterator[_Opened]:
    """The source as a seekable binary stream (libsndfile must seek in some
    formats). Standard input and unseekable file objects are read whole into
    memory first."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fsdecode(source)
        if path == "-":
            yield _Opened("<stdin>", None, io.BytesIO(sys.stdin.buffer.read()))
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
        raise TypeError(f"source must be a path, '-' or a binary file object, "
                        f"not {type(source).__name__}")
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


def _probe(opened: _Opened) -> Tuple[AudioInfo, "soundfile.SoundFile"]:
    """The source's description and an open SoundFile over it, or the
    AudioError that says what was found and what to do."""
    stream = opened.stream
    head = stream.read(12)
    stream.seek(0)
    wave: Optional[WaveHeader] = None
    strict_error: Optional[AudioError] = None
    if is_wave(head):
        try:
            wave = read_header(opened.name, stream)
        except AudioError as e:
            strict_error = e
        stream.seek(0)
        if wave is not None and wave.wide_blocks:
            raise wide_blocks_error(wave)
        if wave is not None and wave.is_pcm and not MIN_BITS <= wave.bits_per_sample <= MAX_BITS:
            # libsndfile takes 4-bit PCM for 8-bit; neither reader of ours does.
            reason = unreadable(wave)
            if reason is not None:
                raise reason
    try:
        sound = soundfile.SoundFile(stream)
    except (soundfile.SoundFileError, RuntimeError, TypeError) as e:
        if not is_wave(head):
            raise not_wave(opened.name, head) from None
        reason = strict_error or (unreadable(wave) if wave is not None else None)
        if reason is not None:
            raise reason from None
        raise AudioError(f"{opened.name}: {wave.describe() if wave else 'WAVE'}: "
                         f"libsndfile cannot read it: {e}") from None
    channels = sound.channels
    layout = "mono" if channels == 1 else f"{channels} channels"
    description = (wave.describe() if wave is not None else
                   f"{sound.format} ({sound.subtype}, {layout}, {sound.samplerate} Hz)")
    info = AudioInfo(name=opened.name, format=description, sample_rate=sound.samplerate,
                     channels=channels, frames=sound.frames, wave=wave, path=opened.path)
    return info, sound


def probe(source: Source) -> AudioInfo:
    """What a recording holds, without reading its samples.

    Parameters
    ----------
    source : str, os.PathLike or binary file object
        A path, ``'-'`` for standard input (which is consumed), or a file
        object opened for reading bytes.

    Returns
    -------
    AudioInfo
        The format (as a phrase, e.g. ``"FLAC (PCM_16, 2 channels, 44100
        Hz)"``), ``sample_rate``, ``channels`` and ``frames`` (samples per
        channel), and whether the module's own reader reads it.

    Raises
    ------
    AudioError
        A ``ValueError`` saying what was found and what to do, when the
        source cannot be read.

    Examples
    --------
    >>> from vired_tools import probe
    >>> info = probe("examples/speech.wav")
    >>> info.sample_rate, info.channels, info.frames, info.module_reads_it
    (16000, 1, 89000, True)
    """
    with _open(source) as opened:
        info, sound = _probe(opened)
        sound.close()
    return info


def check_channel(channel: Optional[int], mix: bool) -> Optional[int]:
    if channel is not None:
        if mix:
            raise ValueError("give channel or mix=True, not both")
        channel = whole_number("channel", channel, 0, what="a whole number")
    return channel


def pick_channel(frames: NDArray[np.float64], name: str, channel: Optional[int],
                 mix: bool) -> NDArray[np.float64]:
    """One C-contiguous channel out of ``frames`` (frames x channels): the
    only one, channel ``channel``, or the mix. The mix is the sum of the
    channels in channel order (0 + 1, then + 2, ...), divided by their count:
    the same doubles for the same samples on every road."""
    count = frames.shape[1]
    if count == 1 and (channel is None or channel == 0):
        return np.ascontiguousarray(frames.reshape(-1))
    if channel is not None:
        if channel >= count:
            have = "1 channel" if count == 1 else f"{count} channels"
            raise ChannelError(f"{name}: channel={channel}, but the source has {have} "
                               f"(counted from 0)", count)
        return np.ascontiguousarray(frames[:, channel])
    if mix:
        total = frames[:, 0].copy()
        for c in range(1, count):
            total += frames[:, c]
        total /= count
        return total
    raise ChannelError(f"{name}: {count} channels; vired analyses one", count,
                       [f"Pick one with channel=N (0 to {count - 1}) or average them "
                        f"with mix=True."])


def check_rate(name: str, rate: int) -> int:
    return check_sample_rate(rate, name)


def resample(samples: NDArray[np.float64], sample_rate: int,
             rate: Optional[int]) -> Tuple[NDArray[np.float64], int]:
    """``samples`` at ``rate`` Hz (soxr, RESAMPLE_QUALITY); unchanged when
    ``rate`` is None or the rate they already have."""
    if rate is None or rate == sample_rate:
        return samples, sample_rate
    if samples.size == 0:
        return samples, rate
    out = soxr.resample(samples, sample_rate, rate, quality=RESAMPLE_QUALITY)
    return np.ascontiguousarray(out, dtype=np.float64), rate


def read(source: Source, channel: Optional[int], mix: bool, rate: Optional[int],
         ) -> Tuple[NDArray[np.float64], int, AudioInfo]:
    """The samples, their rate and the source's description."""
    channel = check_channel(channel, mix)
    if rate is not None:
        rate = check_rate("rate", rate)
    with _open(source) as opened:
        info, sound = _probe(opened)
        with sound:
            if info.channels > 1 and channel is None and not mix:
                # Refused before the samples are decoded.
                pick_channel(np.empty((0, info.channels)), info.name, None, False)
            try:
                frames = sound.read(dtype="float64", always_2d=True)
            except (soundfile.SoundFileError, RuntimeError) as e:
                raise AudioError(f"{info.name}: {info.format}: libsndfile failed while "
                                 f"reading the samples: {e}") from None
    samples = pick_channel(cast("NDArray[np.float64]", frames), info.name, channel, mix)
    samples, sample_rate = resample(samples, info.sample_rate, rate)
    return samples, sample_rate, info


def warn_truncated(info: AudioInfo, present: int, verb: str, stacklevel: int) -> None:
    """A WAVE data chunk that declares more samples than the file holds
    (``present`` of them, per channel)."""
    if info.wave is None:
        return
    declared = info.wave.declared_frames
    if declared > present:
        warnings.warn(f"{info.name}: truncated: {present} of {declared} samples {verb}",
                      UserWarning, stacklevel=stacklevel + 1)


def load(source: Source, *, rate: Optional[int] = None, channel: Optional[int] = None,
         mix: bool = False) -> Tuple[NDArray[np.float64], int]:
    """Read a recording into doubles at full scale 1.0.

    The format is told by the content, never by the name: WAVE (PCM, float,
    A-law, mu-law, ADPCM, EXTENSIBLE), RF64, W64, FLAC, Ogg Vorbis, Opus,
    MP3, AIFF, CAF and the rest libsndfile reads. Integer PCM gives exactly
    the doubles the module's own reader gives.

    Parameters
    ----------
    source : str, os.PathLike or binary file object
        A path, ``'-'`` for standard input (read whole into memory, since
        libsndfile must seek in some formats), or a file object opened for
        reading bytes.
    rate : int, optional
        Resample to this rate in Hz with soxr at its "VHQ" quality
        (:data:`RESAMPLE_QUALITY`); a rate equal to the recording's leaves it
        untouched.
    channel : int, optional
        The channel to take from a recording of several, counted from 0.
    mix : bool, optional
        Take the mean of the channels instead: their sum in channel order
        divided by their count.

    Returns
    -------
    samples : numpy.ndarray
        A C-contiguous 1-D float64 array.
    sample_rate : int
        Its rate in Hz.

    Raises
    ------
    AudioError
        A ``ValueError`` saying what was found and what to do, when the
        source cannot be read.
    ChannelError
        A ``ValueError`` when a recording of several channels is given
        without ``channel`` or ``mix``, or ``channel`` is not one of its.

    Warns
    -----
    UserWarning
        When a WAVE data chunk declares more samples than the file holds.

    Examples
    --------
    >>> from vired_tools import load
    >>> samples, rate = load("examples/speech.wav")
    >>> samples.shape, samples.dtype, rate
    ((89000,), dtype('float64'), 16000)
    >>> samples, rate = load("examples/speech.wav", rate=8000)
    >>> samples.shape, rate
    ((44500,), 8000)
    """
    samples, sample_rate, info = read(source, channel, mix, rate)
    warn_truncated(info, info.frames, "read", stacklevel=2)
    return samples, sample_rate
