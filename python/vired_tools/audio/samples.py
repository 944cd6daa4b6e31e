"""Samples given in memory, taken as the engine reads them: one intake for
every compute and stream."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Collection, Optional

import numpy as np

from vired_tools import _engine
from vired_tools.errors import ChannelError
from vired_tools.options import warn, whole_number

if TYPE_CHECKING:
    from numpy.typing import NDArray

# Samples beyond this magnitude (full scale is 1.0) overflow the power
# spectrum: their squares, summed over a window, pass the largest double.
HUGE_SAMPLE = 1e150
# The types the engine looks at where they lie.
_SCANNED = (np.dtype(np.float64), np.dtype(np.float32))

# Integer sample types and the factor that takes each to full scale 1.0, as
# libsndfile and the module's reader scale a file of that width; unsigned
# 8-bit samples are offset by 128 first.
_PCM_SCALES = {
    np.dtype(np.int8): 2.0**-7,
    np.dtype(np.uint8): 2.0**-7,
    np.dtype(np.int16): 2.0**-15,
    np.dtype(np.int32): 2.0**-31,
}


def check_channel(channel: Optional[int], mix: bool) -> Optional[int]:
    if channel is not None:
        if mix:
            raise ValueError("give channel or mix=True, not both")
        channel = whole_number("channel", channel, 0, what="a whole number")
    return channel


def pick_channel(
    frames: NDArray[np.float64], name: str, channel: Optional[int], mix: bool
) -> NDArray[np.float64]:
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
            raise ChannelError(
                f"{name}: channel={channel}, but the source has {have} (counted from 0)", count
            )
        return np.ascontiguousarray(frames[:, channel])
    if mix:
        total = frames[:, 0].copy()
        for c in range(1, count):
            total += frames[:, c]
        total /= count
        return total
    raise ChannelError(
        f"{name}: {count} channels; vired analyses one",
        count,
        [f"Pick one with channel=N (0 to {count - 1}) or average them with mix=True."],
    )


# Buffer formats of bytes (struct's "B", "b" and "c"): a file's contents or
# raw data, never samples by themselves.
_BYTE_FORMATS = ("B", "b", "c")


def refuse_bytes(data: Any, name: str) -> None:
    """Refuse bytes-like data given as samples: ``bytes`` would be one string
    to NumPy, and a ``bytearray`` or ``memoryview`` of a file would be
    analysed as 8-bit PCM. A uint8 NumPy array stays 8-bit PCM."""
    if isinstance(data, memoryview):
        if data.format.lstrip("@=<>!") not in _BYTE_FORMATS:
            return
    elif not isinstance(data, (bytes, bytearray)):
        return
    raise TypeError(
        f"{name}: {type(data).__name__} of {len(data)} bytes, not samples: give "
        f"io.BytesIO(data) for the bytes of an audio file, or np.frombuffer(data, "
        f"dtype=...) for raw samples of a known type"
    )


# The types the engine reads where they lie (float64 as given, float32
# widened exactly, int16 as 16-bit PCM): no float64 copy is made of them.
IN_PLACE = (np.dtype(np.float64), np.dtype(np.float32), np.dtype(np.int16))


def take_samples(
    array: Any,
    name: str = "the array",
    *,
    channel: Optional[int] = None,
    mix: bool = False,
    in_place: Collection[np.dtype[Any]] = IN_PLACE,
    pcm: bool = True,
    look: bool = True,
    threads: Optional[int] = None,
) -> NDArray[Any]:
    """The one intake of samples in memory, for every compute and stream:
    checked, one channel, C-contiguous and 1-D, in a type of ``in_place``
    when given so (read in place by the engine) and float64 otherwise.

    ``pcm`` says what integers are: PCM, scaled to full scale 1.0 as a file
    of that width is read (the design's kinds), or values taken as given
    (the Kaldi kinds, whose scale is 16-bit integer values; int16 is then
    read as its integers by the engine). ``look`` warns of a NaN, infinite
    or huge sample (one pass over the samples, on ``threads`` threads as a
    compute takes them when they are many). Everything else is as for
    :func:`as_samples`, whose messages and warnings these are.
    """
    if (
        channel is None
        and not mix
        and isinstance(array, np.ndarray)
        and array.ndim == 1
        and array.dtype in in_place
        and array.dtype.isnative
        and array.flags.c_contiguous
    ):
        # The live case, a chunk the engine reads as it is.
        if look and array.dtype.kind == "f":
            warn_unusable(array, name, threads)
        return array
    return _intake(array, name, channel, mix, in_place, pcm, look, threads)


def as_samples(
    array: Any,
    name: str = "the array",
    channel: Optional[int] = None,
    mix: bool = False,
    keep: Collection[np.dtype[Any]] = (),
) -> NDArray[Any]:
    """Samples given in memory, as the engine takes them.

    Parameters
    ----------
    array : array_like
        1-D samples, or frames x channels (as soundfile lays them out); an
        (n, 1) or (1, n) array is one channel. A list or tuple is numbers, taken as
        they are unless NumPy gives them a PCM type.
    name : str
        What messages call the samples.
    channel, mix
        Which channel of several, or their mean (as in ``load``).
    keep : collection of numpy.dtype
        Types returned as they are when 1-D and native (those the engine
        reads in place: float32, int16); everything else becomes float64.

    Returns
    -------
    numpy.ndarray
        C-contiguous and 1-D, at full scale 1.0 (or of a type in ``keep``).

    Notes
    -----
    Floating-point samples are taken as given (narrower floats widen
    exactly). Integer PCM is scaled exactly as a file of that width is read:
    int16 by 2**-15, int32 by 2**-31, int8 by 2**-7, uint8 as
    (x - 128) / 128 (each a power of two, so exact), and a file and its
    integer samples give the same bits. No warning is given for it.

    Raises
    ------
    TypeError
        Bytes-like data (``bytes``, ``bytearray``, a ``memoryview`` of
        bytes): ``io.BytesIO`` reads a file's bytes, ``np.frombuffer`` raw
        samples. A uint8 NumPy array is 8-bit PCM.
    ValueError
        Complex or boolean samples; integer types that are no PCM width
        (int64, uint16, ...) given as an array; more than two dimensions.
    ChannelError
        A 2-D array of more than one row and fewer rows than columns (it
        looks channels-first: pass ``array.T``), or several channels without
        ``channel`` or ``mix``. A ``(1, n)`` array is one channel
        (torchaudio's layout of a mono signal).

    Warns
    -----
    UserWarning
        Naming the first sample that is NaN, infinite or beyond 1e150,
        whose frames' coefficients would be NaN or infinite.
    """
    return _intake(array, name, channel, mix, keep, True, True)


def _intake(
    array: Any,
    name: str,
    channel: Optional[int],
    mix: bool,
    keep: Collection[np.dtype[Any]],
    pcm: bool,
    look: bool,
    threads: Optional[int] = None,
) -> NDArray[Any]:
    channel = check_channel(channel, mix)
    refuse_bytes(array, name)
    given_as_numbers = isinstance(array, (list, tuple))
    samples = np.asarray(array)
    kind = samples.dtype.kind
    if kind == "c":
        raise ValueError(
            f"{name}: complex samples ({samples.dtype}); vired analyses a real "
            f"signal: pass its real part (.real) if that is the signal"
        )
    if kind == "b":
        raise ValueError(f"{name}: boolean samples; give numbers at full scale 1.0")
    if kind in "iu" and not pcm:
        # Values as given: only a width the engine reads is kept.
        if not (samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative):
            samples = samples.astype(np.float64)
    elif kind in "iu":
        scale = _PCM_SCALES.get(samples.dtype)
        if scale is None and given_as_numbers:
            # Python ints: NumPy makes them int64, no PCM width.
            samples = samples.astype(np.float64)
        elif scale is None:
            raise ValueError(
                f"{name}: {samples.dtype} samples are no PCM width; give "
                f"int8, uint8, int16 or int32 PCM, or floats at full scale 1.0"
            )
        elif samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
            # The engine scales it as it reads it, by the same power of two.
            pass
        elif samples.dtype == np.uint8:
            # (x - 128) / 128: both steps exact in doubles.
            samples = (samples.astype(np.float64) - 128.0) * scale
        else:
            # A power of two: the product is exact.
            samples = samples.astype(np.float64) * scale
    elif kind == "f" and samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
        pass
    elif kind != "f":
        try:
            samples = samples.astype(np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"{name}: samples must be numbers, not {samples.dtype}") from None
    if samples.ndim == 2 and samples.shape[0] == 1 and samples.shape[1] > 1:
        # torchaudio's layout of a mono signal: one channel, channels first.
        samples = samples[0]
    if samples.ndim == 2:
        rows, columns = samples.shape
        if 0 < rows < columns:
            raise ChannelError(
                f"{name}: shape {samples.shape} looks channels-first ({rows} channel"
                f"{'' if rows == 1 else 's'} of {columns} samples); vired takes frames x "
                f"channels",
                rows,
                [
                    f"Pass array.T with channel=N (0 to {rows - 1}) or mix=True"
                    + (", or array[0]." if rows == 1 else ".")
                ],
            )
        samples = pick_channel(samples.astype(np.float64, copy=False), name, channel, mix)
    elif samples.ndim != 1:
        raise ValueError(
            f"{name}: the samples must be 1-D (or frames x channels), not of shape {samples.shape}"
        )
    elif channel not in (None, 0):
        raise ValueError(f"channel={channel}, but a 1-D array has 1 channel (counted from 0)")
    if samples.dtype in keep and samples.ndim == 1 and samples.dtype.isnative:
        samples = np.ascontiguousarray(samples)
    else:
        samples = np.ascontiguousarray(samples, dtype=np.float64)
    if look and samples.dtype.kind == "f":
        warn_unusable(samples, name, threads)
    return samples


def first_unusable(samples: NDArray[Any], threads: Optional[int] = None) -> Optional[int]:
    """The index of the first sample that is NaN, infinite or beyond
    HUGE_SAMPLE; None when there is none. A long float64 or float32 signal
    is looked at on several threads (``threads`` as a compute takes it)."""
    flat = samples.reshape(-1)
    if flat.dtype in _SCANNED and flat.dtype.isnative and flat.flags.c_contiguous:
        return _engine.first_unusable(flat, HUGE_SAMPLE, threads=threads)
    if flat.size == 0:
        return None
    bad = ~(np.abs(flat.astype(np.float64)) <= HUGE_SAMPLE)
    return int(np.argmax(bad)) if bad.any() else None


def warn_unusable(samples: NDArray[Any], name: str, threads: Optional[int] = None) -> None:
    """Warn, at the user's line, when samples would make NaN or infinite
    coefficients."""
    index = first_unusable(samples, threads)
    if index is None:
        return
    value = samples.reshape(-1)[index]
    what = "NaN" if np.isnan(value) else "infinite" if np.isinf(value) else f"{value:g}"
    warn(
        f"{name}: sample {index} is {what}: the MFCCs of the frames that hold "
        f"it will be NaN or infinite"
    )
