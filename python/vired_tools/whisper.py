"""Whisper's log-mel input features, computed in the engine.

:func:`input_features` gives what transformers' ``WhisperFeatureExtractor``
gives for the same audio (``feature_size=n_mels``, ``return_tensors="np"``,
``.input_features[0]``): ``n_mels x 3000`` float32 values over 30 s of
16 kHz audio, the audio cut or padded with zeros to 30 s as the extractor
does. :func:`chunks` gives the same for every 30 s chunk of a longer signal.
The engine computes in double precision with the interpreter lock released
and rounds once to float32; see the documentation page "For Whisper users"
for how close it stays to the extractor, and how much faster it is.
"""

from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from vired_tools import _engine
from vired_tools.audio import Source, load, refuse_bytes, take_samples

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["SAMPLE_RATE", "CHUNK_SAMPLES", "FRAMES", "input_features", "chunks"]

# Whisper's front end: 16 kHz audio in chunks of 30 s, 3000 frames of 10 ms each.
SAMPLE_RATE = 16000
CHUNK_SAMPLES = 30 * SAMPLE_RATE
FRAMES = 3000
# The most mel filters the engine makes (Whisper takes 80, large-v3 128).
MAX_MELS = 512


def _mels(n_mels: Any) -> int:
    if isinstance(n_mels, bool):
        raise TypeError("n_mels: a whole number is needed, not a boolean")
    try:
        count = operator.index(n_mels)
    except TypeError:
        raise TypeError(f"n_mels: a whole number is needed, not {type(n_mels).__name__}") from None
    if not 1 <= count <= MAX_MELS:
        raise ValueError(
            f"n_mels: {count} is not from 1 to {MAX_MELS} (80 for Whisper, 128 for large-v3)"
        )
    return count


_FLOAT32 = (np.dtype(np.float32),)


def _samples(audio: Any, sample_rate: Any) -> "NDArray[np.float32]":
    """The samples as float32 (the extractor rounds its input to float32 too)."""
    refuse_bytes(audio, "audio")
    if isinstance(audio, (str, os.PathLike)) or hasattr(audio, "read"):
        if sample_rate != SAMPLE_RATE:
            raise ValueError(
                f"sample_rate: Whisper's features are of {SAMPLE_RATE} Hz audio; a file is "
                f"resampled to it, so leave sample_rate at {SAMPLE_RATE}"
            )
        samples, _ = load(audio, rate=SAMPLE_RATE)
        return np.ascontiguousarray(samples, dtype=np.float32)
    if isinstance(sample_rate, bool) or sample_rate != SAMPLE_RATE:
        raise ValueError(
            f"sample_rate: Whisper's features are of {SAMPLE_RATE} Hz audio, not "
            f"{sample_rate!r}; resample first (vired_tools.load(path, rate={SAMPLE_RATE}))"
        )
    # The one intake of every kind; integers are values, as the extractor
    # takes them, and a sample that is not finite spoils its chunk (no warning).
    array = take_samples(audio, "audio", in_place=_FLOAT32, pcm=False, look=False)
    return np.ascontiguousarray(array, dtype=np.float32)


def _compute(samples: "NDArray[np.float32]", n_mels: int, count: int) -> "NDArray[np.float32]":
    features: "NDArray[np.float32]" = _engine.whisper_log_mel(samples, n_mels, count)
    return features


def input_features(
    audio: Union[Source, "NDArray[Any]"], sample_rate: int = SAMPLE_RATE, n_mels: int = 80
) -> "NDArray[np.float32]":
    """Whisper's input features of the first 30 s of `audio`.

    The same values, to within 1e-4, as ``WhisperFeatureExtractor(feature_size=
    n_mels)(audio, sampling_rate=16000, return_tensors="np").input_features[0]``.

    Parameters
    ----------
    audio : array_like, path or file object
        Mono samples at 16 kHz (any real dtype; rounded to float32 first, as
        the extractor rounds them; a ``(1, n)`` array is one channel), or a
        sound file, read with :func:`vired_tools.load` and resampled to 16 kHz.
        Audio longer than 30 s is cut; shorter audio is padded with zeros.
    sample_rate : int
        16000: the extractor's rate, and the only one taken for an array.
    n_mels : int
        Mel filters: 80, or 128 for the large-v3 models.

    Returns
    -------
    numpy.ndarray
        float32, ``(n_mels, 3000)``.

    Raises
    ------
    ValueError
        For another sample rate, an ``n_mels`` outside 1 .. 512, or samples
        that are not 1-D.
    TypeError
        For samples that are not real numbers.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import whisper
    >>> whisper.input_features(np.zeros(16000)).shape
    (80, 3000)
    """
    mels = _mels(n_mels)
    features: "NDArray[np.float32]" = _compute(_samples(audio, sample_rate), mels, 1)[0]
    return features


def chunks(
    audio: Union[Source, "NDArray[Any]"], sample_rate: int = SAMPLE_RATE, n_mels: int = 80
) -> "NDArray[np.float32]":
    """Whisper's input features of every 30 s chunk of a long signal.

    Chunk ``c`` holds samples ``c * 480000`` up to ``(c + 1) * 480000`` of
    the audio, the last one padded with zeros, and its features are exactly
    those :func:`input_features` gives for those samples alone (each chunk's
    range and floor its own, as the extractor gives for each piece).

    Parameters
    ----------
    audio : array_like, path or file object
        As for :func:`input_features`.
    sample_rate : int
        16000.
    n_mels : int
        Mel filters: 80, or 128 for the large-v3 models.

    Returns
    -------
    numpy.ndarray
        float32, ``(chunks, n_mels, 3000)`` with ``chunks = ceil(n / 480000)``
        for ``n`` samples: none for empty audio.

    Raises
    ------
    ValueError, TypeError
        As for :func:`input_features`.

    Examples
    --------
    >>> import numpy as np
    >>> from vired_tools import whisper
    >>> whisper.chunks(np.zeros(16000 * 65)).shape
    (3, 80, 3000)
    """
    mels = _mels(n_mels)
    samples = _samples(audio, sample_rate)
    count = -(-samples.shape[0] // CHUNK_SAMPLES)
    return _compute(samples, mels, count)
