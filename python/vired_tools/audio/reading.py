"""Recordings read whole into doubles: ``load`` and the ``read`` under it."""

from __future__ import annotations

from dataclasses import replace
from typing import TYPE_CHECKING, List, Optional, Tuple, cast

import numpy as np

# It ships no type information; what it returns is typed where it is used.
import soundfile  # type: ignore[import-untyped]

from vired_tools.audio.probing import AudioInfo, _probe, check_rate
from vired_tools.audio.resampling import resample
from vired_tools.audio.samples import check_channel, pick_channel, warn_unusable
from vired_tools.audio.sources import Source, _open
from vired_tools.errors import AudioError
from vired_tools.memory import ADDRESS_SPACE, DOUBLE, length_error, memory_bound
from vired_tools.options import flag, warn

if TYPE_CHECKING:
    from numpy.typing import NDArray


def _check_claim(info: AudioInfo, rate: Optional[int]) -> None:
    """Refuse before decoding a source whose header claims more samples
    than memory holds (a damaged FLAC or MP3 header claims billions)."""
    if info.frames is None:
        return
    # Where the system does not say what is free, a claim past any address
    # space is still refused.
    bound = memory_bound()
    if bound is None:
        bound = ADDRESS_SPACE
    held = info.frames * info.channels + (info.frames if info.channels > 1 else 0)
    if rate is not None and rate != info.sample_rate:
        held += -(-info.frames * rate // info.sample_rate)
    if held * DOUBLE > bound:
        raise length_error(
            info.name,
            info.frames,
            info.sample_rate,
            held * DOUBLE,
            bound,
            " (as its header claims)",
        )


def _read_to_end(sound: "soundfile.SoundFile", info: AudioInfo) -> NDArray[np.float64]:
    """All the frames of a source whose header gives no length, block by
    block, refused once they pass the memory bound."""
    # soundfile seeks to where each read ended when libsndfile calls the file
    # seekable; in a FLAC stream without a length that seek fails at the end
    # (and at 0 in an empty one), losing the last block. Read as a stream,
    # the decoder just runs on.
    sound._info.seekable = 0
    bound = memory_bound()
    blocks: List[NDArray[np.float64]] = []
    total = 0
    block = 1 << 14
    while True:
        got = cast("NDArray[np.float64]", sound.read(block, dtype="float64", always_2d=True))
        if got.shape[0]:
            blocks.append(got)
            total += got.shape[0]
        # The blocks and their concatenation are held at once.
        if bound is not None and 2 * total * info.channels * DOUBLE > bound:
            raise length_error(
                info.name,
                None,
                info.sample_rate,
                2 * total * info.channels * DOUBLE,
                bound,
                f", and its samples pass the memory for them after {total}",
            )
        if got.shape[0] < block:
            break
        block = min(block * 2, 1 << 20)
    if not blocks:
        return np.empty((0, info.channels))
    return np.concatenate(blocks) if len(blocks) > 1 else blocks[0]


def _decode(sound: "soundfile.SoundFile", info: AudioInfo) -> NDArray[np.float64]:
    """All the frames, as ``soundfile.read`` decodes them."""
    if info.frames is None:
        return _read_to_end(sound, info)
    if sound.seekable():
        # soundfile.read seeks to the start first, and libsndfile's MP3
        # decode of MPEG-2 and 2.5 differs in its last bits when it does.
        sound.seek(0)
    # An unseekable decoder (GSM 6.10 in WAVE, XI) needs the count.
    return cast("NDArray[np.float64]", sound.read(info.frames, dtype="float64", always_2d=True))


def read(
    source: Source,
    channel: Optional[int],
    mix: bool,
    rate: Optional[int],
    allow_high_rate: bool = False,
    threads: Optional[int] = None,
) -> Tuple[NDArray[np.float64], int, AudioInfo]:
    """The samples, their rate and the source's description; the
    description's ``frames`` are the samples decoded (looked at for unusable
    ones on ``threads`` threads, as a compute takes them)."""
    channel = check_channel(channel, mix)
    if rate is not None:
        rate = check_rate("rate", rate, allow_high_rate)
    with _open(source) as opened:
        info, sound = _probe(opened, allow_high_rate)
        with sound:
            if info.channels > 1 and channel is None and not mix:
                # Refused before the samples are decoded.
                pick_channel(np.empty((0, info.channels)), info.name, None, False)
            _check_claim(info, rate)
            try:
                frames = _decode(sound, info)
            except (soundfile.SoundFileError, RuntimeError, ValueError, MemoryError) as e:
                reason = "not enough memory" if isinstance(e, MemoryError) else e
                raise AudioError(
                    f"{info.name}: {info.format}: libsndfile failed while "
                    f"reading the samples: {reason}"
                ) from None
    samples = pick_channel(frames, info.name, channel, mix)
    warn_unusable(samples, info.name, threads)
    samples, sample_rate = resample(samples, info.sample_rate, rate)
    return samples, sample_rate, replace(info, frames=frames.shape[0])


def warn_truncated(info: AudioInfo, present: int, verb: str) -> None:
    """Warn, at the user's line, of a header that declares more samples than
    the source holds (``present`` of them per channel, counted at the
    source's own rate, as the header counts them)."""
    declared = info.declared
    if declared is not None and declared > present:
        warn(f"{info.name}: truncated: {present} of {declared} samples {verb}")


def load(
    source: Source,
    *,
    rate: Optional[int] = None,
    channel: Optional[int] = None,
    mix: bool = False,
    allow_high_rate: bool = False,
) -> Tuple[NDArray[np.float64], int]:
    """Read a recording into doubles at full scale 1.0.

    The format is told by the content, never by the name: WAVE (PCM, float,
    A-law, mu-law, ADPCM, GSM 6.10, EXTENSIBLE), RF64, W64, FLAC (also a
    stream without a length), Ogg Vorbis, Opus, MP3, AIFF, CAF and the rest
    libsndfile reads. The samples are those of ``soundfile.read``; integer
    PCM gives exactly the doubles the module's own reader gives.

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
    allow_high_rate : bool, default False
        Accept a rate above 1 MHz (:data:`MAX_RATE`), in the file or as
        ``rate``; refused otherwise as most likely a damaged header.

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
        source cannot be read, or when its header claims more samples than
        memory holds (a ``MemoryPlanError``).
    ChannelError
        A ``ValueError`` when a recording of several channels is given
        without ``channel`` or ``mix``, or ``channel`` is not one of its.

    Warns
    -----
    UserWarning
        When the header declares more samples than the file holds (a
        writer's placeholder for "unknown" is no declaration), and when a
        sample is NaN, infinite or beyond 1e150.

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
    mix = flag("mix", mix)
    allow_high_rate = flag("allow_high_rate", allow_high_rate)
    samples, sample_rate, info = read(source, channel, mix, rate, allow_high_rate)
    assert info.frames is not None
    warn_truncated(info, info.frames, "read")
    return samples, sample_rate
